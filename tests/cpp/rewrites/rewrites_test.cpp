// Field-level behaviour of the GridSample, blend MatMul and head cubic passes
// on hand-built protobuf bytes. Whole-graph behaviour and the numerical checks
// against ONNX Runtime are in tests/python/test_rewrite_*.py.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fixture.h"
#include "common/onnx_build.h"
#include "zo/graph/blend_gemm.h"
#include "zo/graph/gridsample_fast.h"
#include "zo/graph/head_cubic.h"
#include "zo/graph/onnx_wire.h"

using graphtest::field;
using graphtest::varint;
using graphtest::operator+;
using zo::ByteView;
using zo::Bytes;

namespace {

// Builds one protobuf field of wire type 5 (32-bit). The key is the field number shifted left by
// three with 5 in the low bits, so number 2 gives key 21. The float's four bytes follow in host
// order.
Bytes fixed32(uint32_t number, float f) {
    Bytes out;
    zo::protoWriteVarint(out, uint64_t{number} << 3 | 5);
    uint8_t b[4];
    std::memcpy(b, &f, 4);
    out.insert(out.end(), b, b + 4);
    return out;
}

// NodeProto `attribute` fields.
Bytes attrS(const std::string& name, const std::string& s) { return field(5, field(1, name) + field(4, s) + varint(20, 3)); }
// The int64 is cast to uint64, so -1 is written as a ten-byte varint in two's complement. Field 3
// is the attribute's i, and type 2 marks it INT in ONNX's AttributeProto enum.
Bytes attrI(const std::string& name, int64_t i) {
    return field(5, field(1, name) + varint(3, static_cast<uint64_t>(i)) + varint(20, 2));
}
// The float goes in AttributeProto field 2 as a fixed32, with type 1 (FLOAT).
Bytes attrF(const std::string& name, float f) { return field(5, field(1, name) + fixed32(2, f) + varint(20, 1)); }

// The parts of one node to encode. attrs must already be field-5 encoded attributes, and an empty
// name is left out of the bytes.
struct N {
    std::string op;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    Bytes attrs = {};
    std::string name = "";
};

// A NodeProto (payload, not yet a graph field).
Bytes node(const N& n) {
    // Fields are written in this order: inputs (1), outputs (2), the name (3) only when non-empty,
    // op_type (4), then the attributes appended raw.
    Bytes b;
    for (const auto& i : n.inputs) b = b + field(1, i);
    for (const auto& o : n.outputs) b = b + field(2, o);
    if (!n.name.empty()) b = b + field(3, n.name);
    return b + field(4, n.op) + n.attrs;
}

// Each dim goes in TensorProto field 1, then data_type (2), name (8) and raw_data (9). raw_data is
// written even when empty, so a weight built from dims alone still has a field 9.
Bytes tensor(const std::string& name, const std::vector<int64_t>& dims, int64_t type, const Bytes& raw = {}) {
    Bytes t;
    for (int64_t d : dims) t = t + varint(1, static_cast<uint64_t>(d));
    return t + varint(2, static_cast<uint64_t>(type)) + field(8, name) + field(9, raw);
}

// Copies the values' bytes in host order, four per float: {1, 1, 2, 2} gives 16 bytes.
Bytes floats(std::initializer_list<float> v) {
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
}

// ir_version (field 1) is set to 8, and the graph payload goes in ModelProto field 7.
Bytes model(const Bytes& graph) { return varint(1, 8) + field(7, graph); }

// Returns what() of a std::runtime_error thrown by f, or "" when f returns normally. Any other
// exception type escapes and fails the test.
std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// A node the GridSample pass accepts: bilinear, border padding, align_corners 0.
const Bytes kGridSample = node({"GridSample", {"X", "G"}, {"Y"},
                                attrS("mode", "bilinear") + attrS("padding_mode", "border") + attrI("align_corners", 0)});

// One node and whether a pass's node test accepts it.
struct MatchCase {
    const char* what;
    Bytes node;
    bool match;
};

}  // namespace

