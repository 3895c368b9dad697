/*
 * Finds the director's warp and replaces it, in the model bytes, by one WarpDirector node of the
 * engine's domain. matchWarpCone looks for the single GridSample or GridSampleFast that samples
 * the tip of the P_rgb Concat. It marks that node, the Slices of its output and the Mul/Sub/Add
 * nodes fed from them, and it requires exactly one value to leave that set. rewriteWarpNode
 * repeats the match, takes the cone's marks from analyseCone, adds the recombination and sweeps
 * out nodes nothing needs. It refuses if a removed node's output is still read, and otherwise
 * re-encodes the graph with the new node in the GridSample's place. NodeEntry views borrow the
 * model bytes, so the new graph is built in a separate buffer and swapped in only at the end.
 */
#include "zo/graph/warp_node.h"

#include <unordered_map>
#include <unordered_set>

#include "zo/graph/cone_hoist.h"
#include "zo/graph/gridsample_fast.h"
#include "zo/graph/node_rewrite.h"
#include "zo/graph/op_contract.h"

namespace zo {

namespace {

using NameSet = std::unordered_set<std::string>;

bool isGridSampleOp(const std::string& op) { return op == "GridSample" || op == kOpGridSampleFast; }
bool isRecombinationOp(const std::string& op) { return op == "Mul" || op == "Sub" || op == "Add"; }

bool readsAny(const NodeEntry& n, const NameSet& names) {
    for (const std::string& in : n.inputs)
        if (names.count(in)) return true;
    return false;
}

bool reads(const NodeEntry& n, const std::string& name) {
    for (const std::string& in : n.inputs)
        if (in == name) return true;
    return false;
}

// Records node i as part of the warp and adds all of its outputs, empty names included, to the
// values that later nodes are matched against.
void mark(const NodeEntry& n, size_t i, std::vector<uint8_t>& marks, NameSet& values) {
    marks[i] = 1;
    values.insert(n.outputs.begin(), n.outputs.end());
}

// Marks Mul/Sub/Add nodes reading the value set, pass after pass, until a pass
// marks nothing; with `slices`, also Slices reading `out0` in the same passes.
void markRecombination(const std::vector<NodeEntry>& nodes, const std::string& out0, bool slices,
                       std::vector<uint8_t>& marks, NameSet& values) {
    // Repeated passes make the result independent of node order. Example: for GridSample output g,
    // Slice s(g), Mul m(s, x) and Add a(m, y), listed in that order, the first pass marks s, m and
    // a, and the second pass marks nothing, which ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (marks[i]) continue;
            const NodeEntry& n = nodes[i];
            // A Mul/Sub/Add joins as soon as one of its inputs is a marked value, even when its
            // other input comes from outside the warp.
            if ((slices && n.opType == "Slice" && reads(n, out0)) || (isRecombinationOp(n.opType) && readsAny(n, values))) {
                mark(n, i, marks, values);
                grew = true;
            }
        }
    }
}

void graphOutputNames(ByteView graph, std::vector<std::string>& out) {
    ProtoCursor c(graph);
    ProtoField f;
    while (protoNextField(c, f))
        if (f.is(onnxf::kGraphOutput, kWireBytes)) out.push_back(protoStringField(f.payload, onnxf::kValueInfoName));
}

// A name that a kept node, a graph output or the new node still needs but that
// only removed nodes produced would leave the rewritten graph unloadable.
bool findDanglingRead(const std::vector<NodeEntry>& nodes, const std::vector<uint8_t>& marks,
                      const GraphListing& listing, const std::vector<std::string>& outputs, const WarpMatch& m,
                      std::string& reason) {
    // `produced` starts with the exit because the new WarpDirector node will write it, so readers
    // of the exit never count as dangling.
    NameSet removed, produced{m.exit};
    for (size_t i = 0; i < nodes.size(); ++i)
        (marks[i] ? removed : produced).insert(nodes[i].outputs.begin(), nodes[i].outputs.end());
    // A name dangles when a removed node produced it and no kept node, initializer or graph input
    // supplies it. Empty names stand for absent optional inputs and never dangle.
    auto dangling = [&](const std::string& name) {
        return !name.empty() && removed.count(name) && !produced.count(name) && !listing.initializerNames.count(name) &&
               !listing.inputNames.count(name);
    };
    // Example: a kept Relu that reads a Slice's output makes that output dangle, and the whole
    // rewrite is refused rather than leaving the Relu without a producer.
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (marks[i]) continue;
        for (const std::string& in : nodes[i].inputs) {
            if (dangling(in)) {
                reason = "'" + in + "' is still read by " + nodes[i].opType +
                         " outside the recombination, and the warp node would remove its producer";
                return true;
            }
        }
    }
    for (const std::string& name : outputs) {
        if (dangling(name)) {
            reason = "graph output '" + name + "' is computed inside the warp, and the warp node would remove its producer";
            return true;
        }
    }
    // The grid feeds the new node, so its producer must survive. The sweep in rewriteWarpNode
    // keeps the grid live, and this check catches a grid computed by a removed node.
    if (dangling(m.grid)) {
        reason = "the grid '" + m.grid + "' is computed inside the warp";
        return true;
    }
    return false;
}

}  // namespace

