// Small builders of serialized ONNX messages for the graph tests, written
// with the engine's own wire writers. Each returns the message's bytes (not
// wrapped in a field) unless its name says otherwise.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "zo/graph/onnx_wire.h"

namespace graphtest {

using zo::Bytes;
namespace f = zo::onnxf;

// Appends b to the end of a and returns a, so the builders below can chain field bytes with +=.
inline Bytes& operator+=(Bytes& a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes a by value, so the left operand is copied and b is appended to the copy; neither argument
// changes.
inline Bytes operator+(Bytes a, const Bytes& b) { return a += b; }

// Wraps payload as a length-delimited field with the given number; this is how one message is
// nested inside another, as in field(kTypeTensor, tensor).
inline Bytes field(uint32_t number, const Bytes& payload) {
    Bytes out;
    zo::protoWriteBytesField(out, number, payload);
    return out;
}

// A string overload, so names and op types are written as text without first building a Bytes.
inline Bytes field(uint32_t number, const std::string& s) {
    Bytes out;
    zo::protoWriteBytesField(out, number, s);
    return out;
}

// Negative values must be cast to uint64_t by the caller, as intAttr does.
inline Bytes varint(uint32_t number, uint64_t v) {
    Bytes out;
    zo::protoWriteVarintField(out, number, v);
    return out;
}

// A float tensor type with the given dims; a negative dim is symbolic.
inline Bytes valueInfo(const std::string& name, std::initializer_list<int64_t> dims) {
    Bytes shape;
    // For dims {1, -1, 4} the shape holds dim_value 1, dim_param "n" and dim_value 4. Every
    // symbolic dim gets the same name "n".
    for (int64_t d : dims) shape += field(f::kShapeDim, d < 0 ? field(f::kDimParam, std::string("n")) : varint(f::kDimValue, uint64_t(d)));
    // Element type 1 is FLOAT in ONNX's TensorProto numbering, so every value built here is a
    // float tensor.
    Bytes tensor = varint(f::kTensorTypeElem, 1);
    tensor += field(f::kTensorTypeShape, shape);
    Bytes vi = field(f::kValueInfoName, name);
    // The tensor type is nested twice: inside TypeProto's tensor field, then inside the value
    // info's type field.
    vi += field(f::kValueInfoType, field(f::kTypeTensor, tensor));
    return vi;
}

inline Bytes intAttr(const std::string& name, int64_t v) {
    Bytes a = field(f::kAttrName, name);
    a += varint(f::kAttrI, uint64_t(v));
    // Type 2 marks the attribute as INT in ONNX's AttributeProto, written beside the i field for
    // readers that check it.
    a += varint(f::kAttrType, 2);
    return a;
}

// Fields are written in this order: inputs, outputs, name, op type, attributes, domain. The name
// and domain are left out when empty, so a node with no domain is in the default one.
inline Bytes node(const std::string& op, std::vector<std::string> inputs, std::vector<std::string> outputs,
                  const std::string& domain = "", std::vector<Bytes> attrs = {}, const std::string& name = "") {
    Bytes n;
    for (const auto& i : inputs) n += field(f::kNodeInput, i);
    for (const auto& o : outputs) n += field(f::kNodeOutput, o);
    if (!name.empty()) n += field(f::kNodeName, name);
    n += field(f::kNodeOpType, op);
    for (const auto& a : attrs) n += field(f::kNodeAttribute, a);
    if (!domain.empty()) n += field(f::kNodeDomain, domain);
    return n;
}

inline Bytes placeholder(int64_t k, std::vector<std::string> inputs, std::vector<std::string> outputs) {
    // A MemberNode in the compose domain whose only attribute is the integer k.
    return node("MemberNode", std::move(inputs), std::move(outputs), "ai.vantorix.compose_v2", {intAttr("k", k)});
}

inline Bytes floatTensor(const std::string& name, std::vector<float> values) {
    // The tensor is one-dimensional: its single dim is the value count. Its raw data is the
    // floats' bytes in host order, so {1.5f, 2.0f} gives dims 2 and 8 raw bytes.
    Bytes t = varint(f::kTensorDims, values.size());
    t += varint(f::kTensorDataType, 1);
    t += field(f::kTensorName, name);
    const auto* p = reinterpret_cast<const uint8_t*>(values.data());
    t += field(f::kTensorRawData, Bytes(p, p + values.size() * 4));
    return t;
}

// A graph from (number, payload) pairs, in order.
inline Bytes graph(std::initializer_list<std::pair<uint32_t, Bytes>> fields) {
    Bytes g;
    // Each pair becomes one field of the graph message, in the given order; a number given twice
    // becomes a repeated field.
    for (const auto& [n, p] : fields) g += field(n, p);
    return g;
}

// One metadata_props entry, already wrapped in its model field, so it can be passed straight into
// model's tail.
inline Bytes metadata(const std::string& key, const std::string& value) {
    Bytes e = field(f::kEntryKey, key);
    e += field(f::kEntryValue, value);
    return field(f::kModelMetadataProps, e);
}

// An opset_import entry, already wrapped. The domain field is omitted when empty, which means the
// default ONNX domain.
inline Bytes opset(const std::string& domain, uint64_t version) {
    Bytes o;
    if (!domain.empty()) o += field(f::kOpsetDomain, domain);
    o += varint(f::kOpsetVersion, version);
    return field(f::kModelOpsetImport, o);
}

// ModelProto: ir_version, opset imports, the graph, then `tail` fields.
inline Bytes model(const Bytes& graphPayload, const Bytes& tail = {}, uint64_t irVersion = 8) {
    // Field 1 of ModelProto is ir_version.
    Bytes m = varint(1, irVersion);
    // Every model imports the default domain at version 17; any other import has to come through
    // tail.
    m += opset("", 17);
    m += field(f::kModelGraph, graphPayload);
    // tail goes last, after the graph, so metadata or extra opset entries follow the graph in wire
    // order.
    m += tail;
    return m;
}

}  // namespace graphtest