// --- GridSample ---------------------------------------------------------------

TEST(GridSampleFast, FieldLevelMatching) {
    // base has no align_corners, and the cases show that a missing value counts as 0. The cases
    // also check that repeated fields are read last-one-wins (op_type, domain, an attribute's name
    // and s). Fields of an unexpected wire type are passed over, and a missing s refuses the node.
    const Bytes base = node({"GridSample", {"X", "G"}, {"Y"}, attrS("mode", "bilinear") + attrS("padding_mode", "border")});
    const MatchCase cases[] = {
        {"plain", base, true},
        {"last op_type decides", base + field(4, "Conv"), false},
        {"a later op_type puts it back", node({"Conv", {}, {}}) + base, true},
        {"a bad domain stays bad", base + field(7, "x") + field(7, ""), false},
        {"ai.onnx then empty", base + field(7, "ai.onnx") + field(7, ""), true},
        {"domain of another wire type is passed over", base + varint(7, 5), true},
        {"last name inside an attribute counts",
         node({"GridSample", {}, {}, attrS("padding_mode", "border") + field(5, field(1, "x") + field(1, "mode") + field(4, "linear"))}), true},
        {"last s inside an attribute counts",
         node({"GridSample", {}, {}, attrS("padding_mode", "border") + field(5, field(1, "mode") + field(4, "linear") + field(4, "nearest"))}), false},
        {"s of another wire type is missing",
         node({"GridSample", {}, {}, attrS("padding_mode", "border") + field(5, field(1, "mode") + varint(4, 1))}), false},
        {"align_corners without i", base + field(5, field(1, "align_corners") + varint(20, 2)), true},
        {"align_corners 1", base + attrI("align_corners", 1), false},
        {"align_corners -1", base + attrI("align_corners", -1), false},
        {"align_corners 1 then 0", base + attrI("align_corners", 1) + attrI("align_corners", 0), true},
        {"an attribute field of another wire type is passed over", base + varint(5, 1), true},
        {"case matters", node({"GridSample", {}, {}, attrS("mode", "Bilinear") + attrS("padding_mode", "border")}), false},
    };
    for (const MatchCase& c : cases) EXPECT_EQ(zo::matchStdGridSample(c.node), c.match) << c.what;
}

// Adds a doc_string (6), an empty domain (7) and an unknown field 99, to check what the rebuilt
// node keeps and where.
TEST(GridSampleFast, RebuiltNodeAndOpsetImportBytes) {
    const Bytes gs = kGridSample + field(6, "doc") + field(7, "") + field(99, "z");
    // An opset_import (ModelProto field 8) for the default domain at version 17. The pass keeps it
    // and appends its own import after it.
    const Bytes onnxOpset = field(8, field(1, "") + varint(2, 17));
    Bytes m = varint(1, 8) + field(7, field(1, gs) + field(2, "g")) + onnxOpset;
    const Bytes original = m;
    ASSERT_EQ(zo::rewriteGridSampleFast(m), 1u);
    // Inputs, outputs, doc_string and the unknown field stay in their order. The old domain is
    // dropped, and op_type and the new domain are written last.
    const Bytes newNode = field(1, "X") + field(1, "G") + field(2, "Y") + field(6, "doc") + field(99, "z") +
                          field(4, "GridSampleFast") + field(7, "com.vantorix");
    // Raw bytes of the opset_import the pass appends at the end of the model.
    const Bytes opset = {0x42, 0x10, 0x0A, 0x0C, 'c', 'o', 'm', '.', 'v', 'a', 'n', 't', 'o', 'r', 'i', 'x', 0x10, 0x01};
    EXPECT_EQ(m, varint(1, 8) + field(7, field(1, newNode) + field(2, "g")) + onnxOpset + opset);
    // The baked check tells the rewritten model from the untouched one.
    EXPECT_TRUE(zo::hasBakedGridSampleFast(m));
    EXPECT_FALSE(zo::hasBakedGridSampleFast(original));
    // A second run finds nothing to rewrite and leaves the bytes as they were.
    const Bytes once = m;
    EXPECT_EQ(zo::rewriteGridSampleFast(m), 0u);
    EXPECT_EQ(m, once);
}

