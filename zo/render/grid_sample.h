// GridSampleFast: bilinear grid sampling with border padding and
// align_corners 0 over float NCHW images, an image's rows split into 16-row
// tasks on the session's intra-op threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zo/render/custom_ops.h"

namespace zo {

class GridSampleFastKernel {
public:
    void Compute(OrtKernelContext* context);
};

struct GridSampleFast {
    using Kernel = GridSampleFastKernel;
    static constexpr OpSignature kSignature = floatOpSignature(kOpGridSampleFast, 2);
};

// One image handed to the row tasks.
struct GridSampleJob {
    const float* X;     // C planes of H x W
    const float* grid;  // H x W x 2
    float* Y;           // C planes of H x W
    int32_t C, H, W;
    int32_t rowsPerTask;  // 16
};

// Rows [rowsPerTask * task, ...) of the job's image; `job` is a GridSampleJob.
void gridSampleTask(void* job, size_t task);

// Plain: every pixel summed as ((w00 a00 + w01 a01) + w10 a10) + w11 a11.
// Fused: eight columns at a time with fused multiply-adds, the row's last
// W mod 8 columns in the plain form.
enum class GridSamplePath { Plain, Fused };

// Fused when the processor reports AVX2 and FMA, else Plain; fixed per process.
GridSamplePath gridSamplePath();

// Samples rows [r0, r1) of one image (clamped to [0, H)) on the process's path.
void gridSampleBilinear(const float* X, const float* grid, float* Y, int32_t C, int32_t H, int32_t W, int32_t r0,
                        int32_t r1);

// The same on a given path.
void gridSampleRows(GridSamplePath path, const float* X, const float* grid, float* Y, int32_t C, int32_t H, int32_t W,
                    int32_t r0, int32_t r1);

}  // namespace zo
