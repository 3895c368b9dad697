// Source-cone hoist, warp node and warp fuse on hand-built graphs: the byte
// layout of what they write, the order in which refusals are found, and that
// every refusal or throw leaves the caller's bytes alone. The generated
// director graphs are exercised from tests/python.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/onnx_build.h"
#include "zo/graph/cone_hoist.h"
#include "zo/graph/warp_fuse.h"
#include "zo/graph/warp_node.h"

using namespace graphtest;
using zo::ByteView;

namespace {

// Raw bytes of a string, for writing wire payloads by hand.
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds a TensorProto payload of int64 values: packed writes them as one length-delimited field
// of varints, unpacked as one varint field per value. Negative values are cast to uint64 before
// encoding. dataType defaults to 7 (the ONNX INT64 code); the fuse test passes 6 to keep the same
// int64 payload but declare another element type.
Bytes int64Tensor(const std::string& name, std::vector<int64_t> values, bool packed, int64_t dataType = 7) {
    Bytes t = varint(f::kTensorDims, values.size());
    t += varint(f::kTensorDataType, uint64_t(dataType));
    t += field(f::kTensorName, name);
    if (packed) {
        Bytes p;
        for (int64_t v : values) zo::protoWriteVarint(p, uint64_t(v));
        t += field(f::kTensorInt64Data, p);
    } else {
        for (int64_t v : values) t += varint(f::kTensorInt64Data, uint64_t(v));
    }
    return t;
}

// One float tensor with no dims, so it is a scalar of data type 1; its four raw bytes are copied
// straight from memory and so follow the host's byte order.
Bytes scalar(const std::string& name, float v) {
    Bytes t = varint(f::kTensorDataType, 1);
    t += field(f::kTensorName, name);
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    t += field(f::kTensorRawData, Bytes(p, p + 4));
    return t;
}

// The graph's node payloads, in order.
std::vector<zo::NodeEntry> nodesOf(const Bytes& model) {
    std::vector<zo::NodeEntry> out;
    // Node payloads come from the graph field that protoGraphOf extracts from the model bytes.
    zo::listNodeEntries(zo::protoGraphOf(model), out);
    return out;
}

// P_rgb -> Relu -> a, b = Neg(P_rgb); Concat(P_rgb, a, b) -> tip; Relu(tip) -> out.
Bytes coneGraph(const Bytes& extraNodes = {}, const Bytes& extraInputs = {}) {
    // The node order puts the Concat after its producers; the last Relu reads the tip from outside
    // the cone, and extraNodes land after it, before the inputs.
    Bytes g = field(f::kGraphNode, node("Relu", {"P_rgb"}, {"a"}));
    g += field(f::kGraphNode, node("Neg", {"P_rgb"}, {"b"}));
    g += field(f::kGraphNode, node("Concat", {"P_rgb", "a", "b"}, {"tip"}, "", {intAttr("axis", 1)}));
    g += field(f::kGraphNode, node("Relu", {"tip"}, {"out"}));
    g += extraNodes;
    g += field(f::kGraphInput, valueInfo("P_rgb", {1, 3, 4, 4}));
    g += extraInputs;
    g += field(f::kGraphOutput, valueInfo("out", {1, 9, 4, 4}));
    // value_info exists for tip and a but not for b; the split test shows which half keeps each
    // entry.
    g += field(f::kGraphValueInfo, valueInfo("tip", {1, 9, 4, 4}));
    g += field(f::kGraphValueInfo, valueInfo("a", {1, 3, 4, 4}));
    return g;
}

// Lists the graph and runs analyseCone on the listing; cone receives one flag per node in listing
// order, and reason is written only when the analysis refuses.
bool analyse(const Bytes& graphPayload, const std::string& tip, std::vector<uint8_t>& cone, std::string& reason) {
    zo::GraphListing l;
    zo::listGraph(graphPayload, l);
    return zo::analyseCone(l.nodes, l.initializerNames, l.inputNames, tip, cone, reason);
}

}  // namespace