// The model holds two graph fields (field 7), one node in the first and two in the second. All
// three are rewritten, so every graph field is visited, not just the last.
TEST(GridSampleFast, EveryGraphFieldIsVisitedAndTheImportAddedOnce) {
    Bytes m = model(field(1, kGridSample)) + field(7, field(1, kGridSample) + field(1, kGridSample));
    EXPECT_EQ(zo::rewriteGridSampleFast(m), 3u);
    // Counts top-level length-delimited field-8 entries: three rewrites across two graphs still
    // add one import.
    size_t imports = 0;
    zo::ProtoCursor c{ByteView(m)};
    zo::ProtoField f;
    while (zo::protoNextField(c, f)) imports += f.is(8, zo::kWireBytes);
    EXPECT_EQ(imports, 1u);
}

TEST(GridSampleFast, SubgraphsAreNotSearched) {
    // The GridSample sits in the then_branch graph (AttributeProto field 6) of an If node. Only
    // top-level graph nodes are scanned, so nothing changes.
    const Bytes ifNode = node({"If", {"c"}, {"y"}, field(5, field(1, "then_branch") + field(6, field(1, kGridSample)))});
    Bytes m = model(field(1, ifNode));
    const Bytes original = m;
    EXPECT_EQ(zo::rewriteGridSampleFast(m), 0u);
    EXPECT_EQ(m, original);
}

// --- Blend MatMul -------------------------------------------------------------

TEST(BlendGemm, FieldLevelMatching) {
    // A MatMul named "/s2/blend" with two inputs. The cases show that the last name decides and
    // that an empty input name still counts toward the two. Any attribute refuses the node, and
    // the domain follows its last value, with empty accepted.
    const Bytes base = node({"MatMul", {"A", "B"}, {"Y"}, {}, "/s2/blend"});
    const MatchCase cases[] = {
        {"plain", base, true},
        {"two inputs, one empty", node({"MatMul", {"A", ""}, {"Y"}, {}, "/s2/blend"}), true},
        {"one input", node({"MatMul", {"A"}, {"Y"}, {}, "/s2/blend"}), false},
        {"a later name replaces the verdict", base + field(3, "other"), false},
        {"a later name puts it back", field(3, "other") + base, true},
        {"an empty attribute", base + field(5, Bytes{}), false},
        {"an input of another wire type is not counted", base + varint(1, 3), true},
        {"empty domain", base + field(7, ""), true},
        {"a bad domain stays bad", base + field(7, "ai.onnx.ml") + field(7, "ai.onnx"), false},
        {"no name", node({"MatMul", {"A", "B"}, {"Y"}}), false},
    };
    for (const MatchCase& c : cases) EXPECT_EQ(zo::isBlendMatMul(c.node), c.match) << c.what;
}

TEST(BlendGemm, OpTypeWrittenLastDomainDroppedWhateverItsWireType) {
    // varint(7, 1) is a domain field of varint wire type; the rewrite drops it all the same.
    const Bytes blend = node({"MatMul", {"A", "B"}, {"Y"}, {}, "/s2/blend"}) + varint(7, 1) + field(6, "doc");
    Bytes m = model(field(1, blend) + field(2, "g"));
    ASSERT_EQ(zo::rewriteBlendToGemm(m), 1u);
    // Name and doc_string are kept in place, the domain is gone, and op_type "Gemm" is written
    // last.
    const Bytes want = field(1, "A") + field(1, "B") + field(2, "Y") + field(3, "/s2/blend") + field(6, "doc") + field(4, "Gemm");
    EXPECT_EQ(m, model(field(1, want) + field(2, "g")));
}

// --- Head cubic ---------------------------------------------------------------

