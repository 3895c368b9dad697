// A small ONNX model writer for one-node test graphs: just the protobuf
// fields a graph of a few nodes with typed inputs and outputs needs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace onnxw {

// A dimension: a known value (>= 0), a symbolic name, or unknown (neither).
struct Dim {
    // Implicit from an integer so shape lists can mix numbers and names, e.g. {1, "k", 1, 1, 2}; a
    // negative value with no name writes an empty dimension, which ONNX reads as unknown.
    Dim(int64_t v) : value(v) {}
    Dim(const char* p) : param(p) {}
    // Value -1 and an empty name make detail::value write a dimension with neither dim_value nor
    // dim_param, so the axis keeps its place in the rank but has no size.
    static Dim unknown() { return Dim(int64_t{-1}); }
    int64_t value = -1;
    std::string param;
};

struct Value {
    std::string name;
    std::vector<Dim> dims;
    // With hasShape true and no dims, value() writes an empty shape, which declares a rank-0
    // scalar rather than an unknown rank.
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
    // Aggregate initialisation follows field order: name, i, s, isString; ints stays empty and
    // isInts false.
    static Attr integer(std::string n, int64_t v) { return {std::move(n), v, {}, false}; }
    static Attr text(std::string n, std::string v) { return {std::move(n), 0, std::move(v), true}; }
    // Fills every field up to isInts so that attr() takes the INTS branch.
    static Attr list(std::string n, std::vector<int64_t> v) { return {std::move(n), 0, {}, false, std::move(v), true}; }
};

struct Node {
    std::string opType;
    std::string domain;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<Attr> attrs = {};
    std::string name = "n0";
};

struct Initializer {
    std::string name;
    std::vector<int64_t> dims;
    // initializer() picks the type from the vectors: int8s non-empty gives INT8, else int64s
    // non-empty gives INT64, else FLOAT from floats.
    std::vector<int64_t> int64s;  // an INT64 tensor (Resize sizes, Transpose-free consts)
    std::vector<float> floats;    // or a FLOAT tensor
    std::vector<int8_t> int8s = {};  // or an INT8 tensor
};

struct Graph {
    std::vector<Node> nodes;
    std::vector<Value> inputs;
    std::vector<Value> outputs;
    std::vector<Initializer> initializers;
    // Each pair becomes one opset_import in modelBytes; an empty domain is the default ONNX domain
    // and is written without a domain field.
    std::vector<std::pair<std::string, int64_t>> opsets = {{"", 17}, {"com.vantorix", 1}};
};

