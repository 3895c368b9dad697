/*
 * Converts RGBA frames to packed RGB by dropping every fourth byte. SSSE3 builds move 16 pixels
 * per step with byte shuffles, and a scalar loop then handles the remaining pixels, or every pixel
 * when SSSE3 is not available.
 */
#include "plugin/rgb.h"

#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

namespace plugin {

void rgbaToRgb24(const uint8_t* rgba, uint8_t* rgb, size_t pixels) {
    size_t i = 0;
#if defined(__SSSE3__)
    // 16 pixels a step: each 16-byte load packs to 12 bytes, and four of
    // those are spliced into three 16-byte stores.
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    for (; i + 16 <= pixels; i += 16) {
        const uint8_t* s = rgba + i * 4;
        uint8_t* d = rgb + i * 3;
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), pack);
        const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), pack);
        const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), pack);
        const __m128i e = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), pack);
        // The three stores write 48 bytes: a's 12 plus b's first 4, then b's remaining 8 plus c's
        // first 8, then c's last 4 plus e's 12.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
    }
#endif
    // This finishes the pixels % 16 left by the vector loop.
    for (; i < pixels; ++i) {
        rgb[i * 3] = rgba[i * 4];
        rgb[i * 3 + 1] = rgba[i * 4 + 1];
        rgb[i * 3 + 2] = rgba[i * 4 + 2];
    }
}

}  // namespace plugin
