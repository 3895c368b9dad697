// The common operator table form, the process-wide domains and the engine
// log stream.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <stdexcept>

#include "common/fixture.h"
#include "op_test_util.h"
#include "zo/render/custom_ops.h"
#include "zo/render/grid_sample.h"
#include "zo/render/log.h"
#include "zo/render/sub_bcast_khwc.h"
#include "zo/render/warp_director.h"

namespace {

using zotest::OrtGraph;
using zotest::Tensor;

// A test operator: output = -input 0; refuses an input holding 13.
struct NegKernel {
    // The shape is read once and reused for the output, so y holds exactly the n elements counted
    // from the input. The whole input is scanned for 13 before the output is requested.
    void Compute(OrtKernelContext* raw) {
        Ort::KernelContext ctx(raw);
        auto in = ctx.GetInput(0);
        auto shape = in.GetTensorTypeAndShapeInfo().GetShape();
        const float* x = in.GetTensorData<float>();
        const size_t n = in.GetTensorTypeAndShapeInfo().GetElementCount();
        for (size_t i = 0; i < n; ++i)
            if (x[i] == 13.f) zo::refuseOp("test.domain", "Neg", "unlucky input");
        float* y = ctx.GetOutput(0, shape).GetTensorMutableData<float>();
        for (size_t i = 0; i < n; ++i) y[i] = -x[i];
    }
};
struct Neg {
    using Kernel = NegKernel;
    // The table test reads these fields back in order: the name, two float inputs, 0b10 marking
    // input 1 (and not input 0) as optional, and one float output.
    static constexpr zo::OpSignature kSignature{"Neg",
                                                2,
                                                {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
                                                0b10,
                                                1,
                                                {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}};
};
// Inherits Neg's kernel and signature and adds only a shape hook. Its presence is what makes
// customOpTable fill InferOutputShapeFn, which stays null for plain Neg.
struct NegInferred : Neg {
    static Ort::Status InferOutputShape(zo::OpShapeContext& ctx) {
        // Output 0 gets input 0's shape unchanged, matching the elementwise negation the kernel
        // writes.
        return ctx.SetOutputShape(0, ctx.GetInputShape(0));
    }
};

// Counts every call of the domain's table factory in the process. The domain test expects it to
// end at 2.
std::atomic<int> tableCalls{0};
zo::ProcessOpDomain& testDomain() {
    // The static domain is constructed once, but its factory runs from addTo. A failed run is
    // retried by the next addTo, and a successful result is kept, as the final count of 2 shows.
    static zo::ProcessOpDomain d("test.domain", [] {
        // Post-increment compares the old value, so only the first call (0) throws and every later
        // call builds the table.
        if (tableCalls++ == 0) throw std::runtime_error("first creation fails");
        return std::vector<OrtCustomOp*>{zo::customOpTable<Neg>()};
    });
    return d;
}

TEST(CustomOpTable, CommonForm) {
    OrtCustomOp* op = zo::customOpTable<Neg>();
    // Two calls for one operator type give the same pointer, so one table exists per type.
    EXPECT_EQ(op, zo::customOpTable<Neg>());
    EXPECT_EQ(op->version, 26u);
    EXPECT_STREQ(op->GetName(op), "Neg");
    EXPECT_STREQ(op->GetExecutionProviderType(op), "CPUExecutionProvider");
    EXPECT_EQ(op->GetInputTypeCount(op), 2u);
    EXPECT_EQ(op->GetInputType(op, 1), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    EXPECT_EQ(op->GetOutputTypeCount(op), 1u);
    EXPECT_EQ(op->GetOutputType(op, 0), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    EXPECT_EQ(op->GetInputCharacteristic(op, 0), INPUT_OUTPUT_REQUIRED);
    EXPECT_EQ(op->GetInputCharacteristic(op, 1), INPUT_OUTPUT_OPTIONAL);
    EXPECT_EQ(op->GetOutputCharacteristic(op, 0), INPUT_OUTPUT_REQUIRED);
    EXPECT_EQ(op->GetInputMemoryType(op, 0), OrtMemTypeDefault);
    EXPECT_EQ(op->GetVariadicInputMinArity(op), 1);
    EXPECT_EQ(op->GetVariadicInputHomogeneity(op), 1);
    EXPECT_EQ(op->GetVariadicOutputMinArity(op), 1);
    EXPECT_EQ(op->GetVariadicOutputHomogeneity(op), 1);
    EXPECT_EQ(op->GetStartVersion(op), 1);
    EXPECT_EQ(op->GetEndVersion(op), INT_MAX);
    // The common form leaves the V2 kernel entry points and the in-place and alias queries null.
    // Shape inference is null unless the type defines InferOutputShape.
    EXPECT_EQ(op->CreateKernelV2, nullptr);
    EXPECT_EQ(op->KernelComputeV2, nullptr);
    EXPECT_EQ(op->InferOutputShapeFn, nullptr);
    EXPECT_EQ(op->GetMayInplace, nullptr);
    EXPECT_EQ(op->ReleaseMayInplace, nullptr);
    EXPECT_EQ(op->GetAliasMap, nullptr);
    EXPECT_EQ(op->ReleaseAliasMap, nullptr);
    OrtCustomOp* inferred = zo::customOpTable<NegInferred>();
    EXPECT_NE(inferred->InferOutputShapeFn, nullptr);
}

// The same fixed form checked for the library's own operators. Each case records which inputs are
// optional and whether the type supplies shape inference.
TEST(CustomOpTable, TheDirectorsOperators) {
    struct Case {
        OrtCustomOp* op;
        const char* name;
        size_t inputs;
        std::vector<bool> optional;
        bool infers;
    };
    const Case cases[] = {
        {zo::customOpTable<zo::GridSampleFast>(), "GridSampleFast", 2, {false, false}, false},
        {zo::customOpTable<zo::WarpDirector>(), "WarpDirector", 2, {false, false}, false},
        {zo::customOpTable<zo::WarpDirectorFused>(), "WarpDirectorFused", 4, {false, false, true, true}, false},
        {zo::customOpTable<zo::SubBcastKHWC>(), "SubBcastKHWC", 2, {false, false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op->version, 26u);
        EXPECT_STREQ(c.op->GetName(c.op), c.name);
        EXPECT_STREQ(c.op->GetExecutionProviderType(c.op), "CPUExecutionProvider");
        // ASSERT rather than EXPECT, because the loop below indexes c.optional up to the reported
        // input count.
        ASSERT_EQ(c.op->GetInputTypeCount(c.op), c.inputs);
        for (size_t i = 0; i < c.inputs; ++i) {
            EXPECT_EQ(c.op->GetInputType(c.op, i), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
            EXPECT_EQ(c.op->GetInputCharacteristic(c.op, i), c.optional[i] ? INPUT_OUTPUT_OPTIONAL : INPUT_OUTPUT_REQUIRED);
        }
        EXPECT_EQ(c.op->GetOutputTypeCount(c.op), 1u);
        EXPECT_EQ(c.op->GetOutputType(c.op, 0), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
        EXPECT_EQ(c.op->InferOutputShapeFn != nullptr, c.infers);
        EXPECT_EQ(c.op->GetStartVersion(c.op), 1);
        EXPECT_EQ(c.op->GetEndVersion(c.op), INT_MAX);
    }
}

// A single Neg node from test.domain over a 2x2 float input, with the default domain at opset 17.
std::string negModel() {
    onnxw::Graph g;
    g.opsets = {{"", 17}, {"test.domain", 1}};
    g.nodes.push_back({"Neg", "test.domain", {"x"}, {"y"}});
    g.inputs.push_back({"x", {2, 2}});
    g.outputs.push_back({"y", {2, 2}});
    return onnxw::modelBytes(g);
}

TEST(ProcessOpDomain, FailedFirstCreationIsRetriedThenServesSessions) {
    const std::string model = negModel();
    Ort::SessionOptions first;
    // The factory's first call throws, and the exception reaches the caller through addTo.
    EXPECT_THROW(testDomain().addTo(first), std::runtime_error);
    for (int i = 0; i < 2; ++i) {  // second session reuses the same domain
        OrtGraph g(model, 1, [](Ort::SessionOptions& so) { testDomain().addTo(so); });
        Tensor x{{2, 2}, {1, -2, 3, 0.5f}};
        const std::vector<float> y = g.run({{"x", x}})[0].data;
        EXPECT_EQ(y[0], -1.f);
        EXPECT_EQ(y[3], -0.5f);

        // Putting 13 in the input makes the kernel refuse. The error text carries the domain::op
        // prefix before the kernel's message.
        x.data[2] = 13.f;
        const std::string error = zotest::runError(g, {{"x", x}});
        EXPECT_NE(error.find("test.domain::Neg: unlucky input"), std::string::npos) << error;
    }
    // One failed call plus one successful call, shared by both sessions in the loop.
    EXPECT_EQ(tableCalls.load(), 2);
}

TEST(OpHelpers, ShapeTextAndElementCount) {
    EXPECT_EQ(zo::shapeText({1, 3, 20, 7}), "[1, 3, 20, 7]");
    EXPECT_EQ(zo::shapeText({}), "[]");
    // An empty shape is a scalar with one element, and any zero dimension gives 0. A product past
    // the int64 range (2^40 x 2^40 = 2^80) gives -1, as does any negative dimension.
    EXPECT_EQ(zo::elementCount({}), 1);
    EXPECT_EQ(zo::elementCount({2, 0, 5}), 0);
    EXPECT_EQ(zo::elementCount({1LL << 40, 1LL << 40}), -1);
    EXPECT_EQ(zo::elementCount({3, -1}), -1);
}

// Only the exact text "1" silences output: "yes" and "1 " keep stderr. The debug switch set to "1"
// overrides quiet, while "0" or unset does not.
TEST(LogStream, QuietSwitchesAreReadOnEveryCall) {
    struct Case {
        const char* quiet;
        const char* debug;
        bool toStderr;
    };
    const Case cases[] = {
        {nullptr, nullptr, true}, {"1", nullptr, false}, {"1", "1", true},
        {"1", "0", false},        {"yes", nullptr, true}, {"1 ", nullptr, true},
    };
    for (const Case& c : cases) {
        // Each iteration sets both variables afresh, so the result depends on logStream reading
        // them on this very call.
        zotest::ScopedEnv q("VANTORIX_ENGINE_QUIET", c.quiet);
        zotest::ScopedEnv d("VANTORIX_DEBUG", c.debug);
        FILE* s = zo::logStream();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s == stderr, c.toStderr) << (c.quiet ? c.quiet : "unset") << "/" << (c.debug ? c.debug : "unset");
    }
    zotest::ScopedEnv q("VANTORIX_ENGINE_QUIET", "1");
    // Repeated quiet calls return one shared stream, and writing to it still succeeds.
    EXPECT_EQ(zo::logStream(), zo::logStream());  // one null stream for the process
    EXPECT_EQ(std::fputs("quiet line\n", zo::logStream()) >= 0, true);
}

}  // namespace
