/*
 * Holds the blend head's tensor steps. conv3x3 splits output planes across the worker pool and
 * applies the ReLU while each chunk is still hot. upTaps precomputes half-pixel bilinear taps,
 * which upx2 and the head forward both use. TeethPass::headForward pools the query and K
 * candidates to half size and builds a seven-channel input per candidate. It runs convolutions
 * 7→16→16→1 to get one logit plane per candidate. It then upsamples the logits per pixel, takes
 * their softmax across candidates, and blends the candidates inside the mask.
 */
#include "zo/tessera/head_forward.h"

#include <algorithm>
#include <cmath>

#include "zo/bundle/pool.h"
#include "zo/simd/conv3x3.h"
#include "zo/tessera/teeth_pass.h"

namespace zo::tessera {

void conv3x3(const float* in, int32_t N, int32_t Cin, int32_t H, int32_t W, const float* weight,
             const float* bias, int32_t Cout, std::vector<float>& out, bool relu) {
    // The sizes are computed in size_t, so N*Cout*H*W cannot overflow int32.
    const size_t plane = size_t(H) * size_t(W);
    out.resize(size_t(N) * Cout * plane);
    float* o = out.data();
    // With a grain of 1, each work index is one output plane (n, cout), so begin and end are plane
    // indices and begin*plane is that chunk's first element.
    pool::parallelFor(uint64_t(N) * uint64_t(Cout), 1, [&](uint64_t begin, uint64_t end) {
        simd::conv3x3Rows(in, N, Cin, H, W, weight, bias, Cout, o, int64_t(begin), int64_t(end));
        if (relu)  // this chunk's planes, while they are in cache
            for (float *x = o + begin * plane, *e = o + end * plane; x < e; ++x) *x = *x > 0.0f ? *x : 0.0f;
    });
}

namespace {

// One output index of the x2 resampling: its two input taps and the weight
// of the second.
struct Tap {
    int32_t i0, i1;
    float f;
};

std::vector<Tap> upTaps(int32_t nOut, int32_t nIn) {
    std::vector<Tap> t(static_cast<size_t>(nOut));
    for (int32_t o = 0; o < nOut; ++o) {
        // This is the half-pixel mapping s = (o+0.5)/2 - 0.5. For o=0, s=-0.25 is clamped to 0
        // (weight 0). For o=1, s=0.25 gives i0=0, i1=1, f=0.25. For o=2, s=0.75.
        float s = (float(o) + 0.5f) * 0.5f - 0.5f;
        if (s < 0.0f) s = 0.0f;
        const int32_t i0 = int32_t(std::floor(s));
        // When nOut = 2*nIn, the largest s is nIn-0.75, so i0 stays at most nIn-1. Only i1 needs
        // clamping at the last edge, where both taps then read the same input. This needs nIn ≥ 1.
        t[size_t(o)] = {i0, std::min(nIn - 1, i0 + 1), s - float(i0)};
    }
    return t;
}

// The resampled value at (ry, cx) of the plane p of width W.
inline float upAt(const float* p, int32_t W, const Tap& ry, const Tap& cx) {
    const float* r0 = p + size_t(ry.i0) * W;
    const float* r1 = p + size_t(ry.i1) * W;
    // The four neighbours are mixed horizontally by cx.f in each row, then vertically by ry.f.
    const float a = r0[cx.i0], b = r0[cx.i1], cc = r1[cx.i0], d = r1[cx.i1];
    const float top = a + (b - a) * cx.f;
    const float bottom = cc + (d - cc) * cx.f;
    return top + (bottom - top) * ry.f;
}

}  // namespace

// Each channel is resampled on its own, so the pool splits the work by channel. Every output
// element is written.
void upx2(const float* in, int32_t C, int32_t H, int32_t W, std::vector<float>& out) {
    const int32_t H2 = 2 * H, W2 = 2 * W;
    out.resize(size_t(C) * H2 * W2);
    const std::vector<Tap> rows = upTaps(H2, H), cols = upTaps(W2, W);
    pool::parallelFor(uint64_t(C), 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t c = begin; c < end; ++c) {
            const float* p = in + c * size_t(H) * W;
            float* q = out.data() + c * size_t(H2) * W2;
            for (int32_t y = 0; y < H2; ++y)
                for (int32_t x = 0; x < W2; ++x) q[size_t(y) * W2 + x] = upAt(p, W, rows[size_t(y)], cols[size_t(x)]);
        }
    });
}

namespace {

// The forward's intermediate tensors, kept per calling thread so that a
// steady stream of windows of one size neither allocates nor clears them.
struct HeadScratch {
    // pooledQ holds the pooled query, input the stacked head input, a and b the two 16-channel
    // activations, and single the half-size logits.
    std::vector<float> pooledQ, input, a, b, single;
};

}  // namespace

