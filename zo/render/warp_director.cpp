/*
 * CPU kernels for the two warp custom ops, which resample a 3-channel image through a sampling
 * grid. For each frame, gridCurvaturePlanes first turns the source into per-pixel records in the
 * planes_ scratch: each channel's value and three second-difference terms. gridSampleCurvature
 * then reads those records at every grid position. WarpDirectorFused can instead build the grid
 * itself, upsampling a low-resolution flow with cached axis tables and adding a base grid. When
 * verifying, it also counts bitwise differences against a reference grid and logs them.
 */
#include "zo/render/warp_director.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "zo/render/log.h"

namespace zo {

namespace {

constexpr const char* kFusedShapeRefusal =
    "the flow/base shapes do not upsample to the warp's own size. REFUSING rather than warping on a grid nobody "
    "computed.";

// Doubling as an addition, the same as twice8; curvaturePixel evaluates every term in the same
// order as curvature8, so edge pixels and interior pixels round alike.
inline float twice(float v) { return v + v; }

// The four values of one pixel from its neighbourhood (column indices given).
inline void curvaturePixel(const float* up, const float* row, const float* down, size_t xl, size_t xc, size_t xr,
                           float* p) {
    // The record holds f, fxx, fyy and fxxyy, the last being the x second difference of the y
    // second differences. At an edge the caller passes the centre column as the missing neighbour,
    // so at x = 0, L equals C and fxx becomes R − C.
    const float C = row[xc], L = row[xl], R = row[xr];
    const float fyy = (up[xc] - twice(C)) + down[xc];
    p[0] = C;
    p[1] = (L - twice(C)) + R;
    p[2] = fyy;
    p[3] = (((up[xl] - twice(L)) + down[xl]) - twice(fyy)) + ((up[xr] - twice(R)) + down[xr]);
}

inline __m256 twice8(__m256 v) { return _mm256_add_ps(v, v); }

// Eight interior pixels x .. x+7 (1 <= x, x + 8 < W) of one channel, stored
// as (f, fxx, fyy, fxxyy) records with a stride of three channels.
inline void curvature8(const float* up, const float* row, const float* down, size_t x, float* p) {
    const __m256 C = _mm256_loadu_ps(row + x), L = _mm256_loadu_ps(row + x - 1), R = _mm256_loadu_ps(row + x + 1);
    const __m256 fyy = _mm256_add_ps(_mm256_sub_ps(_mm256_loadu_ps(up + x), twice8(C)), _mm256_loadu_ps(down + x));
    const __m256 fxx = _mm256_add_ps(_mm256_sub_ps(L, twice8(C)), R);
    const __m256 left =
        _mm256_add_ps(_mm256_sub_ps(_mm256_loadu_ps(up + x - 1), twice8(L)), _mm256_loadu_ps(down + x - 1));
    const __m256 right =
        _mm256_add_ps(_mm256_sub_ps(_mm256_loadu_ps(up + x + 1), twice8(R)), _mm256_loadu_ps(down + x + 1));
    const __m256 fxxyy = _mm256_add_ps(_mm256_sub_ps(left, twice8(fyy)), right);
    // Transpose four vectors of eight pixels into eight records of four.
    const __m256 t0 = _mm256_unpacklo_ps(C, fxx), t1 = _mm256_unpackhi_ps(C, fxx);
    const __m256 t2 = _mm256_unpacklo_ps(fyy, fxxyy), t3 = _mm256_unpackhi_ps(fyy, fxxyy);
    // unpack works within each 128-bit half, so each shuffled vector holds pixel i in its low half
    // and pixel i+4 in its high half.
    const __m256 r[4] = {_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)),   // pixels 0 and 4
                         _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),   // 1 and 5
                         _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)),   // 2 and 6
                         _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2))};  // 3 and 7
    for (size_t i = 0; i < 4; ++i) {
        _mm_storeu_ps(p + i * 12, _mm256_castps256_ps128(r[i]));
        _mm_storeu_ps(p + (i + 4) * 12, _mm256_extractf128_ps(r[i], 1));
    }
}

}  // namespace