TEST(ConeHoist, CountsConcatsReadingPrgb) {
    std::string tip = "stale";
    // tip is an out-parameter that each call overwrites, so "stale" must be replaced by the one
    // counted Concat's output.
    EXPECT_EQ(zo::countPrgbConcats(model(coneGraph()), tip), 1u);
    EXPECT_EQ(tip, "tip");

    // any domain counts; a Concat with an empty first output does not
    const Bytes other = field(f::kGraphNode, node("Concat", {"a", "P_rgb"}, {"tip2"}, "x.other"));
    // The extra Concat in another domain also reads P_rgb, so two are counted, and with more than
    // one the tip comes back empty.
    EXPECT_EQ(zo::countPrgbConcats(model(coneGraph(other)), tip), 2u);
    EXPECT_EQ(tip, "");
    const Bytes unnamed = field(f::kGraphNode, node("Concat", {"P_rgb"}, {""}));
    // A Concat whose only output name is empty is not counted, so the single remaining one names
    // the tip again.
    EXPECT_EQ(zo::countPrgbConcats(model(coneGraph(unnamed)), tip), 1u);
    EXPECT_EQ(tip, "tip");

    const Bytes noGraph = varint(1, 8);
    // This model holds only one varint field and no graph, so the count is 0 and the tip is
    // cleared.
    EXPECT_EQ(zo::countPrgbConcats(noGraph, tip), 0u);
    EXPECT_EQ(tip, "");
}

TEST(ConeHoist, WorkListIsLastInFirstOut) {
    // The Concat's last input is followed first: its missing leaf is reported
    // before the graph input that the first input reads.
    Bytes g = field(f::kGraphNode, node("Mul", {"P_rgb", "kp"}, {"a"}));
    g += field(f::kGraphNode, node("Add", {"P_rgb", "ghost"}, {"b"}));
    g += field(f::kGraphNode, node("Constant", {}, {"c"}));
    // The walk pushes the Concat inputs and pops the last one, b, first; its Add leads to ghost
    // before the walk ever reaches a, whose Mul reads the graph input kp. The empty name, the
    // Constant c and the initializer w would otherwise be met on the way.
    g += field(f::kGraphNode, node("Concat", {"a", "", "c", "P_rgb", "w", "b"}, {"tip"}));
    g += field(f::kGraphInitializer, floatTensor("w", {1}));
    g += field(f::kGraphInput, valueInfo("P_rgb", {1}));
    g += field(f::kGraphInput, valueInfo("kp", {1}));
    std::vector<uint8_t> cone;
    std::string reason;
    EXPECT_FALSE(analyse(g, "tip", cone, reason));
    // ghost is no node output, initializer or graph input, so it is a leaf without a producer.
    EXPECT_EQ(reason, "cone leaf 'ghost' has no producer");

    Bytes g2 = g;
    // Declaring ghost as a graph input turns the same first find into a graph-input refusal, still
    // reported ahead of kp.
    g2 += field(f::kGraphInput, valueInfo("ghost", {1}));
    EXPECT_FALSE(analyse(g2, "tip", cone, reason));
    EXPECT_EQ(reason, "cone reads graph input 'ghost'");
}

TEST(ConeHoist, MembershipLeavesConstantsOut) {
    Bytes g = field(f::kGraphNode, node("Constant", {}, {"k"}));
    g += field(f::kGraphNode, node("Mul", {"P_rgb", "k"}, {"a"}));
    g += field(f::kGraphNode, node("Concat", {"P_rgb", "a"}, {"tip"}));
    g += field(f::kGraphNode, node("Add", {"tip", "k"}, {"out"}));
    g += field(f::kGraphInput, valueInfo("P_rgb", {1}));
    std::vector<uint8_t> cone;
    std::string reason = "kept on success";
    ASSERT_TRUE(analyse(g, "tip", cone, reason));
    // Flags follow node order: the Constant k is read by the cone yet stays out, the Add after the
    // tip is out, and the Mul and Concat are in.
    EXPECT_EQ(cone, (std::vector<uint8_t>{0, 1, 1, 0}));
    // On success the reason string is left as the caller set it.
    EXPECT_EQ(reason, "kept on success");
}

