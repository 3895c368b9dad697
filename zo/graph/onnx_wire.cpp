/*
 * Reads and writes the protobuf wire format of ONNX messages directly. A ProtoCursor walks one
 * message, and protoNextField decodes one field at a time into views that point into the caller's
 * buffer, so that buffer must outlive them. Every finder and every attribute or tensor reader here
 * is built on that loop. The writers build nodes, attributes and initializers by filling an inner
 * buffer and then wrapping it in one length-prefixed field. Malformed input throws
 * std::runtime_error with an "onnx: " message.
 */
#include "zo/graph/onnx_wire.h"

#include <cstring>
#include <stdexcept>

namespace zo {

namespace {

// At most 10 bytes; bits above bit 63 are dropped; a continuation bit on the
// tenth byte or the span ending inside the varint is "onnx: bad varint".
uint64_t readVarint(ProtoCursor& c) {
    uint64_t v = 0;
    // Each byte carries seven payload bits, low group first: 0xAC 0x02 gives 0x2C | (0x02 << 7) =
    // 44 + 256 = 300. At shift 63 only the lowest payload bit still fits in the result.
    for (unsigned shift = 0;; shift += 7) {
        if (c.pos == c.end) throw std::runtime_error("onnx: bad varint");
        const uint8_t b = *c.pos++;
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
        if (shift >= 63) throw std::runtime_error("onnx: bad varint");
    }
}

uint64_t bytesLeft(const ProtoCursor& c) { return static_cast<uint64_t>(c.end - c.pos); }

void skipFixed(ProtoCursor& c, uint64_t n) {
    if (bytesLeft(c) < n) throw std::runtime_error("onnx: truncated");
    c.pos += n;
}

float floatAt(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);  // little-endian host
    return f;
}

void appendFloats(ByteView v, std::vector<float>& out) {
    // A trailing group of fewer than four bytes is ignored.
    for (uint64_t i = 0; i + 4 <= v.size; i += 4) out.push_back(floatAt(v.data + i));
}

// Calls `fn(attr)` with each AttributeProto of a node, read to its end, until
// `fn` returns true.
template <class Fn>
void forEachAttribute(ByteView node, Fn&& fn) {
    // Stops at the first attribute `fn` accepts, so in nodeValueTensor and nodeGroupAttribute the
    // first matching attribute wins.
    ProtoCursor c(node);
    ProtoField f;
    while (protoNextField(c, f))
        if (f.is(onnxf::kNodeAttribute, kWireBytes) && fn(readAttribute(f.payload))) return;
}

}  // namespace

bool protoNextField(ProtoCursor& c, ProtoField& f) {
    if (c.pos == c.end) return false;
    const uint8_t* start = c.pos;
    const uint64_t tag = readVarint(c);
    ProtoField r;
    // The tag holds the field number above three wire-type bits: tag 0x0A is field 1, wire type 2.
    r.number = static_cast<uint32_t>(tag >> 3);
    r.wireType = static_cast<uint32_t>(tag & 7);
    switch (r.wireType) {
        case kWireVarint:
            r.value = readVarint(c);
            break;
        case kWireFixed64:
            // Fixed-width fields keep no value; readers take their bytes from the end of `whole`.
            skipFixed(c, 8);
            break;
        case kWireBytes: {
            const uint64_t len = readVarint(c);
            // The length is checked against the bytes left before advancing, so a payload never
            // reaches past the span being read.
            if (len > bytesLeft(c)) throw std::runtime_error("onnx: truncated");
            r.payload = ByteView(c.pos, len);
            c.pos += len;
            break;
        }
        case kWireFixed32:
            skipFixed(c, 4);
            break;
        default:
            // Wire types 3 and 4 (groups) and the unused 6 and 7 are rejected.
            throw std::runtime_error("onnx: bad wire type");
    }
    r.whole = ByteView(start, static_cast<uint64_t>(c.pos - start));
    f = r;
    return true;
}

ByteView protoGraphOf(ByteView model) {
    ProtoCursor c(model);
    ProtoField f;
    while (protoNextField(c, f))
        if (f.is(onnxf::kModelGraph, kWireBytes)) return f.payload;
    return {};
}

std::string protoStringField(ByteView msg, uint32_t number) {
    ProtoCursor c(msg);
    ProtoField f;
    // The first matching field wins; a missing field and an empty one both yield an empty string.
    while (protoNextField(c, f))
        if (f.is(number, kWireBytes)) return f.payload.str();
    return {};
}

void protoStringFields(ByteView msg, uint32_t number, std::vector<std::string>& out) {
    ProtoCursor c(msg);
    ProtoField f;
    while (protoNextField(c, f))
        if (f.is(number, kWireBytes)) out.push_back(f.payload.str());
}

ByteView protoFieldPayload(ByteView field) {
    ProtoCursor c(field);
    ProtoField f;
    // `field` is a whole encoded field such as GraphNode::span. A first field that is not
    // length-delimited gives an absent view.
    if (protoNextField(c, f) && f.wireType == kWireBytes) return f.payload;
    return {};
}