// Handles rows r0..r1 (clipped to 0..H) of all three channels; the top and bottom rows stand in
// for their own missing neighbour. Each pixel takes 12 floats with channel c at offset 4c, so
// pixel (x, y) channel c starts at ((y·W + x)·3 + c)·4.
void gridCurvaturePlanes(const float* src, float* planes, int32_t W, int32_t H, int32_t r0, int32_t r1) {
    if (W <= 0) return;
    const size_t hw = size_t(H) * size_t(W), w = size_t(W);
    for (int32_t y = std::max(r0, 0); y < std::min(r1, H); ++y) {
        const size_t ru = size_t(y > 0 ? y - 1 : 0) * w;
        const size_t rc = size_t(y) * w;
        const size_t rd = size_t(y + 1 < H ? y + 1 : H - 1) * w;
        for (size_t c = 0; c < 3; ++c) {
            const float* s = src + c * hw;
            const float *up = s + ru, *row = s + rc, *down = s + rd;
            float* out = planes + (rc * 3 + c) * 4;
            curvaturePixel(up, row, down, 0, 0, w > 1 ? 1 : 0, out);  // left edge
            size_t x = 1;
            // The vector loop reads columns x−1..x+8. For W = 20 it covers x = 1..16, and columns
            // 17..19 go through the scalar tail, the last clamped to itself on the right.
            for (; x + 8 < w; x += 8) curvature8(up, row, down, x, out + x * 12);
            for (; x < w; ++x) curvaturePixel(up, row, down, x - 1, x, x + 1 < w ? x + 1 : w - 1, out + x * 12);
        }
    }
}

void gridSampleCurvature(const float* planes, const float* grid, float* out, int32_t W, int32_t H, int32_t r0,
                         int32_t r1) {
    const size_t hw = size_t(H) * size_t(W);
    const float fW = float(W), fH = float(H), lastX = float(W - 1), lastY = float(H - 1);
    for (int32_t y = std::max(r0, 0); y < std::min(r1, H); ++y) {
        for (int32_t x = 0; x < W; ++x) {
            const size_t p = size_t(y) * size_t(W) + size_t(x);
            const float gx = grid[p * 2], gy = grid[p * 2 + 1];
            // Normalised −1..1 to pixel units with pixel centres at half-integers: for W = 64, gx
            // = 0 gives sx = 31.5 and gx = −1 gives −0.5.
            const float sx = ((gx + 1.f) * fW + (-1.f)) * 0.5f;
            const float sy = ((gy + 1.f) * fH + (-1.f)) * 0.5f;
            // fx and fy come from the unclamped position, so past the border the correction
            // weights still vary while the bilinear weights are pinned. For example, sx = −0.25
            // gives fx = 0.75 and ax = 0.09375, but cx = 0 and wx = 0.
            const float fx = sx - std::floor(sx), fy = sy - std::floor(sy);
            const float ax = 0.5f * (fx * (1.f - fx)), ay = 0.5f * (fy * (1.f - fy)), axy = ax * ay;
            // Border clamp; a NaN position lands on the last row/column.
            const float cx = sx < 0.f ? 0.f : (sx < lastX ? sx : lastX);
            const float cy = sy < 0.f ? 0.f : (sy < lastY ? sy : lastY);
            const float flx = std::floor(cx), fly = std::floor(cy);
            // After the clamp, flx lies in 0..W−1, so x1 needs only the upper clamp; at cx = W−1
            // both taps are the last column.
            const int32_t x0 = std::max(std::min(int32_t(flx), W - 1), 0), x1 = std::min(int32_t(flx) + 1, W - 1);
            const int32_t y0 = std::max(std::min(int32_t(fly), H - 1), 0), y1 = std::min(int32_t(fly) + 1, H - 1);
            const float wx = cx - flx, wy = cy - fly;
            const float w00 = (1.f - wx) * (1.f - wy), w01 = wx * (1.f - wy);
            const float w10 = (1.f - wx) * wy, w11 = wx * wy;
            const float* t00 = planes + (size_t(y0) * size_t(W) + size_t(x0)) * 12;
            const float* t01 = planes + (size_t(y0) * size_t(W) + size_t(x1)) * 12;
            const float* t10 = planes + (size_t(y1) * size_t(W) + size_t(x0)) * 12;
            const float* t11 = planes + (size_t(y1) * size_t(W) + size_t(x1)) * 12;
            // B = (((0 + w00 t00) + w01 t01) + w10 t10) + w11 t11 for the twelve values.
            alignas(32) float B[12];
            {
                // Channels 0 and 1 (values 0..7) take one eight-lane pass and channel 2 takes a
                // four-lane pass; every product is rounded before its add, with no fused
                // multiply-add.
                __m256 b = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(_mm256_set1_ps(w00), _mm256_loadu_ps(t00)));
                b = _mm256_add_ps(b, _mm256_mul_ps(_mm256_set1_ps(w01), _mm256_loadu_ps(t01)));
                b = _mm256_add_ps(b, _mm256_mul_ps(_mm256_set1_ps(w10), _mm256_loadu_ps(t10)));
                b = _mm256_add_ps(b, _mm256_mul_ps(_mm256_set1_ps(w11), _mm256_loadu_ps(t11)));
                _mm256_store_ps(B, b);
                __m128 q = _mm_add_ps(_mm_setzero_ps(), _mm_mul_ps(_mm_set1_ps(w00), _mm_loadu_ps(t00 + 8)));
                q = _mm_add_ps(q, _mm_mul_ps(_mm_set1_ps(w01), _mm_loadu_ps(t01 + 8)));
                q = _mm_add_ps(q, _mm_mul_ps(_mm_set1_ps(w10), _mm_loadu_ps(t10 + 8)));
                q = _mm_add_ps(q, _mm_mul_ps(_mm_set1_ps(w11), _mm_loadu_ps(t11 + 8)));
                _mm_store_ps(B + 8, q);
            }
            // The bilinear value, minus ax·fxx and ay·fyy, plus ax·ay·fxxyy, each term
            // interpolated from the four records; at fx = 0.5, ax = 0.125.
            for (int32_t c = 0; c < 3; ++c) {
                const float* b = B + c * 4;
                out[size_t(c) * hw + p] = ((b[0] - ax * b[1]) - ay * b[2]) + axy * b[3];
            }
        }
    }
}

