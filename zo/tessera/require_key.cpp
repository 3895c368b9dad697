/*
 * Finds a required member of a teeth JSON object, or throws a runtime_error naming the key.
 */
#include "zo/tessera/require_key.h"

#include <stdexcept>

namespace zo::tessera {

const JsonValue& requireKey(const JsonValue& object, const std::string& key) {
    if (const JsonValue* v = object.find(key)) return *v;
    throw std::runtime_error("teeth: member JSON lacks key '" + key + "'");
}

}  // namespace zo::tessera
