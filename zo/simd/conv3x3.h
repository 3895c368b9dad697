// Row kernel of the teeth blend head's 3x3 convolution, compiled per SIMD
// target. Every target computes each output element as
//   acc = +0; for ky, kx, ci (taps outside the image skipped): acc += w * in
//   (each product rounded, no fused multiply-add); out = acc + bias
// so all of them give the same bits.
#pragma once

#include <cstdint>

namespace zo::simd {

// Output planes of tasks [begin, end): task t is sample t / Cout, output
// channel t % Cout. in: N x Cin x H x W; weight: Cout x Cin x 3 x 3; out: the
// whole N x Cout x H x W tensor. Each thread keeps one zero-padded copy of
// the current input sample (grown as needed, released at thread end).
void conv3x3Rows(const float* in, int32_t N, int32_t Cin, int32_t H, int32_t W, const float* weight,
                 const float* bias, int32_t Cout, float* out, int64_t begin, int64_t end);

using Conv3x3RowsFn = void (*)(const float*, int32_t, int32_t, int32_t, int32_t, const float*, const float*, int32_t,
                               float*, int64_t, int64_t);

// The copy compiled for one Highway target, or nullptr when none was built.
Conv3x3RowsFn conv3x3RowsFor(int64_t target);

// The arithmetic above one element at a time: the reference.
void conv3x3RowsScalar(const float* in, int32_t N, int32_t Cin, int32_t H, int32_t W, const float* weight,
                       const float* bias, int32_t Cout, float* out, int64_t begin, int64_t end);

}  // namespace zo::simd