TEST(HeadCubic, CubicWeightsAreExact) {
    // Exact equality holds because every weight is a short binary fraction. The four weights of
    // each case sum to 1, and swapping t with 1 - t reverses them: -0.03515625 + 0.26171875 +
    // 0.87890625 - 0.10546875 = 1.
    struct Case {
        double a, t;
        std::array<double, 4> w;
    } cases[] = {
        {-0.75, 0.75, {-0.03515625, 0.26171875, 0.87890625, -0.10546875}},
        {-0.75, 0.25, {-0.10546875, 0.87890625, 0.26171875, -0.03515625}},
        {-0.5, 0.75, {-0.0234375, 0.2265625, 0.8671875, -0.0703125}},
        {-0.5, 0.25, {-0.0703125, 0.8671875, 0.2265625, -0.0234375}},
        {-0.75, 0.0, {0.0, 1.0, 0.0, 0.0}},
    };
    for (const Case& c : cases) EXPECT_EQ(zo::cubicWeights(c.t, c.a), c.w) << c.a << " " << c.t;
}

TEST(HeadCubic, ReadResizeAttributes) {
    // With no attributes, mode is empty, every flag is false, and cubicCoeffA falls back to -0.75.
    const zo::ResizeAttributes none = zo::readResizeAttributes(node({"Resize", {}, {}}));
    EXPECT_EQ(none.mode, "");
    EXPECT_FALSE(none.hasCubicCoeffA || none.hasAxes || none.excludeOutside || none.antialias);
    EXPECT_EQ(none.cubicCoeffA, -0.75f);

    // axes given as a packed ints field (AttributeProto field 8). Only its presence is checked,
    // through hasAxes.
    const Bytes packedAxes = field(5, field(1, "axes") + field(8, "\x02\x03"));
    // The op_type is not checked by the reader. The repeated mode and antialias show that the last
    // value wins, and nearest_mode is read without touching the checked fields.
    const zo::ResizeAttributes r = zo::readResizeAttributes(node({"Whatever", {}, {},
        attrS("mode", "linear") + attrS("mode", "cubic") + attrS("coordinate_transformation_mode", "half_pixel") +
        attrS("keep_aspect_ratio_policy", "stretch") + attrF("cubic_coeff_a", -0.5f) + packedAxes +
        attrI("exclude_outside", 1) + attrI("antialias", 1) + attrI("antialias", 0) + attrS("nearest_mode", "floor")}));
    EXPECT_EQ(r.mode, "cubic");
    EXPECT_EQ(r.coordinateTransformationMode, "half_pixel");
    EXPECT_EQ(r.keepAspectRatioPolicy, "stretch");
    EXPECT_TRUE(r.hasCubicCoeffA);
    EXPECT_EQ(r.cubicCoeffA, -0.5f);
    EXPECT_TRUE(r.hasAxes);
    EXPECT_TRUE(r.excludeOutside);
    EXPECT_FALSE(r.antialias);

    // An attribute without the value its name needs changes nothing.
    const zo::ResizeAttributes w = zo::readResizeAttributes(node({"Resize", {}, {},
        attrS("mode", "cubic") + field(5, field(1, "mode") + varint(3, 1)) + attrI("cubic_coeff_a", 3) +
        field(5, field(1, "axes")) + attrS("exclude_outside", "1") + field(5, field(1, "cubic_coeff_a") + varint(2, 7))}));
    // Each of these later entries carries the wrong value kind for its name: mode as i,
    // cubic_coeff_a as i or as a varint in field 2, axes with no ints, exclude_outside as s. So
    // the earlier "cubic" mode stays and the defaults hold.
    EXPECT_EQ(w.mode, "cubic");
    EXPECT_FALSE(w.hasCubicCoeffA || w.hasAxes || w.excludeOutside);
    EXPECT_EQ(w.cubicCoeffA, -0.75f);
}

