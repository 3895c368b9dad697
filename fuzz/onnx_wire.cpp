// The ONNX wire reader: the input is a serialized ModelProto.
#include <vector>

#include "common.h"
#include "zo/graph/onnx_wire.h"

// Runs each input through two passes that are independent of each other. The first walks the
// model's raw fields and those of every bytes field one level down. The second follows the graph
// path: it lists nodes and reads their attributes and value tensors.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const zo::ByteView model(data, size);
    fuzz::refusalsOnly([&] {
        // Every field of the model, and every field of every message field.
        zo::ProtoCursor c(model);
        zo::ProtoField f;
        // Each bytes-typed field is tried as a nested message. The inner loop discards every
        // field, so only the walk itself is exercised.
        while (zo::protoNextField(c, f))
            if (f.wireType == zo::kWireBytes) {
                zo::ProtoCursor inner(f.payload);
                zo::ProtoField g;
                while (zo::protoNextField(inner, g)) {
                }
            }
    });
    fuzz::refusalsOnly([&] {
        const zo::ByteView graph = zo::protoGraphOf(model);
        // An input with no graph field ends the second pass here, and the walk in the first pass
        // still counts.
        if (graph.absent()) return;
        zo::GraphListing l;
        zo::listGraph(graph, l);
        // Both vectors are reused across all nodes and graph fields, so each read overwrites or
        // extends what the previous one left.
        std::vector<float> values;
        std::vector<int64_t> dims;
        for (const zo::GraphNode& n : l.nodes) {
            const zo::ByteView node = zo::protoFieldPayload(n.span);
            zo::nodeGroupAttribute(node);
            zo::protoStringField(node, 7);
            const zo::ByteView t = zo::nodeValueTensor(node);
            if (!t.absent()) {
                zo::tensorFloats(t, values);
                zo::tensorDims(t, dims);
            }
            zo::ProtoCursor a(node);
            zo::ProtoField af;
            while (zo::protoNextField(a, af))
                if (af.number == 5 && af.wireType == zo::kWireBytes) zo::readAttribute(af.payload);
        }
        zo::ProtoCursor g(graph);
        zo::ProtoField gf;
        while (zo::protoNextField(g, gf))
            if (gf.number == 5 && gf.wireType == zo::kWireBytes) {
                zo::tensorFloats(gf.payload, values);
                zo::tensorDims(gf.payload, dims);
            }
    });
    return 0;
}
