// Log-mel front end of the audio-to-motion model. Each frame's 512-point real
// transform is a 256-point complex transform of its even and odd samples
// (radix 2, decimation in time over bit-reversed input) followed by the
// real-input split; eight frames run at once, one AVX2 lane each. Band sums
// run over bins in ascending order.
#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstring>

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
    for (int size = 4; size <= kHalf; size <<= 1) {
        const int half = size / 2, step = kFftSize / size;
        for (int j = 0; j < half; ++j) {
            const __m256 c = _mm256_set1_ps(plan.cosT[j * step]);
            const __m256 s = _mm256_set1_ps(plan.sinT[j * step]);
            for (int start = 0; start < kHalf; start += size) {
                float* ra = re + (start + j) * kLanes;
                float* ia = im + (start + j) * kLanes;
                float* rb = ra + half * kLanes;
                float* ib = ia + half * kLanes;
                const __m256 br = _mm256_load_ps(rb), bi = _mm256_load_ps(ib);
                const __m256 tr = _mm256_sub_ps(_mm256_mul_ps(br, c), _mm256_mul_ps(bi, s));
                const __m256 ti = _mm256_add_ps(_mm256_mul_ps(br, s), _mm256_mul_ps(bi, c));
                const __m256 ar = _mm256_load_ps(ra), ai = _mm256_load_ps(ia);
                _mm256_store_ps(rb, _mm256_sub_ps(ar, tr));
                _mm256_store_ps(ib, _mm256_sub_ps(ai, ti));
                _mm256_store_ps(ra, _mm256_add_ps(ar, tr));
                _mm256_store_ps(ia, _mm256_add_ps(ai, ti));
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

// out[21 m + l] = ln(sum over bins k of w[k][m] * mag[k][l] + 1e-8) for the
// 80 bands and the `lanes` frames of one transform group. Bins outside a
// band's span contribute exact zeros and are skipped; the rest are summed in
// ascending order.
void bandSums(const float* mag, const MelBank& bank, int lanes, float* out) {
    for (int m = 0; m < kMelBands; ++m) {
        __m256 acc = _mm256_setzero_ps();
        for (int k = bank.first[m]; k < bank.end[m]; ++k)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(bank.weights[k * kMelBands + m]),
                                                   _mm256_load_ps(mag + k * kLanes)));
        alignas(32) float sums[kLanes];
        _mm256_store_ps(sums, _mm256_add_ps(acc, _mm256_set1_ps(1e-8f)));
        for (int l = 0; l < lanes; ++l) out[kMelFrames * m + l] = std::log(sums[l]);
    }
}

}  // namespace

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
        for (int n = 0; n < kHalf; ++n) {
            float* dr = sc.re + kBitReverse.idx[n] * kLanes;
            float* di = sc.im + kBitReverse.idx[n] * kLanes;
            const float w0 = stftWindow[2 * n], w1 = stftWindow[2 * n + 1];
            int l = 0;
            for (; l < lanes; ++l) {
                const float* x = p + kHop * (t0 + l) + 2 * n;
                dr[l] = x[0] * w0;
                di[l] = x[1] * w1;
            }
            for (; l < kLanes; ++l) dr[l] = di[l] = 0.0f;
        }
        fft256x8(sc.re, sc.im, plan);
        unpackMagnitudes(sc.re, sc.im, plan, sc.mag);
        bandSums(sc.mag, bank, lanes, out + t0);
    }
}

}  // namespace zo::motion
