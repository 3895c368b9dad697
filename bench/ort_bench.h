// ONNX Runtime pieces the benchmarks share: one environment, sessions over
// model bytes, and float tensors over the caller's data.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zobench {

inline Ort::Env& ortEnv() {
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "zo-bench");
    return env;
}

// A session over the model bytes on `threads` intra-op threads with every
// graph optimisation; addDomains, when given, registers custom-operator domains.
inline Ort::Session ortSession(const void* model, size_t size, int threads,
                               void (*addDomains)(Ort::SessionOptions&) = nullptr) {
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(threads);
    so.SetInterOpNumThreads(1);
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    if (addDomains) addDomains(so);
    return Ort::Session(ortEnv(), model, size, so);
}

// A float tensor over data, which must outlive it.
inline Ort::Value floatTensor(std::vector<float>& data, const std::vector<int64_t>& shape) {
    static const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    return Ort::Value::CreateTensor<float>(cpu, data.data(), data.size(), shape.data(), shape.size());
}

}  // namespace zobench
