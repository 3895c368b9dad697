#include "zo/bundle/half.h"

#include <immintrin.h>

#include <cstring>
#include <vector>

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

void floatToHalfRow(const float* src, uint16_t* dst, size_t n) {
    size_t i = 0;
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(src + i);
        // NaN lanes become infinity of their sign first, as floatToHalf has it.
        const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
        const __m256 inf = _mm256_or_ps(_mm256_andnot_ps(absMask, x),
                                        _mm256_castsi256_ps(_mm256_set1_epi32(0x7F800000)));
        const __m256 v = _mm256_blendv_ps(x, inf, nan);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    for (; i < n; ++i) dst[i] = floatToHalf(src[i]);
}

void halfToFloatRow(const uint16_t* src, float* dst, size_t n) {
    if (n == 0) return;
    const auto s0 = reinterpret_cast<uintptr_t>(src), d0 = reinterpret_cast<uintptr_t>(dst);
    if (s0 < d0 + n * sizeof(float) && d0 < s0 + n * sizeof(uint16_t)) {
        // Overlapping ranges: widen from a copy so every value read is the
        // caller's, not one already overwritten by a result.
        const std::vector<uint16_t> copy(src, src + n);
        halfToFloatRow(copy.data(), dst, n);
        return;
    }
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 lo = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
        const __m256 hi = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8)));
        _mm256_storeu_ps(dst + i, lo);
        _mm256_storeu_ps(dst + i + 8, hi);
    }
    for (; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
}

void roundThroughHalfRow(const float* src, float* dst, size_t n) {
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm256_cvtps_ph(_mm256_loadu_ps(src + i), kNearest)));
    for (; i < n; ++i) dst[i] = _cvtsh_ss(_cvtss_sh(src[i], kNearest));
}

}  // namespace zo
