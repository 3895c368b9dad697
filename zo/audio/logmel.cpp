// Log-mel front end of the audio-to-motion model. Each frame's 512-point real
// transform is a 256-point complex transform of its even and odd samples
// (radix 2, decimation in time over bit-reversed input) followed by the
// real-input split; eight frames run at once, one AVX2 lane each. Band sums
// run over bins in ascending order.
#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "zo/audio/motion.h"

namespace zo::motion {
namespace {

constexpr int kLanes = 8;
constexpr int kHop = 320;
constexpr int kPad = kFftSize / 2;                     // 256 reflected samples each side
constexpr int kPadded = kBlockSamples + 2 * kPad;      // 6,992

constexpr int kHalf = kFftSize / 2;  // complex points of the packed transform

struct BitReverse {
    std::array<uint16_t, kHalf> idx{};
    BitReverse() {
        for (int i = 0; i < kHalf; ++i) {
            int r = 0;
            for (int b = 0, v = i; b < 8; ++b, v >>= 1) r = (r << 1) | (v & 1);
            idx[i] = static_cast<uint16_t>(r);
        }
    }
};
const BitReverse kBitReverse;

// Per-thread working memory of the front end, made on a thread's first block.
struct Scratch {
    alignas(32) float padded[kPadded];
    alignas(32) float re[kHalf * kLanes];
    alignas(32) float im[kHalf * kLanes];
    alignas(32) float mag[kFftBins * kLanes];
};

Scratch& scratch() {
    thread_local std::unique_ptr<Scratch> s = std::make_unique<Scratch>();
    return *s;
}

// In-place 256-point complex transform (radix 2, decimation in time, input
// already in bit-reversed order) of eight independent signals, one per lane.
// Its twiddles are every other entry of the 512-point plan.
struct Twiddle {
    __m256 c, s;
};

inline Twiddle twiddle(const FftPlan& plan, int index) {
    return {_mm256_set1_ps(plan.cosT[index]), _mm256_set1_ps(plan.sinT[index])};
}

// One radix-2 butterfly on lanes: (a, b) -> (a + w b, a - w b).
inline void butterfly(__m256& ar, __m256& ai, __m256& br, __m256& bi, const Twiddle& w) {
    const __m256 tr = _mm256_sub_ps(_mm256_mul_ps(br, w.c), _mm256_mul_ps(bi, w.s));
    const __m256 ti = _mm256_add_ps(_mm256_mul_ps(br, w.s), _mm256_mul_ps(bi, w.c));
    br = _mm256_sub_ps(ar, tr);
    bi = _mm256_sub_ps(ai, ti);
    ar = _mm256_add_ps(ar, tr);
    ai = _mm256_add_ps(ai, ti);
}

// In-place 256-point complex transform (radix 2, decimation in time, input
// already in bit-reversed order) of eight independent signals, one per lane.
// Its twiddles are every other entry of the 512-point plan. Stages of span
// `size` and 2 `size` run together on four points at a time, each point
// going through the same butterflies as in stage-by-stage order.
void fft256x8(float* re, float* im, const FftPlan& plan) {
    for (int a = 0; a < kHalf; a += 2) {  // span 2: the twiddle is 1
        float *ra = re + a * kLanes, *ia = im + a * kLanes;
        const __m256 xr = _mm256_load_ps(ra), yr = _mm256_load_ps(ra + kLanes);
        const __m256 xi = _mm256_load_ps(ia), yi = _mm256_load_ps(ia + kLanes);
        _mm256_store_ps(ra, _mm256_add_ps(xr, yr));
        _mm256_store_ps(ra + kLanes, _mm256_sub_ps(xr, yr));
        _mm256_store_ps(ia, _mm256_add_ps(xi, yi));
        _mm256_store_ps(ia + kLanes, _mm256_sub_ps(xi, yi));
    }
    int size = 4;
    for (; size * 2 <= kHalf; size *= 4) {
        const int half = size / 2;
        const int stepA = kFftSize / size, stepB = kFftSize / (2 * size);
        for (int j = 0; j < half; ++j) {
            const Twiddle wa = twiddle(plan, j * stepA);
            const Twiddle wb0 = twiddle(plan, j * stepB), wb1 = twiddle(plan, (j + half) * stepB);
            for (int start = 0; start < kHalf; start += 2 * size) {
                float* p[4] = {nullptr, nullptr, nullptr, nullptr};
                __m256 r[4], q[4];
                for (int e = 0; e < 4; ++e) {
                    const int idx = start + j + (e & 1) * half + (e >> 1) * size;
                    r[e] = _mm256_load_ps(re + idx * kLanes);
                    q[e] = _mm256_load_ps(im + idx * kLanes);
                    p[e] = re + idx * kLanes;
                }
                butterfly(r[0], q[0], r[1], q[1], wa);
                butterfly(r[2], q[2], r[3], q[3], wa);
                butterfly(r[0], q[0], r[2], q[2], wb0);
                butterfly(r[1], q[1], r[3], q[3], wb1);
                for (int e = 0; e < 4; ++e) {
                    _mm256_store_ps(p[e], r[e]);
                    _mm256_store_ps(p[e] + (im - re), q[e]);
                }
            }
        }
    }
    for (; size <= kHalf; size *= 2) {
        const int half = size / 2, step = kFftSize / size;
        for (int j = 0; j < half; ++j) {
            const Twiddle w = twiddle(plan, j * step);
            for (int start = 0; start < kHalf; start += size) {
                float* ra = re + (start + j) * kLanes;
                float* ia = im + (start + j) * kLanes;
                __m256 ar = _mm256_load_ps(ra), ai = _mm256_load_ps(ia);
                __m256 br = _mm256_load_ps(ra + half * kLanes), bi = _mm256_load_ps(ia + half * kLanes);
                butterfly(ar, ai, br, bi, w);
                _mm256_store_ps(ra, ar);
                _mm256_store_ps(ia, ai);
                _mm256_store_ps(ra + half * kLanes, br);
                _mm256_store_ps(ia + half * kLanes, bi);
            }
        }
    }
}

// |X[k]|, k = 0..256, of the 512-point transform of real x, from the
// 256-point transform Z of z[n] = x[2n] + i x[2n + 1]:
// X[k] = E[k] + W^k O[k], E = (Z[k] + conj Z[256 - k]) / 2,
// O = (Z[k] - conj Z[256 - k]) / 2i, W = exp(-2 pi i / 512).
void unpackMagnitudes(const float* re, const float* im, const FftPlan& plan, float* mag) {
    const __m256 half = _mm256_set1_ps(0.5f);
    {
        const __m256 r = _mm256_load_ps(re), q = _mm256_load_ps(im);
        _mm256_store_ps(mag, _mm256_and_ps(_mm256_add_ps(r, q), _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))));
        _mm256_store_ps(mag + kHalf * kLanes,
                        _mm256_and_ps(_mm256_sub_ps(r, q), _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))));
    }
    for (int k = 1; k < kHalf; ++k) {
        const __m256 ar = _mm256_load_ps(re + k * kLanes), ai = _mm256_load_ps(im + k * kLanes);
        const __m256 br = _mm256_load_ps(re + (kHalf - k) * kLanes);
        const __m256 bi = _mm256_load_ps(im + (kHalf - k) * kLanes);  // conj: -bi
        const __m256 er = _mm256_mul_ps(_mm256_add_ps(ar, br), half);
        const __m256 ei = _mm256_mul_ps(_mm256_sub_ps(ai, bi), half);
        const __m256 orr = _mm256_mul_ps(_mm256_add_ps(ai, bi), half);  // Im(a - conj b) / 2
        const __m256 oi = _mm256_mul_ps(_mm256_sub_ps(br, ar), half);   // -Re(a - conj b) / 2
        const __m256 c = _mm256_set1_ps(plan.cosT[k]), s = _mm256_set1_ps(plan.sinT[k]);
        const __m256 xr = _mm256_add_ps(er, _mm256_sub_ps(_mm256_mul_ps(c, orr), _mm256_mul_ps(s, oi)));
        const __m256 xi = _mm256_add_ps(ei, _mm256_add_ps(_mm256_mul_ps(c, oi), _mm256_mul_ps(s, orr)));
        _mm256_store_ps(mag + k * kLanes, _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(xr, xr), _mm256_mul_ps(xi, xi))));
    }
}