ByteView nodeValueTensor(ByteView node) {
    ByteView found;
    forEachAttribute(node, [&](const AttributeFields& a) {
        if (!a.hasT || !viewIs(a.name, "value")) return false;
        found = a.t;
        return true;
    });
    return found;
}

int64_t nodeGroupAttribute(ByteView node) {
    // Starts at 1, the Conv default, for a node with no integer group attribute.
    int64_t group = 1;
    forEachAttribute(node, [&](const AttributeFields& a) {
        if (!a.hasI || !viewIs(a.name, "group")) return false;
        // The varint is reinterpreted, so a negative group written as a ten-byte varint reads back
        // negative.
        group = static_cast<int64_t>(a.i);
        return true;
    });
    return group;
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
            // A fixed32 field's four value bytes are the last four of `whole`.
            a.f = floatAt(f.whole.end() - 4);
            a.hasF = true;
        } else if (f.is(onnxf::kAttrT, kWireBytes)) {
            a.t = f.payload;
            a.hasT = true;
        } else if (f.number == onnxf::kAttrInts) {
            a.hasInts = true;
            if (f.wireType == kWireVarint) a.ints.push_back(static_cast<int64_t>(f.value));
            else if (f.wireType == kWireBytes) appendPackedVarints(f.payload, a.ints);
        }
    }
    return a;
}

void appendPackedVarints(ByteView payload, std::vector<int64_t>& out) {
    const uint8_t* p = payload.begin();
    const uint8_t* e = payload.end();
    while (p < e) {
        uint64_t v = 0;
        // Unlike readVarint, this never throws: bits past 64 are dropped, and a varint cut off by
        // the payload's end is still pushed.
        for (unsigned shift = 0; p < e; shift += 7) {
            const uint8_t b = *p++;
            if (shift < 64) v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
        }
        out.push_back(static_cast<int64_t>(v));
    }
}

bool tensorFloats(ByteView tensor, std::vector<float>& out) {
    out.clear();
    bool hasType = false, hasRaw = false;
    uint64_t dataType = 0;
    ByteView raw;
    ProtoCursor c(tensor);
    ProtoField f;
    while (protoNextField(c, f)) {
        if (f.is(onnxf::kTensorDataType, kWireVarint)) dataType = f.value, hasType = true;
        else if (f.is(onnxf::kTensorRawData, kWireBytes)) raw = f.payload, hasRaw = true;
        else if (f.is(onnxf::kTensorFloatData, kWireFixed32)) out.push_back(floatAt(f.whole.end() - 4));
        else if (f.is(onnxf::kTensorFloatData, kWireBytes)) appendFloats(f.payload, out);
    }
    if (!hasType || dataType != static_cast<uint64_t>(onnxf::kTensorFloat)) return false;
    // raw_data, when present, replaces whatever float_data gathered in either its packed or
    // unpacked form.
    if (hasRaw) {
        out.clear();
        appendFloats(raw, out);
    }
    return !out.empty();
}

void tensorDims(ByteView tensor, std::vector<int64_t>& out) {
    out.clear();
    ProtoCursor c(tensor);
    ProtoField f;
    while (protoNextField(c, f)) {
        // Dims are read both unpacked and packed, because writeInitializer writes the first form
        // and other encoders may use the second.
        if (f.is(onnxf::kTensorDims, kWireVarint)) {
            out.push_back(static_cast<int64_t>(f.value));
        } else if (f.is(onnxf::kTensorDims, kWireBytes)) {
            appendPackedVarints(f.payload, out);
        }
    }
}

