// Running test graphs through ONNX Runtime's C++ API.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zo/render/custom_ops.h"
#include "zo/render/int8_conv.h"

namespace zotest {

// Row-major float data; the product of shape must equal data.size(), because run() passes both to
// CreateTensor.
struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> data;
};

// One process-wide environment, created on first use and shared by every session; only fatal
// messages are logged.
inline Ort::Env& ortEnv() {
    static Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "zo-tests");
    return env;
}

// Adds custom-operator domains to a session's options.
using AddDomains = void (*)(Ort::SessionOptions&);
inline void noDomains(Ort::SessionOptions&) {}
// Registers the int8 domain in place of the default custom-op domain.
inline void int8Domain(Ort::SessionOptions& so) { zo::addInt8OpDomain(so); }

class OrtGraph {
public:
    // Only intra-op threads vary between tests; inter-op stays at 1. The domains must be added
    // before the session is built, because the model is checked against them at load time.
    explicit OrtGraph(const std::string& model, int threads = 1, AddDomains addDomains = zo::addCustomOpDomain) {
        Ort::SessionOptions so;
        so.SetIntraOpNumThreads(threads);
        so.SetInterOpNumThreads(1);
        addDomains(so);
        // Creation throws Ort::Exception for an unreadable model or for a node that no registered
        // domain covers.
        session_ = Ort::Session(ortEnv(), model.data(), model.size(), so);
    }

    // Runs with the named inputs (an empty name leaves an optional input out)
    // and returns every graph output.
    std::vector<Tensor> run(const std::vector<std::pair<std::string, Tensor>>& inputs) {
        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::vector<const char*> names;
        std::vector<Ort::Value> values;
        for (const auto& [name, t] : inputs) {
            names.push_back(name.c_str());
            // CreateTensor wraps each input's buffer without copying it, so inputs must outlive
            // Run; the const_cast is only there because the API takes a non-const pointer. Every
            // input is fed as float.
            values.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(t.data.data()), t.data.size(),
                                                             t.shape.data(), t.shape.size()));
        }
        std::vector<std::string> outNames;
        Ort::AllocatorWithDefaultOptions alloc;
        // The allocated names are freed at the end of each statement, so they are copied into
        // std::string before their pointers are taken.
        for (size_t i = 0; i < session_.GetOutputCount(); ++i)
            outNames.push_back(session_.GetOutputNameAllocated(i, alloc).get());
        std::vector<const char*> outPtrs;
        for (const auto& n : outNames) outPtrs.push_back(n.c_str());
        auto outs = session_.Run(Ort::RunOptions{}, names.data(), values.data(), values.size(), outPtrs.data(),
                                 outPtrs.size());
        std::vector<Tensor> result;
        for (auto& v : outs) {
            auto info = v.GetTensorTypeAndShapeInfo();
            Tensor t{info.GetShape(), {}};
            // Every output is read as float; its element count sets how many values are copied.
            const float* p = v.GetTensorData<float>();
            t.data.assign(p, p + info.GetElementCount());
            result.push_back(std::move(t));
        }
        return result;
    }

    Ort::Session& session() { return session_; }

private:
    // Starts as an empty session and is replaced in the constructor.
    Ort::Session session_{nullptr};
};

}  // namespace zotest
