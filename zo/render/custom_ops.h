// The engine's ONNX Runtime custom operators: the one table form every
// operator uses, the process-wide operator domains, and small helpers the
// kernels share for checking the tensors a graph hands them.
//
// An operator is described by a struct with
//   using Kernel = ...;                       // one object per node and session
//   static constexpr OpSignature kSignature;  // name, input/output types
//   static Ort::Status InferOutputShape(OpShapeContext&);  // optional
// and the kernel class has
//   Kernel() or Kernel(const OrtApi&, const OrtKernelInfo*)  // reads attributes
//   void Compute(OrtKernelContext*);                         // may throw
// customOpTable<Op>() returns its table, built once and never freed.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <climits>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "zo/graph/op_contract.h"

namespace zo {

// Custom-operator API version the tables are written against.
inline constexpr uint32_t kCustomOpApiVersion = 26;

inline constexpr size_t kMaxOpArgs = 8;

struct OpSignature {
    const char* name;
    size_t inputCount;
    ONNXTensorElementDataType inputTypes[kMaxOpArgs];
    uint32_t optionalInputs;  // bit i set: input i may be absent
    size_t outputCount;
    ONNXTensorElementDataType outputTypes[kMaxOpArgs];
};

// A signature whose inputs and outputs are all 32-bit floats.
constexpr OpSignature floatOpSignature(const char* name, size_t inputs, uint32_t optionalInputs = 0) {
    OpSignature s{name, inputs, {}, optionalInputs, 1, {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}};
    for (size_t i = 0; i < inputs && i < kMaxOpArgs; ++i) s.inputTypes[i] = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    return s;
}

// The shape-inference context handed to an operator's InferOutputShape.
// SetOutputShape hides the wrapper's own, which marks symbolic dimensions
// with a value the runtime refuses; this one marks them -1.
class OpShapeContext : public Ort::ShapeInferContext {
public:
    explicit OpShapeContext(OrtShapeInferContext* raw) : Ort::ShapeInferContext(&Ort::GetApi(), raw), raw_(raw) {}
    Ort::Status SetOutputShape(size_t index, const Shape& shape,
                               ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);

private:
    OrtShapeInferContext* raw_;
};

// OrtCustomOp with the version range stored next to the callbacks.
struct CustomOpRecord : OrtCustomOp {
    int startVersion = 1;
    int endVersion = INT_MAX;
};

template <class Op>
class CustomOpTable : public CustomOpRecord {
    using Kernel = typename Op::Kernel;
    static constexpr const OpSignature& sig = Op::kSignature;

public:
    CustomOpTable() : CustomOpRecord{} {
        version = kCustomOpApiVersion;
        CreateKernel = [](const OrtCustomOp*, const OrtApi* api, const OrtKernelInfo* info) -> void* {
            if constexpr (std::is_constructible_v<Kernel, const OrtApi&, const OrtKernelInfo*>)
                return new Kernel(*api, info);
            else
                return new Kernel();
        };
        GetName = [](const OrtCustomOp*) { return sig.name; };
        GetExecutionProviderType = [](const OrtCustomOp*) { return kOpExecutionProvider; };
        GetInputType = [](const OrtCustomOp*, size_t i) {
            return i < sig.inputCount ? sig.inputTypes[i] : ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        };
        GetInputTypeCount = [](const OrtCustomOp*) { return sig.inputCount; };
        GetOutputType = [](const OrtCustomOp*, size_t i) {
            return i < sig.outputCount ? sig.outputTypes[i] : ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        };
        GetOutputTypeCount = [](const OrtCustomOp*) { return sig.outputCount; };
        KernelCompute = [](void* kernel, OrtKernelContext* ctx) { static_cast<Kernel*>(kernel)->Compute(ctx); };
        KernelDestroy = [](void* kernel) { delete static_cast<Kernel*>(kernel); };
        GetInputCharacteristic = [](const OrtCustomOp*, size_t i) {
            return i < 32 && (sig.optionalInputs >> i & 1u) ? INPUT_OUTPUT_OPTIONAL : INPUT_OUTPUT_REQUIRED;
        };
        GetOutputCharacteristic = [](const OrtCustomOp*, size_t) { return INPUT_OUTPUT_REQUIRED; };
        GetInputMemoryType = [](const OrtCustomOp*, size_t) { return OrtMemTypeDefault; };
        GetVariadicInputMinArity = [](const OrtCustomOp*) { return 1; };
        GetVariadicInputHomogeneity = [](const OrtCustomOp*) { return 1; };
        GetVariadicOutputMinArity = [](const OrtCustomOp*) { return 1; };
        GetVariadicOutputHomogeneity = [](const OrtCustomOp*) { return 1; };
        if constexpr (requires(OpShapeContext& c) {
                          { Op::InferOutputShape(c) } -> std::same_as<Ort::Status>;
                      })
            InferOutputShapeFn = [](const OrtCustomOp*, OrtShapeInferContext* raw) -> OrtStatusPtr {
                try {
                    OpShapeContext ctx(raw);
                    return Op::InferOutputShape(ctx).release();
                } catch (const Ort::Exception& e) {
                    return Ort::GetApi().CreateStatus(e.GetOrtErrorCode(), e.what());
                } catch (const std::exception& e) {
                    return Ort::GetApi().CreateStatus(ORT_FAIL, e.what());
                }
            };
        GetStartVersion = [](const OrtCustomOp* op) { return static_cast<const CustomOpRecord*>(op)->startVersion; };
        GetEndVersion = [](const OrtCustomOp* op) { return static_cast<const CustomOpRecord*>(op)->endVersion; };
    }
};

// The operator's table: filled on first use (thread-safe), lives until exit.
template <class Op>
OrtCustomOp* customOpTable() {
    static CustomOpTable<Op> table;
    return &table;
}

// A custom-operator domain shared by every session of the process. The first
// addTo() creates it with its tables in order; if that throws, nothing is kept
// and the next call tries again. Released when the object is destroyed at
// exit, after the sessions that used it.
class ProcessOpDomain {
public:
    using Tables = std::vector<OrtCustomOp*> (*)();
    ProcessOpDomain(const char* name, Tables tables) : name_(name), tables_(tables) {}
    ProcessOpDomain(const ProcessOpDomain&) = delete;
    ProcessOpDomain& operator=(const ProcessOpDomain&) = delete;

