/*
 * Runs the GridSampleFast kernel, bilinear sampling with border padding and align_corners 0 over
 * float NCHW images. Each output pixel takes a normalized (x, y) from the grid and maps it into
 * source pixel space. It then blends the four neighbouring source pixels, with indices clamped to
 * the image edge. The processor's AVX2 and FMA support picks once per process between a per-pixel
 * plain path and a fused path that handles eight columns per step. `Compute` cuts each image into
 * 16-row tasks, and each task writes only its own rows of Y.
 */
#include "zo/render/grid_sample.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace zo {

namespace {

// Guard for turning a floored coordinate into an integer: anything outside
// [-1, limit] (NaN included) lands on -1 or limit, which index clamping maps
// to the same border pixel the unclamped value would. Sizes stay below 2^30
// here, so every value in range converts exactly.
constexpr float kIndexLimit = 1073741824.f;

// Clamping happens before the conversion so that huge values and NaN never reach the integer cast.
// An input of -5 becomes -1, and `clampIndex` then maps both -1 and 0 to column 0, the same border
// pixel as -5 would give.
inline int32_t floorIndex(float fl, float hi) {
    fl = fl > -1.f ? fl : -1.f;  // NaN -> -1
    fl = fl < hi ? fl : hi;
    return static_cast<int32_t>(fl);
}

inline int32_t clampIndex(int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// One output pixel in the plain form, every channel.
inline void samplePixelPlain(const float* X, const float* grid, float* Y, int32_t C, int32_t H, int32_t W, int32_t y,
                             int32_t x) {
    const size_t hw = size_t(H) * size_t(W);
    const size_t p = size_t(y) * size_t(W) + size_t(x);
    const float gx = grid[p * 2], gy = grid[p * 2 + 1];
    // This is the align_corners 0 mapping. With W = 512, gx = 0 gives ix = 255.5, which blends
    // columns 255 and 256 half and half. gx = -1 gives ix = -0.5, and both neighbours clamp to
    // column 0.
    const float ix = ((gx + 1.f) * 0.5f) * float(W) - 0.5f;
    const float iy = ((gy + 1.f) * 0.5f) * float(H) - 0.5f;
    const float flx = std::floor(ix), fly = std::floor(iy);
    const float fx = ix - flx, fy = iy - fly;
    // The four weights always sum to 1, so a constant image samples to the same constant.
    const float w00 = (1.f - fx) * (1.f - fy), w01 = fx * (1.f - fy);
    const float w10 = (1.f - fx) * fy, w11 = fx * fy;
    const int32_t x0 = floorIndex(flx, std::min(float(W), kIndexLimit));
    const int32_t y0 = floorIndex(fly, std::min(float(H), kIndexLimit));
    // Clamping both neighbours separately gives border padding: past the right edge, x0c and x1c
    // are both W-1.
    const size_t x0c = size_t(clampIndex(x0, W - 1)), x1c = size_t(clampIndex(x0 + 1, W - 1));
    const size_t y0c = size_t(clampIndex(y0, H - 1)), y1c = size_t(clampIndex(y0 + 1, H - 1));
    const size_t o00 = y0c * size_t(W) + x0c, o01 = y0c * size_t(W) + x1c;
    const size_t o10 = y1c * size_t(W) + x0c, o11 = y1c * size_t(W) + x1c;
    int32_t c = 0;
    // The lane offsets reach up to 8*hw plus the pixel offset, so this branch is taken only when
    // every gather index fits in `int32`.
    if (C > 15 && hw * 8 <= size_t(INT32_MAX)) {
        // Eight channels at a time: the same products and sums, in lanes.
        const __m256i lanes =
            _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(int32_t(hw)));
        const __m256i i00 = _mm256_add_epi32(lanes, _mm256_set1_epi32(int32_t(o00)));
        const __m256i i01 = _mm256_add_epi32(lanes, _mm256_set1_epi32(int32_t(o01)));
        const __m256i i10 = _mm256_add_epi32(lanes, _mm256_set1_epi32(int32_t(o10)));
        const __m256i i11 = _mm256_add_epi32(lanes, _mm256_set1_epi32(int32_t(o11)));
        const __m256 v00 = _mm256_set1_ps(w00), v01 = _mm256_set1_ps(w01), v10 = _mm256_set1_ps(w10),
                     v11 = _mm256_set1_ps(w11);
        alignas(32) float out[8];
        // Lane l reads channel c+l. Each lane's plane sits one whole image, hw floats, past the
        // previous lane's.
        for (; c + 8 <= C; c += 8) {
            const float* planes = X + size_t(c) * hw;
            __m256 v = _mm256_add_ps(_mm256_mul_ps(v00, _mm256_i32gather_ps(planes, i00, 4)),
                                     _mm256_mul_ps(v01, _mm256_i32gather_ps(planes, i01, 4)));
            v = _mm256_add_ps(v, _mm256_mul_ps(v10, _mm256_i32gather_ps(planes, i10, 4)));
            v = _mm256_add_ps(v, _mm256_mul_ps(v11, _mm256_i32gather_ps(planes, i11, 4)));
            _mm256_store_ps(out, v);
            for (int32_t l = 0; l < 8; ++l) Y[size_t(c + l) * hw + p] = out[l];
        }
    }
    // Handles the channels the eight-lane loop left over, or every channel when that loop did not
    // run.
    for (; c < C; ++c) {
        const float* plane = X + size_t(c) * hw;
        // The sum keeps the fixed order ((w00 a00 + w01 a01) + w10 a10) + w11 a11.
        Y[size_t(c) * hw + p] = ((w00 * plane[o00] + w01 * plane[o01]) + w10 * plane[o10]) + w11 * plane[o11];
    }
}

void rowsPlain(const float* X, const float* grid, float* Y, int32_t C, int32_t H, int32_t W, int32_t r0, int32_t r1) {
    for (int32_t y = r0; y < r1; ++y)
        for (int32_t x = 0; x < W; ++x) samplePixelPlain(X, grid, Y, C, H, W, y, x);
}

void rowsFused(const float* X, const float* grid, float* Y, int32_t C, int32_t H, int32_t W, int32_t r0, int32_t r1) {
    const size_t hw = size_t(H) * size_t(W);
    const __m256 one = _mm256_set1_ps(1.f), half = _mm256_set1_ps(0.5f), minusOne = _mm256_set1_ps(-1.f);
    const __m256 halfW = _mm256_set1_ps(0.5f * float(W)), halfH = _mm256_set1_ps(0.5f * float(H));
    const __m256 hiX = _mm256_set1_ps(std::min(float(W), kIndexLimit));
    const __m256 hiY = _mm256_set1_ps(std::min(float(H), kIndexLimit));
    const __m256i zero = _mm256_setzero_si256(), oneI = _mm256_set1_epi32(1);
    const __m256i lastX = _mm256_set1_epi32(W - 1), lastY = _mm256_set1_epi32(H - 1);
    const __m256i width = _mm256_set1_epi32(W);
    // The fused loop covers W rounded down to a multiple of 8. With W = 100, it does columns 0 to
    // 95, and 96 to 99 take the plain form.
    const int32_t wVec = W & ~7;
    for (int32_t y = r0; y < r1; ++y) {
        const size_t row = size_t(y) * size_t(W);
        for (int32_t x = 0; x < wVec; x += 8) {
            const float* g = grid + (row + size_t(x)) * 2;
            // These two loads hold the 16 grid floats, that is the eight (x, y) pairs, of columns
            // x to x+7.
            const __m256 a = _mm256_loadu_ps(g), b = _mm256_loadu_ps(g + 8);
            // (x0 y0 x1 y1 x2 y2 x3 y3 | x4 ...) -> x0..x7 and y0..y7
            const __m256 gx = _mm256_castpd_ps(
                _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8));
            const __m256 gy = _mm256_castpd_ps(
                _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8));
            const __m256 ix = _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(gx, one), halfW), half);
            const __m256 iy = _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(gy, one), halfH), half);
            const __m256 flx = _mm256_floor_ps(ix), fly = _mm256_floor_ps(iy);
            const __m256 fx = _mm256_sub_ps(ix, flx), fy = _mm256_sub_ps(iy, fly);
            const __m256 ofx = _mm256_sub_ps(one, fx), ofy = _mm256_sub_ps(one, fy);
            const __m256 w00 = _mm256_mul_ps(ofx, ofy), w01 = _mm256_mul_ps(fx, ofy);
            const __m256 w10 = _mm256_mul_ps(ofx, fy), w11 = _mm256_mul_ps(fx, fy);
            // max(v, -1) answers -1 for NaN (the second operand wins).
            const __m256i x0 = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(flx, minusOne), hiX));
            const __m256i y0 = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(fly, minusOne), hiY));
            const __m256i x0c = _mm256_min_epi32(_mm256_max_epi32(x0, zero), lastX);
            const __m256i x1c = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(x0, oneI), zero), lastX);
            // Row offsets are multiplied in 32-bit lanes, so y*W plus x must stay within `int32`
            // for the image.
            const __m256i y0w = _mm256_mullo_epi32(_mm256_min_epi32(_mm256_max_epi32(y0, zero), lastY), width);
            const __m256i y1w = _mm256_mullo_epi32(
                _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(y0, oneI), zero), lastY), width);
            const __m256i o00 = _mm256_add_epi32(y0w, x0c), o01 = _mm256_add_epi32(y0w, x1c);
            const __m256i o10 = _mm256_add_epi32(y1w, x0c), o11 = _mm256_add_epi32(y1w, x1c);
            auto channel = [&](int32_t c) {
                const float* plane = X + size_t(c) * hw;
                // The fused sum starts from the w01 term and folds in the others with fused
                // multiply-adds. Its results can differ from the plain form in the last bits.
                __m256 t = _mm256_mul_ps(w01, _mm256_i32gather_ps(plane, o01, 4));
                t = _mm256_fmadd_ps(w00, _mm256_i32gather_ps(plane, o00, 4), t);
                t = _mm256_fmadd_ps(w10, _mm256_i32gather_ps(plane, o10, 4), t);
                t = _mm256_fmadd_ps(w11, _mm256_i32gather_ps(plane, o11, 4), t);
                _mm256_storeu_ps(Y + size_t(c) * hw + row + size_t(x), t);
            };
            int32_t c = 0;
            // Two channels per iteration, with one left over when C is odd.
            for (; c + 1 < C; c += 2) {
                channel(c);
                channel(c + 1);
            }
            if (c < C) channel(c);
        }
        // The last W mod 8 columns of each row go through the plain per-pixel form.
        for (int32_t x = wVec; x < W; ++x) samplePixelPlain(X, grid, Y, C, H, W, y, x);
    }
}

}  // namespace