TEST(ConeHoist, WritesBothGraphsWithTheBoundaryDeclared) {
    const Bytes m = model(coneGraph(), metadata("k", "v"));
    Bytes cone, frame;
    std::string reason;
    ASSERT_TRUE(zo::planSourceConeHoist(m, "tip", cone, reason));
    // Dims 0 and -4 are not positive, so positions 2 and 3 of the frame's boundary input become
    // dim_params; the cone's boundary output below uses dim_params at all four positions.
    const int64_t dims[4] = {1, 9, 0, -4};
    ASSERT_TRUE(zo::splitSourceCone(m, "tip", dims, 4, frame, reason));
    EXPECT_EQ(reason, "");

    // The boundary's ValueInfoProto: dim_param "zo_hoist_d<i>" where no positive dim is given.
    auto boundary = [](std::vector<Bytes> dimFields) {
        Bytes shape;
        for (const Bytes& d : dimFields) shape += field(f::kShapeDim, d);
        Bytes tensor = varint(f::kTensorTypeElem, 1) + field(f::kTensorTypeShape, shape);
        return field(f::kValueInfoName, std::string("tip")) + field(f::kValueInfoType, field(f::kTypeTensor, tensor));
    };
    auto param = [](int i) { return field(f::kDimParam, "zo_hoist_d" + std::to_string(i)); };
    // The expected cone keeps only the three cone nodes, the P_rgb input and a's value_info; tip's
    // value_info gives way to the boundary output, and the model metadata is carried over.
    const Bytes coneGraphPayload = field(f::kGraphNode, node("Relu", {"P_rgb"}, {"a"})) +
                                   field(f::kGraphNode, node("Neg", {"P_rgb"}, {"b"})) +
                                   field(f::kGraphNode, node("Concat", {"P_rgb", "a", "b"}, {"tip"}, "", {intAttr("axis", 1)})) +
                                   field(f::kGraphInput, valueInfo("P_rgb", {1, 3, 4, 4})) +
                                   field(f::kGraphValueInfo, valueInfo("a", {1, 3, 4, 4})) +
                                   field(f::kGraphOutput, boundary({param(0), param(1), param(2), param(3)}));
    EXPECT_EQ(cone, model(coneGraphPayload, metadata("k", "v")));

    const Bytes dimOne = varint(f::kDimValue, 1), dimNine = varint(f::kDimValue, 9);
    // Pins the helper's encoding of a dim_value field against literal bytes.
    ASSERT_EQ(dimOne, (Bytes{0x08, 0x01}));
    // The expected frame keeps the last Relu, the graph output and a's value_info, and takes tip
    // as its only input; the field order here is the byte order the split must write.
    const Bytes frameGraphPayload = field(f::kGraphNode, node("Relu", {"tip"}, {"out"})) +
                                    field(f::kGraphOutput, valueInfo("out", {1, 9, 4, 4})) +
                                    field(f::kGraphValueInfo, valueInfo("a", {1, 3, 4, 4})) +
                                    field(f::kGraphInput, boundary({dimOne, dimNine, param(2), param(3)}));
    EXPECT_EQ(frame, model(frameGraphPayload, metadata("k", "v")));
}

