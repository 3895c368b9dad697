/*
 * Converts a JSON number to int32 by truncation and throws a teeth: error naming the field and
 * value when it does not fit.
 */
#include "zo/tessera/whole_number.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace zo::tessera {

int32_t truncToInt32(double v, const std::string& what) {
    const double t = std::isfinite(v) ? std::trunc(v) : 0.0;
    if (!std::isfinite(v) || t < -2147483648.0 || t > 2147483647.0) {
        char text[64];
        // %.17g prints enough digits to show the exact double.
        std::snprintf(text, sizeof text, "%.17g", v);
        throw std::runtime_error("teeth: " + what + " is " + text + ", not a number that fits a 32-bit integer");
    }
    return static_cast<int32_t>(t);
}

}  // namespace zo::tessera
