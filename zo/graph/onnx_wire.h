// Byte-level protobuf reader and writer for serialized ONNX models.
//
// The director passes never build a model object: they walk the ModelProto
// bytes field by field, read the few fields they need and write a new buffer
// in which untouched fields are copied byte for byte by their `whole` view.
// Malformed bytes throw std::runtime_error with an "onnx: " message; nothing
// here reads outside the span it was handed.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zo {

using Bytes = std::vector<uint8_t>;

// A read-only span over bytes owned elsewhere. {nullptr, 0} is the absent view.
struct ByteView {
    const uint8_t* data = nullptr;
    uint64_t size = 0;

    ByteView() = default;
    ByteView(const uint8_t* d, uint64_t n) : data(d), size(n) {}
    ByteView(const Bytes& b) : data(b.data()), size(b.size()) {}  // NOLINT: views of a buffer are the common case

    bool absent() const { return data == nullptr; }
    const uint8_t* begin() const { return data; }
    const uint8_t* end() const { return data + size; }
    std::string str() const { return size ? std::string(reinterpret_cast<const char*>(data), size) : std::string(); }
};

// Appends the bytes of a view.
inline void appendView(Bytes& out, ByteView v) {
    if (v.size) out.insert(out.end(), v.begin(), v.end());
}

inline bool viewIs(ByteView v, std::string_view s) {
    return v.size == s.size() && (s.empty() || std::memcmp(v.data, s.data(), s.size()) == 0);
}

struct ProtoCursor {
    const uint8_t* pos = nullptr;
    const uint8_t* end = nullptr;

    ProtoCursor() = default;
    ProtoCursor(const uint8_t* p, const uint8_t* e) : pos(p), end(e) {}
    explicit ProtoCursor(ByteView v) : pos(v.data), end(v.data + v.size) {}
};

// Wire types of the protobuf encoding that ONNX uses.
enum : uint32_t { kWireVarint = 0, kWireFixed64 = 1, kWireBytes = 2, kWireFixed32 = 5 };

struct ProtoField {
    uint32_t number = 0;    // tag >> 3
    uint32_t wireType = 0;  // tag & 7
    uint64_t value = 0;     // wire type 0 only
    ByteView payload;       // wire type 2 only: bytes after the length prefix
    ByteView whole;         // every wire type: tag, length prefix and contents

    bool is(uint32_t n, uint32_t w) const { return number == n && wireType == w; }
};

// Decodes the field at `c.pos` and advances past it; false at the end of the
// span. Throws "onnx: bad varint", "onnx: truncated" or "onnx: bad wire type".
bool protoNextField(ProtoCursor& c, ProtoField& f);

// Getters: each walks the span it is given and passes the reader's errors on.
ByteView protoGraphOf(ByteView model);
std::string protoStringField(ByteView msg, uint32_t number);
void protoStringFields(ByteView msg, uint32_t number, std::vector<std::string>& out);
ByteView protoFieldPayload(ByteView field);
ByteView nodeValueTensor(ByteView node);
bool tensorFloats(ByteView tensor, std::vector<float>& out);
void tensorDims(ByteView tensor, std::vector<int64_t>& out);
int64_t nodeGroupAttribute(ByteView node);

// Appends the varints of a packed repeated field's payload. Lenient: a varint
// cut short by the payload's end keeps the bits read so far.
void appendPackedVarints(ByteView payload, std::vector<int64_t>& out);

// One AttributeProto read to its end: of each field the last occurrence counts.
struct AttributeFields {
    ByteView name;          // `name` (1); absent view when missing
    ByteView s;             // `s` (4); absent view when missing
    bool hasS = false;
    uint64_t i = 0;         // `i` (3, varint)
    bool hasI = false;
    float f = 0.0f;         // `f` (2, fixed 32-bit)
    bool hasF = false;
    ByteView t;             // `t` (5): a TensorProto
    bool hasT = false;
    bool hasInts = false;   // any `ints` field (8), whatever its wire type
    std::vector<int64_t> ints;  // the `ints` values, unpacked and packed alike
};
AttributeFields readAttribute(ByteView attribute);

