// 3x3 convolution rows per SIMD target. An input sample is copied once into
// a zero-padded scratch (one column of padding on the left, the right side
// rounded up to whole steps) so that the interior needs no edge tests; the
// taps that would read the padding in the first and last column step are
// masked out so the accumulator keeps its value there, and the rows above
// the first and below the last are never visited.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "zo/simd/conv3x3.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <algorithm>
#include <vector>

#include "zo/simd/conv3x3.h"

HWY_BEFORE_NAMESPACE();
namespace zo::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;
using MF = hn::Mask<DF>;

// One tap (ky, kx) over every input channel into NC x NV accumulators;
// MASKED keeps the accumulator in the lanes `keep` leaves out.
template <int NC, int NV, bool MASKED>
HWY_INLINE void Tap(VF (&acc)[NC][NV], const float* src, size_t ciStride, const float* wp, size_t coStride,
                    int32_t Cin, const MF (&keep)[NV]) {
    const DF df;
    const size_t L = hn::Lanes(df);
    // Each input channel moves the source by one scratch plane (H*R floats) and the weights by
    // nine floats. Within one (ky, kx) tap the channels are therefore summed in ci order, the same
    // order as the scalar reference.
    for (int32_t ci = 0; ci < Cin; ++ci, src += ciStride, wp += 9) {
        VF in[NV];
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) in[v] = hn::LoadU(df, src + v * L);
#pragma GCC unroll 8
        for (int c = 0; c < NC; ++c) {
            // Output channel co + c has its weights Cin*9 floats (coStride) after those of co.
            const VF w = hn::Set(df, wp[c * coStride]);
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) {
                const VF sum = hn::Add(acc[c][v], hn::Mul(w, in[v]));
                // The masked lanes keep their old bits rather than adding a zero product. Adding
                // one could turn an accumulated -0 into +0, or give NaN when the weight is
                // infinite. The scalar reference skips those taps, so masking keeps both
                // bit-identical.
                acc[c][v] = MASKED ? hn::IfThenElse(keep[v], sum, acc[c][v]) : sum;
            }
        }
    }
}

// NC output channels x NV vectors of columns starting at x.
template <int NC, int NV>
HWY_INLINE void Step(const float* pad, int64_t R, int32_t Cin, int32_t H, int32_t W, const float* weight,
                     const float* bias, int32_t co, float* out, int32_t y, int32_t x) {
    const DF df;
    const DI di;
    const int32_t L = int32_t(hn::Lanes(df));
    VF acc[NC][NV];
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c)
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) acc[c][v] = hn::Zero(df);
    // A step can be both first and last when W fits in NV*L columns.
    const bool first = x == 0, last = x + NV * L >= W;
    MF keepLeft[NV], keepRight[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
        const auto col = hn::Iota(di, x + v * L);
        keepLeft[v] = hn::RebindMask(df, hn::Gt(col, hn::Zero(di)));         // column - 1 >= 0
        keepRight[v] = hn::RebindMask(df, hn::Lt(col, hn::Set(di, W - 1)));  // column + 1 <= W - 1
    }
    // Scratch rows are R floats apart and input channels H*R apart. Weights are laid out Cout x
    // Cin x 3 x 3.
    const size_t coStride = size_t(Cin) * 9, ciStride = size_t(H) * size_t(R);
    for (int ky = 0; ky < 3; ++ky) {
        const int32_t row = y + ky - 1;
        if (row < 0 || row >= H) continue;
        // Scratch index x holds image column x - 1. So src, src + 1 and src + 2 are columns x - 1,
        // x and x + 1, taken with kx = 0, 1 and 2 in the scalar order.
        const float* src = pad + size_t(row) * size_t(R) + size_t(x);
        const float* wp = weight + size_t(co) * coStride + size_t(ky * 3);
        if (first)
            Tap<NC, NV, true>(acc, src, ciStride, wp, coStride, Cin, keepLeft);
        else
            Tap<NC, NV, false>(acc, src, ciStride, wp, coStride, Cin, keepLeft);
        // The centre tap needs no mask. Lanes at or past W read padding zeros and are never
        // stored.
        Tap<NC, NV, false>(acc, src + 1, ciStride, wp + 1, coStride, Cin, keepLeft);
        if (last)
            Tap<NC, NV, true>(acc, src + 2, ciStride, wp + 2, coStride, Cin, keepRight);
        else
            Tap<NC, NV, false>(acc, src + 2, ciStride, wp + 2, coStride, Cin, keepRight);
    }
    HWY_ALIGN float tail[hn::MaxLanes(df)];
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
        const VF b = hn::Set(df, bias[co + c]);
        float* o = out + (size_t(co + c) * H + size_t(y)) * size_t(W);
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) {
            const int32_t x0 = x + v * L;
            if (x0 >= W) break;
            const VF r = hn::Add(acc[c][v], b);
            // A vector that runs past W is stored whole into tail, and only its first W - x0
            // floats are copied out. The output row therefore ends exactly at W.
            if (x0 + L <= W) {
                hn::StoreU(r, df, o + x0);
            } else {  // partial: only the columns below W
                hn::Store(r, df, tail);
                std::copy_n(tail, W - x0, o + x0);
            }
        }
    }
}

