/*
 * Splits a model at the output of the one Concat that reads P_rgb. `countPrgbConcats` names that
 * output as the tip, and `analyseCone` walks back from it to mark the nodes that compute it,
 * requiring that only P_rgb, initializers and Constants feed them and that no other node reads the
 * cone's values or P_rgb. From that marking, `writeCutModel` produces two models: a cone model
 * whose only output is the tip, and a per-frame model that takes the tip as a graph input instead
 * of P_rgb.
 */
#include "zo/graph/cone_hoist.h"

#include <cstdio>
#include <unordered_map>

#include "zo/graph/node_rewrite.h"

namespace zo {

namespace {

constexpr const char* kPrgb = "P_rgb";

// The boundary's ValueInfoProto: FLOAT, `rank` dims, dim_value where the dim
// is given and positive, else dim_param "zo_hoist_d<i>".
Bytes boundaryValueInfo(const std::string& name, const int64_t* dims, uint64_t rank) {
    Bytes shape;
    // For example, dims {1, -1, 64, 64} with rank 4 give dim_value 1, dim_param "zo_hoist_d1", 64
    // and 64. With null `dims`, every dim is symbolic.
    for (uint64_t i = 0; i < rank; ++i) {
        Bytes dim;
        if (dims && dims[i] > 0) {
            protoWriteVarintField(dim, onnxf::kDimValue, static_cast<uint64_t>(dims[i]));
        } else {
            char param[32];
            // The formatted length is used as the field length, so no terminator is written.
            const int n = std::snprintf(param, sizeof param, "zo_hoist_d%u", static_cast<unsigned>(i));
            protoWriteBytesField(dim, onnxf::kDimParam, param, static_cast<uint64_t>(n));
        }
        protoWriteBytesField(shape, onnxf::kShapeDim, dim.data(), dim.size());
    }
    Bytes tensorType;
    protoWriteVarintField(tensorType, onnxf::kTensorTypeElem, static_cast<uint64_t>(onnxf::kTensorFloat));
    protoWriteBytesField(tensorType, onnxf::kTensorTypeShape, shape.data(), shape.size());
    Bytes type;
    protoWriteBytesField(type, onnxf::kTypeTensor, tensorType.data(), tensorType.size());
    Bytes vi;
    protoWriteBytesField(vi, onnxf::kValueInfoName, name);
    protoWriteBytesField(vi, onnxf::kValueInfoType, type.data(), type.size());
    return vi;
}

// The listing of the model's graph and the cone behind `tip`; false with the
// reason set when there is no graph, no P_rgb input or the cone cannot be cut.
bool listAndAnalyse(ByteView model, const std::string& tip, GraphListing& listing, std::vector<uint8_t>& inCone,
                    std::string& reason) {
    const ByteView graph = protoGraphOf(model);
    if (graph.absent()) {
        reason = "no graph";
        return false;
    }
    listGraph(graph, listing);
    if (!listing.inputNames.count(kPrgb)) {
        reason = "no P_rgb input";
        return false;
    }
    return analyseCone(listing.nodes, listing.initializerNames, listing.inputNames, tip, inCone, reason);
}

}  // namespace

// Counts Concat nodes that read P_rgb among their inputs and have a non-empty output name. `tip`
// is set only when exactly one such node exists, so zero or several leave it empty.
uint64_t countPrgbConcats(ByteView model, std::string& tip) {
    tip.clear();
    const ByteView graph = protoGraphOf(model);
    if (graph.absent()) return 0;
    uint64_t count = 0;
    std::string found;
    std::vector<std::string> inputs;
    ProtoCursor c(graph);
    ProtoField f;
    while (protoNextField(c, f)) {
        if (!f.is(onnxf::kGraphNode, kWireBytes)) continue;
        if (protoStringField(f.payload, onnxf::kNodeOpType) != "Concat") continue;
        inputs.clear();
        protoStringFields(f.payload, onnxf::kNodeInput, inputs);
        bool readsPrgb = false;
        for (const std::string& in : inputs) readsPrgb = readsPrgb || in == kPrgb;
        if (!readsPrgb) continue;
        std::string out = protoStringField(f.payload, onnxf::kNodeOutput);
        if (out.empty()) continue;
        found = std::move(out);
        ++count;
    }
    if (count == 1) tip = std::move(found);
    return count;
}

bool analyseCone(const std::vector<GraphNode>& nodes, const std::unordered_set<std::string>& initializerNames,
                 const std::unordered_set<std::string>& inputNames, const std::string& tip,
                 std::vector<uint8_t>& inCone, std::string& reason) {
    // When two nodes write the same name, the later node is taken as its producer.
    std::unordered_map<std::string, size_t> producer;
    for (size_t i = 0; i < nodes.size(); ++i)
        for (const std::string& out : nodes[i].outputs)
            if (!out.empty()) producer[out] = i;

    inCone.assign(nodes.size(), 0);
    std::vector<std::string> work{tip};
    std::unordered_set<std::string> visited;
    while (!work.empty()) {
        const std::string name = std::move(work.back());
        work.pop_back();
        // P_rgb, initializers and empty names are accepted leaves and stop the walk.
        if (name.empty() || name == kPrgb || initializerNames.count(name)) continue;
        if (!visited.insert(name).second) continue;
        const auto p = producer.find(name);
        if (p != producer.end()) {
            const GraphNode& node = nodes[p->second];
            // Constant producers are leaves and are not marked, so a Constant never joins the cone
            // through this walk.
            if (node.opType == "Constant") continue;
            inCone[p->second] = 1;
            work.insert(work.end(), node.inputs.begin(), node.inputs.end());
            continue;
        }
        // Any other leaf fails the cut: either another graph input or a name nothing produces.
        reason = inputNames.count(name) ? "cone reads graph input '" + name + "'"
                                        : "cone leaf '" + name + "' has no producer";
        return false;
    }

    std::unordered_set<std::string> coneValues;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (inCone[i]) coneValues.insert(nodes[i].outputs.begin(), nodes[i].outputs.end());
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (inCone[i]) continue;
        for (const std::string& in : nodes[i].inputs) {
            // Every node outside the cone is checked. Only the tip may cross from the cone to the
            // rest, since it becomes the boundary value.
            if (in == kPrgb) {
                reason = "P_rgb is also read outside the cone by " + nodes[i].opType;
                return false;
            }
            if (in == tip) continue;
            if (coneValues.count(in)) {
                reason = "cone value '" + in + "' escapes to " + nodes[i].opType;
                return false;
            }
        }
    }
    return true;
}

