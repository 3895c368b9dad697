// The log-mel front end written once over a lane pack V (eight frames on
// AVX2, sixteen on AVX-512): each frame's 512-point real transform is a
// 256-point complex transform of its even and odd samples (radix 2,
// decimation in time over bit-reversed input) followed by the real-input
// split; band sums run over bins in ascending order. Every lane goes through
// the same operations in the same order whatever the width, so both widths
// give the same bits. Included by one source file per width; everything here
// is local to that file.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <immintrin.h>

#include "zo/audio/motion.h"

namespace zo::motion {
namespace {

constexpr int kHop = 320;
constexpr int kPad = kFftSize / 2;                 // 256 reflected samples each side
constexpr int kPadded = kBlockSamples + 2 * kPad;  // 6,992
constexpr int kHalf = kFftSize / 2;                // complex points of the packed transform

// Bit-reversed order of the 256 points, computed by the compiler (nothing of
// this file runs before a block is asked for).
constexpr std::array<uint16_t, kHalf> bitReverseTable() {
    std::array<uint16_t, kHalf> idx{};
    for (int i = 0; i < kHalf; ++i) {
        int r = 0;
        for (int b = 0, v = i; b < 8; ++b, v >>= 1) r = (r << 1) | (v & 1);
        idx[i] = static_cast<uint16_t>(r);
    }
    return idx;
}
constexpr std::array<uint16_t, kHalf> kBitReverse = bitReverseTable();
static_assert(kBitReverse[0] == 0 && kBitReverse[kHalf / 2] == 1 && kBitReverse[kHalf / 2 + 5] == kBitReverse[5] + 1);

// Eight lanes (AVX2).
struct V8 {
    using F = __m256;
    using I = __m256i;
    using M = __m256;  // all-ones lanes where true
    static constexpr int kLanes = 8;
    static F load(const float* p) { return _mm256_load_ps(p); }
    static void store(float* p, F v) { _mm256_store_ps(p, v); }
    static F set1(float x) { return _mm256_set1_ps(x); }
    static F zero() { return _mm256_setzero_ps(); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F sqrt(F a) { return _mm256_sqrt_ps(a); }
    static F abs(F a) { return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))); }
    static M lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static M ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static M le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static M both(M a, M b) { return _mm256_and_ps(a, b); }
    static bool allOf(M a) { return _mm256_movemask_ps(a) == 0xff; }
    static F libraryLog(F x, M) {
        alignas(32) float v[kLanes];
        _mm256_store_ps(v, x);
        for (float& e : v) e = std::log(e);
        return _mm256_load_ps(v);
    }
    static F keep(M m, F a) { return _mm256_and_ps(a, m); }  // a where m, else 0
    static void exponentAndMantissa(F x, F& e, F& m) {
        const I bits = _mm256_castps_si256(x);
        e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(126)));
        m = _mm256_castsi256_ps(
            _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)), _mm256_set1_epi32(0x3f000000)));
    }
    static M firstLanes(int n) {
        return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    }
    // even = base[kHop l], odd = base[kHop l + 1] on live lanes l, else 0.
    static void gatherPair(const float* base, M live, F& even, F& odd) {
        const I offsets = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(kHop));
        even = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), base, offsets, live, 4);
        odd = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), base + 1, offsets, live, 4);
    }
    static void storeFirst(float* p, M m, F v) { _mm256_maskstore_ps(p, _mm256_castps_si256(m), v); }
};


// Per-thread working memory of the front end, made on a thread's first block.
template <class V>
struct Scratch {
    alignas(64) float padded[kPadded];
    alignas(64) float re[kHalf * V::kLanes];
    alignas(64) float im[kHalf * V::kLanes];
    alignas(64) float mag[kFftBins * V::kLanes];
};

template <class V>
Scratch<V>& scratch() {
    thread_local std::unique_ptr<Scratch<V>> s = std::make_unique<Scratch<V>>();
    return *s;
}

template <class V>
struct Twiddle {
    typename V::F c, s;
};

template <class V>
inline Twiddle<V> twiddle(const FftPlan& plan, int index) {
    return {V::set1(plan.cosT[index]), V::set1(plan.sinT[index])};
}

// One radix-2 butterfly on lanes: (a, b) -> (a + w b, a - w b).
template <class V, class F = typename V::F>
inline void butterfly(F& ar, F& ai, F& br, F& bi, const Twiddle<V>& w) {
    const F tr = V::sub(V::mul(br, w.c), V::mul(bi, w.s));
    const F ti = V::add(V::mul(br, w.s), V::mul(bi, w.c));
    br = V::sub(ar, tr);
    bi = V::sub(ai, ti);
    ar = V::add(ar, tr);
    ai = V::add(ai, ti);
}