// ln x on eight lanes for positive, finite, normal x: x = 2^e m with m in
// [sqrt(1/2), sqrt(2)), ln x = e ln 2 + ln m, ln(1 + f) by a degree-9
// polynomial; ln 2 is split in two parts so that e ln 2 adds without
// rounding loss. Within 1 ulp of the correctly rounded logarithm.
inline __m256 log8(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256i bits = _mm256_castps_si256(x);
    __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(126)));
    const __m256 m = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)),
                                                         _mm256_set1_epi32(0x3f000000)));  // [0.5, 1)
    const __m256 small = _mm256_cmp_ps(m, _mm256_set1_ps(0.707106781186547524f), _CMP_LT_OQ);
    e = _mm256_sub_ps(e, _mm256_and_ps(one, small));
    const __m256 f = _mm256_sub_ps(_mm256_add_ps(m, _mm256_and_ps(m, small)), one);
    const __m256 z = _mm256_mul_ps(f, f);
    __m256 y = _mm256_set1_ps(7.0376836292e-2f);
    for (const float c : {-1.1514610310e-1f, 1.1676998740e-1f, -1.2420140846e-1f, 1.4249322787e-1f, -1.6668057665e-1f,
                          2.0000714765e-1f, -2.4999993993e-1f, 3.3333331174e-1f})
        y = _mm256_add_ps(_mm256_mul_ps(y, f), _mm256_set1_ps(c));
    y = _mm256_mul_ps(_mm256_mul_ps(y, f), z);
    y = _mm256_add_ps(y, _mm256_mul_ps(e, _mm256_set1_ps(-2.12194440e-4f)));
    y = _mm256_sub_ps(y, _mm256_mul_ps(z, _mm256_set1_ps(0.5f)));
    return _mm256_add_ps(_mm256_add_ps(f, y), _mm256_mul_ps(e, _mm256_set1_ps(0.693359375f)));
}