void TeethPass::headForward(const std::vector<float>& cands, int32_t K, const std::vector<float>& query,
                            const std::vector<uint8_t>& mask, std::vector<float>* out,
                            std::vector<float>* weights) const {
    // h and w are integer halves, and the code relies on the window being even. The pooled planes
    // are then exactly h x w, and the upsampling taps map back to H x W.
    const int32_t H = winH, W = winW, h = H / 2, w = W / 2;
    const size_t P = size_t(H) * W, p = size_t(h) * w;
    // A negative K counts as zero candidates for the loops and buffer sizes.
    const size_t Ku = size_t(std::max(K, 0));
    thread_local HeadScratch scratch;
    std::vector<float>&pooledQ = scratch.pooledQ, &input = scratch.input, &a = scratch.a, &b = scratch.b;
    // The layout per candidate is seven h x w planes. Planes 0-2 hold the pooled candidate, 3-5
    // the pooled query, and 6 their mean absolute difference.
    input.resize(Ku * 7 * p);
    // The query is pooled once, before the workers start. Every candidate's input then copies the
    // same pooledQ.
    boxDownsample(query.data(), 3, H, W, 2, pooledQ);
    // Candidate k pooled straight into channels 0-2 of its head input.
    pool::parallelFor(Ku, 1, [&](uint64_t begin, uint64_t end) {
        // Each worker chunk has its own buffer, because the thread_local scratch belongs to the
        // calling thread and cannot be shared by workers.
        std::vector<float> pooled;
        for (uint64_t k = begin; k < end; ++k) {
            boxDownsample(cands.data() + k * 3 * P, 3, H, W, 2, pooled);
            float* in = input.data() + k * 7 * p;
            std::copy_n(pooled.data(), 3 * p, in);
            std::copy_n(pooledQ.data(), 3 * p, in + 3 * p);
            const float* c = in;
            // Channel 6 is the mean of the three per-channel absolute differences. For example,
            // differences of 3, 6 and 0 give 3.
            for (size_t i = 0; i < p; ++i)
                in[6 * p + i] = ((std::fabs(c[i] - pooledQ[i]) + std::fabs(c[p + i] - pooledQ[p + i])) +
                                 std::fabs(c[2 * p + i] - pooledQ[2 * p + i])) /
                                3.0f;
        }
    });
    // The first two layers apply ReLU. The third layer yields one raw half-size logit plane per
    // candidate, read below at offset k*p.
    conv3x3(input.data(), K, 7, h, w, head.cand0Weight.data(), head.cand0Bias.data(), 16, a, true);
    conv3x3(a.data(), K, 16, h, w, head.cand2Weight.data(), head.cand2Bias.data(), 16, b, true);
    conv3x3(b.data(), K, 16, h, w, head.cand4Weight.data(), head.cand4Bias.data(), 1, scratch.single);
    const float* logitsHalf = scratch.single.data();

    // Per pixel: the candidates' logits resampled to full size (as upx2
    // computes them; the window is even), their softmax, then the pixel's
    // three blended values.
    const std::vector<Tap> rows = upTaps(H, h), cols = upTaps(W, w);
    // weights holds Ku+1 planes of P values. The extra last plane is set to zero for every pixel.
    weights->resize((Ku + 1) * P);
    out->resize(3 * P);
    float* wt = weights->data();
    float* o = out->data();
    // This runs in chunks of 256 pixels. Each pixel's softmax and blend depend only on that pixel.
    pool::parallelFor(P, 256, [&](uint64_t begin, uint64_t end) {
        std::vector<float> logit(Ku);
        for (uint64_t i = begin; i < end; ++i) {
            const Tap& ry = rows[i / size_t(W)];
            const Tap& cx = cols[i % size_t(W)];
            for (size_t k = 0; k < Ku; ++k) logit[k] = upAt(logitsHalf + k * p, w, ry, cx);
            // The largest logit is subtracted before exp, so every exponent is at most 1 and
            // cannot overflow. For logits 2 and 0, the weights are about 0.881 and 0.119.
            float m = -1.0e30f;
            for (size_t k = 0; k < Ku; ++k) {
                const float l = logit[k];
                if (l > m) m = l;
            }
            float s = 0.0f;
            for (size_t k = 0; k < Ku; ++k) {
                const float e = std::exp(logit[k] - m);
                wt[k * P + i] = e;
                s += e;
            }
            for (size_t k = 0; k < Ku; ++k) wt[k * P + i] /= s;
            wt[Ku * P + i] = 0.0f;
            for (size_t c = 0; c < 3; ++c) {
                const size_t j = c * P + i;
                // Pixels outside the mask copy the query unchanged, but their softmax weights are
                // still written. With K=0, masked pixels come out as 0.
                if (!mask[i]) {
                    o[j] = query[j];
                    continue;
                }
                float acc = 0.0f;
                // Candidate k's channel c at pixel i sits at 3*k*P + c*P + i, which is 3*k*P + j.
                for (size_t k = 0; k < Ku; ++k) acc += wt[k * P + i] * cands[3 * k * P + j];
                o[j] = acc;
            }
        }
    });
}

}  // namespace zo::tessera
