/*
 * Rewrites the region around the one WarpDirector node of kOpDomain into a single
 * WarpDirectorFused node, and retargets some constant-minus-tensor Subs to SubBcastKHWC.
 * FuseTables indexes the graph once: node entries, constant tensors from initializers and Constant
 * nodes, graph outputs, and producer and reader maps. gridStage matches the Resize, Transpose and
 * Add chain that builds the warp's grid; exitStage matches the Slice and Clip after the warp's
 * output; subsStage marks eligible Subs. The stages only record flags and names in FuseState.
 * reemit then rebuilds the graph in one pass, and fuseWarp swaps it into the model only when
 * something fused.
 */
#include "zo/graph/warp_fuse.h"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zo/graph/head_cubic.h"
#include "zo/graph/node_rewrite.h"
#include "zo/graph/op_contract.h"
#include "zo/graph/warp_node.h"

namespace zo {

namespace {

// Index meaning "no such node", returned by the producer and reader lookups on a miss.
constexpr size_t kNone = static_cast<size_t>(-1);

// The graph's tables, built once per call.
struct FuseTables {
    std::vector<NodeEntry> nodes;
    // Views into the model's buffer, so these tables are only valid until the model is replaced. A
    // Constant node output overwrites an initializer of the same name.
    std::unordered_map<std::string, ByteView> constantTensors;
    std::unordered_set<std::string> graphOutputNames;
    // When several nodes write one name, the last of them is recorded.
    std::unordered_map<std::string, size_t> producerOf;
    // A node reading a name twice is listed twice, so singleReader rejects that name.
    std::unordered_map<std::string, std::vector<size_t>> readersOf;

    explicit FuseTables(ByteView graph) {
        listNodeEntries(graph, nodes);
        ProtoCursor c(graph);
        ProtoField f;
        while (protoNextField(c, f)) {
            if (f.is(onnxf::kGraphInitializer, kWireBytes))
                constantTensors[protoStringField(f.payload, onnxf::kTensorName)] = f.payload;
            else if (f.is(onnxf::kGraphOutput, kWireBytes))
                graphOutputNames.insert(protoStringField(f.payload, onnxf::kValueInfoName));
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
            const NodeEntry& n = nodes[i];
            if (n.opType == "Constant" && !n.outputs.empty()) {
                const ByteView t = nodeValueTensor(n.payload);
                if (!t.absent()) constantTensors[n.outputs[0]] = t;
            }
            for (const std::string& out : n.outputs)
                if (!out.empty()) producerOf[out] = i;
            for (const std::string& in : n.inputs)
                if (!in.empty()) readersOf[in].push_back(i);
        }
    }

    bool isConstant(const std::string& name) const { return constantTensors.count(name) != 0; }

    size_t producer(const std::string& name) const {
        const auto p = producerOf.find(name);
        return p == producerOf.end() ? kNone : p->second;
    }

    // The one node reading `name` once, when the name is no graph output.
    size_t singleReader(const std::string& name) const {
        const auto r = readersOf.find(name);
        // Rejects names read by no node, by several nodes, or read more than once, as well as
        // names the graph exposes as outputs, since removing their producer would break the graph
        // interface.
        if (r == readersOf.end() || r->second.size() != 1 || graphOutputNames.count(name)) return kNone;
        return r->second[0];
    }

