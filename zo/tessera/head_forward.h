// The blend head's tensor steps on planar float tensors (N samples of C
// planes of H x W, row-major): 3x3 convolution with zero-skipped edge taps
// and bilinear x2 upsampling with half-pixel centres.
#pragma once

#include <cstdint>
#include <vector>

namespace zo::tessera {

// out (resized to N*Cout*H*W): per element acc = +0, then for ky, kx, ci
// (taps outside the image skipped) acc += w * in, each product rounded;
// out = acc + bias, then with relu max(out, +0) (NaN and -0 give +0). Split
// over the N*Cout output planes on the worker pool; every element is written,
// so out is only resized (a vector reused at the same size is not filled).
void conv3x3(const float* in, int32_t N, int32_t Cin, int32_t H, int32_t W, const float* weight,
             const float* bias, int32_t Cout, std::vector<float>& out, bool relu = false);

// C planes of H x W to 2H x 2W.
void upx2(const float* in, int32_t C, int32_t H, int32_t W, std::vector<float>& out);

}  // namespace zo::tessera