GridSamplePath gridSamplePath() {
    // A function-local static is initialized exactly once, so every call in the process sees the
    // same path.
    static const GridSamplePath path = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                                           ? GridSamplePath::Fused
                                           : GridSamplePath::Plain;
    return path;
}

void gridSampleRows(GridSamplePath path, const float* X, const float* grid, float* Y, int32_t C, int32_t H, int32_t W,
                    int32_t r0, int32_t r1) {
    // The final task may reach past the image. With H = 100, task 6 asks for rows 96 to 111 and is
    // cut to 96 to 99.
    r0 = std::max(r0, 0);
    r1 = std::min(r1, H);
    if (r0 >= r1 || W <= 0) return;
    if (path == GridSamplePath::Fused)
        rowsFused(X, grid, Y, C, H, W, r0, r1);
    else
        rowsPlain(X, grid, Y, C, H, W, r0, r1);
}

void gridSampleBilinear(const float* X, const float* grid, float* Y, int32_t C, int32_t H, int32_t W, int32_t r0,
                        int32_t r1) {
    gridSampleRows(gridSamplePath(), X, grid, Y, C, H, W, r0, r1);
}

void gridSampleTask(void* job, size_t task) {
    const auto& j = *static_cast<const GridSampleJob*>(job);
    // Task t starts at row 16t, so task 2 covers rows 32 to 47.
    const int32_t r0 = int32_t(task) * j.rowsPerTask;
    gridSampleBilinear(j.X, j.grid, j.Y, j.C, j.H, j.W, r0, r0 + j.rowsPerTask);
}

