// The log-mel front end sixteen frames at once, one AVX-512 lane each, and
// the rest eight at once (this file alone is compiled for AVX-512; callers
// check the processor first).
// GCC 12's AVX-512 intrinsics start results from an undefined register,
// which its own flow analysis then reports as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "zo/audio/logmel_lanes.h"

namespace zo::motion {
namespace {

struct V16 {
    using F = __m512;
    using I = __m512i;
    using M = __mmask16;
    static constexpr int kLanes = 16;
    static F load(const float* p) { return _mm512_load_ps(p); }
    static void store(float* p, F v) { _mm512_store_ps(p, v); }
    static F set1(float x) { return _mm512_set1_ps(x); }
    static F zero() { return _mm512_setzero_ps(); }
    static F add(F a, F b) { return _mm512_add_ps(a, b); }
    static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F sqrt(F a) { return _mm512_sqrt_ps(a); }
    static F abs(F a) {
        return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(0x7fffffff)));
    }
    static M lt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    static M ge(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
    static M le(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
    static M both(M a, M b) { return a & b; }
    static bool allOf(M a) { return a == 0xffff; }
    // Each half whose eight lanes are not all normal takes the library's
    // logarithm on all eight, as the eight-lane form does.
    static F libraryLog(F x, M normal);
    static F keep(M m, F a) { return _mm512_maskz_mov_ps(m, a); }  // a where m, else 0
    static void exponentAndMantissa(F x, F& e, F& m) {
        const I bits = _mm512_castps_si512(x);
        e = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_srli_epi32(bits, 23), _mm512_set1_epi32(126)));
        m = _mm512_castsi512_ps(
            _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi32(0x007fffff)), _mm512_set1_epi32(0x3f000000)));
    }
    static M firstLanes(int n) { return static_cast<M>(n >= 16 ? 0xffff : (1u << n) - 1u); }
    // even = base[kHop l], odd = base[kHop l + 1] on live lanes l, else 0:
    // each frame's pair read as one 64-bit element (eight frames a gather),
    // then split into the even and the odd lanes.
    static void gatherPair(const float* base, M live, F& even, F& odd) {
        const __m256i bytes = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(4 * kHop));
        const __m512d lo = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), static_cast<__mmask8>(live), bytes, base, 1);
        const __m512d hi =
            _mm512_mask_i32gather_pd(_mm512_setzero_pd(), static_cast<__mmask8>(live >> 8), bytes, base + 8 * kHop, 1);
        const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        even = _mm512_permutex2var_ps(_mm512_castpd_ps(lo), evens, _mm512_castpd_ps(hi));
        odd = _mm512_permutex2var_ps(_mm512_castpd_ps(lo), odds, _mm512_castpd_ps(hi));
    }
    static void storeFirst(float* p, M m, F v) { _mm512_mask_storeu_ps(p, m, v); }
};

V16::F V16::libraryLog(F x, M normal) {
    alignas(64) float v[kLanes], y[kLanes];
    _mm512_store_ps(v, x);
    _mm512_store_ps(y, logLanesOf<V16>(x));
    for (int h = 0; h < 2; ++h)
        if (((normal >> (8 * h)) & 0xff) != 0xff)
            for (int i = 8 * h; i < 8 * h + 8; ++i) y[i] = std::log(v[i]);
    return _mm512_load_ps(y);
}

}  // namespace

void logMelBlock16(const float* window, const float* stftWindow, const MelBank& bank, const FftPlan& plan,
                   float* out) {
    Scratch<V16>& sc = scratch<V16>();
    padBlock(window, sc.padded);
    // Frames 0-15 on sixteen lanes, the last five on eight (the narrower
    // pack does the same work per lane for half the vector operations).
    static_assert(kMelFrames > 16 && kMelFrames <= 16 + V8::kLanes);
    transformGroup<V16>(sc.padded, 0, 16, stftWindow, bank, plan, sc.re, sc.im, sc.mag, out);
    transformGroup<V8>(sc.padded, 16, kMelFrames - 16, stftWindow, bank, plan, sc.re, sc.im, sc.mag, out);
}

}  // namespace zo::motion
