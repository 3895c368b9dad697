/*
 * Parses the teeth head configuration JSON and refuses it unless both the retrieval and temporal
 * objects are present. It reads four counts and aperture_tol from retrieval and two counts from
 * temporal. When the optional decode block carries envelope_clamp_255, that value must equal 12.
 * The threshold, mask and lookahead fields keep the defaults declared in the struct.
 */
#include "zo/tessera/head_config.h"

#include <cmath>
#include <stdexcept>

#include "zo/bundle/json.h"
#include "zo/tessera/require_key.h"
#include "zo/tessera/whole_number.h"

namespace zo::tessera {

HeadConfig readHeadConfig(const std::string& text) {
    const JsonValue root = parseJsonText(text);
    const JsonValue* retrieval = root.find("retrieval");
    const JsonValue* temporal = root.find("temporal");
    if (!retrieval || !temporal || retrieval->kind != JsonValue::Object || temporal->kind != JsonValue::Object)
        throw std::runtime_error(
            "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema \u2014 refusing to "
            "serve defaults (W3-01)");
    HeadConfig c;
    // Each count goes through truncToInt32, with the label "tessera_head.v1 <block>.<key>", so
    // that any failure names the exact key.
    auto whole = [](const JsonValue& block, const char* blockName, const char* key) {
        return truncToInt32(requireKey(block, key).number, std::string("tessera_head.v1 ") + blockName + "." + key);
    };
    c.kshort = whole(*retrieval, "retrieval", "kshort");
    // aperture_tol is taken as the raw double, with no integer conversion.
    c.aperture_tol = requireKey(*retrieval, "aperture_tol").number;
    c.cut = whole(*retrieval, "retrieval", "cut");
    c.K = whole(*retrieval, "retrieval", "K");
    c.hysteresis = whole(*temporal, "temporal", "hysteresis");
    c.lookahead = whole(*temporal, "temporal", "lookahead");
    if (const JsonValue* decode = root.find("decode"); decode && decode->kind == JsonValue::Object) {
        if (const JsonValue* env = decode->find("envelope_clamp_255")) {
            // A non-number is treated as 0 and therefore fails. Because the test is written as a
            // negation, a NaN also fails. For example, 12.0000005 passes and 12.01 is refused.
            const double v = env->kind == JsonValue::Number ? env->number : 0.0;
            if (!(std::fabs(v - 12.0) <= 1e-6))
                throw std::runtime_error(
                    "teeth: member envelope_clamp_255 != the envelope of record (12/255) \u2014 the envelope is a "
                    "gated quantity");
        }
    }
    // This check runs after every key has been read, so a missing key is reported before a bad
    // kshort.
    if (c.kshort < 1)
        throw std::runtime_error("teeth: tessera_head.v1 retrieval.kshort is " + std::to_string(c.kshort) +
                                 "; the shortlist needs at least one donor");
    return c;
}

}  // namespace zo::tessera
