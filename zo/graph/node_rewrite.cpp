/*
 * Counts and rebuilds nodes of a model's top-level graphs at the wire level. countModelNodes sizes
 * a pass. rebuildNodes wraps a per-node rebuild into a per-graph rebuild and hands it to
 * rebuildGraphs, which copies the model field by field and puts each rebuilt graph at the old
 * graph field's position.
 */
#include "zo/graph/node_rewrite.h"

#include <algorithm>
#include <cstring>

#include "zo/graph/op_contract.h"

namespace zo {

uint64_t countNodes(ByteView graph, const NodeTest& test) {
    uint64_t n = 0;
    ProtoCursor c(graph);
    ProtoField f;
    while (protoNextField(c, f))
        if (f.is(onnxf::kGraphNode, kWireBytes) && test(f.payload)) ++n;
    return n;
}

uint64_t countModelNodes(ByteView model, const NodeTest& test) {
    uint64_t n = 0;
    ProtoCursor c(model);
    ProtoField f;
    // A model may carry the graph field more than once; every occurrence is counted.
    while (protoNextField(c, f))
        if (f.is(onnxf::kModelGraph, kWireBytes)) n += countNodes(f.payload, test);
    return n;
}

Bytes rebuildGraphs(ByteView model, const GraphRebuild& rebuild, uint64_t modelReserve, uint64_t graphReserve,
                    ByteView tail) {
    Bytes out;
    out.reserve(model.size + modelReserve + tail.size);
    ProtoCursor mc(model);
    ProtoField mf;
    while (protoNextField(mc, mf)) {
        if (!mf.is(onnxf::kModelGraph, kWireBytes)) {
            appendView(out, mf.whole);
            continue;
        }
        Bytes graph;
        graph.reserve(mf.payload.size + graphReserve);
        // The new graph is written into its own buffer first, because its length prefix must be
        // known before the field is emitted.
        rebuild(mf.payload, graph);
        protoWriteBytesField(out, onnxf::kModelGraph, graph.data(), graph.size());
    }
    // The tail lands after every field, graph fields included, so an opset_import in it follows
    // the model's existing ones.
    appendView(out, tail);
    return out;
}

Bytes rebuildNodes(ByteView model, const NodeTest& test, const NodeRebuild& rebuild, uint64_t count,
                   const RebuildReserve& reserve, ByteView tail) {
    auto rebuildGraph = [&](ByteView graphPayload, Bytes& graph) {
        ProtoCursor gc(graphPayload);
        ProtoField gf;
        while (protoNextField(gc, gf)) {
            if (!gf.is(onnxf::kGraphNode, kWireBytes) || !test(gf.payload)) {
                appendView(graph, gf.whole);
                continue;
            }
            Bytes node;
            node.reserve(gf.payload.size + reserve.node);
            rebuild(gf.payload, node);
            protoWriteBytesField(graph, onnxf::kGraphNode, node.data(), node.size());
        }
    };
    // `count` covers all graphs, so each graph reserves room for every accepted node of the model,
    // not just its own.
    return rebuildGraphs(model, rebuildGraph, reserve.model, reserve.perNode * count, tail);
}

bool importsOpDomain(ByteView model) {
    ProtoCursor c(model);
    ProtoField f;
    while (protoNextField(c, f)) {
        if (!f.is(onnxf::kModelOpsetImport, kWireBytes)) continue;
        ProtoCursor oc(f.payload);
        ProtoField of;
        // Any one opset_import naming the domain is enough; its version is not checked.
        while (protoNextField(oc, of))
            if (of.is(onnxf::kOpsetDomain, kWireBytes) && viewIs(of.payload, kOpDomain)) return true;
    }
    return false;
}

Bytes opDomainImport() {
    Bytes opset, field;
    protoWriteBytesField(opset, onnxf::kOpsetDomain, kOpDomain, std::strlen(kOpDomain));
    protoWriteVarintField(opset, onnxf::kOpsetVersion, static_cast<uint64_t>(kOpDomainVersion));
    protoWriteBytesField(field, onnxf::kModelOpsetImport, opset.data(), opset.size());
    return field;
}

void copyFieldsExcept(ByteView msg, std::initializer_list<uint32_t> drop, Bytes& out) {
    ProtoCursor c(msg);
    ProtoField f;
    while (protoNextField(c, f))
        if (std::find(drop.begin(), drop.end(), f.number) == drop.end()) appendView(out, f.whole);
}

}  // namespace zo