// Writers: append to `out`; lengths are always those of what was just built.
void protoWriteVarint(Bytes& out, uint64_t value);
void protoWriteVarintField(Bytes& out, uint32_t number, uint64_t value);
void protoWriteBytesField(Bytes& out, uint32_t number, const void* data, uint64_t len);
inline void protoWriteBytesField(Bytes& out, uint32_t number, ByteView v) { protoWriteBytesField(out, number, v.data, v.size); }
inline void protoWriteBytesField(Bytes& out, uint32_t number, const std::string& s) {
    protoWriteBytesField(out, number, s.data(), s.size());
}

// NodeProto `attribute` fields (field 5) holding one AttributeProto each.
void writeStringAttribute(Bytes& out, const char* text);  // the attribute is named "mode"
void writeStringAttribute(Bytes& out, const char* name, const char* text);
void writeIntAttribute(Bytes& out, const char* name, int64_t value);
void writeIntsAttribute(Bytes& out, const char* name, const int64_t* values, uint64_t count);

// A GraphProto `node` field with one output: inputs, output, name, op type,
// the already-encoded `attribute` fields, then `domain` unless it is null
// (the default domain).
void writeNode(Bytes& out, const char* opType, const std::vector<std::string>& inputs, const std::string& output,
               const std::string& name, ByteView attributes = {}, const char* domain = nullptr);

// A GraphProto `initializer` field: dims unpacked, data type, name, raw data.
void writeInitializer(Bytes& out, const std::string& name, int64_t dataType, const std::vector<int64_t>& dims,
                      const void* raw, uint64_t len);

struct GraphNode {
    ByteView span;  // whole `node` field inside the graph's buffer
    std::string opType;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

struct GraphListing {
    std::vector<GraphNode> nodes;
    std::unordered_set<std::string> initializerNames;
    std::unordered_set<std::string> inputNames;
};

// Reads a NodeProto in one walk: its first `op_type` and every `input` and
// `output`, empty names kept. The lists are appended to.
void readNodeNames(ByteView node, std::string& opType, std::vector<std::string>& inputs,
                   std::vector<std::string>& outputs);

// The GraphNode of one GraphProto `node` field (number 1, wire type 2).
GraphNode graphNodeOf(const ProtoField& nodeField);

// Reads a GraphProto payload once: its nodes, initializer names and graph
// input names. Appends to the outputs without clearing them.
void listGraph(ByteView graph, std::vector<GraphNode>& nodes, std::unordered_set<std::string>& initializerNames,
               std::unordered_set<std::string>& inputNames);
inline void listGraph(ByteView graph, GraphListing& l) { listGraph(graph, l.nodes, l.initializerNames, l.inputNames); }

// ONNX field numbers used by the director passes.
namespace onnxf {
// ModelProto
constexpr uint32_t kModelGraph = 7, kModelOpsetImport = 8, kModelMetadataProps = 14;
// GraphProto
constexpr uint32_t kGraphNode = 1, kGraphName = 2, kGraphInitializer = 5, kGraphInput = 11, kGraphOutput = 12,
                   kGraphValueInfo = 13;
// NodeProto
constexpr uint32_t kNodeInput = 1, kNodeOutput = 2, kNodeName = 3, kNodeOpType = 4, kNodeAttribute = 5,
                   kNodeDomain = 7;
// AttributeProto
constexpr uint32_t kAttrName = 1, kAttrF = 2, kAttrI = 3, kAttrS = 4, kAttrT = 5, kAttrInts = 8, kAttrType = 20;
constexpr uint64_t kAttrTypeInt = 2, kAttrTypeString = 3, kAttrTypeInts = 7;
// TensorProto
constexpr uint32_t kTensorDims = 1, kTensorDataType = 2, kTensorFloatData = 4, kTensorInt64Data = 7, kTensorName = 8,
                   kTensorRawData = 9;
constexpr int64_t kTensorFloat = 1, kTensorInt64 = 7;  // TensorProto.DataType
// ValueInfoProto, TypeProto, TensorShapeProto
constexpr uint32_t kValueInfoName = 1, kValueInfoType = 2, kTypeTensor = 1, kTensorTypeElem = 1, kTensorTypeShape = 2,
                   kShapeDim = 1, kDimValue = 1, kDimParam = 2;
// OperatorSetIdProto, StringStringEntryProto
constexpr uint32_t kOpsetDomain = 1, kOpsetVersion = 2, kEntryKey = 1, kEntryValue = 2;
}  // namespace onnxf

}  // namespace zo