// Each entry holds views into `graph`, so it is usable only while those bytes stay unchanged.
void listNodeEntries(ByteView graph, std::vector<NodeEntry>& out) {
    ProtoCursor c(graph);
    ProtoField f;
    while (protoNextField(c, f)) {
        if (!f.is(onnxf::kGraphNode, kWireBytes)) continue;
        NodeEntry e;
        e.payload = f.payload;
        e.whole = f.whole;
        readNodeNames(f.payload, e.opType, e.inputs, e.outputs);
        out.push_back(std::move(e));
    }
}

void writeCustomDomainNode(Bytes& graph, const char* opType, const std::vector<std::string>& inputs,
                           const std::string& output, const std::string& name, ByteView attributes) {
    writeNode(graph, opType, inputs, output, name, attributes, kOpDomain);
}

uint64_t matchWarpCone(ByteView model, WarpMatch& m, std::string& reason) {
    reason.clear();
    m = WarpMatch{};
    const ByteView graph = protoGraphOf(model);
    if (graph.absent()) {
        reason = "no graph";
        return 0;
    }
    std::string tip;
    // The tip is the output of the one Concat that reads P_rgb; zero such Concats, or several,
    // refuse the match.
    if (countPrgbConcats(model, tip) != 1) {
        reason = "not one Concat consuming P_rgb";
        return 0;
    }
    std::vector<NodeEntry> nodes;
    listNodeEntries(graph, nodes);

    size_t gs = nodes.size();
    for (size_t i = 0; i < nodes.size(); ++i) {
        const NodeEntry& n = nodes[i];
        // A candidate needs the tip as its first input and a grid as its second. A second
        // candidate refuses the match instead of one being picked.
        if (!isGridSampleOp(n.opType) || n.inputs.size() < 2 || n.inputs[0] != tip) continue;
        if (gs != nodes.size()) {
            reason = "two GridSamples on the cone's tip";
            return 0;
        }
        gs = i;
    }
    if (gs == nodes.size()) {
        reason = "no GridSample consuming '" + tip + "'";
        return 0;
    }
    // Only a standard GridSample has its attributes checked; GridSampleFast is accepted as it is.
    if (nodes[gs].opType == "GridSample" && !matchStdGridSample(nodes[gs].payload)) {
        reason = "the fused GridSample is not bilinear/border/align_corners=0";
        return 0;
    }
    if (nodes[gs].outputs.empty() || nodes[gs].outputs[0].empty()) {
        reason = "the fused GridSample has no output";
        return 0;
    }
    const std::string& out0 = nodes[gs].outputs[0];

    std::vector<uint8_t> marks(nodes.size(), 0);
    NameSet values{out0};
    marks[gs] = 1;
    // Only Slices that read the GridSample output directly join here; a Slice of a Slice is left
    // unmarked.
    for (size_t i = 0; i < nodes.size(); ++i)
        if (!marks[i] && nodes[i].opType == "Slice" && reads(nodes[i], out0)) mark(nodes[i], i, marks, values);
    markRecombination(nodes, out0, false, marks, values);

    NameSet produced;
    for (const NodeEntry& n : nodes)
        for (const std::string& out : n.outputs)
            if (!out.empty()) produced.insert(out);
    std::vector<std::string> outputs;
    graphOutputNames(graph, outputs);

    // An exit is a marked value read by a kept node, or listed as a graph output. out0 itself is
    // skipped, so a kept node reading the raw sample is not an exit; findDanglingRead refuses that
    // case during the rewrite.
    NameSet exits;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (marks[i]) continue;
        for (const std::string& in : nodes[i].inputs)
            if (in != out0 && values.count(in)) exits.insert(in);
    }
    for (const std::string& out : outputs)
        if (values.count(out)) exits.insert(out);
    // The new node has one output, so two exits refuse the match. An example is the final Add read
    // by a Clip while a Mul's output is also a graph output. Zero exits mean nothing uses the
    // result, which also refuses.
    if (exits.size() != 1) {
        reason = "the recombination has " + std::to_string(exits.size()) + " exits, not 1";
        return 0;
    }
    m.exit = *exits.begin();
    m.grid = nodes[gs].inputs[1];
    m.tip = tip;
    // The grid must be some node's output; a grid that is only an initializer or a graph input is
    // refused here.
    if (!produced.count(m.grid)) {
        reason = "the grid has no producer";
        return 0;
    }
    uint64_t count = 0;
    for (uint8_t b : marks) count += b;
    m.nodeCount = count;
    return count;
}

