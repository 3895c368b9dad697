#include "zo/bundle/half.h"

#include <cstring>

namespace zo {

namespace {

// m >> shift, rounded to nearest with ties to even on the dropped bits.
uint32_t shiftRoundEven(uint32_t m, int shift) {
    const uint32_t kept = m >> shift;
    const uint32_t rest = m & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    return kept + ((rest > half || (rest == half && (kept & 1))) ? 1 : 0);
}

}  // namespace

uint16_t floatToHalf(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    const uint32_t sign = (b >> 16) & 0x8000;
    const int e = int((b >> 23) & 0xFF);
    const uint32_t mant = b & 0x7FFFFF;
    if (e > 142) return uint16_t(sign | 0x7C00);
    if (e < 102) return uint16_t(sign);
    if (e >= 113)  // normal: a carry out of the mantissa may reach infinity
        return uint16_t(sign | shiftRoundEven((uint32_t(e - 112) << 23) | mant, 13));
    return uint16_t(sign | shiftRoundEven(mant | 0x800000, 126 - e));  // subnormal
}

}  // namespace zo
