/*
 * Elementwise A − B for float tensors of rank up to five, the kernel behind SubBcastKHWC. Compute
 * pads both shapes on the left to five dimensions and broadcasts them. It then either hands the
 * keypoint layout [1,1,H,W,C] − [1,K,1,1,C] to subBroadcastRows or walks the output with
 * per-operand strides that are 0 on broadcast axes. InferOutputShape applies the same dimension
 * rule to shapes that may hold symbolic dimensions.
 */
#include "zo/render/sub_bcast_khwc.h"

#include <immintrin.h>

#include <array>

namespace zo {

void subBroadcastRows(const float* A, const float* B, float* out, int64_t K, int64_t P, int64_t C) {
    const int64_t n = P * C;
    for (int64_t k = 0; k < K; ++k) {
        const float* b = B + k * C;
        float* o = out + k * n;
        int64_t j = 0;
        // For C == 2 the eight-lane pattern b0,b1,b0,b1,… lines up with the interleaved pairs
        // because every row starts at an even offset; n = 2P is even, so the pair tail ends
        // exactly at n.
        if (C == 2) {
            const __m256 bb = _mm256_setr_ps(b[0], b[1], b[0], b[1], b[0], b[1], b[0], b[1]);
            for (; j + 32 <= n; j += 32)  // 16 coordinate pairs
                for (int64_t v = 0; v < 32; v += 8)
                    _mm256_storeu_ps(o + j + v, _mm256_sub_ps(_mm256_loadu_ps(A + j + v), bb));
            for (; j < n; j += 2) {
                o[j] = A[j] - b[0];
                o[j + 1] = A[j + 1] - b[1];
            }
        } else {
            // Any other C takes the scalar path, where b[j % C] picks the keypoint component for
            // element j.
            for (; j < n; ++j) o[j] = A[j] - b[j % C];
        }
    }
}

namespace {

using Dims5 = std::array<int64_t, 5>;

// Pads on the left with 1s, e.g. {4, 2} becomes {1, 1, 1, 4, 2}; the caller keeps s.size() <= 5,
// or the index would wrap.
Dims5 rightAligned(const std::vector<int64_t>& s) {
    Dims5 d{1, 1, 1, 1, 1};
    for (size_t i = 0; i < s.size(); ++i) d[5 - s.size() + i] = s[i];
    return d;
}

// Element offsets along each of the five axes; 0 where the operand broadcasts.
Dims5 broadcastStrides(const Dims5& d) {
    // Row-major strides with 0 on size-1 axes: {1, 1, 4, 5, 2} gives {0, 0, 10, 2, 1}.
    Dims5 st{};
    int64_t s = 1;
    for (int i = 4; i >= 0; --i) {
        st[size_t(i)] = d[size_t(i)] == 1 ? 0 : s;
        s *= d[size_t(i)];
    }
    return st;
}

}  // namespace

void SubBcastKHWCKernel::Compute(OrtKernelContext* raw) {
    Ort::KernelContext ctx(raw);
    const auto a = ctx.GetInput(0);
    const auto b = ctx.GetInput(1);
    const std::vector<int64_t> as = a.GetTensorTypeAndShapeInfo().GetShape();
    const std::vector<int64_t> bs = b.GetTensorTypeAndShapeInfo().GetShape();
    const size_t R = std::max(as.size(), bs.size());
    // Refused here because rightAligned needs at most five dimensions.
    if (R > 5) refuseOp(kOpDomain, kOpSubBcastKHWC, "rank > 5");
    const Dims5 A5 = rightAligned(as), B5 = rightAligned(bs);
    Dims5 O5{};
    for (size_t d = 0; d < 5; ++d) {
        // Standard broadcasting: a dimension of 1 takes the other's (even 0).
        if (B5[d] == 1)
            O5[d] = A5[d];
        else if (A5[d] == 1 || A5[d] == B5[d])
            O5[d] = B5[d];
        else
            refuseOp(kOpDomain, kOpSubBcastKHWC, "shapes do not broadcast");
    }
    // The output keeps rank R, the larger input rank, not five.
    const std::vector<int64_t> os(O5.end() - R, O5.end());
    auto out = ctx.GetOutput(0, os);
    // The output is created first, so an empty result still carries its shape.
    if (elementCount(os) == 0) return;
    const float* ad = a.GetTensorData<float>();
    const float* bd = b.GetTensorData<float>();
    float* od = out.GetTensorMutableData<float>();

    // Fast path: the output [1,K,H,W,C] is K copies of A, each minus one keypoint row of B, which
    // is exactly the layout subBroadcastRows writes.
    if (A5[0] == 1 && A5[1] == 1 && B5[0] == 1 && B5[2] == 1 && B5[3] == 1 && A5[4] == B5[4] && O5[0] == 1) {
        subBroadcastRows(ad, bd, od, B5[1], A5[2] * A5[3], A5[4]);
        return;
    }
    // General path: the four outer axes give each operand's base offset and the innermost loop
    // steps along axis 4, while o runs through the output in row-major order.
    const Dims5 sa = broadcastStrides(A5), sb = broadcastStrides(B5);
    size_t o = 0;
    for (int64_t i0 = 0; i0 < O5[0]; ++i0)
        for (int64_t i1 = 0; i1 < O5[1]; ++i1)
            for (int64_t i2 = 0; i2 < O5[2]; ++i2)
                for (int64_t i3 = 0; i3 < O5[3]; ++i3) {
                    const int64_t ia = i0 * sa[0] + i1 * sa[1] + i2 * sa[2] + i3 * sa[3];
                    const int64_t ib = i0 * sb[0] + i1 * sb[1] + i2 * sb[2] + i3 * sb[3];
                    for (int64_t i4 = 0; i4 < O5[4]; ++i4) od[o++] = ad[ia + i4 * sa[4]] - bd[ib + i4 * sb[4]];
                }
}

Ort::Status SubBcastKHWC::InferOutputShape(OpShapeContext& ctx) {
    using Dim = Ort::ShapeInferContext::SymbolicInteger;
    const auto& a = ctx.GetInputShape(0);
    const auto& b = ctx.GetInputShape(1);
    // When either input shape has no dimensions, no output shape is set and success is still
    // returned.
    if (a.empty() || b.empty()) return Ort::Status(nullptr);
    const size_t R = std::max(a.size(), b.size());
    auto at = [R](const Ort::ShapeInferContext::Shape& s, size_t i) {
        return i < R - s.size() ? Dim(int64_t{1}) : s[i - (R - s.size())];
    };
    // Only non-negative integer dimensions count as known, so a symbolic dimension is never taken
    // for 1.
    auto known = [](const Dim& d) { return d.IsInt() && d.AsInt() >= 0; };
    Ort::ShapeInferContext::Shape out;
    for (size_t i = 0; i < R; ++i) {
        const Dim da = at(a, i), db = at(b, i);
        // A known 1 in A yields B's dimension, a known non-1 in B wins, otherwise A's is kept
        // (also when both are symbolic). For example, A [1,1,H,W,2] and B [1,5,1,1,2] infer
        // [1,5,H,W,2].
        if (known(da) && da.AsInt() == 1)
            out.push_back(db);
        else if (known(db) && db.AsInt() != 1)
            out.push_back(db);
        else
            out.push_back(da);
    }
    return ctx.SetOutputShape(0, out, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

}  // namespace zo
