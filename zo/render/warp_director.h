// WarpDirector and WarpDirectorFused: the director's warp of its 3-channel
// source by a sampling grid, bilinear with a second-difference correction.
// The fused form also builds the grid from a low-resolution flow and a base
// grid, clamps on request, and in verify mode compares its grid with the one
// the graph computed.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "zo/render/custom_ops.h"

namespace zo {

// Row and column taps of a linear, half-pixel upsampling of the flow.
struct WarpResizeTables {
    int32_t w_in = 0, h_in = 0;
    int32_t W_out = 0, H_out = 0;
    float scale_x = 0.f, scale_y = 0.f;
    std::vector<int32_t> x0, x1, y0, y1;
    std::vector<float> dx0, dx1, dy0, dy1;
};

class WarpDirectorKernel {
public:
    void Compute(OrtKernelContext* context);

private:
    std::vector<float> planes_;  // H*W*12
};

class WarpDirectorFusedKernel {
public:
    WarpDirectorFusedKernel(const OrtApi& api, const OrtKernelInfo* info);
    void Compute(OrtKernelContext* context);

private:
    int64_t upH_, upW_, clip_, verify_;
    std::vector<float> planes_;      // H*W*12
    std::vector<float> servedGrid_;  // H*W*2
    std::vector<float> otherGrid_;   // H*W*2, verify mode only
    WarpResizeTables tables_;
    std::atomic<uint64_t> servedDiffers_{0}, otherDiffers_{0};
    uint64_t verifiedRuns_ = 0, gridValuesCompared_ = 0;
};

struct WarpDirector {
    using Kernel = WarpDirectorKernel;
    static constexpr OpSignature kSignature = floatOpSignature(kOpWarpDirector, 2);
};

struct WarpDirectorFused {
    using Kernel = WarpDirectorFusedKernel;
    static constexpr OpSignature kSignature = floatOpSignature(kOpWarpDirectorFused, 4, 0b1100);  // 2, 3 optional
};

// Kernel routines; each works on one image and the output rows [r0, r1).

// Per pixel and channel: f, fxx, fyy, fxxyy at ((y*W + x)*3 + c)*4 + k.
void gridCurvaturePlanes(const float* src, float* planes, int32_t W, int32_t H, int32_t r0, int32_t r1);

// Curvature-corrected bilinear sampling of the planes at the grid's positions
// into three output planes.
void gridSampleCurvature(const float* planes, const float* grid, float* out, int32_t W, int32_t H, int32_t r0,
                         int32_t r1);

void resizeTables(int32_t w_in, int32_t h_in, int32_t W_out, int32_t H_out, float scale_x, float scale_y,
                  WarpResizeTables& t);

// grid rows [r0, r1) = upsampled flow [2, h, w] + base [H, W, 2]; the plain
// form reproduces a linear Resize followed by an Add, the fma form may differ
// in the last bit.
void resampleAddRows(const float* flow, const float* base, float* grid, const WarpResizeTables& t, int32_t r0,
                     int32_t r1, bool fma);

void clampPlanes01(float* out, int32_t W, int32_t H, int32_t r0, int32_t r1);

// Whether the fused grid is served in the fused-multiply-add form: false.
bool warpFuseFma();

}  // namespace zo
