/*
 * Replaces the graph's single cubic half-pixel x2 Resize with Pad, a depthwise 5x5 Conv and
 * DepthToSpace, which compute the same upsampling. buildTables indexes constant tensors and their
 * readers, and isCandidate picks the Resize. consumerChannels takes the channel count from the one
 * Conv reading the Resize's output, and upstreamAgrees checks that count against a per-channel
 * constant above it. depthwiseWeights then bakes the two cubic phases per axis into the Conv
 * weight. The new nodes and two initializers are spliced into a copy, which replaces the model
 * bytes only once it is fully built.
 */
#include "zo/graph/head_cubic.h"

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zo/graph/node_rewrite.h"

namespace zo {

namespace {

// Caps the Conv group, weight dim 1 and their product, so the product and channels x 100 floats
// stay well inside int64.
constexpr int64_t kMaxChannels = int64_t{1} << 20;

struct Tables {
    std::unordered_map<std::string, ByteView> tensors;                // name -> TensorProto
    std::unordered_map<std::string, std::vector<size_t>> consumers;  // name -> node indices, one per input slot
};

Tables buildTables(ByteView graph, const GraphListing& g) {
    Tables t;
    ProtoCursor c(graph);
    ProtoField f;
    while (protoNextField(c, f))
        if (f.is(onnxf::kGraphInitializer, kWireBytes))
            t.tensors[protoStringField(f.payload, onnxf::kTensorName)] = f.payload;
    for (size_t i = 0; i < g.nodes.size(); ++i) {
        const GraphNode& n = g.nodes[i];
        // Only single-output Constants holding a tensor value count. Such a Constant is read after
        // the initializers, so it replaces an initializer of the same name in the table.
        if (n.opType == "Constant" && n.outputs.size() == 1) {
            const ByteView v = nodeValueTensor(protoFieldPayload(n.span));
            if (!v.absent()) t.tensors[n.outputs[0]] = v;
        }
        // A node that reads a name in two slots is pushed twice, so it counts as two readers.
        for (const std::string& in : n.inputs)
            if (!in.empty()) t.consumers[in].push_back(i);
    }
    return t;
}

bool isCandidate(const GraphNode& n, const Tables& t) {
    if (n.opType != "Resize") return false;
    const ByteView node = protoFieldPayload(n.span);
    // Unlike isDefaultDomain, only an empty domain passes here.
    if (!protoStringField(node, onnxf::kNodeDomain).empty()) return false;
    const ResizeAttributes a = readResizeAttributes(node);
    if (a.mode != "cubic" || a.coordinateTransformationMode != "half_pixel") return false;
    if (a.excludeOutside || a.antialias || a.hasAxes) return false;
    if (!a.keepAspectRatioPolicy.empty() && a.keepAspectRatioPolicy != "stretch") return false;
    // The inputs must be exactly X, roi and scales: the roi slot must be empty, and the x2 factor
    // must come from scales, not sizes.
    if (n.inputs.size() != 3 || !n.inputs[1].empty() || n.outputs.size() != 1) return false;
    const auto scales = t.tensors.find(n.inputs[2]);
    if (scales == t.tensors.end()) return false;
    std::vector<float> v;
    // Scales must be a known FLOAT constant of exactly [1, 1, 2, 2]: batch and channel unchanged,
    // height and width doubled.
    return tensorFloats(scales->second, v) && v.size() == 4 && v[0] == 1.0f && v[1] == 1.0f && v[2] == 2.0f &&
           v[3] == 2.0f;
}

// The channel count of the one Conv that reads `y` (group x weight dim 1),
// or 0 with `reason` set when `y` has another reader, the Conv's weight is
// not a known tensor, or its group does not agree with the weight's shape.
int64_t consumerChannels(const std::string& y, const GraphListing& g, const Tables& t, std::string& reason) {
    const auto readers = t.consumers.find(y);
    if (readers == t.consumers.end() || readers->second.size() != 1) {
        reason = "the Resize output is not read by exactly one node";
        return 0;
    }
    const GraphNode& conv = g.nodes[readers->second[0]];
    if (conv.opType != "Conv" || conv.inputs.size() < 2) {
        reason = "the Resize output is not read by a Conv";
        return 0;
    }
    const auto w = t.tensors.find(conv.inputs[1]);
    if (w == t.tensors.end()) {
        reason = "the Conv's weight is not a constant";
        return 0;
    }
    std::vector<int64_t> dims;
    tensorDims(w->second, dims);
    if (dims.size() != 4) {
        reason = "the Conv's weight is not 4-D";
        return 0;
    }
    const int64_t group = nodeGroupAttribute(protoFieldPayload(conv.span));
    // Both factors within [1, 2^20] keeps the product from overflowing.
    if (group < 1 || group > kMaxChannels || dims[1] < 1 || dims[1] > kMaxChannels) {
        reason = "the Conv's group or weight shape is out of range";
        return 0;
    }
    // A Conv's weight is [M, C / group, kH, kW] with M a multiple of group: a
    // group the weight cannot have would size the new weight from a claim.
    if (dims[0] < group || dims[0] % group != 0) {
        reason = "the Conv's group " + std::to_string(group) + " does not divide its " + std::to_string(dims[0]) +
                 " output channels";
        return 0;
    }
    // A depthwise Conv with group 64 and weight [64, 1, 3, 3] gives 64 x 1 = 64 channels. Group 1
    // with weight [32, 64, 3, 3] also gives 64.
    const int64_t c = group * dims[1];
    if (c > kMaxChannels) {
        reason = "the Conv reads more than 2^20 channels";
        return 0;
    }
    return c;
}

// Follows first inputs up from `x` through at most four producers; the first
// per-channel constant [a, 1, 1] met on the way must have a == channels.
bool upstreamAgrees(const std::string& x, int64_t channels, const GraphListing& g, const Tables& t) {
    std::unordered_map<std::string, size_t> producer;
    // When a name has several producers, the last one wins.
    for (size_t i = 0; i < g.nodes.size(); ++i)
        for (const std::string& out : g.nodes[i].outputs)
            if (!out.empty()) producer[out] = i;
    std::string cur = x;
    std::vector<int64_t> dims;
    for (int step = 0; step < 4; ++step) {
        const auto p = producer.find(cur);
        // Reaching a graph input or an initializer ends the walk without disagreement.
        if (p == producer.end()) return true;
        const GraphNode& n = g.nodes[p->second];
        for (const std::string& in : n.inputs) {
            const auto tensor = t.tensors.find(in);
            if (tensor == t.tensors.end()) continue;
            tensorDims(tensor->second, dims);
            // Only the first [a, 1, 1] tensor decides; tensors of any other shape are stepped
            // past. For example, an Add with bias [64, 1, 1] accepts 64 channels and refuses 32.
            if (dims.size() == 3 && dims[1] == 1 && dims[2] == 1) return dims[0] == channels;
        }
        if (n.inputs.empty()) return true;
        cur = n.inputs[0];
    }
    return true;
}

// [4C, 1, 5, 5]: output channel 4c + 2i + m holds P_i (rows) x P_m (columns).
std::vector<float> depthwiseWeights(int64_t channels, double a) {
    // With half_pixel and scale 2, output pixel 2k + m samples input position k + (m + 0.5) / 2 -
    // 0.5. For m = 0 that is k - 0.25 (taps k-2..k+1, fraction 0.75); for m = 1 it is k + 0.25
    // (taps k-1..k+2, fraction 0.25).
    const std::array<double, 4> w0 = cubicWeights(0.75, a), w1 = cubicWeights(0.25, a);
    // Within a 5-tap window centred on k, which the two-pixel padding provides at every k, phase 0
    // fills taps 0 to 3 and phase 1 fills taps 1 to 4. The unused tap is 0.
    const double phase[2][5] = {{w0[0], w0[1], w0[2], w0[3], 0.0}, {0.0, w1[0], w1[1], w1[2], w1[3]}};
    float block[4][25];
    // Each of the four kernels is the outer product of a row phase and a column phase.
    for (int i = 0; i < 2; ++i)
        for (int m = 0; m < 2; ++m)
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 5; ++x) block[2 * i + m][5 * y + x] = static_cast<float>(phase[i][y] * phase[m][x]);
    std::vector<float> weights(static_cast<size_t>(channels) * 100, 0.0f);
    // With group = channels, each input channel c has its own four output channels, 4c to 4c + 3,
    // of 25 floats each, hence 100 per channel. DepthToSpace in CRD mode then sends channel 4c +
    // 2i + m to pixel (2h + i, 2w + m) of output channel c.
    for (int64_t c = 0; c < channels; ++c) std::memcpy(weights.data() + c * 100, block, sizeof block);
    return weights;
}

}  // namespace