namespace {

// For output index i the source position is (i + 0.5)/scale − 0.5 (or i when scale is 1), clamped
// to 0..in−1. For in = 32 and scale 2, i = 0 gives taps 0,1 with d0 = 0, d1 = 1, and i = 3 gives t
// = 1.25, taps 1,2, d0 = 0.25, d1 = 0.75.
void axisTaps(int32_t in, int32_t out, float scale, int32_t* i0s, int32_t* i1s, float* d0s, float* d1s) {
    for (int32_t i = 0; i < out; ++i) {
        float t = float(i);
        if (scale != 1.f) t = ((t + 0.5f) / scale) + (-0.5f);
        t = std::min(float(in - 1), t);
        t = std::max(t, 0.f);
        int32_t i0 = std::min(int32_t(t), in - 1);
        int32_t i1 = std::min(i0 + 1, in - 1);
        float d0 = 0.5f, d1 = 0.5f;
        // At the last index both taps collapse onto in−1 with 0.5 each, so the weights still sum
        // to 1.
        if (i0 < in - 1) {
            d0 = std::fabs(t - float(i0));
            d1 = std::fabs(t - float(i1));
        } else {
            i0 = i1 = in - 1;
        }
        i0s[i] = i0;
        i1s[i] = i1;
        d0s[i] = d0;
        d1s[i] = d1;
    }
}

}  // namespace

void resizeTables(int32_t w_in, int32_t h_in, int32_t W_out, int32_t H_out, float scale_x, float scale_y,
                  WarpResizeTables& t) {
    t.w_in = w_in;
    t.h_in = h_in;
    t.W_out = W_out;
    t.H_out = H_out;
    t.scale_x = scale_x;
    t.scale_y = scale_y;
    t.x0.resize(size_t(W_out));
    t.x1.resize(size_t(W_out));
    t.dx0.resize(size_t(W_out));
    t.dx1.resize(size_t(W_out));
    t.y0.resize(size_t(H_out));
    t.y1.resize(size_t(H_out));
    t.dy0.resize(size_t(H_out));
    t.dy1.resize(size_t(H_out));
    axisTaps(h_in, H_out, scale_y, t.y0.data(), t.y1.data(), t.dy0.data(), t.dy1.data());
    axisTaps(w_in, W_out, scale_x, t.x0.data(), t.x1.data(), t.dx0.data(), t.dx1.data());
}