// out[21 m + l] = ln(sum over bins k of w[k][m] * mag[k][l] + 1e-8) for the
// 80 bands and the `lanes` frames of one transform group. Bins outside a
// band's span contribute exact zeros and are skipped; the rest are summed in
// ascending order.
void bandSums(const float* mag, const MelBank& bank, int lanes, float* out) {
    const __m256 lowest = _mm256_set1_ps(std::numeric_limits<float>::min());
    const __m256 highest = _mm256_set1_ps(std::numeric_limits<float>::max());
    const __m256i store = _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    for (int m = 0; m < kMelBands; ++m) {
        __m256 acc = _mm256_setzero_ps();
        for (int k = bank.first[m]; k < bank.end[m]; ++k)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(bank.weights[k * kMelBands + m]),
                                                   _mm256_load_ps(mag + k * kLanes)));
        const __m256 x = _mm256_add_ps(acc, _mm256_set1_ps(1e-8f));
        // Sums outside the normal positive range (negative weights, overflow,
        // NaN) take the library's logarithm.
        const __m256 normal =
            _mm256_and_ps(_mm256_cmp_ps(x, lowest, _CMP_GE_OQ), _mm256_cmp_ps(x, highest, _CMP_LE_OQ));
        __m256 y;
        if (_mm256_movemask_ps(normal) == 0xff) {
            y = log8(x);
        } else {
            alignas(32) float v[kLanes];
            _mm256_store_ps(v, x);
            for (float& e : v) e = std::log(e);
            y = _mm256_load_ps(v);
        }
        // Band m's frames t0 .. t0 + lanes - 1 are adjacent in the output.
        _mm256_maskstore_ps(out + kMelFrames * m, store, y);
    }
}

}  // namespace

void logLanes(const float* x, float* y) { _mm256_storeu_ps(y, log8(_mm256_loadu_ps(x))); }

FftPlan::FftPlan() : cosT(kFftSize / 2), sinT(kFftSize / 2) {
    for (int i = 0; i < kFftSize / 2; ++i) {
        const float theta = static_cast<float>(i) * -6.2831855f / static_cast<float>(kFftSize);
        cosT[i] = std::cos(theta);
        sinT[i] = std::sin(theta);
    }
}

MelBank::MelBank(const float* binmat)
    : weights(binmat, binmat + kFftBins * kMelBands), first(kMelBands, 0), end(kMelBands, 0) {
    for (int m = 0; m < kMelBands; ++m) {
        for (int k = 0; k < kFftBins; ++k) {
            if (weights[k * kMelBands + m] == 0.0f) continue;
            if (end[m] == 0) first[m] = k;
            end[m] = k + 1;
        }
    }
}

void logMelBlock(const float* window, const float* stftWindow, const MelBank& bank, const FftPlan& plan,
                 float* out) {
    Scratch& sc = scratch();
    float* p = sc.padded;
    for (int j = 0; j < kPad; ++j) p[j] = window[kPad - j];
    std::memcpy(p + kPad, window, sizeof(float) * kBlockSamples);
    for (int j = 0; j < kPad; ++j) p[kPad + kBlockSamples + j] = window[kBlockSamples - 2 - j];

    for (int t0 = 0; t0 < kMelFrames; t0 += kLanes) {
        const int lanes = std::min(kLanes, kMelFrames - t0);
        // Lane l reads frame t0 + l, 320 samples further on; lanes past
        // the last frame read nothing and hold 0.
        const __m256i offsets = _mm256_setr_epi32(0, kHop, 2 * kHop, 3 * kHop, 4 * kHop, 5 * kHop, 6 * kHop, 7 * kHop);
        const __m256 live =
            _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
        const float* base = p + kHop * t0;
        for (int n = 0; n < kHalf; ++n) {
            const __m256 even = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), base + 2 * n, offsets, live, 4);
            const __m256 odd = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), base + 2 * n + 1, offsets, live, 4);
            const int at = kBitReverse.idx[n] * kLanes;
            _mm256_store_ps(sc.re + at, _mm256_mul_ps(even, _mm256_set1_ps(stftWindow[2 * n])));
            _mm256_store_ps(sc.im + at, _mm256_mul_ps(odd, _mm256_set1_ps(stftWindow[2 * n + 1])));
        }
        fft256x8(sc.re, sc.im, plan);
        unpackMagnitudes(sc.re, sc.im, plan, sc.mag);
        bandSums(sc.mag, bank, lanes, out + t0);
    }
}

}  // namespace zo::motion