uint64_t rewriteWarpNode(Bytes& model, std::string& reason) {
    WarpMatch m;
    // The match runs on the current bytes, so tip, grid and exit describe exactly what gets
    // rewritten.
    if (matchWarpCone(model, m, reason) == 0) return 0;

    const ByteView graph = protoGraphOf(model);
    std::vector<NodeEntry> nodes;
    listNodeEntries(graph, nodes);
    GraphListing listing;
    listGraph(graph, listing);
    std::vector<uint8_t> marks;
    // analyseCone fills `marks` from the listing's nodes, and indices from `nodes` are then used
    // on it. This relies on both listings following the graph's node fields in the same order.
    if (!analyseCone(listing.nodes, listing.initializerNames, listing.inputNames, m.tip, marks, reason)) return 0;

    size_t gs = nodes.size();
    // There is no duplicate check here, because matchWarpCone already refused a second GridSample
    // on the tip.
    for (size_t i = 0; i < nodes.size(); ++i)
        if (isGridSampleOp(nodes[i].opType) && !nodes[i].inputs.empty() && nodes[i].inputs[0] == m.tip) gs = i;
    if (gs == nodes.size() || nodes[gs].outputs.empty()) {
        reason = "the GridSample moved between passes";
        return 0;
    }
    marks[gs] = 1;
    const std::string& out0 = nodes[gs].outputs[0];
    NameSet values{out0};
    // Slices are marked within the same passes here (slices = true), which gives the same set as
    // matchWarpCone's separate Slice loop.
    markRecombination(nodes, out0, true, marks, values);

    std::vector<std::string> outputs;
    graphOutputNames(graph, outputs);
    NameSet live(outputs.begin(), outputs.end());
    live.insert(m.grid);
    // This is a dead-node sweep: a kept node whose outputs are not graph outputs, not the grid and
    // not read by another kept node gets marked too. Passes repeat because each removal can leave
    // that node's producers unneeded. Example: a Shape -> Gather chain that only fed a removed
    // Slice loses the Gather in the first pass and the Shape in the second.
    for (bool removed = true; removed;) {
        removed = false;
        NameSet needed = live;
        for (size_t i = 0; i < nodes.size(); ++i)
            if (!marks[i]) needed.insert(nodes[i].inputs.begin(), nodes[i].inputs.end());
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (marks[i]) continue;
            bool isNeeded = false;
            for (const std::string& out : nodes[i].outputs) isNeeded = isNeeded || needed.count(out);
            if (!isNeeded) {
                marks[i] = 1;
                removed = true;
            }
        }
    }
    // The check runs after the sweep so that the complete set of removed nodes is judged.
    if (findDanglingRead(nodes, marks, listing, outputs, m, reason)) return 0;
    uint64_t count = 0;
    for (uint8_t b : marks) count += b;

    // Copies each field of a graph payload except marked nodes and writes the WarpDirector in the
    // GridSample's slot. In a topologically ordered graph, the grid's producer comes before that
    // slot and the exit's readers come after it, so the order stays valid.
    auto rewriteGraph = [&](ByteView graphPayload, Bytes& g) {
        size_t nodeIndex = 0;
        ProtoCursor gc(graphPayload);
        ProtoField gf;
        while (protoNextField(gc, gf)) {
            if (gf.is(onnxf::kGraphNode, kWireBytes)) {
                const size_t i = nodeIndex++;
                if (i == gs)
                    writeCustomDomainNode(g, kOpWarpDirector, {"P_rgb", m.grid}, m.exit, "zo_warp_director");
                if (i < marks.size() && marks[i]) continue;
            } else if (gf.is(onnxf::kGraphValueInfo, kWireBytes) &&
                       protoStringField(gf.payload, onnxf::kValueInfoName) == m.tip) {
                // Drops the value_info that describes the tip.
                continue;
            }
            appendView(g, gf.whole);
        }
    };
    // The domain import is appended only when the model lacks it, so a model that already imports
    // the domain gets no second import.
    Bytes out = rebuildGraphs(model, rewriteGraph, 0, 0, importsOpDomain(model) ? Bytes() : opDomainImport());
    // Swapping last means every refusal above returns with `model` untouched. It also keeps the
    // NodeEntry views valid while `out` is built.
    model.swap(out);
    return count;
}

}  // namespace zo