void GridSampleFastKernel::Compute(OrtKernelContext* raw) {
    Ort::KernelContext ctx(raw);
    const auto x = ctx.GetInput(0);
    const auto grid = ctx.GetInput(1);
    const std::vector<int64_t> xs = x.GetTensorTypeAndShapeInfo().GetShape();
    const std::vector<int64_t> gs = grid.GetTensorTypeAndShapeInfo().GetShape();
    requireImage(kOpGridSampleFast, "X", xs);
    requireGrid(kOpGridSampleFast, "the grid", gs, xs);
    const int64_t N = xs[0], C = xs[1], H = xs[2], W = xs[3];
    auto y = ctx.GetOutput(0, xs);
    // An empty input still gets a correctly shaped output before returning.
    if (elementCount(xs) == 0) return;
    const float* xd = x.GetTensorData<float>();
    const float* gd = grid.GetTensorData<float>();
    float* yd = y.GetTensorMutableData<float>();
    // These are the per-image strides: C*H*W floats for X and Y, and H*W*2 floats for the grid.
    const size_t image = size_t(C * H * W), gridImage = size_t(H * W * 2);
    for (int64_t n = 0; n < N; ++n) {
        GridSampleJob job{xd + n * image, gd + n * gridImage, yd + n * image, int32_t(C), int32_t(H), int32_t(W), 16};
        // Each image gets one task per 16 rows, rounded up; H = 100 gives 7 tasks.
        ctx.ParallelFor(gridSampleTask, size_t((H + 15) / 16), 0, &job);
    }
}

}  // namespace zo