namespace {

// X -> Resize(cubic, half_pixel, scales) -> R -> Conv(W) -> Y, with the scales
// and the weight as initializers (the weight carries dims only).
Bytes headGraph(const std::vector<int64_t>& weightDims, const Bytes& convAttrs = {}, const Bytes& extra = {},
                const Bytes& scales = tensor("scales", {4}, 1, floats({1, 1, 2, 2}))) {
    // The empty second input is the roi slot. The scales come from an initializer of that name.
    const Bytes resize = node({"Resize", {"X", "", "scales"}, {"R"},
                               attrS("mode", "cubic") + attrS("coordinate_transformation_mode", "half_pixel"), "/r"});
    const Bytes conv = node({"Conv", {"R", "W"}, {"Y"}, convAttrs});
    // extra lands after the two nodes and before the initializers, so a test can insert a node
    // between the Conv and the tensors.
    return field(1, resize) + field(1, conv) + extra + field(5, scales) + field(5, tensor("W", weightDims, 1));
}

std::vector<int64_t> newWeightDims(const Bytes& m) {
    // Scans the rewritten graph's initializers for the new weight "rz0_dw_w" and returns its dims,
    // or none when no such tensor exists.
    const ByteView graph = zo::protoGraphOf(m);
    zo::ProtoCursor c(graph);
    zo::ProtoField f;
    std::vector<int64_t> dims;
    while (zo::protoNextField(c, f))
        if (f.is(5, zo::kWireBytes) && zo::protoStringField(f.payload, 8) == "rz0_dw_w") zo::tensorDims(f.payload, dims);
    return dims;
}

}  // namespace

TEST(HeadCubic, ChannelCountFromTheConsumingConv) {
    // big is 2^62 + 1. Times the weight's dim 4 this gives 2^64 + 4, which wraps to 4 in 64-bit
    // unsigned arithmetic, so the pass must refuse the product rather than read it as 4 channels.
    const int64_t big = (int64_t{1} << 62) + 1;
    struct Case {
        const char* what;
        std::vector<int64_t> dims;
        Bytes attrs;
        // channels is group × weight dim 1, and the new weight is {4 × channels, 1, 5, 5}.
        // Example: group 4 over {64, 8, 3, 3} gives 32 channels and a {128, 1, 5, 5} weight. The
        // pass refuses a group of 0 or below, a weight that is not 4-D, zero channels, and more
        // than 2^20 channels: 2^10 × 2^11 = 2^21 is refused.
        int64_t channels;  // 0: refused
    } cases[] = {
        {"no group attribute", {16, 8, 3, 3}, {}, 8},
        {"group 4", {64, 8, 3, 3}, attrI("group", 4), 32},
        {"group 0", {16, 8, 3, 3}, attrI("group", 0), 0},
        {"negative group", {16, 8, 3, 3}, attrI("group", -2), 0},
        {"three dims", {16, 8, 9}, {}, 0},
        {"zero channels", {16, 0, 3, 3}, {}, 0},
        {"2^20 + 1 channels", {1, (1 << 20) + 1, 1, 1}, {}, 0},
        {"group x dim wraps around 2^64", {16, 4, 3, 3}, attrI("group", big), 0},
        {"group x dim above 2^20", {1, 1 << 10, 1, 1}, attrI("group", 1 << 11), 0},
    };
    for (const Case& c : cases) {
        Bytes m = model(headGraph(c.dims, c.attrs));
        const Bytes original = m;
        // A refused graph must come back byte for byte.
        EXPECT_EQ(zo::rewriteHeadCubic(m), c.channels ? 1u : 0u) << c.what;
        if (c.channels)
            EXPECT_EQ(newWeightDims(m), (std::vector<int64_t>{4 * c.channels, 1, 5, 5})) << c.what;
        else
            EXPECT_EQ(m, original) << c.what;
    }
}