    // Fills out from raw_data if present, else from int64_data (packed or not). raw_data is split
    // into 8-byte host-order values and a trailing partial chunk is dropped, so 17 raw bytes give
    // two values. out is filled whatever the data type; the return value reports only whether the
    // type is INT64.
    bool readConstInts(const std::vector<std::string>& inputs, size_t i, std::vector<int64_t>& out) const {
        if (i >= inputs.size() || inputs[i].empty()) return false;
        const auto t = constantTensors.find(inputs[i]);
        if (t == constantTensors.end()) return false;
        out.clear();
        int64_t dataType = 0;
        ByteView raw;
        bool hasRaw = false;
        std::vector<int64_t> values;
        ProtoCursor c(t->second);
        ProtoField f;
        while (protoNextField(c, f)) {
            if (f.is(onnxf::kTensorDataType, kWireVarint)) {
                dataType = static_cast<int64_t>(f.value);
            } else if (f.is(onnxf::kTensorRawData, kWireBytes)) {
                raw = f.payload;
                hasRaw = true;
            } else if (f.is(onnxf::kTensorInt64Data, kWireVarint)) {
                values.push_back(static_cast<int64_t>(f.value));
            } else if (f.is(onnxf::kTensorInt64Data, kWireBytes)) {
                appendPackedVarints(f.payload, values);
            }
        }
        if (hasRaw) {
            for (uint64_t k = 0; k + 8 <= raw.size; k += 8) {
                int64_t v;
                std::memcpy(&v, raw.data + k, 8);
                out.push_back(v);
            }
        } else {
            out = std::move(values);
        }
        return dataType == onnxf::kTensorInt64;
    }
};

// Takes the ints of the first attribute named perm; true even when that list is empty.
bool readTransposePerm(ByteView node, std::vector<int64_t>& out) {
    out.clear();
    ProtoCursor c(node);
    ProtoField f;
    while (protoNextField(c, f)) {
        if (!f.is(onnxf::kNodeAttribute, kWireBytes)) continue;
        AttributeFields a = readAttribute(f.payload);
        if (viewIs(a.name, "perm")) {
            out = std::move(a.ints);
            return true;
        }
    }
    return false;
}

// What the three stages found.
struct FuseState {
    WarpFuseReport report;
    // Index of the warp node in FuseTables::nodes.
    size_t warp = kNone;
    std::string source, grid, warpOutput;
    std::string flow, base;
    int64_t upH = 0, upW = 0;
    // The name the fused node writes: the warp's own output, or the Clip's output once the exit
    // fuses.
    std::string exitOutput;
    // Per-node flags, sized to the node count in fuseWarp before any stage runs.
    std::vector<uint8_t> removed, subs;
};

// Matches grid = Add(base, Transpose{0,2,3,1}(Resize(flow, roi, scales))), where the Add takes
// exactly one constant. In verify mode, the chain stays in the graph and the single-reader checks
// are skipped, because the fused node then also reads the original grid.
bool gridStage(const FuseTables& t, bool verify, FuseState& s, std::string& why) {
    const size_t add = t.producer(s.grid);
    if (add == kNone || t.nodes[add].opType != "Add" || t.nodes[add].inputs.size() != 2) {
        why = "the grid is not an Add";
        return false;
    }
    const std::vector<std::string>& addIn = t.nodes[add].inputs;
    const bool c0 = t.isConstant(addIn[0]), c1 = t.isConstant(addIn[1]);
    // Both inputs constant or neither: there is no single base to pick.
    if (c0 == c1) {
        why = "the grid Add does not take exactly one constant";
        return false;
    }
    const std::string& base = c0 ? addIn[0] : addIn[1];
    const std::string& transposed = c0 ? addIn[1] : addIn[0];
    const ByteView baseTensor = t.constantTensors.at(base);
    std::vector<int64_t> dims;
    std::vector<float> values;
    tensorDims(baseTensor, dims);
    if (!tensorFloats(baseTensor, values)) {
        why = "the base grid is not FLOAT";
        return false;
    }
    // Accepts [1,H,W,2] or [H,W,2] for the base grid.
    const bool hw2 = (dims.size() == 4 && dims[0] == 1 && dims[3] == 2) || (dims.size() == 3 && dims[2] == 2);
    if (!hw2) {
        why = "the base grid is not [H,W,2]";
        return false;
    }
    const size_t transpose = t.producer(transposed);
    if (transpose == kNone || t.nodes[transpose].opType != "Transpose") {
        why = "the grid Add does not read a Transpose";
        return false;
    }
    std::vector<int64_t> perm;
    if (!readTransposePerm(t.nodes[transpose].payload, perm) || perm != std::vector<int64_t>{0, 2, 3, 1}) {
        why = "the Transpose is not NCHW->NHWC";
        return false;
    }
    const std::vector<std::string>& trIn = t.nodes[transpose].inputs;
    const size_t resize = trIn.empty() ? kNone : t.producer(trIn[0]);
    if (resize == kNone || t.nodes[resize].opType != "Resize") {
        why = "the Transpose does not read a Resize";
        return false;
    }
    const NodeEntry& rz = t.nodes[resize];
    const ResizeAttributes ra = readResizeAttributes(rz.payload);
    if (ra.mode != "linear") {
        why = "the Resize is not linear";
        return false;
    }
    // An empty coordinate transformation mode passes along with half_pixel.
    if (!ra.coordinateTransformationMode.empty() && ra.coordinateTransformationMode != "half_pixel") {
        why = "the Resize is not half_pixel";
        return false;
    }
    if (ra.antialias) {
        why = "the Resize antialiases";
        return false;
    }
    std::vector<float> scales;
    // Exactly three inputs means there is no sizes input, and the scales must be a constant of
    // four floats.
    if (rz.inputs.size() != 3 || rz.inputs[2].empty() || !t.isConstant(rz.inputs[2]) ||
        !tensorFloats(t.constantTensors.at(rz.inputs[2]), scales) || scales.size() != 4) {
        why = "the Resize does not take constant scales (and no sizes)";
        return false;
    }
    if (!rz.inputs[1].empty()) {
        why = "the Resize takes an roi";
        return false;
    }
    // Only whole factors from 1 to 64 qualify: 2.0 passes, while 2.5 and 128 fail.
    auto integral = [](float v) { return v >= 1.0f && v <= 64.0f && v == std::floor(v); };
    if (!(scales[0] == 1.0f && scales[1] == 1.0f && integral(scales[2]) && integral(scales[3]))) {
        why = "the Resize scales are not [1,1,integral,integral]";
        return false;
    }
    if (!verify) {
        if (rz.outputs.empty() || t.singleReader(rz.outputs[0]) != transpose) {
            why = "the Resize output has another reader";
            return false;
        }
        if (t.singleReader(transposed) != add) {
            why = "the Transpose output has another reader";
            return false;
        }
        if (t.singleReader(s.grid) != s.warp) {
            why = "the grid has another reader";
            return false;
        }
    }
    s.flow = rz.inputs[0];
    s.base = base;
    // Exact, since integral() has already required whole values up to 64.
    s.upH = static_cast<int64_t>(scales[2]);
    s.upW = static_cast<int64_t>(scales[3]);
    if (!verify) {
        s.removed[add] = s.removed[transpose] = s.removed[resize] = 1;
        s.report.nodesRemoved += 3;
    }
    return true;
}

// Matches warp output, then one Slice on axis 1 from 0 with end >= 3 and step 1, then one Clip
// with constant limits 0 and 1. It runs whether or not gridStage matched.
bool exitStage(const FuseTables& t, FuseState& s, std::string& why) {
    const size_t slice = t.singleReader(s.warpOutput);
    if (slice == kNone || t.nodes[slice].opType != "Slice") {
        why = "the warp output is not read by one Slice";
        return false;
    }
    const NodeEntry& sl = t.nodes[slice];
    std::vector<int64_t> starts, ends, axes, steps;
    if (sl.inputs.size() < 3 || !t.readConstInts(sl.inputs, 1, starts) || !t.readConstInts(sl.inputs, 2, ends)) {
        why = "the Slice bounds are not constant";
        return false;
    }
    if (sl.inputs.size() < 4 || !t.readConstInts(sl.inputs, 3, axes) || axes != std::vector<int64_t>{1}) {
        why = "the Slice is not on axis 1";
        return false;
    }
    if (sl.inputs.size() >= 5 && !sl.inputs[4].empty() &&
        (!t.readConstInts(sl.inputs, 4, steps) || steps != std::vector<int64_t>{1})) {
        why = "the Slice steps are not 1";
        return false;
    }
    // An end of 3 or more keeps every channel of the 3-channel output, so the Slice changes
    // nothing.
    if (starts != std::vector<int64_t>{0} || ends.size() != 1 || ends[0] < 3) {
        why = "the Slice is not [0, >=3) on the 3-channel output (not an identity)";
        return false;
    }
    const size_t clip = sl.outputs.empty() ? kNone : t.singleReader(sl.outputs[0]);
    if (clip == kNone || t.nodes[clip].opType != "Clip") {
        why = "the Slice is not read by one Clip";
        return false;
    }
    const NodeEntry& cl = t.nodes[clip];
    auto single = [&](const std::string& name, float& v) {
        std::vector<float> f;
        if (!t.isConstant(name) || !tensorFloats(t.constantTensors.at(name), f) || f.size() != 1) return false;
        v = f[0];
        return true;
    };
    float lo = 0, hi = 0;
    const bool limits = cl.inputs.size() == 3 && single(cl.inputs[1], lo) && single(cl.inputs[2], hi);
    // signbit rejects a lower limit of -0.0, which compares equal to 0.0.
    if (!limits || lo != 0.0f || std::signbit(lo) || hi != 1.0f || cl.outputs.empty() || cl.outputs[0].empty()) {
        why = "the Clip is not (0, 1)";
        return false;
    }
    s.removed[slice] = s.removed[clip] = 1;
    s.report.nodesRemoved += 2;
    s.exitOutput = cl.outputs[0];
    return true;
}

// Independent of the warp: marks each default-domain Sub(constant, non-constant) whose float
// constant has dims [1,1,H,W,C] and exactly H*W*C values. For example, dims [1,1,4,5,3] need 60
// floats.
void subsStage(const FuseTables& t, FuseState& s) {
    for (size_t i = 0; i < t.nodes.size(); ++i) {
        const NodeEntry& n = t.nodes[i];
        if (n.opType != "Sub" || !protoStringField(n.payload, onnxf::kNodeDomain).empty()) continue;
        if (n.inputs.size() != 2 || n.outputs.size() != 1) continue;
        if (!t.isConstant(n.inputs[0]) || t.isConstant(n.inputs[1])) continue;
        const ByteView tensor = t.constantTensors.at(n.inputs[0]);
        std::vector<int64_t> dims;
        tensorDims(tensor, dims);
        if (dims.size() != 5 || dims[0] != 1 || dims[1] != 1 || dims[2] < 0 || dims[3] < 0 || dims[4] < 0) continue;
        std::vector<float> values;
        if (!tensorFloats(tensor, values)) continue;
        // H*W*C in 128 bits: H*W fits, and only a product within the float count goes on.
        const unsigned __int128 hw = static_cast<unsigned __int128>(dims[2]) * static_cast<uint64_t>(dims[3]);
        // Testing hw against the count first keeps hw below 2^64, so the product with a
        // non-negative 63-bit C cannot wrap 128 bits.
        if (hw > values.size() || hw * static_cast<uint64_t>(dims[4]) != values.size()) continue;
        s.subs[i] = 1;
        ++s.report.keypointSubs;
    }
    if (s.report.keypointSubs == 0) s.report.subsReason = "no Sub(const [1,1,H,W,C], tensor)";
}

void writeWarpReplacement(Bytes& g, const FuseState& s, bool verify) {
    Bytes attrs;
    std::vector<std::string> inputs;
    // Grid fused: the node reads source, flow and base, plus the original grid in verify mode.
    // clip follows whether the exit fused. With only the exit fused, it reads source and grid and
    // always clamps.
    if (s.report.gridFused) {
        inputs = {s.source, s.flow, s.base};
        if (verify) inputs.push_back(s.grid);
        writeIntAttribute(attrs, kAttrUpH, s.upH);
        writeIntAttribute(attrs, kAttrUpW, s.upW);
        writeIntAttribute(attrs, kAttrClip, s.report.exitFused);
        writeIntAttribute(attrs, kAttrVerify, verify ? 1 : 0);
    } else {
        inputs = {s.source, s.grid};
        writeIntAttribute(attrs, kAttrClip, 1);
    }
    writeCustomDomainNode(g, kOpWarpDirectorFused, inputs, s.exitOutput, "zo_warp_director_fused", attrs);
}

Bytes reemit(ByteView model, const FuseTables& t, const FuseState& s, bool verify) {
    std::unordered_set<std::string> dropped;
    for (size_t i = 0; i < t.nodes.size(); ++i)
        if (s.removed[i]) dropped.insert(t.nodes[i].outputs.begin(), t.nodes[i].outputs.end());
    // With the exit fused, the replacement writes the Clip's output, so the warp's old output has
    // no producer left.
    if (s.report.exitFused) dropped.insert(s.warpOutput);
    const bool replaceWarp = s.report.gridFused || s.report.exitFused;

    auto fuseGraph = [&](ByteView graphPayload, Bytes& g) {
        size_t index = 0;
        ProtoCursor gc(graphPayload);
        ProtoField gf;
        while (protoNextField(gc, gf)) {
            if (gf.is(onnxf::kGraphNode, kWireBytes)) {
                // Node fields are numbered in the order they are met, and the flags in s are
                // looked up by that number. Numbers beyond t.nodes are copied unchanged.
                const size_t i = index++;
                if (i < t.nodes.size() && s.removed[i]) continue;
                if (i == s.warp && replaceWarp) {
                    writeWarpReplacement(g, s, verify);
                    continue;
                }
                if (i < t.nodes.size() && s.subs[i]) {
                    const NodeEntry& n = t.nodes[i];
                    // subsStage required exactly one output, so outputs[0] exists. The new node
                    // keeps the old name with a _khwc suffix.
                    writeCustomDomainNode(g, kOpSubBcastKHWC, n.inputs, n.outputs[0],
                                          protoStringField(n.payload, onnxf::kNodeName) + "_khwc");
                    continue;
                }
            } else if (gf.is(onnxf::kGraphValueInfo, kWireBytes) &&
                       dropped.count(protoStringField(gf.payload, onnxf::kValueInfoName))) {
                continue;
            }
            // Every other field, including unmatched nodes, is copied byte for byte.
            appendView(g, gf.whole);
        }
    };
    return rebuildGraphs(model, fuseGraph, 0, 0);
}

}  // namespace

// Returns 0 with a reason when nothing is rewritten, leaving the model unchanged; otherwise
// returns a non-zero change count. The report is filled in both cases.
uint64_t fuseWarp(Bytes& model, bool verify, WarpFuseReport* report, std::string& reason) {
    reason.clear();
    FuseState s;
    auto refuse = [&](std::string why) -> uint64_t {
        reason = std::move(why);
        if (report) *report = s.report;
        return 0;
    };
    const ByteView graph = protoGraphOf(model);
    if (graph.absent()) return refuse("no graph");
    const FuseTables t(graph);
    s.removed.assign(t.nodes.size(), 0);
    s.subs.assign(t.nodes.size(), 0);

    for (size_t i = 0; i < t.nodes.size(); ++i) {
        const NodeEntry& n = t.nodes[i];
        // Only a WarpDirector in kOpDomain counts; the same op type in another domain is skipped.
        if (n.opType != kOpWarpDirector || protoStringField(n.payload, onnxf::kNodeDomain) != kOpDomain) continue;
        if (s.warp != kNone) return refuse("more than one WarpDirector");
        s.warp = i;
    }
    if (s.warp == kNone || t.nodes[s.warp].inputs.size() != 2 || t.nodes[s.warp].outputs.size() != 1)
        return refuse("no com.vantorix::WarpDirector(P_rgb, grid) in this graph (the warp node did not fire)");
    const NodeEntry& warp = t.nodes[s.warp];
    s.source = warp.inputs[0];
    s.grid = warp.inputs[1];
    // exitOutput starts as the warp's output, so without an exit fuse the replacement keeps the
    // same output name.
    s.warpOutput = s.exitOutput = warp.outputs[0];

    // Each stage records its own reason, so the refusal message below can list all three.
    s.report.gridFused = gridStage(t, verify, s, s.report.gridReason) ? 1 : 0;
    s.report.exitFused = exitStage(t, s, s.report.exitReason) ? 1 : 0;
    subsStage(t, s);
    if (!s.report.gridFused && !s.report.exitFused && s.report.keypointSubs == 0)
        return refuse("nothing to fuse: grid (" + s.report.gridReason + "), exit (" + s.report.exitReason +
                      "), subs (" + s.report.subsReason + ")");

    Bytes out = reemit(model, t, s, verify);
    // The model is replaced only here, after every stage has succeeded or been recorded.
    model.swap(out);
    if (report) *report = s.report;
    // A verify-mode fuse of the grid alone removes nothing yet rewrites the warp node.
    const uint64_t changed = s.report.nodesRemoved + static_cast<uint64_t>(s.report.keypointSubs);
    // For example, grid and exit fused outside verify mode with two Subs marked gives 3 + 2 + 2 =
    // 7.
    return changed ? changed : 1;
}

}  // namespace zo
