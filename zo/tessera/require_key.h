// Member lookup of the teeth readers' JSON documents.
#pragma once

#include <string>

#include "zo/bundle/json.h"

namespace zo::tessera {

// The value of the first member of `object` whose key equals `key`; throws
// "teeth: member JSON lacks key '<key>'" when there is none (a value that is
// not an object has no members). The member's kind is not looked at.
const JsonValue& requireKey(const JsonValue& object, const std::string& key);

}  // namespace zo::tessera
