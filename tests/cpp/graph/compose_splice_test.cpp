/*
 * Tests the compose v2 splice, which rebuilds a structure model's graph around a member model.
 * Each MemberNode placeholder in the structure, identified by its `k` index, is replaced by the
 * bytes of member node k, and the member initializers that the result reads are carried in. On
 * success the member buffer is replaced by the spliced model and the canvas and first values come
 * from the lip_delivery input's dimensions. Before splicing, the structure's own hash, its binding
 * to the member's hash and the template's binding are all checked. Any refusal leaves the member
 * bytes unchanged and writes 0 to both outputs. The helpers build small member and structure
 * graphs from protobuf fields, and read back graph field numbers and initializer names.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/fixture.h"
#include "common/onnx_build.h"
#include "zo/graph/compose_v2.h"
#include "zo/graph/sha256.h"

using namespace graphtest;

namespace {

// Opset domain of the MemberNode placeholders; the structure model imports it.
const std::string kCompose = "ai.vantorix.compose_v2";
// Metadata key whose value is the hex SHA-256 of the member model this structure was built for.
const std::string kBindingKey = "compose_v2.source_sha256";

// Lowercase hex SHA-256 of a byte buffer, matching the form of the binding values.
std::string sha(const Bytes& b) { return zo::sha256Hex(b.data(), b.size()); }

// Relu, Add and Mul (named m0 to m2) chain x to a to b to y. They read initializers w and u, while
// z is read by no member node. `firstNode` lets a test replace node 0.
Bytes memberGraph(const Bytes& firstNode = node("Relu", {"x"}, {"a"}, "", {}, "m0")) {
    Bytes g = field(f::kGraphName, std::string("member"));
    g += field(f::kGraphNode, firstNode);
    g += field(f::kGraphNode, node("Add", {"a", "w"}, {"b"}, "", {}, "m1"));
    g += field(f::kGraphNode, node("Mul", {"b", "u"}, {"y"}, "", {}, "m2"));
    g += field(f::kGraphInitializer, floatTensor("w", {1, 2, 3}));
    g += field(f::kGraphInitializer, floatTensor("u", {4}));
    g += field(f::kGraphInitializer, floatTensor("z", {5}));
    g += field(f::kGraphInput, valueInfo("x", {1, 3, 8, 8}));
    g += field(f::kGraphOutput, valueInfo("y", {1, 3, 8, 8}));
    return g;
}

// The metadata entry is part of the hashed bytes, so changing its value yields a member whose hash
// no longer matches an existing binding.
Bytes memberModel() { return model(memberGraph(), metadata("member.key", "v")); }

// The structure's graph fields before and after its initializer "s".
Bytes structNodes() {
    // Placeholders 0 to 2 repeat the member nodes' inputs and outputs. Two structure nodes then
    // consume y, lip_delivery and the structure initializer s to produce rgb.
    Bytes g = field(f::kGraphName, std::string("compose"));
    g += field(f::kGraphNode, placeholder(0, {"x"}, {"a"}));
    g += field(f::kGraphNode, placeholder(1, {"a", "w"}, {"b"}));
    g += field(f::kGraphNode, placeholder(2, {"b", "u"}, {"y"}));
    g += field(f::kGraphNode, node("Mul", {"y", "lip_delivery"}, {"out"}));
    g += field(f::kGraphNode, node("Add", {"out", "s"}, {"rgb"}));
    return g;
}

// The lip_delivery dimensions drive the canvas and first outputs and the rank-4 self-check.
Bytes structInputs(std::initializer_list<int64_t> lipDims = {1, 1, 64, 64}) {
    Bytes g = field(f::kGraphInput, valueInfo("x", {1, 3, 8, 8}));
    g += field(f::kGraphInput, valueInfo("lip_delivery", lipDims));
    g += field(f::kGraphOutput, valueInfo("rgb", {1, 3, 8, 8}));
    return g;
}

// Puts s between the nodes and the inputs, so carried initializers are expected right after s.
Bytes structGraph() {
    Bytes g = structNodes();
    g += field(f::kGraphInitializer, floatTensor("s", {0.5f}));
    g += structInputs();
    return g;
}

// A structure model around `graphPayload`, bound to `member` by its own binding.
Bytes bound(const Bytes& graphPayload, const Bytes& member, uint64_t irVersion = 9) {
    // The compose opset import and the binding metadata both follow the graph in the model bytes.
    // An irVersion of 9 is the default.
    Bytes tail = opset(kCompose, 1);
    tail += metadata(kBindingKey, sha(member));
    return model(graphPayload, tail, irVersion);
}

// canvas and first start at 77, so a refusal visibly writes 0 to both.
struct Result {
    bool ok;
    std::string error;
    int32_t canvas = 77, first = 77;
    Bytes model;
};

// The member is taken by value and moved into r.model afterwards, so refusal tests can compare it
// with the untouched original.
Result splice(Bytes member, const Bytes& structure, const std::string& source = "", const std::string& structSha = "") {
    Result r;
    r.error = "stale";
    r.ok = zo::spliceComposeV2(member, structure, r.error, source, &r.canvas, &r.first, structSha);
    r.model = std::move(member);
    return r;
}

// The member's node fields, as they lie in its graph.
std::vector<Bytes> memberNodeFields(const Bytes& graph) {
    // Each span covers a whole node field (tag, length and payload), so the expected bytes reuse
    // the member's node fields verbatim.
    std::vector<Bytes> out;
    zo::GraphListing l;
    zo::listGraph(graph, l);
    for (const auto& n : l.nodes) out.emplace_back(n.span.begin(), n.span.end());
    return out;
}

std::vector<std::string> initializerOrder(const Bytes& m) {
    std::vector<std::string> names;
    // Field 8 of a TensorProto is its name.
    zo::ProtoCursor c(zo::protoGraphOf(m));
    zo::ProtoField fl;
    while (zo::protoNextField(c, fl))
        if (fl.is(f::kGraphInitializer, zo::kWireBytes)) names.push_back(zo::protoStringField(fl.payload, 8));
    return names;
}

// Field numbers of the graph of `m`, in order.
std::vector<uint32_t> graphFieldOrder(const Bytes& m) {
    std::vector<uint32_t> out;
    zo::ProtoCursor c(zo::protoGraphOf(m));
    zo::ProtoField fl;
    while (zo::protoNextField(c, fl)) out.push_back(fl.number);
    return out;
}

}  // namespace

// Canvas 64 and first 1 come from the default lip_delivery dimensions {1, 1, 64, 64}.
TEST(ComposeSplice, SplicesMemberNodesAndCarriesInitializers) {
    const Bytes member = memberModel();
    const Bytes structure = bound(structGraph(), member);
    Result r = splice(member, structure, sha(member), sha(structure));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.canvas, 64);
    EXPECT_EQ(r.first, 1);

    // Exact bytes: the structure's model with the graph rebuilt from the
    // member's node fields, the structure's own nodes and fields, and the
    // read member initializers right after the structure's initializer.
    const auto mn = memberNodeFields(memberGraph());
    Bytes g = field(f::kGraphName, std::string("compose"));
    for (const auto& n : mn) g += n;
    g += field(f::kGraphNode, node("Mul", {"y", "lip_delivery"}, {"out"}));
    g += field(f::kGraphNode, node("Add", {"out", "s"}, {"rgb"}));
    g += field(f::kGraphInitializer, floatTensor("s", {0.5f}));
    // w and u are carried, but z is left out because no node of the result reads it.
    g += field(f::kGraphInitializer, floatTensor("w", {1, 2, 3}));
    g += field(f::kGraphInitializer, floatTensor("u", {4}));
    g += structInputs();
    EXPECT_EQ(r.model, bound(g, member));
}

TEST(ComposeSplice, InsertionPointOfCarriedInitializers) {
    const Bytes member = memberModel();
    // No structure initializer, but inputs: before the first field >= 6.
    // ("s" becomes a graph input so that every name resolves.)
    Bytes withInputs = structNodes();
    withInputs += field(f::kGraphInput, valueInfo("s", {1}));
    withInputs += structInputs();
    Result r = splice(member, bound(withInputs, member));
    ASSERT_TRUE(r.ok) << r.error;
    // With no structure initializer, the carried w and u go before the first graph field numbered
    // 6 or more. The expected order is name (2), five nodes (1), two initializers (5), three
    // inputs x, lip_delivery and s (11), and one output (12).
    EXPECT_EQ(initializerOrder(r.model), (std::vector<std::string>{"w", "u"}));
    EXPECT_EQ(graphFieldOrder(r.model), (std::vector<uint32_t>{2, 1, 1, 1, 1, 1, 5, 5, 11, 11, 11, 12}));

    // A doc_string (10) is a tail field too.
    Bytes withDoc = structNodes();
    withDoc += field(10, std::string("doc"));
    withDoc += field(f::kGraphInput, valueInfo("s", {1}));
    withDoc += structInputs();
    r = splice(member, bound(withDoc, member));
    ASSERT_TRUE(r.ok) << r.error;
    // The carried initializers now sit before the doc_string, which is the first tail field.
    EXPECT_EQ(graphFieldOrder(r.model), (std::vector<uint32_t>{2, 1, 1, 1, 1, 1, 5, 5, 10, 11, 11, 11, 12}));

    // Neither initializers nor tail fields: the carried initializers would go
    // at the end, but such a structure declares no lip_delivery input.
    Bytes bare = structNodes();
    // s, lip_delivery and x are initializers here, so the graph has no inputs; lip_delivery is not
    // an input and the self-check refuses.
    bare += field(f::kGraphInitializer, floatTensor("s", {0.5f}));
    bare += field(f::kGraphInitializer, floatTensor("lip_delivery", {1}));
    bare += field(f::kGraphInitializer, floatTensor("x", {1}));
    r = splice(member, bound(bare, member));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "compose v2 splice self-check: the spliced graph declares no rank-4 lip_delivery input — not a "
                       "compose v2 graph");

    // Initializers follow the last structure initializer, even when a tail
    // field lies before it.
    Bytes late = structNodes();
    late += structInputs();
    late += field(f::kGraphInitializer, floatTensor("s", {0.5f}));
    r = splice(member, bound(late, member));
    ASSERT_TRUE(r.ok) << r.error;
    // The tail fields 11, 11 and 12 come first, and the carried w and u follow the trailing s.
    EXPECT_EQ(graphFieldOrder(r.model), (std::vector<uint32_t>{2, 1, 1, 1, 1, 1, 11, 11, 12, 5, 5, 5}));
}

TEST(ComposeSplice, ShadowingUnusedAndSharedInitializers) {
    const Bytes member = memberModel();
    // A structure initializer "w" shadows the member's; "z" is read by a
    // structure node only and is carried too.
    Bytes g = structNodes();
    g += field(f::kGraphNode, node("Identity", {"z"}, {"z_out"}));
    g += field(f::kGraphInitializer, floatTensor("s", {0.5f}));
    g += field(f::kGraphInitializer, floatTensor("w", {9, 9, 9}));
    g += structInputs();
    Result r = splice(member, bound(g, member));
    ASSERT_TRUE(r.ok) << r.error;
    // The structure's w is kept and the member's w is not carried; u and z are appended after the
    // structure's initializers.
    EXPECT_EQ(initializerOrder(r.model), (std::vector<std::string>{"s", "w", "u", "z"}));
    std::vector<float> w;
    zo::ProtoCursor c(zo::protoGraphOf(r.model));
    zo::ProtoField fl;
    while (zo::protoNextField(c, fl))
        if (fl.is(5, 2) && zo::protoStringField(fl.payload, 8) == "w") zo::tensorFloats(fl.payload, w);
    EXPECT_EQ(w, (std::vector<float>{9, 9, 9}));

    // Without the Identity, the unused member initializer "z" is dropped.
    r = splice(member, bound(structGraph(), member));
    ASSERT_TRUE(r.ok) << r.error;
    // Without a reader of z, only the member initializers that are read are carried.
    EXPECT_EQ(initializerOrder(r.model), (std::vector<std::string>{"s", "w", "u"}));
}

// Placeholder inputs are not compared with the member node's: placeholder 0 reads "other" and
// placeholder 1 reads nothing, yet the spliced nodes read x and then a, w. Placeholder 2 appears
// twice, and both copies become identical m2 node bytes.
TEST(ComposeSplice, PlaceholderInputsAreNotComparedAndNodesMayRepeat) {
    const Bytes member = memberModel();
    Bytes g = field(f::kGraphNode, placeholder(0, {"other"}, {"a"}));
    g += field(f::kGraphNode, placeholder(1, {}, {"b"}));
    g += field(f::kGraphNode, placeholder(2, {"b", "u"}, {"y"}));
    g += field(f::kGraphNode, placeholder(2, {"b", "u"}, {"y"}));
    g += field(f::kGraphNode, node("Mul", {"y", "lip_delivery"}, {"rgb"}));
    g += structInputs();
    Result r = splice(member, bound(g, member));
    ASSERT_TRUE(r.ok) << r.error;
    zo::GraphListing l;
    zo::listGraph(zo::protoGraphOf(r.model), l);
    // Four placeholders plus the Mul make five nodes.
    ASSERT_EQ(l.nodes.size(), 5u);
    EXPECT_EQ(l.nodes[0].inputs, (std::vector<std::string>{"x"}));
    EXPECT_EQ(l.nodes[1].inputs, (std::vector<std::string>{"a", "w"}));
    EXPECT_EQ(Bytes(l.nodes[2].span.begin(), l.nodes[2].span.end()),
              Bytes(l.nodes[3].span.begin(), l.nodes[3].span.end()));
    EXPECT_EQ(zo::protoStringField(zo::protoFieldPayload(l.nodes[2].span), 3), "m2");
}

// The member has its own opset and IR version 7, and the structure has IR version 10. The result's
// top-level fields (ir_version, opset, graph, compose opset, metadata) and their values follow the
// structure model, and the member's custom opset is absent.
TEST(ComposeSplice, ResultTakesTheStructuresTopLevelFields) {
    const Bytes member = model(memberGraph(), opset("custom.domain", 4), 7);
    const Bytes structure = bound(structGraph(), member, 10);
    Result r = splice(member, structure);
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<uint32_t> numbers;
    std::vector<std::string> domains;
    uint64_t ir = 0;
    zo::ProtoCursor c{zo::ByteView(r.model)};
    zo::ProtoField fl;
    while (zo::protoNextField(c, fl)) {
        numbers.push_back(fl.number);
        if (fl.number == 1) ir = fl.value;
        if (fl.number == 8) domains.push_back(zo::protoStringField(fl.payload, 1));
    }
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 8, 7, 8, 14}));
    EXPECT_EQ(ir, 10u);
    EXPECT_EQ(domains, (std::vector<std::string>{"", kCompose}));
    EXPECT_EQ(zo::protoStringField(zo::protoGraphOf(r.model), 2), "compose");
}

// canvas is taken from dimension 3 and first from dimension 0: {2, 1, 48, 64} gives 64 and 2.
// Negative dimensions give 0, and a rank other than 4 is refused by the self-check.
TEST(ComposeSplice, LipDeliveryDimensions) {
    const Bytes member = memberModel();
    struct Case {
        std::initializer_list<int64_t> dims;
        bool ok;
        int32_t canvas, first;
    } cases[] = {
        {{2, 1, 48, 64}, true, 64, 2},
        {{-1, 1, 64, -1}, true, 0, 0},
        {{1, 64, 64}, false, 0, 0},
        {{1, 1, 1, 64, 64}, false, 0, 0},
    };
    for (const auto& c : cases) {
        Bytes g = structNodes();
        g += field(f::kGraphInitializer, floatTensor("s", {0.5f}));
        g += structInputs(c.dims);
        Result r = splice(member, bound(g, member));
        EXPECT_EQ(r.ok, c.ok) << r.error;
        EXPECT_EQ(r.canvas, c.canvas);
        EXPECT_EQ(r.first, c.first);
        if (!c.ok) {
            EXPECT_EQ(r.error, "compose v2 splice self-check: the spliced graph declares no rank-4 lip_delivery input "
                               "— not a compose v2 graph");
        }
    }
}

// Every case must fail with its exact message, leave the member bytes unchanged and write 0 to
// canvas and first.
TEST(ComposeSplice, Refusals) {
    const Bytes member = memberModel();
    const std::string mh = sha(member);
    const Bytes good = bound(structGraph(), member);

    auto withGraph = [&](const Bytes& g) { return bound(g, member); };
    // Builds a structure whose placeholder 0 is replaced by `ph`, keeping placeholders 1 and 2 and
    // the Mul.
    auto replaceFirstPlaceholder = [&](const Bytes& ph) {
        Bytes g = field(f::kGraphNode, ph);
        g += field(f::kGraphNode, placeholder(1, {"a", "w"}, {"b"}));
        g += field(f::kGraphNode, placeholder(2, {"b", "u"}, {"y"}));
        g += field(f::kGraphNode, node("Mul", {"y", "lip_delivery"}, {"rgb"}));
        g += structInputs();
        return withGraph(g);
    };

    Bytes twoGraphs = good;
    twoGraphs += field(f::kModelGraph, structGraph());
    // A model with only ir_version and the binding metadata has no graph field.
    Bytes noGraph = varint(1, 9);
    noGraph += metadata(kBindingKey, mh);
    Bytes unbound = model(structGraph(), opset(kCompose, 1));
    // The last binding entry counts.
    Bytes rebound = good;
    // A second binding entry with a different hash is appended after the good one.
    rebound += metadata(kBindingKey, std::string(64, 'c'));

    // Same graph as the member but a different metadata value, so its hash differs from the one
    // `good` is bound to.
    const Bytes staleMember = model(memberGraph(), metadata("member.key", "w"));
    const Bytes graphless = varint(1, 8);
    // The member's own node 0 is a placeholder, so one survives the splice and the node-count
    // self-check reports it.
    const Bytes nestedPlaceholder = model(memberGraph(placeholder(0, {"x"}, {"a"})));

    Bytes unresolved = structNodes();
    // The empty input name is not reported as read; the message lists the unresolved names in
    // sorted order.
    unresolved += field(f::kGraphNode, node("Sum", {"q4", "", "q1", "q3", "q2"}, {"q"}));
    unresolved += field(f::kGraphInitializer, floatTensor("s", {0.5f}));
    unresolved += structInputs();
    // A member graph input read by a member node must be a structure input.
    Bytes noX = structNodes();
    // The structure declares lip_delivery but not x, which member node 0 reads.
    noX += field(f::kGraphInitializer, floatTensor("s", {0.5f}));
    noX += field(f::kGraphInput, valueInfo("lip_delivery", {1, 1, 64, 64}));

    // A node field whose payload announces 5 bytes of name but holds only 1.
    Bytes truncatedGraph = field(f::kGraphNode, Bytes{0x0A, 0x05, 'x'});

    // Messages show hashes cut to their first 12 hex characters.
    const std::string mh12 = mh.substr(0, 12);
    struct Case {
        std::string name;
        Bytes member, structure;
        std::string source, structSha, error;
    } cases[] = {
        {"structure hash", member, good, "", std::string(64, 'a'),
         "compose v2 structure bytes hash to " + sha(good).substr(0, 12) +
             ", not the aaaaaaaaaaaa the template names — refusing a structure whose own bytes moved"},
        {"structure hash before protobuf", member, Bytes{0x0B}, "", "ab",
         "compose v2 structure bytes hash to " + sha(Bytes{0x0B}).substr(0, 12) +
             ", not the ab the template names — refusing a structure whose own bytes moved"},
        {"two graphs", member, twoGraphs, "", "", "compose v2 splice: the structure carries 2 graph fields (one expected)"},
        {"no graph", member, noGraph, "", "", "compose v2 splice: the structure carries 0 graph fields (one expected)"},
        {"no binding", member, unbound, "", "",
         "compose v2 splice: the structure names no source member (compose_v2.source_sha256)"},
        {"bindings disagree", member, good, std::string(64, 'b'), "",
         "compose v2 splice: the template says the structure is for member bbbbbbbbbbbb and the structure itself says " +
             mh12 + " — refusing a structure whose two bindings disagree"},
        {"last binding counts", member, rebound, mh, "",
         "compose v2 splice: the template says the structure is for member " + mh12 +
             " and the structure itself says cccccccccccc — refusing a structure whose two bindings disagree"},
        {"stale", staleMember, good, "", "",
         "compose v2 structure was built for member " + mh12 + ", not " + sha(staleMember).substr(0, 12) +
             " — refusing to splice a stale structure"},
        {"member without graph", graphless, bound(structGraph(), graphless), "", "",
         "compose v2 splice: the member carries no graph"},
        {"no k", member, replaceFirstPlaceholder(node("MemberNode", {"x"}, {"a"}, kCompose)), "", "",
         "compose v2 splice: a MemberNode placeholder carries no `k`"},
        {"k is a string", member,
         replaceFirstPlaceholder(node("MemberNode", {"x"}, {"a"}, kCompose, {field(1, std::string("k")) + field(4, std::string("0"))})),
         "", "", "compose v2 splice: a MemberNode placeholder carries no `k`"},
        {"k too large", member, replaceFirstPlaceholder(placeholder(3, {"x"}, {"a"})), "", "",
         "compose v2 splice: placeholder 3 does not name member node 3"},
        {"k negative", member, replaceFirstPlaceholder(placeholder(-1, {"x"}, {"a"})), "", "",
         "compose v2 splice: placeholder -1 does not name member node -1"},
        {"outputs differ", member, replaceFirstPlaceholder(placeholder(0, {"x"}, {"a2"})), "", "",
         "compose v2 splice: placeholder 0 does not name member node 0"},
        {"output count differs", member, replaceFirstPlaceholder(placeholder(0, {"x"}, {"a", ""})), "", "",
         "compose v2 splice: placeholder 0 does not name member node 0"},
        {"unresolved", member, withGraph(unresolved), "", "",
         "compose v2 splice: 'q1', 'q2', 'q3' are read but neither member nor structure carries them"},
        {"member input undeclared", member, withGraph(noX), "", "",
         "compose v2 splice: 'x' are read but neither member nor structure carries them"},
        {"nested placeholder", nestedPlaceholder, bound(structGraph(), nestedPlaceholder), "", "",
         "compose v2 splice self-check: 5 nodes (5 expected), 1 placeholder(s) left"},
        {"truncated structure graph", member, withGraph(truncatedGraph), "", "",
         "compose v2 splice: unreadable protobuf (onnx: truncated)"},
        {"unreadable structure", member, Bytes{0x3A, 0x01, 0x0B, 0x0B}, "", "",
         "compose v2 splice: unreadable protobuf (onnx: bad wire type)"},
    };
    for (const auto& c : cases) {
        Result r = splice(c.member, c.structure, c.source, c.structSha);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.model, c.member) << c.name;
        EXPECT_EQ(r.canvas, 0) << c.name;
        EXPECT_EQ(r.first, 0) << c.name;
    }

    // Null outputs are allowed.
    Bytes m = member;
    std::string error;
    // Null pointers for canvas and first are allowed; the template binding and the structure hash
    // are both supplied and match.
    EXPECT_TRUE(zo::spliceComposeV2(m, good, error, mh, nullptr, nullptr, sha(good))) << error;
}

// The graph payload 0x0A 0x80 starts a length varint that never ends, and the binding is computed
// over these very bytes, so the splice gets as far as parsing the member graph.
TEST(ComposeSplice, UnreadableMemberGraph) {
    // A member whose graph field holds malformed bytes, bound correctly.
    Bytes member = varint(1, 8);
    member += field(f::kModelGraph, Bytes{0x0A, 0x80});
    Result r = splice(member, bound(structGraph(), member));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "compose v2 splice: unreadable protobuf (onnx: bad varint)");
    EXPECT_EQ(r.model, member);
}

// Splices thousands of random or mutated member and structure pairs. A success must read back as a
// graph; a failure must carry a message, leave the member unchanged and write 0 to canvas.
TEST(ComposeSplice, FuzzedModelsNeverCrash) {
    std::mt19937 rng(20261214);
    const Bytes member0 = memberModel();
    const Bytes sgraph0 = structGraph();
    // Each call applies one kind of edit 1 to 6 times: overwrite, bit flip, delete or insert. One
    // call in eight also truncates the result.
    auto mutate = [&](Bytes b) {
        const int kind = static_cast<int>(rng() % 4);
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n && !b.empty(); ++i) {
            const size_t at = rng() % b.size();
            if (kind == 0) b[at] = static_cast<uint8_t>(rng());
            else if (kind == 1) b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            else if (kind == 2) b.erase(b.begin() + static_cast<long>(at));
            else b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
        }
        if (rng() % 8 == 0) b.resize(rng() % (b.size() + 1));
        return b;
    };
    int spliced = 0;
    for (int iter = 0; iter < 6000; ++iter) {
        Bytes member, structure;
        // Every fifth iteration uses a member of up to 95 random bytes.
        if (iter % 5 == 0) {
            member.resize(rng() % 96);
            for (auto& x : member) x = static_cast<uint8_t>(rng());
            structure = bound(sgraph0, member);
        } else {
            member = (iter % 3 == 0) ? member0 : mutate(member0);
            // Bound to the mutated member so the splice reads past the binding.
            structure = bound(iter % 2 ? mutate(sgraph0) : sgraph0, member);
            // Mutating the bound structure afterwards also corrupts its binding and metadata
            // bytes.
            if (iter % 7 == 0) structure = mutate(structure);
        }
        // The structure hash is checked only on every fourth iteration, since it would refuse most
        // mutated structures early.
        Result r = splice(member, structure, "", iter % 4 ? "" : sha(structure));
        if (r.ok) {
            ++spliced;
            EXPECT_EQ(r.error, "");
            zo::GraphListing l;
            zo::listGraph(zo::protoGraphOf(r.model), l);  // the result reads back
        } else {
            EXPECT_FALSE(r.error.empty());
            EXPECT_EQ(r.model, member);
            EXPECT_EQ(r.canvas, 0);
        }
    }
    // Enough unmutated pairs must succeed for the success branch to be exercised.
    EXPECT_GT(spliced, 100);
}

// Runs the avatar generator into a temp directory, reads its template and model, splices them and
// checks the result with an external Python script. The crop of 48 becomes the canvas.
TEST(ComposeSplice, GeneratedAvatarSplicesIntoACheckedModel) {
    zotest::TempDir dir;
    zotest::runAvatarGen("'" + dir.path() + "' --crop 48");
    const std::string text = zotest::readFile(dir / "lip_template.v1.json");
    const std::string raw = zotest::readFile(dir / "model_render.onnx");
    Bytes structure;
    std::string source, error, structSha;
    ASSERT_EQ(zo::readComposeV2Structure(text, "model_render.onnx", structure, source, error, &structSha), 1) << error;
    Bytes m(raw.begin(), raw.end());
    EXPECT_EQ(source, sha(m));
    EXPECT_EQ(structSha, sha(structure));
    int32_t canvas = 0, first = 0;
    ASSERT_TRUE(zo::spliceComposeV2(m, structure, error, source, &canvas, &first, structSha)) << error;
    EXPECT_EQ(canvas, 48);
    EXPECT_EQ(first, 1);
    zotest::writeFile(dir / "spliced.onnx", std::string(m.begin(), m.end()));

    std::string out;
    // Each path is wrapped in single quotes for the shell.
    const std::string cmd = "'" + std::string(ZO_PYTHON) + "' '" + zotest::sourceDir() +
                            "/tests/cpp/graph/check_spliced.py' '" + dir.path() + "' model_render.onnx '" +
                            (dir / "spliced.onnx") + "'";
    EXPECT_EQ(zotest::runCommand(cmd, &out), 0) << out;
    EXPECT_NE(out.find("spliced model OK"), std::string::npos) << out;
}