void writeCutModel(ByteView model, const CutOptions& opt, Bytes& out) {
    auto cutGraph = [&](ByteView graphPayload, Bytes& graph) {
        uint64_t nodeIndex = 0;
        ProtoCursor gc(graphPayload);
        ProtoField gf;
        while (protoNextField(gc, gf)) {
            bool keep = true;
            if (gf.is(onnxf::kGraphNode, kWireBytes)) {
                const uint64_t i = nodeIndex++;
                // Indexed by node field order. Nodes past the end of the mask, or with no mask at
                // all, are kept.
                keep = !(opt.dropNodes && i < opt.dropNodes->size() && (*opt.dropNodes)[i]);
            } else if (gf.is(onnxf::kGraphInput, kWireBytes)) {
                const bool isPrgb = protoStringField(gf.payload, onnxf::kValueInfoName) == kPrgb;
                keep = !(opt.onlyPrgbInput && !isPrgb) && !(opt.dropPrgbInput && isPrgb);
            } else if (gf.is(onnxf::kGraphOutput, kWireBytes)) {
                keep = !opt.dropOutputs;
            } else if (gf.is(onnxf::kGraphValueInfo, kWireBytes)) {
                // Any existing value_info for the boundary is dropped, so the appended declaration
                // is the only one.
                keep = !(opt.boundaryName && protoStringField(gf.payload, onnxf::kValueInfoName) == *opt.boundaryName);
            }
            if (keep) appendView(graph, gf.whole);
        }
        // A `boundaryField` of 0 appends nothing.
        if (opt.boundaryName && opt.boundaryField != 0) {
            const Bytes vi = boundaryValueInfo(*opt.boundaryName, opt.boundaryDims, opt.boundaryRank);
            protoWriteBytesField(graph, static_cast<uint32_t>(opt.boundaryField), vi.data(), vi.size());
        }
    };
    Bytes result = rebuildGraphs(model, cutGraph, 256, 256);
    out.swap(result);
}

bool planSourceConeHoist(ByteView model, const std::string& tip, Bytes& cone, std::string& reason) {
    GraphListing listing;
    std::vector<uint8_t> inCone;
    if (!listAndAnalyse(model, tip, listing, inCone, reason)) return false;
    std::vector<uint8_t> drop(listing.nodes.size(), 1);
    size_t kept = 0;
    for (size_t i = 0; i < listing.nodes.size(); ++i) {
        // Every Constant is kept alongside the cone, since the walk treats Constants as leaves
        // without marking them. The plan fails only when neither a cone node nor a Constant
        // exists.
        if (inCone[i] || listing.nodes[i].opType == "Constant") {
            drop[i] = 0;
            ++kept;
        }
    }
    if (kept == 0) {
        reason = "empty cone";
        return false;
    }
    CutOptions opt;
    opt.dropNodes = &drop;
    opt.onlyPrgbInput = true;
    opt.dropOutputs = true;
    opt.boundaryName = &tip;
    // No dims are given, so all four boundary dims are written as dim_param.
    opt.boundaryRank = 4;
    opt.boundaryField = static_cast<int32_t>(onnxf::kGraphOutput);
    writeCutModel(model, opt, cone);
    return true;
}

bool splitSourceCone(ByteView model, const std::string& tip, const int64_t* dims, uint64_t rank, Bytes& perFrame,
                     std::string& reason) {
    GraphListing listing;
    std::vector<uint8_t> inCone;
    if (!listAndAnalyse(model, tip, listing, inCone, reason)) return false;
    CutOptions opt;
    // The cone mask doubles as the drop mask. Constants outside the cone stay in the per-frame
    // model.
    opt.dropNodes = &inCone;
    opt.dropPrgbInput = true;
    opt.boundaryName = &tip;
    opt.boundaryDims = dims;
    opt.boundaryRank = rank;
    // The tip becomes a graph input with the caller's dims, in place of the dropped P_rgb input.
    opt.boundaryField = static_cast<int32_t>(onnxf::kGraphInput);
    writeCutModel(model, opt, perFrame);
    return true;
}

}  // namespace zo