// In-place 256-point complex transform (radix 2, decimation in time, input
// already in bit-reversed order and through the first stage, of span 2) of
// independent signals, one per lane. Its twiddles are every other entry of
// the 512-point plan. Stages of span
// `size` and 2 `size` run together on four points at a time, each point
// going through the same butterflies as in stage-by-stage order.
template <class V>
void fft256(float* re, float* im, const FftPlan& plan) {
    using F = typename V::F;
    constexpr int L = V::kLanes;
    int size = 4;
    for (; size * 2 <= kHalf; size *= 4) {
        const int half = size / 2;
        const int stepA = kFftSize / size, stepB = kFftSize / (2 * size);
        for (int j = 0; j < half; ++j) {
            const Twiddle<V> wa = twiddle<V>(plan, j * stepA);
            const Twiddle<V> wb0 = twiddle<V>(plan, j * stepB), wb1 = twiddle<V>(plan, (j + half) * stepB);
            for (int start = 0; start < kHalf; start += 2 * size) {
                float* p[4] = {nullptr, nullptr, nullptr, nullptr};
                F r[4], q[4];
                for (int e = 0; e < 4; ++e) {
                    const int idx = start + j + (e & 1) * half + (e >> 1) * size;
                    r[e] = V::load(re + idx * L);
                    q[e] = V::load(im + idx * L);
                    p[e] = re + idx * L;
                }
                butterfly<V>(r[0], q[0], r[1], q[1], wa);
                butterfly<V>(r[2], q[2], r[3], q[3], wa);
                butterfly<V>(r[0], q[0], r[2], q[2], wb0);
                butterfly<V>(r[1], q[1], r[3], q[3], wb1);
                for (int e = 0; e < 4; ++e) {
                    V::store(p[e], r[e]);
                    V::store(p[e] + (im - re), q[e]);
                }
            }
        }
    }
    for (; size <= kHalf; size *= 2) {
        const int half = size / 2, step = kFftSize / size;
        for (int j = 0; j < half; ++j) {
            const Twiddle<V> w = twiddle<V>(plan, j * step);
            for (int start = 0; start < kHalf; start += size) {
                float* ra = re + (start + j) * L;
                float* ia = im + (start + j) * L;
                F ar = V::load(ra), ai = V::load(ia);
                F br = V::load(ra + half * L), bi = V::load(ia + half * L);
                butterfly<V>(ar, ai, br, bi, w);
                V::store(ra, ar);
                V::store(ia, ai);
                V::store(ra + half * L, br);
                V::store(ia + half * L, bi);
            }
        }
    }
}

// |X[k]|, k = 0..256, of the 512-point transform of real x, from the
// 256-point transform Z of z[n] = x[2n] + i x[2n + 1]:
// X[k] = E[k] + W^k O[k], E = (Z[k] + conj Z[256 - k]) / 2,
// O = (Z[k] - conj Z[256 - k]) / 2i, W = exp(-2 pi i / 512).
template <class V>
void unpackMagnitudes(const float* re, const float* im, const FftPlan& plan, float* mag) {
    using F = typename V::F;
    constexpr int L = V::kLanes;
    const F half = V::set1(0.5f);
    {
        const F r = V::load(re), q = V::load(im);
        V::store(mag, V::abs(V::add(r, q)));
        V::store(mag + kHalf * L, V::abs(V::sub(r, q)));
    }
    for (int k = 1; k < kHalf; ++k) {
        const F ar = V::load(re + k * L), ai = V::load(im + k * L);
        const F br = V::load(re + (kHalf - k) * L);
        const F bi = V::load(im + (kHalf - k) * L);  // conj: -bi
        const F er = V::mul(V::add(ar, br), half);
        const F ei = V::mul(V::sub(ai, bi), half);
        const F orr = V::mul(V::add(ai, bi), half);  // Im(a - conj b) / 2
        const F oi = V::mul(V::sub(br, ar), half);   // -Re(a - conj b) / 2
        const F c = V::set1(plan.cosT[k]), s = V::set1(plan.sinT[k]);
        const F xr = V::add(er, V::sub(V::mul(c, orr), V::mul(s, oi)));
        const F xi = V::add(ei, V::add(V::mul(c, oi), V::mul(s, orr)));
        V::store(mag + k * L, V::sqrt(V::add(V::mul(xr, xr), V::mul(xi, xi))));
    }
}

