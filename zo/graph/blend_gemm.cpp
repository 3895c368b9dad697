/*
 * Recognises the student blend MatMul by one scan of its NodeProto fields, then rewrites each
 * match into a Gemm through the shared node-rewrite helpers. Matches are counted first, so a model
 * without one is returned untouched.
 */
#include "zo/graph/blend_gemm.h"

#include "zo/graph/node_rewrite.h"

namespace zo {

bool isBlendMatMul(ByteView node) {
    bool nameOk = false, isMatMul = false, hasAttribute = false, domainOk = true;
    uint64_t inputs = 0;
    ProtoCursor c(node);
    ProtoField f;
    while (protoNextField(c, f)) {
        // Only length-delimited fields count, so a varint carrying an input's field number is
        // ignored rather than counted.
        if (f.wireType != kWireBytes) continue;
        switch (f.number) {
            case onnxf::kNodeInput: ++inputs; break;
            case onnxf::kNodeName: nameOk = viewIs(f.payload, "/s2/blend"); break;
            case onnxf::kNodeOpType: isMatMul = viewIs(f.payload, "MatMul"); break;
            case onnxf::kNodeAttribute: hasAttribute = true; break;
            case onnxf::kNodeDomain:
                if (!isDefaultDomain(f.payload)) domainOk = false;
                break;
            default: break;
        }
    }
    return isMatMul && nameOk && domainOk && !hasAttribute && inputs == 2;
}

uint64_t rewriteBlendToGemm(Bytes& model) {
    const uint64_t count = countModelNodes(model, isBlendMatMul);
    if (count == 0) return 0;
    Bytes out = rebuildNodes(
        model, isBlendMatMul,
        [](ByteView node, Bytes& o) {
            // Copying every other field in order keeps inputs, outputs and name as they were. The
            // op type is written last, after the copied fields.
            copyFieldsExcept(node, {onnxf::kNodeOpType, onnxf::kNodeDomain}, o);
            protoWriteBytesField(o, onnxf::kNodeOpType, "Gemm", 4);
        },
        count, {16, 16, 8});
    // The swap happens only after the rebuild returns, so a throw leaves `model` untouched.
    model.swap(out);
    return count;
}

}  // namespace zo
