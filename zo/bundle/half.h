// IEEE half precision.
#pragma once

#include <cstdint>

namespace zo {

// Single to half precision, rounding to nearest with ties to even: magnitudes
// of 65536 and more, infinities and NaN give infinity; magnitudes below 2^-25
// give a signed zero; the subnormal range is rounded like the normal one.
uint16_t floatToHalf(float x);

}  // namespace zo