namespace detail {

// Protobuf base-128 varint, low seven bits first, with the high bit set on every byte but the
// last: 300 is written as 0xAC 0x02. A negative int64 cast to uint64 takes ten bytes.
inline void varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(char(v | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}
// A field key is the field number shifted left by three, ORed with the wire type: 0 for varints, 2
// for length-delimited bytes.
inline void tag(std::string& out, int field, int wire) { varint(out, uint64_t(field) << 3 | wire); }
inline void num(std::string& out, int field, int64_t v) {
    tag(out, field, 0);
    varint(out, uint64_t(v));
}
inline void bytes(std::string& out, int field, const std::string& b) {
    tag(out, field, 2);
    varint(out, b.size());
    out += b;
}

// Builds a ValueInfoProto: name (1) and type (2), a TypeProto whose tensor_type (1) holds
// elem_type (1) and shape (2), each dimension carrying dim_value (1) or dim_param (2). A symbolic
// name takes precedence over a value.
inline std::string value(const Value& v) {
    std::string shape;
    for (const Dim& d : v.dims) {
        std::string dim;
        if (!d.param.empty())
            bytes(dim, 2, d.param);
        else if (d.value >= 0)
            num(dim, 1, d.value);
        // Every dimension is written even when empty, so unknown axes still count toward the rank.
        bytes(shape, 1, dim);
    }
    std::string tensor;
    num(tensor, 1, v.elemType);
    if (v.hasShape) bytes(tensor, 2, shape);
    std::string type;
    bytes(type, 1, tensor);
    std::string out;
    bytes(out, 1, v.name);
    bytes(out, 2, type);
    return out;
}

// AttributeProto fields: name 1, i 3, s 4, ints 8, and type 20 with INT 2, STRING 3, INTS 7.
// isString is checked first, so a string attribute ignores i and ints.
inline std::string attr(const Attr& a) {
    std::string out;
    bytes(out, 1, a.name);
    if (a.isString) {
        bytes(out, 4, a.s);
        num(out, 20, 3);
    } else if (a.isInts) {
        // Each element is its own unpacked varint field; an empty list writes only the name and
        // type.
        for (int64_t v : a.ints) num(out, 8, v);
        num(out, 20, 7);
    } else {
        num(out, 3, a.i);
        num(out, 20, 2);
    }
    return out;
}

// NodeProto fields: input 1, output 2, name 3, op_type 4, attribute 5, domain 7. An empty input
// name is written as an empty string, which ONNX reads as a skipped optional input.
inline std::string node(const Node& n) {
    std::string out;
    for (const auto& i : n.inputs) bytes(out, 1, i);
    for (const auto& o : n.outputs) bytes(out, 2, o);
    bytes(out, 3, n.name);
    bytes(out, 4, n.opType);
    for (const auto& a : n.attrs) bytes(out, 5, attr(a));
    if (!n.domain.empty()) bytes(out, 7, n.domain);
    return out;
}

// TensorProto fields: dims 1, data_type 2 (FLOAT 1, INT8 3, INT64 7), name 8, raw_data 9; the
// payload is the host memory of the chosen vector.
inline std::string initializer(const Initializer& t) {
    std::string out;
    for (int64_t d : t.dims) num(out, 1, d);
    // With both integer vectors empty the tensor is FLOAT, including one with no floats at all,
    // which becomes an empty FLOAT tensor.
    const bool f = t.int64s.empty() && t.int8s.empty();
    num(out, 2, f ? 1 : t.int8s.empty() ? 7 : 3);
    bytes(out, 8, t.name);
    // Raw size is the element count times the element size: 4 for float, 8 for int64, 1 for int8.
    std::string raw(f ? t.floats.size() * 4 : t.int8s.empty() ? t.int64s.size() * 8 : t.int8s.size(), '\0');
    if (f)
        std::memcpy(raw.data(), t.floats.data(), raw.size());
    else if (t.int8s.empty())
        std::memcpy(raw.data(), t.int64s.data(), raw.size());
    else
        std::memcpy(raw.data(), t.int8s.data(), raw.size());
    bytes(out, 9, raw);
    return out;
}

}  // namespace detail

// ModelProto fields: ir_version 1 (8 here), producer_name 2, graph 7, opset_import 8; the
// GraphProto holds node 1, name 2, initializer 5, input 11, output 12.
inline std::string modelBytes(const Graph& g) {
    using namespace detail;
    std::string graph;
    int n = 0;
    // Each node is copied, so the renaming below never touches g.
    for (Node nd : g.nodes) {
        // Nodes left with the default name are numbered by position, so the third node becomes
        // "n2"; explicitly named nodes keep their names.
        if (nd.name == "n0") nd.name = "n" + std::to_string(n);
        ++n;
        bytes(graph, 1, node(nd));
    }
    bytes(graph, 2, "test");
    for (const auto& t : g.initializers) bytes(graph, 5, initializer(t));
    for (const auto& v : g.inputs) bytes(graph, 11, value(v));
    for (const auto& v : g.outputs) bytes(graph, 12, value(v));
    std::string model;
    num(model, 1, 8);
    for (const auto& [domain, version] : g.opsets) {
        std::string opset;
        if (!domain.empty()) bytes(opset, 1, domain);
        num(opset, 2, version);
        bytes(model, 8, opset);
    }
    bytes(model, 2, "vantorix-tests");
    bytes(model, 7, graph);
    return model;
}

}  // namespace onnxw
