// Shared pieces of the operator tests: deterministic data, bitwise
// comparison, and one-node graphs of the engine's operators.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/onnx_model.h"
#include "ort_run.h"

namespace zotest {

inline std::vector<float> randomValues(size_t n, float lo, float hi, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Equal bit for bit, except that any two NaNs count as equal.
inline ::testing::AssertionResult sameBits(const std::vector<float>& got, const std::vector<float>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(got[i]) && std::isnan(want[i])) continue;
        if (std::memcmp(&got[i], &want[i], 4) != 0)
            return ::testing::AssertionFailure() << "first difference at " << i << ": " << got[i] << " vs " << want[i];
    }
    return ::testing::AssertionSuccess();
}

// A graph of one node whose inputs are graph inputs of unknown shape (so any
// tensor can be fed) and whose single output is "y".
inline std::string oneNodeModel(const std::string& op, const std::string& domain,
                                const std::vector<std::string>& inputs,
                                const std::vector<onnxw::Attr>& attrs = {}) {
    onnxw::Graph g;
    onnxw::Node n{op, domain, inputs, {"y"}, attrs};
    g.nodes.push_back(n);
    for (const auto& name : inputs)
        if (!name.empty()) g.inputs.push_back({name, {}, false});
    g.outputs.push_back({"y", {}, false});
    return onnxw::modelBytes(g);
}

// Runs the graph and returns the message of the ONNX Runtime error it fails
// with ("" when it does not fail).
inline std::string runError(OrtGraph& g, const std::vector<std::pair<std::string, Tensor>>& inputs) {
    try {
        g.run(inputs);
    } catch (const Ort::Exception& e) {
        return e.what();
    }
    return "";
}

// The message a refusal of <domain>::<op> carries inside ONNX Runtime's error.
inline std::string refusalIn(const std::string& ortMessage) {
    const size_t at = ortMessage.find("com.vantorix::");
    return at == std::string::npos ? "(no refusal in: " + ortMessage + ")" : ortMessage.substr(at);
}

}  // namespace zotest