ResizeAttributes readResizeAttributes(ByteView node) {
    ResizeAttributes r;
    ProtoCursor c(node);
    ProtoField f;
    while (protoNextField(c, f)) {
        if (!f.is(onnxf::kNodeAttribute, kWireBytes)) continue;
        const AttributeFields a = readAttribute(f.payload);
        const ByteView name = a.name;
        if (viewIs(name, "mode")) {
            if (a.hasS) r.mode = a.s.str();
        } else if (viewIs(name, "coordinate_transformation_mode")) {
            if (a.hasS) r.coordinateTransformationMode = a.s.str();
        } else if (viewIs(name, "keep_aspect_ratio_policy")) {
            if (a.hasS) r.keepAspectRatioPolicy = a.s.str();
        } else if (viewIs(name, "cubic_coeff_a")) {
            if (a.hasF) {
                r.hasCubicCoeffA = true;
                r.cubicCoeffA = a.f;
            }
        } else if (viewIs(name, "axes")) {
            if (a.hasInts) r.hasAxes = true;
        } else if (viewIs(name, "exclude_outside")) {
            if (a.hasI) r.excludeOutside = a.i != 0;
        } else if (viewIs(name, "antialias")) {
            if (a.hasI) r.antialias = a.i != 0;
        }
    }
    return r;
}

