/*
 * Registers the engine's ONNX Runtime custom operators and provides the helpers its kernels share.
 * addCustomOpDomain keeps one ProcessOpDomain for the process. That domain is built on first use
 * from the four operator tables and is then added to each session's options. SetOutputShape
 * reports inferred output types with symbolic dimensions as -1. The other functions read node
 * attributes, format shapes and refuse bad tensors by throwing std::runtime_error.
 */
#include "zo/render/custom_ops.h"

#include <limits>
#include <stdexcept>

#include "zo/render/grid_sample.h"
#include "zo/render/sub_bcast_khwc.h"
#include "zo/render/warp_director.h"

namespace zo {

void ProcessOpDomain::addTo(Ort::SessionOptions& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    // domain_ is assigned only after every table was added, so an exception while building leaves
    // it null and the next call starts over.
    if (!domain_) {
        Ort::CustomOpDomain domain(name_);
        for (OrtCustomOp* op : tables_()) domain.Add(op);
        domain_ = std::move(domain);
    }
    // Each call adds the same domain to the options it is given; the mutex serializes this with
    // the first creation.
    options.Add(domain_);
}

void addCustomOpDomain(Ort::SessionOptions& options) {
    // A function-local static is constructed once even under concurrent first calls. The
    // capture-less lambda converts to the Tables function pointer.
    static ProcessOpDomain domain(kOpDomain, [] {
        return std::vector<OrtCustomOp*>{customOpTable<GridSampleFast>(), customOpTable<WarpDirector>(),
                                         customOpTable<WarpDirectorFused>(), customOpTable<SubBcastKHWC>()};
    });
    domain.addTo(options);
}

Ort::Status OpShapeContext::SetOutputShape(size_t index, const Shape& shape, ONNXTensorElementDataType type) {
    std::vector<int64_t> dims;
    std::vector<const char*> names;
    // Example: the shape {1, "H", 64} gives dims {1, -1, 64} and names {"", "H", ""}; a concrete
    // dimension gets an empty name.
    for (const auto& d : shape) {
        dims.push_back(d.IsInt() ? d.AsInt() : -1);
        names.push_back(d.IsInt() ? "" : d.AsSym());
    }
    Ort::TensorTypeAndShapeInfo info(nullptr);
    OrtTensorTypeAndShapeInfo* raw = nullptr;
    const OrtApi& api = Ort::GetApi();
    if (OrtStatus* s = api.CreateTensorTypeAndShapeInfo(&raw)) return Ort::Status(s);
    // The handle is wrapped right after creation, so the wrapper releases it on every early return
    // below.
    info = Ort::TensorTypeAndShapeInfo(raw);
    if (OrtStatus* s = api.SetTensorElementType(raw, type)) return Ort::Status(s);
    if (OrtStatus* s = api.SetDimensions(raw, dims.data(), dims.size())) return Ort::Status(s);
    if (OrtStatus* s = api.SetSymbolicDimensions(raw, names.data(), names.size())) return Ort::Status(s);
    return Ort::Status(api.ShapeInferContext_SetOutputTypeShape(raw_, index, raw));
}

int64_t intAttribute(const OrtApi& api, const OrtKernelInfo* info, const char* name, int64_t fallback) {
    int64_t v = fallback;
    // Any failure, including a missing attribute, has its status released and yields the fallback.
    if (OrtStatus* s = api.KernelInfoGetAttribute_int64(info, name, &v)) {
        api.ReleaseStatus(s);
        return fallback;
    }
    return v;
}

std::vector<int64_t> intsAttribute(const OrtApi& api, const OrtKernelInfo* info, const char* name) {
    size_t count = 0;
    // The first call asks only for the count, with a null buffer; the second fills a vector of
    // that size. A failure of either call gives an empty list, the same as a missing attribute.
    if (OrtStatus* s = api.KernelInfoGetAttributeArray_int64(info, name, nullptr, &count)) {
        api.ReleaseStatus(s);
        return {};
    }
    std::vector<int64_t> v(count);
    if (OrtStatus* s = api.KernelInfoGetAttributeArray_int64(info, name, v.data(), &count)) {
        api.ReleaseStatus(s);
        return {};
    }
    return v;
}

void refuseOp(const char* domain, const char* op, const std::string& why) {
    throw std::runtime_error(std::string(domain) + "::" + op + ": " + why);
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

int64_t elementCount(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) return -1;
        // Dividing before multiplying detects overflow without performing it. A zero dimension
        // skips the check and makes the product 0; for example, [2, 0, 5] gives 0 and [2, -1]
        // gives -1.
        if (d != 0 && n > std::numeric_limits<int64_t>::max() / d) return -1;
        n *= d;
    }
    return n;
}

void requireImage(const char* op, const char* what, const std::vector<int64_t>& shape) {
    // The order of the tests matters: once H and W are each at most INT32_MAX, their product fits
    // in int64 and can be compared safely. For example, [1, 3, 65536, 65536] passes the
    // per-dimension tests, but its product 2^32 exceeds INT32_MAX and is refused.
    if (shape.size() != 4)
        refuseOp(kOpDomain, op, std::string(what) + " must be [N, C, H, W], got " + shapeText(shape));
    // Rows and columns are indexed with 32-bit integers inside the kernels.
    if (shape[1] > INT32_MAX || shape[2] > INT32_MAX || shape[3] > INT32_MAX || shape[2] * shape[3] > INT32_MAX)
        refuseOp(kOpDomain, op, std::string(what) + " " + shapeText(shape) + " is larger than the kernel indexes");
}

void requireGrid(const char* op, const char* what, const std::vector<int64_t>& grid,
                 const std::vector<int64_t>& image) {
    // This reads image[0], image[2] and image[3], so the image must already have passed
    // requireImage. For example, the image [1, 3, 20, 7] requires a grid of exactly [1, 20, 7, 2].
    const std::vector<int64_t> want{image[0], image[2], image[3], 2};
    if (grid != want)
        refuseOp(kOpDomain, op,
                 std::string(what) + " must be [N, H, W, 2] = " + shapeText(want) + " for the image " +
                     shapeText(image) + ", got " + shapeText(grid));
}

}  // namespace zo