TEST(ConeHoist, Refusals) {
    // Prefilled bytes in out show that each refusal below leaves the output buffer untouched.
    Bytes out = {1, 2, 3};
    std::string reason;
    EXPECT_FALSE(zo::planSourceConeHoist(varint(1, 8), "tip", out, reason));
    EXPECT_EQ(reason, "no graph");
    // splitSourceCone gives the same refusal reasons as planSourceConeHoist for the same model.
    EXPECT_FALSE(zo::splitSourceCone(varint(1, 8), "tip", nullptr, 4, out, reason));
    EXPECT_EQ(reason, "no graph");

    // The Concat reads P_rgb, but the only declared graph input is x.
    const Bytes noPrgb = field(f::kGraphNode, node("Concat", {"P_rgb"}, {"tip"})) + field(f::kGraphInput, valueInfo("x", {1}));
    EXPECT_FALSE(zo::planSourceConeHoist(model(noPrgb), "tip", out, reason));
    EXPECT_EQ(reason, "no P_rgb input");
    EXPECT_FALSE(zo::splitSourceCone(model(noPrgb), "tip", nullptr, 4, out, reason));
    EXPECT_EQ(reason, "no P_rgb input");

    // A tip that is an initializer grows no cone; without Constant nodes nothing stays.
    Bytes empty = field(f::kGraphNode, node("Relu", {"w"}, {"out"})) + field(f::kGraphInitializer, floatTensor("w", {1})) +
                  field(f::kGraphInput, valueInfo("P_rgb", {1}));
    // The tip w is an initializer, so the cone collects no node; a refused plan leaves out as it
    // was.
    EXPECT_FALSE(zo::planSourceConeHoist(model(empty), "w", out, reason));
    EXPECT_EQ(reason, "empty cone");
    EXPECT_EQ(out, (Bytes{1, 2, 3}));

    // a cone value read outside the cone, other than the tip
    Bytes escape = coneGraph(field(f::kGraphNode, node("Sigmoid", {"b"}, {"e"})));
    // b is produced inside the cone but is also read by the Sigmoid outside it, and it is not the
    // tip.
    EXPECT_FALSE(zo::splitSourceCone(model(escape), "tip", nullptr, 4, out, reason));
    EXPECT_EQ(reason, "cone value 'b' escapes to Sigmoid");
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(ConeHoist, MalformedBytesThrowAndWriteNothing) {
    Bytes m = model(coneGraph());
    // Dropping the last byte cuts the final field short, so parsing throws.
    m.pop_back();
    Bytes out = {7};
    std::string reason = "r", tip;
    EXPECT_THROW(zo::countPrgbConcats(m, tip), std::runtime_error);
    EXPECT_THROW(zo::planSourceConeHoist(m, "tip", out, reason), std::runtime_error);
    EXPECT_THROW(zo::splitSourceCone(m, "tip", nullptr, 4, out, reason), std::runtime_error);
    // None of the three throws wrote to out.
    EXPECT_EQ(out, Bytes{7});
}

namespace {

// The inputs P_rgb and the grid's source, and the output "out", of the warp graphs below.
Bytes warpIo(const std::string& gridInput) {
    // P_rgb and the grid source are graph inputs, and out is the graph output.
    return field(f::kGraphInput, valueInfo("P_rgb", {1, 3, 4, 4})) + field(f::kGraphInput, valueInfo(gridInput, {1, 4, 4, 2})) +
           field(f::kGraphOutput, valueInfo("out", {1, 3, 4, 4}));
}

// The smallest warp: cone Relu(P_rgb) into Concat -> tip; GridSample(tip, grid)
// -> s; Slice(s) -> s0; Mul(s0, k) -> w; Relu(w) -> out. The grid is Neg(g_in).
Bytes warpGraph(const Bytes& extraNodes = {}) {
    // GridSample's mode and padding_mode string attributes are written by hand.
    const std::vector<Bytes> gsAttrs = {field(f::kAttrName, std::string("mode")) + field(f::kAttrS, std::string("bilinear")),
                                        field(f::kAttrName, std::string("padding_mode")) + field(f::kAttrS, std::string("border"))};
    Bytes g = field(f::kGraphNode, node("Neg", {"g_in"}, {"grid"}, "", {}, "grid_n"));
    g += field(f::kGraphNode, node("Relu", {"P_rgb"}, {"a"}));
    g += field(f::kGraphNode, node("Concat", {"P_rgb", "a"}, {"tip"}));
    g += field(f::kGraphNode, node("GridSample", {"tip", "grid"}, {"s"}, "", gsAttrs));
    g += field(f::kGraphNode, node("Slice", {"s", "st", "en"}, {"s0"}));
    g += field(f::kGraphNode, node("Mul", {"s0", "k"}, {"w"}));
    g += field(f::kGraphNode, node("Relu", {"w"}, {"out"}));
    g += extraNodes;
    g += field(f::kGraphInitializer, int64Tensor("st", {0}, false));
    g += field(f::kGraphInitializer, int64Tensor("en", {3}, false));
    g += field(f::kGraphInitializer, floatTensor("k", {2}));
    g += warpIo("g_in");
    g += field(f::kGraphValueInfo, valueInfo("tip", {1, 6, 4, 4}));
    g += field(f::kGraphValueInfo, valueInfo("s", {1, 6, 4, 4}));
    return g;
}

}  // namespace

TEST(WarpNode, WritesTheWarpDirectorNodeAndTheImport) {
    Bytes m = model(warpGraph());
    std::string reason = "stale";
    EXPECT_EQ(zo::rewriteWarpNode(m, reason), 5u);  // Relu, Concat, GridSample, Slice, Mul
    EXPECT_EQ(reason, "");

    // The expected replacement node, spelled out byte by byte so that its field order is pinned;
    // it takes the place of the five removed nodes, and the final Relu stays because it reads w.
    const Bytes warpNode = str("\x0a\x05P_rgb\x0a\x04grid\x12\x01w\x1a\x10zo_warp_director\x22\x0cWarpDirector"
                               "\x3a\x0c" "com.vantorix");
    Bytes g = field(f::kGraphNode, node("Neg", {"g_in"}, {"grid"}, "", {}, "grid_n"));
    g += field(f::kGraphNode, warpNode);
    g += field(f::kGraphNode, node("Relu", {"w"}, {"out"}));
    g += field(f::kGraphInitializer, int64Tensor("st", {0}, false));
    g += field(f::kGraphInitializer, int64Tensor("en", {3}, false));
    g += field(f::kGraphInitializer, floatTensor("k", {2}));
    g += warpIo("g_in");
    // s keeps its value_info entry while tip's is dropped.
    g += field(f::kGraphValueInfo, valueInfo("s", {1, 6, 4, 4}));
    // The expected opset import that the rewrite appends to the model.
    const Bytes import = str("\x42\x10\x0a\x0c" "com.vantorix\x10\x01");
    EXPECT_EQ(m, model(g, import));

    // A second run finds no Concat-fed GridSample; an existing import is not repeated.
    Bytes again = m;
    // After the rewrite no Concat reads P_rgb, so a second run changes nothing and says why.
    EXPECT_EQ(zo::rewriteWarpNode(again, reason), 0u);
    EXPECT_EQ(reason, "not one Concat consuming P_rgb");
    // A model that already imports the domain, here at version 7, keeps that single import instead
    // of gaining a second.
    Bytes imported = model(warpGraph(), opset("com.vantorix", 7));
    EXPECT_EQ(zo::rewriteWarpNode(imported, reason), 5u);
    EXPECT_EQ(imported, model(g, opset("com.vantorix", 7)));
}

TEST(WarpNode, AReaderOfTheSampledStackOutsideTheRecombinationRefuses) {
    // Sigmoid(s) keeps reading the GridSample output, which the rewrite removes.
    const Bytes extra = field(f::kGraphNode, node("Sigmoid", {"s"}, {"side"})) +
                        field(f::kGraphOutput, valueInfo("side", {1}));
    const Bytes before = model(warpGraph(extra));
    Bytes m = before;
    std::string reason;
    zo::WarpMatch match;
    EXPECT_EQ(zo::matchWarpCone(m, match, reason), 3u);  // the reader is no exit
    // The match still ends at w, because the Sigmoid that reads s does not become the exit.
    EXPECT_EQ(match.exit, "w");
    EXPECT_EQ(zo::rewriteWarpNode(m, reason), 0u);
    EXPECT_EQ(reason, "'s' is still read by Sigmoid outside the recombination, and the warp node would remove its producer");
    // The refusal leaves the model byte-identical.
    EXPECT_EQ(m, before);

    // A reader that only feeds dead nodes goes with the sweep: no refusal.
    Bytes swept = model(warpGraph(field(f::kGraphNode, node("Sigmoid", {"s"}, {"side"}))));
    // Without its graph output the Sigmoid is dead, so the sweep removes it along with the five
    // nodes, giving 6.
    EXPECT_EQ(zo::rewriteWarpNode(swept, reason), 6u);
}

TEST(WarpNode, MalformedBytesThrowAndLeaveTheModel) {
    Bytes m = model(warpGraph());
    m.push_back(0x0B);  // after the graph: field 1, wire type 3, met while writing
    const Bytes before = m;
    std::string reason;
    EXPECT_THROW(zo::rewriteWarpNode(m, reason), std::runtime_error);
    // The throw leaves the caller's bytes unchanged.
    EXPECT_EQ(m, before);
}

namespace {

// WarpDirector(P_rgb, g) -> w; Slice(w, st, en, ax[, sp]) -> ws; Clip(ws, lo, hi) -> out.
Bytes fuseGraph(const Bytes& slice, const Bytes& initializers) {
    // The graph starts with a WarpDirector node already in place, and the Slice and Clip after it
    // are what fuseWarp may fold in.
    Bytes g = field(f::kGraphNode, node("WarpDirector", {"P_rgb", "g"}, {"w"}, "com.vantorix", {}, "zo_warp_director"));
    g += field(f::kGraphNode, slice);
    g += field(f::kGraphNode, node("Clip", {"ws", "lo", "hi"}, {"out"}));
    g += initializers;
    g += field(f::kGraphInitializer, scalar("lo", 0.0f));
    g += field(f::kGraphInitializer, scalar("hi", 1.0f));
    g += warpIo("g");
    return g;
}

}  // namespace

TEST(WarpFuse, ReadsSliceBoundsInEveryInt64Encoding) {
    const Bytes slice = node("Slice", {"w", "st", "en", "ax", "sp"}, {"ws"});
    // Bounds mix packed and unpacked encodings, and INT64_MAX as the end must still read as a
    // constant.
    const Bytes inits = field(f::kGraphInitializer, int64Tensor("st", {0}, true)) +
                        field(f::kGraphInitializer, int64Tensor("en", {INT64_MAX}, false)) +
                        field(f::kGraphInitializer, int64Tensor("ax", {1}, true)) +
                        field(f::kGraphInitializer, int64Tensor("sp", {1}, false));
    Bytes m = model(fuseGraph(slice, inits));
    zo::WarpFuseReport r;
    std::string reason;
    EXPECT_EQ(zo::fuseWarp(m, false, &r, reason), 2u);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(r.exitFused, 1);
    // Only the exit was fused; the report still records why the grid was not.
    EXPECT_EQ(r.gridReason, "the grid is not an Add");

    Bytes attrs;
    zo::writeIntAttribute(attrs, "clip", 1);
    // Expected fused node: the clip attribute follows the node's own fields and the domain comes
    // last.
    const Bytes fused = node("WarpDirectorFused", {"P_rgb", "g"}, {"out"}, "", {}, "zo_warp_director_fused") + attrs +
                        field(f::kNodeDomain, std::string("com.vantorix"));
    const std::vector<zo::NodeEntry> nodes = nodesOf(m);
    // The whole graph collapses into a single node that writes out directly.
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(Bytes(nodes[0].payload.begin(), nodes[0].payload.end()), fused);

    // INT32 bounds are no integer constants here.
    const Bytes int32 = field(f::kGraphInitializer, int64Tensor("st", {0}, true, 6)) +
                        field(f::kGraphInitializer, int64Tensor("en", {3}, false)) +
                        field(f::kGraphInitializer, int64Tensor("ax", {1}, true));
    Bytes m2 = model(fuseGraph(node("Slice", {"w", "st", "en", "ax"}, {"ws"}), int32));
    const Bytes before = m2;
    EXPECT_EQ(zo::fuseWarp(m2, false, nullptr, reason), 0u);  // a null report is allowed
    // The refusal joins the three sub-reasons in a fixed order: grid, exit, subs.
    EXPECT_EQ(reason, "nothing to fuse: grid (the grid is not an Add), exit (the Slice bounds are not constant), "
                      "subs (no Sub(const [1,1,H,W,C], tensor))");
    // Nothing to fuse also means the model bytes stay as they were.
    EXPECT_EQ(m2, before);
}

TEST(WarpFuse, ReportIsCopiedOnRefusalAndNotOnThrow) {
    zo::WarpFuseReport r;
    r.keypointSubs = 9;
    std::string reason = "stale";
    // With no graph the pass refuses, yet the report is still overwritten: the 9 placed in it
    // comes back as 0.
    Bytes m = varint(1, 8);
    EXPECT_EQ(zo::fuseWarp(m, false, &r, reason), 0u);
    EXPECT_EQ(reason, "no graph");
    EXPECT_EQ(r.keypointSubs, 0);

    const Bytes inits = field(f::kGraphInitializer, int64Tensor("st", {0}, true)) +
                        field(f::kGraphInitializer, int64Tensor("en", {3}, true)) +
                        field(f::kGraphInitializer, int64Tensor("ax", {1}, true));
    Bytes bad = model(fuseGraph(node("Slice", {"w", "st", "en", "ax"}, {"ws"}), inits));
    bad.push_back(0x0F);  // after the graph: field 1, wire type 7, met while writing
    const Bytes before = bad;
    r.keypointSubs = 9;
    // On a throw the model, the report's 9 and the empty reason all stay as they were.
    EXPECT_THROW(zo::fuseWarp(bad, false, &r, reason), std::runtime_error);
    EXPECT_EQ(bad, before);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(r.keypointSubs, 9);
}

TEST(WarpRewrites, DamagedModelsNeverCrash) {
    // Every pass on byte-flipped models either answers or throws its wire error;
    // the sanitizer build checks that nothing reads out of bounds.
    const Bytes sliceInits = field(f::kGraphInitializer, int64Tensor("st", {0}, true)) +
                             field(f::kGraphInitializer, int64Tensor("en", {3}, true)) +
                             field(f::kGraphInitializer, int64Tensor("ax", {1}, true));
    // The three seed models are used in turn, one per round.
    const std::vector<Bytes> seeds = {model(coneGraph()), model(warpGraph()),
                                      model(fuseGraph(node("Slice", {"w", "st", "en", "ax"}, {"ws"}), sliceInits))};
    uint32_t state = 12345;
    // Fixed-seed linear congruential generator, so every run damages the same bytes.
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (int round = 0; round < 3000; ++round) {
        Bytes m = seeds[size_t(round) % seeds.size()];
        // One to three random bytes are overwritten each round; every seventh round the model is
        // also cut to a shorter length, possibly to zero.
        for (int k = 0; k < 1 + round % 3; ++k) m[next() % m.size()] = uint8_t(next() >> 24);
        if (round % 7 == 0) m.resize(next() % m.size());
        std::string reason, tip;
        // work is a copy, so whatever rewriteWarpNode leaves is what fuseWarp reads next, while m
        // stays the damaged input for the three cone passes.
        Bytes out, work = m;
        zo::WarpFuseReport r;
        try { zo::countPrgbConcats(m, tip); } catch (const std::runtime_error&) {}
        try { zo::planSourceConeHoist(m, "tip", out, reason); } catch (const std::runtime_error&) {}
        try { zo::splitSourceCone(m, "tip", nullptr, 4, out, reason); } catch (const std::runtime_error&) {}
        try { zo::rewriteWarpNode(work, reason); } catch (const std::runtime_error&) {}
        // Even rounds pass true and odd rounds false for fuseWarp's flag.
        try { zo::fuseWarp(work, round % 2 == 0, &r, reason); } catch (const std::runtime_error&) {}
    }
}

TEST(WarpFuse, KeypointSubCountsItsFloatsWithoutOverflow) {
    // An initializer kc with the given dims and floats * 4 zero bytes of raw data, so the raw size
    // can be made to match the dims or not.
    auto constTensor = [](std::vector<int64_t> dims, size_t floats) {
        Bytes t;
        for (int64_t d : dims) t += varint(f::kTensorDims, uint64_t(d));
        t += varint(f::kTensorDataType, 1) + field(f::kTensorName, std::string("kc"));
        return t + field(f::kTensorRawData, Bytes(floats * 4, 0));
    };
    // 2^62; two dims of this size push the element count far past the int64 range.
    const int64_t big = int64_t(1) << 62;
    const struct {
        std::vector<int64_t> dims;
        size_t floats;
        int converted;
    } cases[] = {{{1, 1, 2, 3, 4}, 24, 1}, {{1, 1, 2, 3, 4}, 23, 0},  {{1, 1, big, big, 4}, 4, 0},
                 {{1, 1, 4, big, big}, 4, 0}, {{1, 2, 2, 3, 4}, 48, 0}, {{1, 1, 6, 4}, 24, 0}};
    for (const auto& c : cases) {
        Bytes g = field(f::kGraphNode, node("WarpDirector", {"P_rgb", "g"}, {"w"}, "com.vantorix"));
        g += field(f::kGraphNode, node("Sub", {"kc", "kp"}, {"d"}, "", {}, "s"));
        g += field(f::kGraphInitializer, constTensor(c.dims, c.floats));
        g += warpIo("g") + field(f::kGraphInput, valueInfo("kp", {1, 21, 1, 1, 3}));
        Bytes m = model(g);
        zo::WarpFuseReport r;
        std::string reason;
        EXPECT_EQ(zo::fuseWarp(m, false, &r, reason), uint64_t(c.converted)) << c.floats;
        EXPECT_EQ(r.keypointSubs, c.converted);
        if (c.converted) {
            // The converted Sub keeps its place as the second node, now with the new op type.
            EXPECT_EQ(nodesOf(m)[1].opType, "SubBcastKHWC");
        }
    }
}