std::array<double, 4> cubicWeights(double t, double A) {
    const double d[4] = {t + 1.0, t, 1.0 - t, 2.0 - t};
    std::array<double, 4> k;
    // This is the Keys kernel: (A+2)d^3 - (A+3)d^2 + 1 within one sample, and A(d^3 - 5d^2 + 8d -
    // 4) between one and two. At t = 0, d = {1, 0, 1, 2} gives {0, 1, 0, 0}.
    for (int i = 0; i < 4; ++i)
        k[i] = d[i] <= 1.0 ? ((A + 2.0) * d[i] - (A + 3.0)) * d[i] * d[i] + 1.0
                           : ((d[i] - 5.0) * d[i] + 8.0) * d[i] * A - 4.0 * A;
    const double sum = k[0] + k[1] + k[2] + k[3];
    // Dividing by the sum makes the four weights add to 1 in double precision before they are
    // narrowed to float.
    for (double& v : k) v /= sum;
    return k;
}

uint64_t rewriteHeadCubic(Bytes& model) {
    std::string reason;
    return rewriteHeadCubic(model, reason);
}

uint64_t rewriteHeadCubic(Bytes& model, std::string& reason) {
    reason.clear();
    const ByteView graph = protoGraphOf(model);
    if (graph.absent()) {
        reason = "the model has no graph";
        return 0;
    }
    GraphListing g;
    listGraph(graph, g);
    const Tables t = buildTables(graph, g);

    size_t candidates = 0, j = 0;
    // j ends at the last candidate; it is used only when there is exactly one.
    for (size_t i = 0; i < g.nodes.size(); ++i)
        if (isCandidate(g.nodes[i], t)) ++candidates, j = i;
    if (candidates != 1) {
        reason = candidates ? "more than one cubic x2 Resize" : "no cubic x2 Resize";
        return 0;
    }

    const GraphNode& resize = g.nodes[j];
    const ByteView resizeNode = protoFieldPayload(resize.span);
    const ResizeAttributes attrs = readResizeAttributes(resizeNode);
    // -0.75 is the ONNX Resize default for cubic_coeff_a.
    const double a = attrs.hasCubicCoeffA ? attrs.cubicCoeffA : -0.75;
    const std::string& x = resize.inputs[0];
    const std::string& y = resize.outputs[0];

    const int64_t channels = consumerChannels(y, g, t, reason);
    if (channels == 0) return 0;
    if (!upstreamAgrees(x, channels, g, t)) {
        reason = "a per-channel constant above the Resize disagrees with the Conv's " + std::to_string(channels) +
                 " channels";
        return 0;
    }

    std::string nodeStem = protoStringField(resizeNode, onnxf::kNodeName);
    if (nodeStem.empty()) nodeStem = "/Resize";
    const std::string stem = "rz" + std::to_string(j);
    const std::string pads = stem + "_pads", dwW = stem + "_dw_w", padOut = stem + "_padout",
                      convOut = stem + "_convout";
    // Graph inputs count as taken too: a new tensor must not shadow one.
    std::unordered_set<std::string> taken(g.initializerNames.begin(), g.initializerNames.end());
    taken.insert(g.inputNames.begin(), g.inputNames.end());
    // Names read or written by any node count as taken too, so a new tensor cannot collide with an
    // intermediate value.
    for (const GraphNode& n : g.nodes) {
        taken.insert(n.inputs.begin(), n.inputs.end());
        taken.insert(n.outputs.begin(), n.outputs.end());
    }
    for (const std::string* name : {&pads, &dwW, &padOut, &convOut})
        if (taken.count(*name)) {
            reason = "the tensor name " + *name + " is taken";
            return 0;
        }

    const std::vector<float> weights = depthwiseWeights(channels, a);
    const uint64_t weightBytes = weights.size() * sizeof(float);

    Bytes nodes;
    {
        Bytes padAttrs, convAttrs, d2sAttrs;
        writeStringAttribute(padAttrs, "edge");
        const int64_t ones[2] = {1, 1}, fives[2] = {5, 5}, zeros[4] = {0, 0, 0, 0};
        writeIntsAttribute(convAttrs, "dilations", ones, 2);
        writeIntAttribute(convAttrs, "group", channels);
        writeIntsAttribute(convAttrs, "kernel_shape", fives, 2);
        writeIntsAttribute(convAttrs, "pads", zeros, 4);
        writeIntsAttribute(convAttrs, "strides", ones, 2);
        writeIntAttribute(d2sAttrs, "blocksize", 2);
        writeStringAttribute(d2sAttrs, "CRD");
        // Pad grows H and W by 2 on each side by edge replication, and the unpadded 5x5 Conv
        // shrinks them back by 4, giving [N, 4C, H, W]. DepthToSpace turns that into [N, C, 2H,
        // 2W] under the Resize's output name y, so the Conv reading y is left as it was.
        writeNode(nodes, "Pad", {x, pads}, padOut, nodeStem + "/pad", padAttrs);
        writeNode(nodes, "Conv", {padOut, dwW}, convOut, nodeStem + "/dwconv", convAttrs);
        writeNode(nodes, "DepthToSpace", {convOut}, y, nodeStem + "/d2s", d2sAttrs);
    }

    Bytes newGraph;
    newGraph.reserve(graph.size + weightBytes + 512);
    {
        size_t index = 0;
        ProtoCursor c(graph);
        ProtoField f;
        while (protoNextField(c, f)) {
            // Node fields are counted in the order listGraph listed them, so index j is the
            // Resize. Its field is replaced by the three new node fields, which keeps them between
            // x's producer and y's reader.
            if (f.is(onnxf::kGraphNode, kWireBytes) && index++ == j)
                newGraph.insert(newGraph.end(), nodes.begin(), nodes.end());
            else
                newGraph.insert(newGraph.end(), f.whole.begin(), f.whole.end());
        }
        // ONNX pads list all begins, then all ends: N 0, C 0, H 2, W 2, then the same again.
        const int64_t padValues[8] = {0, 0, 2, 2, 0, 0, 2, 2};
        writeInitializer(newGraph, pads, onnxf::kTensorInt64, {8}, padValues, sizeof padValues);
        writeInitializer(newGraph, dwW, onnxf::kTensorFloat, {4 * channels, 1, 5, 5}, weights.data(), weightBytes);
    }

    // Only the graph field that was listed is rewritten; a later one (which a
    // protobuf reader merges into the first) is copied as it stands.
    Bytes out;
    out.reserve(model.size() + weightBytes + 512);
    ProtoCursor c{ByteView(model)};
    ProtoField f;
    bool rewritten = false;
    while (protoNextField(c, f)) {
        if (!rewritten && f.is(onnxf::kModelGraph, kWireBytes)) {
            protoWriteBytesField(out, onnxf::kModelGraph, newGraph.data(), newGraph.size());
            rewritten = true;
        } else {
            out.insert(out.end(), f.whole.begin(), f.whole.end());
        }
    }
    // The caller's bytes change only here, after every step that could throw or refuse has run.
    model.swap(out);
    return 1;
}

}  // namespace zo