// flow is two planes of h_in×w_in, while grid and base are interleaved (x, y) pairs of
// H_out×W_out; base takes no frame offset. Each tap is weighted by the distance to the other tap,
// e.g. a = dy1·dx1 goes to (y0, x0), which makes this a bilinear upsample.
void resampleAddRows(const float* flow, const float* base, float* grid, const WarpResizeTables& t, int32_t r0,
                     int32_t r1, bool fma) {
    const size_t w = size_t(t.w_in), plane = size_t(t.h_in) * w, W = size_t(t.W_out);
    for (int32_t r = std::max(r0, 0); r < std::min(r1, t.H_out); ++r) {
        const size_t ry0 = size_t(t.y0[size_t(r)]) * w, ry1 = size_t(t.y1[size_t(r)]) * w;
        const float dy0 = t.dy0[size_t(r)], dy1 = t.dy1[size_t(r)];
        for (size_t j = 0; j < W; ++j) {
            const size_t x0 = size_t(t.x0[j]), x1 = size_t(t.x1[j]);
            const float a = dy1 * t.dx1[j], b = dy1 * t.dx0[j], c = dy0 * t.dx1[j], d = dy0 * t.dx0[j];
            for (size_t k = 0; k < 2; ++k) {
                const float* f = flow + k * plane;
                const float t00 = f[ry0 + x0], t01 = f[ry0 + x1], t10 = f[ry1 + x0], t11 = f[ry1 + x1];
                // The two forms differ in order and rounding: the FMA form starts from b·t01, the
                // plain form sums left to right. Both round s before adding base.
                const float s = fma ? std::fma(d, t11, std::fma(c, t10, std::fma(a, t00, b * t01)))
                                    : (((a * t00) + (b * t01)) + (c * t10)) + (d * t11);
                const size_t o = (size_t(r) * W + j) * 2 + k;
                grid[o] = s + base[o];
            }
        }
    }
}

void clampPlanes01(float* out, int32_t W, int32_t H, int32_t r0, int32_t r1) {
    r0 = std::max(r0, 0);
    r1 = std::min(r1, H);
    if (r0 >= r1) return;
    const size_t hw = size_t(H) * size_t(W);
    for (size_t c = 0; c < 3; ++c) {
        float* v = out + c * hw + size_t(r0) * size_t(W);
        const size_t n = size_t(r1 - r0) * size_t(W);
        for (size_t i = 0; i < n; ++i) {
            float e = v[i] > 0.f || v[i] != v[i] ? v[i] : 0.f;  // NaN stays NaN, -0 becomes 0
            v[i] = 1.f < e ? 1.f : e;
        }
    }
}

// Returns false, so the plain sum is served and the FMA sum is built only as the compared
// alternative while verifying.
bool warpFuseFma() { return false; }

// ---- WarpDirector -----------------------------------------------------------

void WarpDirectorKernel::Compute(OrtKernelContext* raw) {
    // The source is [N, 3, H, W] and the output takes its shape; the output exists before the C
    // refusal and before the empty-size return.
    Ort::KernelContext ctx(raw);
    const auto src = ctx.GetInput(0);
    const auto grid = ctx.GetInput(1);
    const std::vector<int64_t> ss = src.GetTensorTypeAndShapeInfo().GetShape();
    requireImage(kOpWarpDirector, "the source", ss);
    const int64_t N = ss[0], C = ss[1];
    const int32_t H = int32_t(ss[2]), W = int32_t(ss[3]);
    auto out = ctx.GetOutput(0, ss);
    if (C != 3)
        refuseOp(kOpDomain, kOpWarpDirector,
                 "this node warps the director's 3-channel source and the graph handed it C=" + std::to_string(C) +
                     ". REFUSING rather than writing a frame nobody asked for.");
    requireGrid(kOpWarpDirector, "the grid", grid.GetTensorTypeAndShapeInfo().GetShape(), ss);
    if (N == 0 || H == 0 || W == 0) return;
    const size_t hw = size_t(H) * size_t(W);
    const float* sd = src.GetTensorData<float>();
    const float* gd = grid.GetTensorData<float>();
    float* od = out.GetTensorMutableData<float>();
    // planes_ is kernel-owned scratch reused by every frame and call. Each frame builds planes
    // over all H rows before sampling, because a sample reads records at whatever row the grid
    // points to.
    planes_.resize(hw * 12);
    float* planes = planes_.data();
    for (int64_t i = 0; i < N; ++i) {
        const float* s = sd + size_t(i) * 3 * hw;
        const float* g = gd + size_t(i) * 2 * hw;
        float* o = od + size_t(i) * 3 * hw;
        forRowBlocks(ctx, H, [=](int32_t r0, int32_t r1) { gridCurvaturePlanes(s, planes, W, H, r0, r1); });
        forRowBlocks(ctx, H, [=](int32_t r0, int32_t r1) { gridSampleCurvature(planes, g, o, W, H, r0, r1); });
    }
}

