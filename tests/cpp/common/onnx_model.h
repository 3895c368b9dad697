// Small ONNX models for operator tests and benchmarks: a few nodes with typed
// (possibly symbolic or rank-unknown) inputs and outputs, written with the
// engine's wire writers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zo/graph/onnx_wire.h"

namespace onnxw {

// A dimension: a known value (>= 0), a symbolic name, or unknown (neither).
struct Dim {
    // Not explicit, so a literal such as 64 or "N" converts to a Dim inside a braced list like {1,
    // "N", 64}.
    Dim(int64_t v) : value(v) {}
    // A symbolic dim keeps value -1. value() tests param first, so the name wins.
    Dim(const char* p) : param(p) {}
    // -1 with no param makes value() write a dim message with neither field set.
    static Dim unknown() { return Dim(int64_t{-1}); }
    int64_t value = -1;
    std::string param;
};

struct Value {
    std::string name;
    std::vector<Dim> dims;
    // With hasShape false, the type gets no shape field at all. An empty dims with hasShape true
    // writes an empty shape instead, which is rank 0.
    bool hasShape = true;  // false: a tensor of unknown rank
    int elemType = 1;      // FLOAT
};

struct Attr {
    std::string name;
    int64_t i = 0;
    std::string s;
    bool isString = false;
    std::vector<int64_t> ints = {};
    bool isInts = false;
    // The factories rely on the aggregate order name, i, s, isString, ints, isInts; reordering
    // these fields breaks them.
    static Attr integer(std::string n, int64_t v) { return {std::move(n), v, {}, false}; }
    static Attr text(std::string n, std::string v) { return {std::move(n), 0, std::move(v), true}; }
    // attr() does not handle lists. node() sends attributes with isInts set to writeIntsAttribute
    // instead.
    static Attr list(std::string n, std::vector<int64_t> v) { return {std::move(n), 0, {}, false, std::move(v), true}; }
};

struct Node {
    std::string opType;
    std::string domain;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<Attr> attrs = {};
    // modelBytes replaces "n0" with "n" plus the node's index. A node deliberately named "n0" at
    // index 3 is therefore renamed "n3".
    std::string name = "n0";
};

struct Initializer {
    std::string name;
    std::vector<int64_t> dims;
    // initializer() checks int8s, uint8s, int32s and int64s in that order, then falls back to
    // floats, so only the first non-empty vector is written.
    std::vector<int64_t> int64s;  // an INT64 tensor (Resize sizes, Transpose-free consts)
    std::vector<float> floats;    // or a FLOAT tensor
    std::vector<int8_t> int8s = {};  // or an INT8 tensor
    std::vector<uint8_t> uint8s = {};  // or a UINT8 tensor
    std::vector<int32_t> int32s = {};  // or an INT32 tensor
};

struct Graph {
    std::vector<Node> nodes;
    std::vector<Value> inputs;
    std::vector<Value> outputs;
    std::vector<Initializer> initializers;
    // The default imports are the standard domain at 17 and a custom domain at 1; modelBytes
    // writes them in this order.
    std::vector<std::pair<std::string, int64_t>> opsets = {{"", 17}, {"com.vantorix", 1}};
};

namespace detail {

using zo::Bytes;
namespace f = zo::onnxf;

inline void num(Bytes& out, uint32_t field, int64_t v) { zo::protoWriteVarintField(out, field, uint64_t(v)); }
inline void bytes(Bytes& out, uint32_t field, const Bytes& b) { zo::protoWriteBytesField(out, field, b.data(), b.size()); }
inline void bytes(Bytes& out, uint32_t field, const std::string& s) { zo::protoWriteBytesField(out, field, s); }

// For dims {1, "N", Dim::unknown()} the shape holds dim_value 1, dim_param "N" and an empty dim
// message.
inline Bytes value(const Value& v) {
    Bytes shape;
    for (const Dim& d : v.dims) {
        Bytes dim;
        if (!d.param.empty())
            bytes(dim, f::kDimParam, d.param);
        else if (d.value >= 0)
            num(dim, f::kDimValue, d.value);
        // The dim is written even when it is empty, so the rank survives for unknown dims.
        bytes(shape, f::kShapeDim, dim);
    }
    Bytes tensor;
    num(tensor, f::kTensorTypeElem, v.elemType);
    if (v.hasShape) bytes(tensor, f::kTensorTypeShape, shape);
    Bytes type;
    bytes(type, f::kTypeTensor, tensor);
    Bytes out;
    bytes(out, f::kValueInfoName, v.name);
    bytes(out, f::kValueInfoType, type);
    return out;
}

inline Bytes attr(const Attr& a) {
    Bytes out;
    bytes(out, f::kAttrName, a.name);
    // Only string and integer attributes are written here; anything else is written as an integer
    // attribute with i.
    if (a.isString) {
        bytes(out, f::kAttrS, a.s);
        num(out, f::kAttrType, int64_t(f::kAttrTypeString));
    } else {
        num(out, f::kAttrI, a.i);
        num(out, f::kAttrType, int64_t(f::kAttrTypeInt));
    }
    return out;
}

inline Bytes node(const Node& n) {
    Bytes out;
    for (const auto& i : n.inputs) bytes(out, f::kNodeInput, i);
    for (const auto& o : n.outputs) bytes(out, f::kNodeOutput, o);
    // The name is always written, unlike graphtest::node, which leaves out an empty name.
    bytes(out, f::kNodeName, n.name);
    bytes(out, f::kNodeOpType, n.opType);
    for (const auto& a : n.attrs) {
        if (a.isInts)
            zo::writeIntsAttribute(out, a.name.c_str(), a.ints.data(), a.ints.size());  // writes the whole field
        else
            bytes(out, f::kNodeAttribute, attr(a));
    }
    if (!n.domain.empty()) bytes(out, f::kNodeDomain, n.domain);
    return out;
}

// Data type numbers follow ONNX's TensorProto: 3 INT8, 2 UINT8, 6 INT32, 7 INT64. The last
// argument is a byte count, so 32-bit and 64-bit counts are scaled by 4 and 8. With every vector
// empty, a FLOAT tensor with no data is written.
inline void initializer(Bytes& graph, const Initializer& t) {
    if (!t.int8s.empty())
        zo::writeInitializer(graph, t.name, 3, t.dims, t.int8s.data(), t.int8s.size());
    else if (!t.uint8s.empty())
        zo::writeInitializer(graph, t.name, 2, t.dims, t.uint8s.data(), t.uint8s.size());
    else if (!t.int32s.empty())
        zo::writeInitializer(graph, t.name, 6, t.dims, t.int32s.data(), t.int32s.size() * 4);
    else if (!t.int64s.empty())
        zo::writeInitializer(graph, t.name, 7, t.dims, t.int64s.data(), t.int64s.size() * 8);
    else
        zo::writeInitializer(graph, t.name, f::kTensorFloat, t.dims, t.floats.data(), t.floats.size() * 4);
}

}  // namespace detail

// Graph fields are written as nodes, name "test", initializers, inputs, outputs. Then the model is
// written as ir_version, opset imports, graph.
inline std::string modelBytes(const Graph& g) {
    using namespace detail;
    Bytes graph;
    int n = 0;
    // nd is a copy, so renaming it leaves g unchanged.
    for (Node nd : g.nodes) {
        // Three unnamed nodes become n0, n1, n2. A node named "x" keeps "x" but still advances n.
        if (nd.name == "n0") nd.name = "n" + std::to_string(n);
        ++n;
        bytes(graph, f::kGraphNode, node(nd));
    }
    bytes(graph, f::kGraphName, std::string("test"));
    for (const auto& t : g.initializers) initializer(graph, t);
    for (const auto& v : g.inputs) bytes(graph, f::kGraphInput, value(v));
    for (const auto& v : g.outputs) bytes(graph, f::kGraphOutput, value(v));
    Bytes model;
    num(model, 1, 8);  // ir_version
    for (const auto& [domain, version] : g.opsets) {
        Bytes opset;
        if (!domain.empty()) bytes(opset, f::kOpsetDomain, domain);
        num(opset, f::kOpsetVersion, version);
        bytes(model, f::kModelOpsetImport, opset);
    }
    bytes(model, f::kModelGraph, graph);
    // The bytes are copied into a std::string for callers that take model text.
    return std::string(model.begin(), model.end());
}

}  // namespace onnxw