TEST(HeadCubic, GroupMustAgreeWithTheWeightsShape) {
    // A tiny model whose Conv claims 2^20 groups over one 1x1x3x3 weight would
    // be taken for 2^20 channels: a 400 MiB weight built from a claim.
    struct Case {
        const char* what;
        std::vector<int64_t> dims;
        int64_t group;
        std::string reason;  // empty: rewritten
    } cases[] = {
        {"2^20 groups over one output channel", {1, 1, 3, 3}, 1 << 20,
         "the Conv's group 1048576 does not divide its 1 output channels"},
        {"group 4 over 6 output channels", {6, 1, 3, 3}, 4, "the Conv's group 4 does not divide its 6 output channels"},
        {"depthwise 8 over 8", {8, 1, 3, 3}, 8, ""},
    };
    for (const Case& c : cases) {
        Bytes m = model(headGraph(c.dims, attrI("group", c.group)));
        const Bytes original = m;
        // Runs on a copy, under time and memory bounds, turning a refusal into a runtime_error so
        // its reason reaches r.message. m stays unchanged for the direct call below.
        const zotest::BoundedRun r = zotest::runBounded([&] {
            Bytes copy = m;
            std::string reason;
            if (zo::rewriteHeadCubic(copy, reason) == 0) throw std::runtime_error(reason);
        });
        EXPECT_TRUE(r.finished) << c.what;
        EXPECT_EQ(r.message, c.reason) << c.what;
        EXPECT_LT(r.extraKiB, zotest::kHostileMemoryKiB) << c.what;
        std::string reason;
        EXPECT_EQ(zo::rewriteHeadCubic(m, reason), c.reason.empty() ? 1u : 0u) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
        if (!c.reason.empty()) EXPECT_EQ(m, original) << c.what;
    }
}

TEST(HeadCubic, ConstantNodeReplacesAnInitializerOfTheSameName) {
    // The scales initializer is INT64 (no candidate), but a later Constant of
    // the same name holds the float scales: the Resize qualifies through it.
    const Bytes constant = node({"Constant", {}, {"scales"},
                                 field(5, field(1, "value") + field(5, tensor("", {4}, 1, floats({1, 1, 2, 2}))))});
    // Data type 7 (INT64) with 4 × 8 zero bytes of data.
    const Bytes intScales = tensor("scales", {4}, 7, Bytes(32, 0));
    Bytes m = model(headGraph({8, 8, 3, 3}, {}, {}, intScales));
    // With only the INT64 scales, the Resize has no float scales and is refused.
    EXPECT_EQ(zo::rewriteHeadCubic(m), 0u);
    // The Constant sits after the Conv and before the initializers, yet its float value still
    // decides the scales.
    m = model(headGraph({8, 8, 3, 3}, {}, field(1, constant), intScales));
    EXPECT_EQ(zo::rewriteHeadCubic(m), 1u);
}

TEST(HeadCubic, MalformedBytesThrowAndLeaveTheModelAsItWas) {
    using Pass = uint64_t (*)(Bytes&);
    // Each pass must first rewrite the good model, then throw on each malformed one without
    // changing its bytes.
    const Pass passes[] = {zo::rewriteGridSampleFast, zo::rewriteBlendToGemm, zo::rewriteHeadCubic};
    const Bytes good = model(headGraph({8, 8, 3, 3}) + field(1, kGridSample) +
                             field(1, node({"MatMul", {"A", "B"}, {"Y"}, {}, "/s2/blend"})));
    // The model is cut by one byte; a key byte whose low three bits give wire type 3 is appended;
    // or a varint key is followed by a byte with its continuation bit set and nothing after.
    struct Case {
        Bytes bytes;
        const char* error;
    } cases[] = {
        {Bytes(good.begin(), good.end() - 1), "onnx: truncated"},
        {good + Bytes{0x0B}, "onnx: bad wire type"},
        {good + Bytes{0x08, 0x80}, "onnx: bad varint"},
    };
    for (Pass pass : passes) {
        Bytes ok = good;
        EXPECT_GT(pass(ok), 0u);
        for (const Case& c : cases) {
            Bytes m = c.bytes;
            EXPECT_EQ(thrown([&] { pass(m); }), c.error);
            EXPECT_EQ(m, c.bytes);
        }
    }
    // The baked check reads the same bytes and throws the same truncation error.
    EXPECT_EQ(thrown([&] { zo::hasBakedGridSampleFast(cases[0].bytes); }), "onnx: truncated");
}
