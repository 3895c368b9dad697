// Int8ConvVNNI, the operator of the "com.vantorix.int8" domain: a 2-D
// convolution with int8 weights (one float scale per output channel) over a
// float input quantised at run time to uint8 with one scale and zero point
// for the whole tensor. Integer sums are exact on every path; the VNNI path
// is taken only where the processor and the operating system support it.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "zo/render/custom_ops.h"

namespace zo {

// Which dot-product instruction set the processor and the OS offer for the
// VNNI path: none, AVX-VNNI (VEX, 256-bit), AVX512-VNNI (512-bit) or AMX
// tiles (AMX-INT8 beside AVX512-VNNI; used where the input channels, padded
// to a multiple of 4, fill whole 64-byte tile rows, AVX512-VNNI elsewhere).
enum class VnniKind { None, AvxVnni, Avx512Vnni, Amx };
VnniKind vnniSupport();             // the preferred one: AMX, then AVX512-VNNI, then AVX-VNNI
bool vnniAvailable(VnniKind kind);  // None counts as available

// Test switch: kernels created afterwards take the given path (None: the
// portable one) instead of the best available, so every path can be compared
// on one machine; std::nullopt, or a path the processor lacks, restores the
// automatic choice.
void setInt8ConvPath(std::optional<VnniKind> kind);

// lo = min(0, smallest value), hi = max(0, largest value); NaNs are skipped.
void minmax_par(const float* values, uint64_t n, float& lo, float& hi);

// Allocates on 64-byte boundaries: tile rows and 512-bit loads that start
// on a cache line never straddle two.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{64}); }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const {
        return true;
    }
};
template <class T>
using CacheLineVector = std::vector<T, CacheLineAllocator<T>>;

class Int8ConvKernel {
public:
    // Attributes as read from a node; short vectors take their defaults.
    Int8ConvKernel(std::vector<int64_t> strides, std::vector<int64_t> pads,
                   std::vector<int64_t> dilations, int64_t group);
    // Create slot: reads "strides", "pads", "dilations" and "group".
    Int8ConvKernel(const OrtApi& api, const OrtKernelInfo* info);

    // Compute slot: inputs X, int8 weights, weight scales, bias; output Y.
    void Compute(OrtKernelContext* context);

    // Checks the shapes against the attributes and returns [N, Cout, Ho, Wo];
    // a mismatch throws a "com.vantorix.int8::Int8ConvVNNI: " runtime error.
    std::array<int64_t, 4> outputShape(const std::vector<int64_t>& xShape,
                                       const std::vector<int64_t>& wShape, int64_t scaleCount,
                                       int64_t biasCount) const;
    // The computation over checked shapes (outputShape first); y is [N, Cout, Ho, Wo].
    void run(const float* x, const std::vector<int64_t>& xShape, const int8_t* w,
             const std::vector<int64_t>& wShape, const float* wscale, const float* bias, float* y);

    bool usesVnni() const { return vnni; }

private:
    struct Geometry;
    class RowShare;
    Geometry geometry(const std::vector<int64_t>& xShape) const;
    void prepare(const int8_t* w, const std::vector<int64_t>& wShape);
    // Pixels [p0, p1) of one image xi (hw pixels per channel plane) as Cin4
    // bytes each (padding channels take the zero point) from dst on.
    void quantisePixels(const float* xi, uint64_t hw, uint64_t p0, uint64_t p1, float scale, int32_t zp,
                        uint8_t* dst) const;
    // Convolves the output rows task `task` takes from `share`.
    void convolveRows(const Geometry& g, const float* x, float scale, RowShare& share, uint32_t task, int32_t zp,
                      const int32_t* chanCorr, const float* scaleK, const float* bias, float* y) const;
    // rows: each kernel row's quantised input row, null where it lies in the padding.
    void scalarColumn(const Geometry& g, const uint8_t* const* rows, int32_t ox, int32_t* acc) const;
    void correction(int32_t kyLo, int32_t kyHi, int32_t kxLo, int32_t kxHi, int32_t zp, int32_t* out) const;
    void dequantiseRow(const Geometry& g, const int32_t* acc, int32_t stride, const int32_t* const* corr,
                       const float* scaleK, const float* bias, float* yRow) const;

    std::vector<int64_t> strides, pads, dilations;
    int64_t group = 1;
    bool vnni = false;
    VnniKind vnniKind = VnniKind::None;
    std::once_flag prepared;
    std::atomic<bool> isPrepared{false};
    int32_t Cin_w = 0, Cin4 = 0, nblk = 0, Cout = 0, Cout16 = 0, kH = 0, kW = 0, tapsCin = 0;
    CacheLineVector<uint8_t> packed;  // VNNI only: [tap][block][Cout16][4]; 512-bit: by channel tile, see vnniBlockWide
    std::vector<int32_t> tapSums;   // [tap][Cout]
    std::vector<int32_t> chanSums;  // [Cout]
    std::vector<int8_t> raw;        // [Cout][tap][Cin_w]: each tap's channels contiguous
    std::vector<uint8_t> zeros;     // Cin4 zero bytes standing in for padded taps
};

// Inputs X (float [N, Cin, H, W]), weights (int8 [Cout, Cin, kH, kW]), weight
// scales (float, Cout) and bias (float, Cout); output float [N, Cout, Ho, Wo].
struct Int8ConvOp {
    using Kernel = Int8ConvKernel;
    static constexpr OpSignature kSignature{
        kOpInt8ConvVNNI,
        4,
        {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
        0,
        1,
        {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}};
};

// Adds the "com.vantorix.int8" domain (Int8ConvVNNI) to the session options,
// creating it on the first call; ONNX Runtime's errors are thrown as
// Ort::Exception. Returns the options.
Ort::SessionOptions& addInt8OpDomain(Ort::SessionOptions& options);

}  // namespace zo