// ---- WarpDirectorFused ------------------------------------------------------

namespace {

// Compares bit patterns, so +0 and −0 count as different and NaNs with equal bits match.
uint64_t countUnequalBits(const float* a, const float* b, size_t n) {
    uint64_t k = 0;
    for (size_t i = 0; i < n; ++i) k += std::memcmp(a + i, b + i, sizeof(float)) != 0;
    return k;
}

}  // namespace

WarpDirectorFusedKernel::WarpDirectorFusedKernel(const OrtApi& api, const OrtKernelInfo* info)
    : upH_(intAttribute(api, info, kAttrUpH, 0)),
      upW_(intAttribute(api, info, kAttrUpW, 0)),
      clip_(intAttribute(api, info, kAttrClip, 0)),
      verify_(intAttribute(api, info, kAttrVerify, 0)) {}

void WarpDirectorFusedKernel::Compute(OrtKernelContext* raw) {
    Ort::KernelContext ctx(raw);
    const size_t inputs = ctx.GetInputCount();
    const auto src = ctx.GetInput(0);
    const std::vector<int64_t> ss = src.GetTensorTypeAndShapeInfo().GetShape();
    requireImage(kOpWarpDirectorFused, "the source", ss);
    const int64_t N = ss[0], C = ss[1], H = ss[2], W = ss[3];
    if (C != 3)
        refuseOp(kOpDomain, kOpWarpDirectorFused,
                 "C=" + std::to_string(C) + ", this node warps the 3-channel source. REFUSING.");
    // up_h ≥ 1 selects fused mode, where input 1 is a flow at 1/up_h × 1/up_w of the output and
    // input 2 is a base grid; otherwise input 1 is a ready grid.
    const bool fused = upH_ >= 1;
    const auto in1 = ctx.GetInput(1);
    const std::vector<int64_t> s1 = in1.GetTensorTypeAndShapeInfo().GetShape();
    const float* flow = nullptr;
    const float* base = nullptr;
    const float* reference = nullptr;
    const float* readyGrid = nullptr;
    bool verifying = false;
    int64_t h = 0, w = 0;
    if (fused) {
        if (upW_ < 1)
            refuseOp(kOpDomain, kOpWarpDirectorFused,
                     "up_w=" + std::to_string(upW_) + " is not an upsampling factor (up_h=" + std::to_string(upH_) +
                         "). REFUSING.");
        const auto in2 = inputs > 2 ? ctx.GetInput(2) : Ort::ConstValue{nullptr};
        // For H = 64 and up_h = 4 the flow must be 16 rows high. The base is checked only by
        // count, H·W·2, so one base serves every frame.
        const bool fits = s1.size() == 4 && s1[0] == N && s1[1] == 2 && H % upH_ == 0 && H / upH_ == s1[2] &&
                          W % upW_ == 0 && W / upW_ == s1[3] && in2 &&
                          in2.GetTensorTypeAndShapeInfo().GetElementCount() == size_t(H * W * 2);
        if (!fits) refuseOp(kOpDomain, kOpWarpDirectorFused, kFusedShapeRefusal);
        h = s1[2];
        w = s1[3];
        flow = in1.GetTensorData<float>();
        base = in2.GetTensorData<float>();
        if (inputs > 3 && verify_ != 0) {
            const auto in3 = ctx.GetInput(3);
            if (in3) {
                requireGrid(kOpWarpDirectorFused, "the reference grid", in3.GetTensorTypeAndShapeInfo().GetShape(),
                            ss);
                reference = in3.GetTensorData<float>();
                verifying = true;
            }
        }
    } else {
        requireGrid(kOpWarpDirectorFused, "the grid", s1, ss);
        readyGrid = in1.GetTensorData<float>();
    }
    auto out = ctx.GetOutput(0, ss);
    float* od = out.GetTensorMutableData<float>();
    const float* sd = src.GetTensorData<float>();
    const int32_t Hi = int32_t(H), Wi = int32_t(W);

    // The tables are rebuilt only when a size changes; the scales come from attributes set at
    // construction.
    if (fused && (tables_.W_out != Wi || tables_.H_out != Hi || tables_.w_in != int32_t(w) ||
                  tables_.h_in != int32_t(h)))
        resizeTables(int32_t(w), int32_t(h), Wi, Hi, float(upW_), float(upH_), tables_);
    const size_t hw = size_t(H) * size_t(W);
    planes_.resize(hw * 12);
    if (fused) servedGrid_.resize(hw * 2);
    if (verifying) otherGrid_.resize(hw * 2);

    const bool servedFma = warpFuseFma();
    const bool clip = clip_ != 0;
    for (int64_t i = 0; i < N && hw > 0; ++i) {
        const float* s = sd + size_t(i) * 3 * hw;
        float* o = od + size_t(i) * 3 * hw;
        float* planes = planes_.data();
        forRowBlocks(ctx, Hi, [=](int32_t r0, int32_t r1) { gridCurvaturePlanes(s, planes, Wi, Hi, r0, r1); });
        const float* f = flow ? flow + size_t(i) * 2 * size_t(h) * size_t(w) : nullptr;
        const float* ref = reference ? reference + size_t(i) * 2 * hw : nullptr;
        const float* ready = readyGrid ? readyGrid + size_t(i) * 2 * hw : nullptr;
        float* served = servedGrid_.data();
        float* other = otherGrid_.data();
        // Grid rows r0..r1 feed exactly output rows r0..r1, so each row block builds and samples
        // its own grid rows.
        forRowBlocks(ctx, Hi, [&, f, ref, ready, served, other, o](int32_t r0, int32_t r1) {
            const float* sampleGrid = ready;
            if (f) {
                resampleAddRows(f, base, served, tables_, r0, r1, servedFma);
                sampleGrid = served;
                // While verifying, the output is sampled from the reference grid and both fused
                // forms are counted against it. The counters are atomic because row blocks add to
                // them, and they accumulate across runs.
                if (ref) {
                    resampleAddRows(f, base, other, tables_, r0, r1, !servedFma);
                    const size_t b = size_t(r0) * size_t(Wi) * 2, n = size_t(r1 - r0) * size_t(Wi) * 2;
                    servedDiffers_.fetch_add(countUnequalBits(served + b, ref + b, n), std::memory_order_relaxed);
                    otherDiffers_.fetch_add(countUnequalBits(other + b, ref + b, n), std::memory_order_relaxed);
                    sampleGrid = ref;
                }
            }
            gridSampleCurvature(planes, sampleGrid, o, Wi, Hi, r0, r1);
            if (clip) clampPlanes01(o, Wi, Hi, r0, r1);
        });
    }

    // verifiedRuns_ counts verifying calls; totals print on the 1st, the 30th and every 300th
    // call.
    if (verifying) {
        ++verifiedRuns_;
        gridValuesCompared_ += uint64_t(hw) * 2 * uint64_t(N);
        if (verifiedRuns_ == 1 || verifiedRuns_ == 30 || verifiedRuns_ % 300 == 0) {
            const uint64_t served = servedDiffers_.load(), other = otherDiffers_.load();
            std::fprintf(logStream(),
                         "[zo] warp fuse VERIFY: %llu frames, %llu grid floats; the served form (%s) differs from "
                         "ORT's grid on %llu, the other form (%s) on %llu%s\n",
                         static_cast<unsigned long long>(verifiedRuns_),
                         static_cast<unsigned long long>(gridValuesCompared_), servedFma ? "fma" : "plain",
                         static_cast<unsigned long long>(served), servedFma ? "plain" : "fma",
                         static_cast<unsigned long long>(other),
                         served != 0 ? " — ★THE FUSED GRID IS NOT ORT'S: do not serve ZO_WARP_FUSE=1 here" : "");
        }
    }
}

}  // namespace zo