template <int NC, int NV>
HWY_INLINE void Channels(const float* pad, int64_t R, int32_t Cin, int32_t H, int32_t W, const float* weight,
                         const float* bias, int32_t co, float* outSample) {
    // Columns advance a whole step (NV vectors) at a time. The last step can extend past W, but
    // its reads stay inside the R-float scratch row.
    const int32_t step = NV * int32_t(hn::Lanes(DF()));
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; x += step) Step<NC, NV>(pad, R, Cin, H, W, weight, bias, co, outSample, y, x);
}

void Conv3x3Rows(const float* in, int32_t N, int32_t Cin, int32_t H, int32_t W, const float* weight,
                 const float* bias, int32_t Cout, float* out, int64_t begin, int64_t end) {
    (void)N;
    thread_local std::vector<float> scratch;  // one per thread and target
    const int64_t L = int64_t(hn::Lanes(DF()));
    // R is W rounded up to a multiple of 4L, plus two padding columns, so a step of up to 4L lanes
    // at the last x reads at most index R - 1. For example, W = 10 and L = 8 give R = 32 + 2 = 34.
    const int64_t R = (int64_t(W) + 4 * L - 1) / (4 * L) * (4 * L) + 2;
    const size_t sampleOut = size_t(Cout) * H * W, sampleIn = size_t(Cin) * H * W;
    // Starting at -1 makes the first task always load its sample. Later tasks reload only when the
    // sample index n changes.
    int64_t loaded = -1;
    for (int64_t t = begin; t < end;) {
        const int64_t n = t / Cout;
        if (n != loaded) {
            const size_t need = size_t(Cin) * H * size_t(R);
            if (scratch.size() < need) scratch.resize(need);
            // The whole region is cleared so the padding columns hold zeros rather than values
            // left from an earlier sample or shape.
            std::fill_n(scratch.begin(), need, 0.0f);
            const float* src = in + size_t(n) * sampleIn;
            for (size_t r = 0; r < size_t(Cin) * H; ++r)
                std::copy_n(src + r * W, W, scratch.data() + r * size_t(R) + 1);
            loaded = n;
        }
        const int32_t co = int32_t(t % Cout);
        float* outSample = out + size_t(n) * sampleOut;
        // Four channels are done together only when co through co + 3 lie in this sample and in
        // [begin, end). For example, Cout = 6 over [0, 6) runs channels 0–3 together, then 4 and 5
        // one at a time.
        if (Cout - co <= 3 || end - t <= 3) {
            Channels<1, 4>(scratch.data(), R, Cin, H, W, weight, bias, co, outSample);
            t += 1;
        } else {
            Channels<4, 2>(scratch.data(), R, Cin, H, W, weight, bias, co, outSample);
            t += 4;
        }
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace zo::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::simd {

HWY_EXPORT(Conv3x3Rows);

void conv3x3Rows(const float* in, int32_t N, int32_t Cin, int32_t H, int32_t W, const float* weight,
                 const float* bias, int32_t Cout, float* out, int64_t begin, int64_t end) {
    // Empty images or an empty task range return before any scratch is touched.
    if (H <= 0 || W <= 0 || begin >= end) return;
    HWY_DYNAMIC_DISPATCH(Conv3x3Rows)(in, N, Cin, H, W, weight, bias, Cout, out, begin, end);
}

Conv3x3RowsFn conv3x3RowsFor(int64_t target) {
    // The result is nullptr for a target whose bit is not among those compiled.
    if ((target & HWY_TARGETS) == 0) return nullptr;
    hwy::ChosenTarget only;
    only.Update(target);
    // A ChosenTarget limited to that single bit yields the dispatch table slot of that target's
    // compiled copy.
    return HWY_DISPATCH_TABLE(Conv3x3Rows)[only.GetIndex()];
}

void conv3x3RowsScalar(const float* in, int32_t N, int32_t Cin, int32_t H, int32_t W, const float* weight,
                       const float* bias, int32_t Cout, float* out, int64_t begin, int64_t end) {
    (void)N;
    for (int64_t t = begin; t < end; ++t) {
        const int64_t n = t / Cout;
        const int32_t co = int32_t(t % Cout);
        const float* src = in + size_t(n) * Cin * H * W;
        float* o = out + (size_t(n) * Cout + size_t(co)) * H * W;
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                // The reference order is ky, kx, ci with taps outside the image skipped, starting
                // from +0 with bias added last. The vector kernel reproduces this order.
                float acc = 0.0f;
                for (int ky = 0; ky < 3; ++ky) {
                    const int32_t r = y + ky - 1;
                    if (r < 0 || r >= H) continue;
                    for (int kx = 0; kx < 3; ++kx) {
                        const int32_t c = x + kx - 1;
                        if (c < 0 || c >= W) continue;
                        for (int32_t ci = 0; ci < Cin; ++ci)
                            acc += weight[(size_t(co) * Cin + size_t(ci)) * 9 + size_t(ky * 3 + kx)] *
                                   src[(size_t(ci) * H + size_t(r)) * W + size_t(c)];
                    }
                }
                o[size_t(y) * W + x] = acc + bias[co];
            }
    }
}

}  // namespace zo::simd
#endif
