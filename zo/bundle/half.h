// IEEE half precision: the engine's one pair of fp16 conversions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zo {

// Single to half precision, rounding to nearest with ties to even: magnitudes
// of 65536 and more, infinities and NaN give infinity; magnitudes below 2^-25
// give a signed zero; the subnormal range is rounded like the normal one.
uint16_t floatToHalf(float x);

// dst[i] = floatToHalf(src[i]) for i in [0, n), eight values at a time.
void floatToHalfRow(const float* src, uint16_t* dst, size_t n);

// dst[i] = the exact float value of the fp16 src[i], for i in [0, n).
void halfToFloatRow(const uint16_t* src, float* dst, size_t n);

// dst[i] = src[i] rounded to half precision (nearest, ties to even; the same
// value floatToHalf gives; NaN stays NaN) and widened back, for i in [0, n);
// dst may be src.
void roundThroughHalfRow(const float* src, float* dst, size_t n);

}  // namespace zo
