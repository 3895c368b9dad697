// SubBcastKHWC: A - B with broadcasting over at most five dimensions, with a
// fast path for a coordinate map [1, 1, H, W, C] minus keypoints [1, K, 1, 1, C]
// and output-shape inference that keeps symbolic dimensions.
#pragma once

#include <cstdint>

#include "zo/render/custom_ops.h"

namespace zo {

class SubBcastKHWCKernel {
public:
    void Compute(OrtKernelContext* context);
};

struct SubBcastKHWC {
    using Kernel = SubBcastKHWCKernel;
    static constexpr OpSignature kSignature = floatOpSignature(kOpSubBcastKHWC, 2);
    static Ort::Status InferOutputShape(OpShapeContext& ctx);
};

// out[(k*P + p)*C + c] = A[p*C + c] - B[k*C + c] for k < K, p < P, c < C.
void subBroadcastRows(const float* A, const float* B, float* out, int64_t K, int64_t P, int64_t C);

}  // namespace zo