    void addTo(Ort::SessionOptions& options);

private:
    const char* name_;
    Tables tables_;
    std::mutex mutex_;
    Ort::CustomOpDomain domain_{nullptr};
};

// Adds the "com.vantorix" domain (GridSampleFast, WarpDirector,
// WarpDirectorFused, SubBcastKHWC) to the session options, creating it on the
// first call. ONNX Runtime's errors are thrown as Ort::Exception.
void addCustomOpDomain(Ort::SessionOptions& options);

// ---- helpers for the kernels ------------------------------------------------

// A node attribute, read in a kernel's constructor: a missing or unreadable
// one gives the fallback, or an empty list.
int64_t intAttribute(const OrtApi& api, const OrtKernelInfo* info, const char* name, int64_t fallback);
std::vector<int64_t> intsAttribute(const OrtApi& api, const OrtKernelInfo* info, const char* name);

// Throws std::runtime_error("<domain>::<op>: <why>").
[[noreturn]] void refuseOp(const char* domain, const char* op, const std::string& why);

// "[1, 3, 20, 7]"
std::string shapeText(const std::vector<int64_t>& shape);

// Product of the dimensions, or -1 when a dimension is negative or the product
// does not fit in int64.
int64_t elementCount(const std::vector<int64_t>& shape);

// Image tensors [N, C, H, W] and their sampling grids [N, H, W, 2]. Each
// refuses in the "<domain>::<op>: " form naming the tensor and its shape.
void requireImage(const char* op, const char* what, const std::vector<int64_t>& shape);
void requireGrid(const char* op, const char* what, const std::vector<int64_t>& grid,
                 const std::vector<int64_t>& image);

// Runs f(r0, r1) over the rows [0, H) in blocks of 16 on the kernel
// context's parallel-for (ONNX Runtime's intra-op threads, batching left to
// ONNX Runtime). f must not throw and must write disjoint rows.
template <class F>
void forRowBlocks(const Ort::KernelContext& ctx, int32_t H, const F& f) {
    if (H <= 0) return;
    struct Job {
        const F* f;
        int32_t H;
    } job{&f, H};
    ctx.ParallelFor(
        [](void* p, size_t t) {
            const Job& j = *static_cast<const Job*>(p);
            const int32_t r0 = int32_t(t) * 16;
            (*j.f)(r0, r0 + 16 < j.H ? r0 + 16 : j.H);
        },
        size_t((H + 15) / 16), 0, &job);
}

}  // namespace zo