void protoWriteVarint(Bytes& out, uint64_t value) {
    // 300 is written as 0xAC (low seven bits 0x2C plus the continuation bit), then 0x02. A
    // negative int64 cast to uint64 takes the full ten bytes.
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

void protoWriteVarintField(Bytes& out, uint32_t number, uint64_t value) {
    protoWriteVarint(out, (static_cast<uint64_t>(number) << 3) | kWireVarint);
    protoWriteVarint(out, value);
}

void protoWriteBytesField(Bytes& out, uint32_t number, const void* data, uint64_t len) {
    protoWriteVarint(out, (static_cast<uint64_t>(number) << 3) | kWireBytes);
    protoWriteVarint(out, len);
    const auto* p = static_cast<const uint8_t*>(data);
    // A zero length still writes the tag and a zero length byte, which reads back as a present but
    // empty field.
    if (len) out.insert(out.end(), p, p + len);
}

namespace {

void writeCString(Bytes& out, uint32_t number, const char* text) {
    protoWriteBytesField(out, number, text, std::strlen(text));
}

}  // namespace

// The one-argument form names the attribute "mode", which serves both Pad's "edge" and
// DepthToSpace's "CRD".
void writeStringAttribute(Bytes& out, const char* text) { writeStringAttribute(out, "mode", text); }

void writeStringAttribute(Bytes& out, const char* name, const char* text) {
    Bytes a;
    writeCString(a, onnxf::kAttrName, name);
    writeCString(a, onnxf::kAttrS, text);
    protoWriteVarintField(a, onnxf::kAttrType, onnxf::kAttrTypeString);
    protoWriteBytesField(out, onnxf::kNodeAttribute, a);
}

void writeIntAttribute(Bytes& out, const char* name, int64_t value) {
    Bytes a;
    writeCString(a, onnxf::kAttrName, name);
    protoWriteVarintField(a, onnxf::kAttrI, static_cast<uint64_t>(value));
    protoWriteVarintField(a, onnxf::kAttrType, onnxf::kAttrTypeInt);
    protoWriteBytesField(out, onnxf::kNodeAttribute, a);
}

void writeIntsAttribute(Bytes& out, const char* name, const int64_t* values, uint64_t count) {
    Bytes a;
    writeCString(a, onnxf::kAttrName, name);
    // Each value is its own unpacked varint field; readAttribute accepts this form as well as the
    // packed one.
    for (uint64_t i = 0; i < count; ++i) protoWriteVarintField(a, onnxf::kAttrInts, static_cast<uint64_t>(values[i]));
    protoWriteVarintField(a, onnxf::kAttrType, onnxf::kAttrTypeInts);
    protoWriteBytesField(out, onnxf::kNodeAttribute, a);
}

void writeNode(Bytes& out, const char* opType, const std::vector<std::string>& inputs, const std::string& output,
               const std::string& name, ByteView attributes, const char* domain) {
    Bytes n;
    for (const auto& in : inputs) protoWriteBytesField(n, onnxf::kNodeInput, in);
    protoWriteBytesField(n, onnxf::kNodeOutput, output);
    protoWriteBytesField(n, onnxf::kNodeName, name);
    writeCString(n, onnxf::kNodeOpType, opType);
    appendView(n, attributes);
    // A null domain writes no domain field, which leaves the node in the default domain.
    if (domain) writeCString(n, onnxf::kNodeDomain, domain);
    protoWriteBytesField(out, onnxf::kGraphNode, n);
}

void writeInitializer(Bytes& out, const std::string& name, int64_t dataType, const std::vector<int64_t>& dims,
                      const void* raw, uint64_t len) {
    Bytes t;
    for (int64_t d : dims) protoWriteVarintField(t, onnxf::kTensorDims, static_cast<uint64_t>(d));
    protoWriteVarintField(t, onnxf::kTensorDataType, static_cast<uint64_t>(dataType));
    protoWriteBytesField(t, onnxf::kTensorName, name);
    // Dims are written unpacked and the data goes in raw_data, so tensorFloats reads it back
    // through its raw path.
    protoWriteBytesField(t, onnxf::kTensorRawData, raw, len);
    protoWriteBytesField(out, onnxf::kGraphInitializer, t);
}

void readNodeNames(ByteView node, std::string& opType, std::vector<std::string>& inputs,
                   std::vector<std::string>& outputs) {
    bool hasOpType = false;
    ProtoCursor c(node);
    ProtoField f;
    while (protoNextField(c, f)) {
        // Only length-delimited fields carry names. Empty input names are pushed too, so each
        // input stays at its slot, and the vectors are appended to rather than cleared.
        if (f.wireType != kWireBytes) continue;
        if (f.number == onnxf::kNodeInput) {
            inputs.push_back(f.payload.str());
        } else if (f.number == onnxf::kNodeOutput) {
            outputs.push_back(f.payload.str());
        } else if (f.number == onnxf::kNodeOpType && !hasOpType) {
            opType = f.payload.str();
            hasOpType = true;
        }
    }
}

GraphNode graphNodeOf(const ProtoField& nodeField) {
    GraphNode n;
    // `span` is the whole encoded field, tag and length included; protoFieldPayload recovers the
    // NodeProto from it.
    n.span = nodeField.whole;
    readNodeNames(nodeField.payload, n.opType, n.inputs, n.outputs);
    return n;
}

void listGraph(ByteView graph, std::vector<GraphNode>& nodes, std::unordered_set<std::string>& initializerNames,
               std::unordered_set<std::string>& inputNames) {
    ProtoCursor c(graph);
    ProtoField f;
    while (protoNextField(c, f)) {
        if (f.is(onnxf::kGraphNode, kWireBytes)) {
            nodes.push_back(graphNodeOf(f));
        } else if (f.is(onnxf::kGraphInitializer, kWireBytes)) {
            // A tensor or input without a name contributes the empty string.
            initializerNames.insert(protoStringField(f.payload, onnxf::kTensorName));
        } else if (f.is(onnxf::kGraphInput, kWireBytes)) {
            inputNames.insert(protoStringField(f.payload, onnxf::kValueInfoName));
        }
    }
}

}  // namespace zo
