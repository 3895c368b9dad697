#include "zo/render/custom_ops.h"

#include <limits>
#include <stdexcept>

namespace zo {

void ProcessOpDomain::addTo(Ort::SessionOptions& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!domain_) {
        Ort::CustomOpDomain domain(name_);
        for (OrtCustomOp* op : tables_()) domain.Add(op);
        domain_ = std::move(domain);
    }
    options.Add(domain_);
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
        if (d != 0 && n > std::numeric_limits<int64_t>::max() / d) return -1;
        n *= d;
    }
    return n;
}

}  // namespace zo
