// SubBcastKHWC: fast path and general walk against plain broadcasting, the
// refusals, and output-shape inference with symbolic dimensions.
#include <gtest/gtest.h>

#include <vector>


#include "op_test_util.h"
#include "zo/render/sub_bcast_khwc.h"

namespace {

using zotest::OrtGraph;
using zotest::Tensor;

// A - B by numpy-style broadcasting, one output element at a time.
std::vector<float> broadcastSub(const Tensor& a, const Tensor& b, const std::vector<int64_t>& out) {
    // R is the output rank; operands are aligned to its trailing axes, as in numpy.
    const size_t R = out.size();
    auto index = [&](const Tensor& t, const std::vector<int64_t>& idx) {
        size_t off = 0;
        // lead is the number of leading output axes the operand lacks: b of shape {3} in an output
        // {2, 3} has lead 1.
        const size_t lead = R - t.shape.size();
        for (size_t d = 0; d < t.shape.size(); ++d)
            off = off * size_t(t.shape[d]) + size_t(t.shape[d] == 1 ? 0 : idx[lead + d]);
        return off;
    };
    // A rank-0 output has one element and a zero dimension gives none, so the scalar and empty
    // cases fall out of the same loop.
    std::vector<float> y(size_t(zo::elementCount(out)));
    std::vector<int64_t> idx(R, 0);
    for (size_t i = 0; i < y.size(); ++i) {
        y[i] = a.data[index(a, idx)] - b.data[index(b, idx)];
        // Odometer step from the last axis: an axis that reaches its size resets to 0 and carries
        // into the one before; with R = 0 nothing steps.
        for (size_t d = R; d-- > 0;) {
            if (++idx[d] < out[d]) break;
            idx[d] = 0;
        }
    }
    return y;
}

// Values in [-2, 2) from a fixed seed, so each call with the same shape and seed gives the same
// tensor.
Tensor filled(std::vector<int64_t> shape, uint32_t seed) {
    return {shape, zotest::randomValues(size_t(zo::elementCount(shape)), -2.f, 2.f, seed)};
}

std::string subModel() { return zotest::oneNodeModel("SubBcastKHWC", "com.vantorix", {"a", "b"}); }

// Shapes are given per call, so one session serves every case.
TEST(SubBcastKHWC, FastPathAndGeneralWalkEqualBroadcasting) {
    OrtGraph g(subModel());
    struct Case {
        std::vector<int64_t> a, b, out;
    };
    const Case cases[] = {
        {{1, 1, 64, 64, 2}, {1, 10, 1, 1, 2}, {1, 10, 64, 64, 2}},  // fast, two channels vectorised
        {{1, 1, 7, 5, 2}, {1, 3, 1, 1, 2}, {1, 3, 7, 5, 2}},        // fast, pairs left over
        {{1, 1, 9, 4, 3}, {1, 4, 1, 1, 3}, {1, 4, 9, 4, 3}},        // fast, one value at a time
        {{2, 3}, {3}, {2, 3}},                                      // fast: K 1, P 2, C 3
        {{2, 3}, {2, 1}, {2, 3}},                                   // general: B's column repeated
        {{1, 10, 1, 1, 2}, {1, 1, 6, 5, 2}, {1, 10, 6, 5, 2}},      // general: operands swapped
        {{2, 1, 3, 1, 2}, {1, 4, 1, 5, 1}, {2, 4, 3, 5, 2}},        // general, every axis broadcast
        {{}, {}, {}},                                               // two scalars
        {{4}, {}, {4}},
        {{1, 1, 3, 3, 2}, {1, 0, 1, 1, 2}, {1, 0, 3, 3, 2}},        // empty: standard broadcasting
        {{0, 3}, {1, 3}, {0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zo::shapeText(c.a) + " - " + zo::shapeText(c.b));
        // Different seeds keep a and b from holding equal values, which would make every
        // difference zero.
        const Tensor a = filled(c.a, 1), b = filled(c.b, 2);
        const auto out = g.run({{"a", a}, {"b", b}});
        // Both the inferred output shape and the exact bits must match the one-element-at-a-time
        // reference.
        EXPECT_EQ(out[0].shape, c.out);
        EXPECT_TRUE(zotest::sameBits(out[0].data, broadcastSub(a, b, c.out)));
    }
}

// subBroadcastRows computes out[k][p][c] = A[p][c] − B[k][c] for an A of P × C and a B of K × C;
// the odd P of 37 is run with 1, 2 and 3 channels.
TEST(SubBcastKHWC, RowsKernelMatchesItsFormula) {
    for (int64_t C : {1, 2, 3}) {
        const int64_t K = 3, P = 37;
        const auto A = zotest::randomValues(size_t(P * C), -1.f, 1.f, 3);
        const auto B = zotest::randomValues(size_t(K * C), -1.f, 1.f, 4);
        std::vector<float> out(size_t(K * P * C)), want(out.size());
        zo::subBroadcastRows(A.data(), B.data(), out.data(), K, P, C);
        for (int64_t k = 0; k < K; ++k)
            for (int64_t p = 0; p < P; ++p)
                for (int64_t c = 0; c < C; ++c) want[size_t((k * P + p) * C + c)] = A[size_t(p * C + c)] - B[size_t(k * C + c)];
        EXPECT_TRUE(zotest::sameBits(out, want)) << "C " << C;
    }
}

// Covers axes that differ and are not 1, and a rank above five on either operand.
TEST(SubBcastKHWC, Refusals) {
    OrtGraph g(subModel());
    struct Case {
        std::vector<int64_t> a, b;
        const char* message;
    };
    const Case cases[] = {
        {{2, 3}, {2}, "com.vantorix::SubBcastKHWC: shapes do not broadcast"},
        {{1, 1, 4, 4, 2}, {1, 3, 1, 1, 3}, "com.vantorix::SubBcastKHWC: shapes do not broadcast"},
        {{1, 1, 1, 1, 1, 2}, {2}, "com.vantorix::SubBcastKHWC: rank > 5"},
        {{2}, {1, 1, 1, 1, 1, 2}, "com.vantorix::SubBcastKHWC: rank > 5"},
    };
    // refusalIn cuts ONNX Runtime's own prefix, so only the operator's message is compared; an
    // input that does not fail yields the "(no refusal in: …)" text and the expectation fails.
    for (const Case& c : cases)
        EXPECT_EQ(zotest::refusalIn(zotest::runError(g, {{"a", filled(c.a, 5)}, {"b", filled(c.b, 6)}})), c.message);
}

// The session's view of the node's output "y", a graph output declared
// without a shape: each dimension its value or its symbolic name.
std::vector<std::string> inferredOutput(std::vector<onnxw::Dim> a, std::vector<onnxw::Dim> b, bool aHasRank = true) {
    // Inputs carry declared shapes here, unlike oneNodeModel, so the node's shape inference runs
    // when the session is built and sets the type of the shapeless output.
    onnxw::Graph g;
    g.nodes.push_back({"SubBcastKHWC", "com.vantorix", {"a", "b"}, {"y"}});
    // b always carries its shape; a carries one only when aHasRank is true.
    g.inputs = {{"a", std::move(a), aHasRank}, {"b", std::move(b)}};
    g.outputs = {{"y", {}, false}};
    OrtGraph s(onnxw::modelBytes(g));
    const Ort::TypeInfo type = s.session().GetOutputTypeInfo(0);
    const auto info = type.GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> shape = info.GetShape();
    std::vector<const char*> names(shape.size(), nullptr);
    // Names come back empty for dimensions without a symbol, so those fall back to the number,
    // which is -1 for an unknown size.
    if (!shape.empty()) info.GetSymbolicDimensions(names.data(), names.size());
    std::vector<std::string> out;
    for (size_t i = 0; i < shape.size(); ++i)
        out.push_back(names[i] && *names[i] ? std::string(names[i]) : std::to_string(shape[i]));
    return out;
}

TEST(SubBcastKHWC, InferredShapeCarriesSymbolicDimensions) {
    using V = std::vector<std::string>;
    // Each output axis takes the symbol from whichever operand has one, and a known value
    // otherwise.
    EXPECT_EQ(inferredOutput({1, 1, "h", "w", 2}, {1, "k", 1, 1, 2}), (V{"1", "k", "h", "w", "2"}));
    EXPECT_EQ(inferredOutput({1, 1, 64, 64, 2}, {1, 10, 1, 1, 2}), (V{"1", "10", "64", "64", "2"}));
    // a of rank 3 is aligned to b's last three axes, so the output takes rank 5 from b.
    EXPECT_EQ(inferredOutput({"h", "w", 2}, {1, "k", 1, 1, 2}), (V{"1", "k", "h", "w", "2"}));
    EXPECT_EQ(inferredOutput({"n", 3}, {"m", 1}), (V{"n", "3"}));  // a symbolic a wins unless it is a known 1
    // An input without rank information sets no shape.
    EXPECT_EQ(inferredOutput({}, {1, "k", 1, 1, 2}, false), V{});
}

}  // namespace
