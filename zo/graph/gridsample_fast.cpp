/*
 * Finds default-domain GridSample nodes with bilinear sampling, border padding and align_corners
 * 0, and rewrites each into the engine's GridSampleFast operator. rewriteGridSampleFast first
 * counts matches over every top-level graph, then has rebuildNodes copy the model with each match
 * replaced, and swaps the copy into the caller's bytes only at the end.
 */
#include "zo/graph/gridsample_fast.h"

#include <string_view>

#include "zo/graph/node_rewrite.h"
#include "zo/graph/op_contract.h"

namespace zo {

bool matchStdGridSample(ByteView node) {
    // Later fields override earlier ones. mode and padding_mode start false, so they must appear;
    // domain and align_corners start true, so their absence passes.
    bool isGridSample = false, domainOk = true, modeOk = false, paddingOk = false, alignOk = true;
    ProtoCursor c(node);
    ProtoField f;
    while (protoNextField(c, f)) {
        if (f.is(onnxf::kNodeOpType, kWireBytes)) {
            isGridSample = viewIs(f.payload, "GridSample");
        } else if (f.is(onnxf::kNodeDomain, kWireBytes)) {
            if (!isDefaultDomain(f.payload)) domainOk = false;
        } else if (f.is(onnxf::kNodeAttribute, kWireBytes)) {
            const AttributeFields a = readAttribute(f.payload);
            if (viewIs(a.name, "mode"))
                modeOk = viewIs(a.s, "bilinear") || viewIs(a.s, "linear");
            else if (viewIs(a.name, "padding_mode"))
                paddingOk = viewIs(a.s, "border");
            else if (viewIs(a.name, "align_corners"))
                alignOk = !a.hasI || a.i == 0;
        }
    }
    return isGridSample && domainOk && modeOk && paddingOk && alignOk;
}

bool hasBakedGridSampleFast(ByteView model) {
    ProtoCursor mc(model);
    ProtoField mf;
    while (protoNextField(mc, mf)) {
        if (!mf.is(onnxf::kModelGraph, kWireBytes)) continue;
        ProtoCursor gc(mf.payload);
        ProtoField gf;
        while (protoNextField(gc, gf)) {
            if (!gf.is(onnxf::kGraphNode, kWireBytes)) continue;
            bool op = false, domain = false;
            ProtoCursor nc(gf.payload);
            ProtoField nf;
            while (protoNextField(nc, nf)) {
                if (nf.is(onnxf::kNodeOpType, kWireBytes)) op = viewIs(nf.payload, kOpGridSampleFast);
                else if (nf.is(onnxf::kNodeDomain, kWireBytes)) domain = viewIs(nf.payload, kOpDomain);
            }
            if (op && domain) return true;
        }
    }
    return false;
}

uint64_t rewriteGridSampleFast(Bytes& model) {
    const uint64_t count = countModelNodes(model, matchStdGridSample);
    if (count == 0) return 0;

    const std::string_view op = kOpGridSampleFast, domain = kOpDomain;
    // The import field is appended once, after the model's last field, and only when no
    // opset_import already names the engine's domain.
    const Bytes tail = importsOpDomain(model) ? Bytes() : opDomainImport();
    Bytes out = rebuildNodes(
        model, matchStdGridSample,
        [&](ByteView node, Bytes& o) {
            // Inputs, outputs and name survive byte for byte. Every attribute is dropped, and the
            // new op type and domain are written after the kept fields.
            copyFieldsExcept(node, {onnxf::kNodeOpType, onnxf::kNodeAttribute, onnxf::kNodeDomain}, o);
            protoWriteBytesField(o, onnxf::kNodeOpType, op.data(), op.size());
            protoWriteBytesField(o, onnxf::kNodeDomain, domain.data(), domain.size());
        },
        count, {64, 64, 32}, tail);
    // Swapping only after rebuildNodes has returned leaves `model` untouched if the rebuild
    // throws.
    model.swap(out);
    return count;
}

}  // namespace zo