// ln x on lanes for positive, finite, normal x: x = 2^e m with m in
// [sqrt(1/2), sqrt(2)), ln x = e ln 2 + ln m, ln(1 + f) by a degree-9
// polynomial; ln 2 is split in two parts so that e ln 2 adds without
// rounding loss. Within 1 ulp of the correctly rounded logarithm.
template <class V>
inline typename V::F logLanesOf(typename V::F x) {
    using F = typename V::F;
    const F one = V::set1(1.0f);
    F e, m;
    V::exponentAndMantissa(x, e, m);  // x = 2^e m, m in [0.5, 1)
    const auto small = V::lt(m, V::set1(0.707106781186547524f));
    e = V::sub(e, V::keep(small, one));
    const F f = V::sub(V::add(m, V::keep(small, m)), one);
    const F z = V::mul(f, f);
    F y = V::set1(7.0376836292e-2f);
    for (const float c : {-1.1514610310e-1f, 1.1676998740e-1f, -1.2420140846e-1f, 1.4249322787e-1f, -1.6668057665e-1f,
                          2.0000714765e-1f, -2.4999993993e-1f, 3.3333331174e-1f})
        y = V::add(V::mul(y, f), V::set1(c));
    y = V::mul(V::mul(y, f), z);
    y = V::add(y, V::mul(e, V::set1(-2.12194440e-4f)));
    y = V::sub(y, V::mul(z, V::set1(0.5f)));
    return V::add(V::add(f, y), V::mul(e, V::set1(0.693359375f)));
}

// out[21 m + l] = ln(sum over bins k of w[k][m] * mag[k][l] + 1e-8) for the
// 80 bands and the `lanes` frames of one transform group. Bins outside a
// band's span contribute exact zeros and are skipped; the rest are summed in
// ascending order.
template <class V>
void bandSums(const float* mag, const MelBank& bank, int lanes, float* out) {
    using F = typename V::F;
    constexpr int L = V::kLanes;
    const F lowest = V::set1(std::numeric_limits<float>::min());
    const F highest = V::set1(std::numeric_limits<float>::max());
    const auto store = V::firstLanes(lanes);
    for (int m = 0; m < kMelBands; ++m) {
        F acc = V::zero();
        for (int k = bank.first[m]; k < bank.end[m]; ++k)
            acc = V::add(acc, V::mul(V::set1(bank.weights[k * kMelBands + m]), V::load(mag + k * L)));
        const F x = V::add(acc, V::set1(1e-8f));
        // Where a sum is outside the normal positive range (negative weights,
        // overflow, NaN), the eight frames of its group of eight (frames
        // 0-7, 8-15, 16-20) take the library's logarithm.
        const auto normal = V::both(V::ge(x, lowest), V::le(x, highest));
        const F y = V::allOf(normal) ? logLanesOf<V>(x) : V::libraryLog(x, normal);
        // Band m's frames t0 .. t0 + lanes - 1 are adjacent in the output.
        V::storeFirst(out + kMelFrames * m, store, y);
    }
}

// Reflect-pads the block into p.
inline void padBlock(const float* window, float* p) {
    for (int j = 0; j < kPad; ++j) p[j] = window[kPad - j];
    std::memcpy(p + kPad, window, sizeof(float) * kBlockSamples);
    for (int j = 0; j < kPad; ++j) p[kPad + kBlockSamples + j] = window[kBlockSamples - 2 - j];
}

// Frames t0 .. t0 + lanes - 1 of the padded block p on V's lanes, with
// working rows re, im (256 x V::kLanes) and mag (257 x V::kLanes).
template <class V>
void transformGroup(const float* p, int t0, int lanes, const float* stftWindow, const MelBank& bank,
                    const FftPlan& plan, float* re, float* im, float* mag, float* out) {
    constexpr int L = V::kLanes;
    // Lane l reads frame t0 + l, 320 samples further on; lanes past the
    // last frame read nothing and hold 0.
    const auto live = V::firstLanes(lanes);
    const float* base = p + kHop * t0;
    // Points n and n + 128 land side by side in bit-reversed order (at
    // 2j and 2j + 1): their span-2 butterfly (twiddle 1) is done here.
    for (int n = 0; n < kHalf / 2; ++n) {
        typename V::F even0, odd0, even1, odd1;
        V::gatherPair(base + 2 * n, live, even0, odd0);
        V::gatherPair(base + 2 * n + kHalf, live, even1, odd1);
        const auto xr = V::mul(even0, V::set1(stftWindow[2 * n]));
        const auto xi = V::mul(odd0, V::set1(stftWindow[2 * n + 1]));
        const auto yr = V::mul(even1, V::set1(stftWindow[2 * n + kHalf]));
        const auto yi = V::mul(odd1, V::set1(stftWindow[2 * n + kHalf + 1]));
        const int at = kBitReverse[n] * L;
        V::store(re + at, V::add(xr, yr));
        V::store(re + at + L, V::sub(xr, yr));
        V::store(im + at, V::add(xi, yi));
        V::store(im + at + L, V::sub(xi, yi));
    }
    fft256<V>(re, im, plan);
    unpackMagnitudes<V>(re, im, plan, mag);
    bandSums<V>(mag, bank, lanes, out + t0);
}

}  // namespace
}  // namespace zo::motion
