#include "zo/graph/node_rewrite.h"

#include <algorithm>

namespace zo {

namespace {

void append(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

}  // namespace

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
    while (protoNextField(c, f))
        if (f.is(onnxf::kModelGraph, kWireBytes)) n += countNodes(f.payload, test);
    return n;
}

Bytes rebuildNodes(ByteView model, const NodeTest& test, const NodeRebuild& rebuild, uint64_t count,
                   const RebuildReserve& reserve, ByteView tail) {
    Bytes out;
    out.reserve(model.size + reserve.model + tail.size);
    ProtoCursor mc(model);
    ProtoField mf;
    while (protoNextField(mc, mf)) {
        if (!mf.is(onnxf::kModelGraph, kWireBytes)) {
            append(out, mf.whole);
            continue;
        }
        Bytes graph;
        graph.reserve(mf.payload.size + reserve.perNode * count);
        ProtoCursor gc(mf.payload);
        ProtoField gf;
        while (protoNextField(gc, gf)) {
            if (!gf.is(onnxf::kGraphNode, kWireBytes) || !test(gf.payload)) {
                append(graph, gf.whole);
                continue;
            }
            Bytes node;
            node.reserve(gf.payload.size + reserve.node);
            rebuild(gf.payload, node);
            protoWriteBytesField(graph, onnxf::kGraphNode, node.data(), node.size());
        }
        protoWriteBytesField(out, onnxf::kModelGraph, graph.data(), graph.size());
    }
    append(out, tail);
    return out;
}

AttributeFields readAttribute(ByteView attribute) {
    AttributeFields a;
    ProtoCursor c(attribute);
    ProtoField f;
    while (protoNextField(c, f)) {
        if (f.is(onnxf::kAttrName, kWireBytes)) {
            a.name = f.payload;
        } else if (f.is(onnxf::kAttrS, kWireBytes)) {
            a.s = f.payload;
            a.hasS = true;
        } else if (f.is(onnxf::kAttrI, kWireVarint)) {
            a.i = f.value;
            a.hasI = true;
        } else if (f.is(onnxf::kAttrF, kWireFixed32)) {
            std::memcpy(&a.f, f.whole.data + f.whole.size - 4, 4);  // little-endian host
            a.hasF = true;
        } else if (f.number == onnxf::kAttrInts) {
            a.hasInts = true;
        }
    }
    return a;
}

void copyFieldsExcept(ByteView msg, std::initializer_list<uint32_t> drop, Bytes& out) {
    ProtoCursor c(msg);
    ProtoField f;
    while (protoNextField(c, f))
        if (std::find(drop.begin(), drop.end(), f.number) == drop.end()) append(out, f.whole);
}

}  // namespace zo
