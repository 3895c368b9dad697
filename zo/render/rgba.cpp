#include "zo/render/rgba.h"

#include <immintrin.h>

namespace zo {

namespace {

// Eight pixels: two 16-byte loads 12 bytes apart put four pixels in each
// 128-bit lane, a byte shuffle spreads them to four bytes each and the alpha
// bytes are set. Reads 28 bytes from rgb.
inline __m256i widenEight(const uint8_t* rgb) {
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                            0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 12)), 1);
    return _mm256_or_si256(_mm256_shuffle_epi8(v, spread), alpha);
}

}  // namespace

void rgbToRgba(const uint8_t* rgb, uint8_t* out, uint64_t pixels) {
    uint64_t i = 0;
    // The loads of a block of eight reach 4 bytes past its 24: stop while
    // at least 10 pixels (30 bytes) remain.
    for (; i + 18 <= pixels; i += 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), widenEight(rgb + 3 * i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i + 32), widenEight(rgb + 3 * i + 24));
    }
    for (; i + 10 <= pixels; i += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), widenEight(rgb + 3 * i));
    for (; i < pixels; ++i) {
        out[4 * i] = rgb[3 * i];
        out[4 * i + 1] = rgb[3 * i + 1];
        out[4 * i + 2] = rgb[3 * i + 2];
        out[4 * i + 3] = 255;
    }
}

}  // namespace zo
