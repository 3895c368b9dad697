/*
 * Tests the protobuf wire reader and writer used for ONNX bytes. ProtoCursor and protoNextField
 * walk the fields of a byte span and throw std::runtime_error with an "onnx: " message on
 * malformed input. The getters (graph, strings, payload, group, value tensor, floats, dims) are
 * built on top of this walk. The writers emit attributes, nodes and initializers, which the tests
 * compare byte for byte and read back through the getters. `Exact` copies the input into a heap
 * buffer of exactly its size, so the random-input tests catch any read past the end under ASan.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/onnx_build.h"
#include "zo/graph/onnx_wire.h"

using graphtest::field;
using graphtest::varint;
using graphtest::operator+;
using graphtest::operator+=;
using zo::ByteView;
using zo::Bytes;
using zo::ProtoCursor;
using zo::ProtoField;

namespace {

Bytes bytes(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

// Heap copy of exactly the given bytes, so that ASan sees any read past the end.
struct Exact {
    std::unique_ptr<uint8_t[]> buf;
    uint64_t n;
    // At least one byte is allocated so an empty input still has a valid pointer, while n keeps
    // the true size of 0.
    explicit Exact(const Bytes& b) : buf(new uint8_t[b.empty() ? 1 : b.size()]), n(b.size()) {
        if (n) std::memcpy(buf.get(), b.data(), n);
    }
    ByteView view() const { return ByteView(buf.get(), n); }
};

// Fields of `b`; their views point into `b`.
std::vector<ProtoField> readAll(const Bytes& b) {
    // The returned views point into `b`, so `b` must outlive them.
    ProtoCursor c{ByteView(b)};
    std::vector<ProtoField> out;
    ProtoField f;
    while (zo::protoNextField(c, f)) out.push_back(f);
    return out;
}

// Returns the exception message, or an empty string when every field parses.
std::string readError(const Bytes& b) {
    try {
        Exact e(b);
        ProtoCursor c(e.view());
        ProtoField f;
        while (zo::protoNextField(c, f)) {
        }
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Copies each float's bytes in host order, as raw_data and float_data expect on a little-endian
// host.
Bytes floatBytes(std::initializer_list<float> v) {
    Bytes b;
    for (float x : v) {
        uint8_t p[4];
        std::memcpy(p, &x, 4);
        b.insert(b.end(), p, p + 4);
    }
    return b;
}

}  // namespace

// On an empty span the getters return neutral values: an absent view, an empty string and a group
// of 1. tensorFloats returns false after clearing its output.
TEST(OnnxWire, EmptySpanHasNoFields) {
    ByteView empty;
    ProtoCursor c(empty);
    ProtoField f;
    EXPECT_FALSE(zo::protoNextField(c, f));
    EXPECT_TRUE(zo::protoGraphOf(empty).absent());
    EXPECT_EQ(zo::protoStringField(empty, 1), "");
    EXPECT_EQ(zo::nodeGroupAttribute(empty), 1);
    std::vector<float> fl{1.0f};
    EXPECT_FALSE(zo::tensorFloats(empty, fl));
    EXPECT_TRUE(fl.empty());
    EXPECT_TRUE(zo::protoFieldPayload(empty).absent());
    EXPECT_TRUE(zo::nodeValueTensor(empty).absent());
}

// `whole` spans tag plus value. Field 20 needs a two-byte tag (0xA0 0x01), so its whole span is 3
// bytes.
TEST(OnnxWire, DecodesEveryWireTypeWithWholeSpans) {
    const Bytes b = bytes({0x00, 0x05,                                // field 0 varint 5
                           0x09, 1, 2, 3, 4, 5, 6, 7, 8,              // field 1 fixed64
                           0x12, 0x02, 'h', 'i',                      // field 2 bytes "hi"
                           0x1D, 9, 9, 9, 9,                          // field 3 fixed32
                           0xA0, 0x01, 0x07});                        // field 20 varint 7
    const auto fs = readAll(b);
    ASSERT_EQ(fs.size(), 5u);
    EXPECT_EQ(fs[0].number, 0u);
    EXPECT_EQ(fs[0].value, 5u);
    EXPECT_EQ(fs[0].whole.size, 2u);
    EXPECT_EQ(fs[1].wireType, 1u);
    EXPECT_EQ(fs[1].whole.size, 9u);
    EXPECT_EQ(fs[2].payload.str(), "hi");
    EXPECT_EQ(fs[2].whole.size, 4u);
    EXPECT_EQ(fs[3].wireType, 5u);
    EXPECT_EQ(fs[3].whole.size, 5u);
    EXPECT_EQ(fs[4].number, 20u);
    EXPECT_EQ(fs[4].value, 7u);
    EXPECT_EQ(fs[4].whole.size, 3u);
}

TEST(OnnxWire, VarintEdges) {
    // Nine 0x80 then 0x01: exactly 2^63.
    Bytes ten = bytes({0x08});
    for (int i = 0; i < 9; ++i) ten.push_back(0x80);
    ten.push_back(0x01);
    auto fs = readAll(ten);
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].value, uint64_t{1} << 63);

    // Of the tenth byte only the lowest bit counts.
    Bytes high = ten;
    high.back() = 0x7F;
    EXPECT_EQ(readAll(high)[0].value, uint64_t{1} << 63);

    // All ones in ten bytes: UINT64_MAX.
    Bytes max = bytes({0x08});
    for (int i = 0; i < 9; ++i) max.push_back(0xFF);
    max.push_back(0x01);
    EXPECT_EQ(readAll(max)[0].value, UINT64_MAX);

    // A continuation bit on the tenth byte.
    Bytes eleven = ten;
    eleven.back() = 0x81;
    eleven.push_back(0x00);
    EXPECT_EQ(readError(eleven), "onnx: bad varint");

    // Ending inside a tag, a value or a length.
    EXPECT_EQ(readError(bytes({0x80})), "onnx: bad varint");
    EXPECT_EQ(readError(bytes({0x08})), "onnx: bad varint");
    EXPECT_EQ(readError(bytes({0x08, 0x80})), "onnx: bad varint");
    EXPECT_EQ(readError(bytes({0x12, 0xFF})), "onnx: bad varint");
}

// Lengths and fixed widths that run past the end are "truncated". Wire types 3, 4, 6 and 7 are
// refused, including after a valid field.
TEST(OnnxWire, TruncationsAndBadWireTypes) {
    struct Case {
        Bytes b;
        const char* error;
    } cases[] = {
        {bytes({0x12, 0x03, 'a', 'b'}), "onnx: truncated"},   // one past the end
        {bytes({0x09, 1, 2, 3, 4, 5, 6, 7}), "onnx: truncated"},
        {bytes({0x0D, 1, 2, 3}), "onnx: truncated"},
        {bytes({0x0B}), "onnx: bad wire type"},
        {bytes({0x0C}), "onnx: bad wire type"},
        {bytes({0x0E}), "onnx: bad wire type"},
        {bytes({0x0F}), "onnx: bad wire type"},
        {bytes({0x08, 0x01, 0x0B}), "onnx: bad wire type"},
        {bytes({0x00, 0x00, 0x12, 0x01}), "onnx: truncated"},
    };
    for (const auto& c : cases) EXPECT_EQ(readError(c.b), c.error) << testing::PrintToString(c.b);

    // Length reaching exactly the end is read.
    const Bytes exact = bytes({0x12, 0x02, 'a', 'b'});
    auto fs = readAll(exact);
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].payload.str(), "ab");

    // The largest length (a 10-byte varint) is refused as truncated, not wrapped.
    Bytes huge = bytes({0x12});
    for (int i = 0; i < 9; ++i) huge.push_back(0xFF);
    huge.push_back(0x01);
    huge.push_back('x');
    EXPECT_EQ(readError(huge), "onnx: truncated");
}

TEST(OnnxWire, CursorStopsAtEndOfItsSpan) {
    // A valid field followed by garbage outside the span is never looked at.
    const Bytes b = bytes({0x08, 0x01, 0xFF});
    // The cursor is built from a begin and end pointer; the 0xFF past the end would be a bad
    // varint if read.
    ProtoCursor c(b.data(), b.data() + 2);
    ProtoField f;
    EXPECT_TRUE(zo::protoNextField(c, f));
    EXPECT_FALSE(zo::protoNextField(c, f));
    EXPECT_EQ(c.pos, b.data() + 2);
}

TEST(OnnxWire, StringGettersKeepEmptiesAndWireTypes) {
    // NodeProto: inputs "a", "", "c"; field 1 as varint is passed over.
    const Bytes node = field(1, "a") + field(1, "") + varint(1, 9) + field(1, "c") + field(4, "Conv");
    // protoStringFields appends to the existing vector and keeps empty strings; the varint field
    // with the same number is skipped.
    std::vector<std::string> in{"keep"};
    zo::protoStringFields(node, 1, in);
    EXPECT_EQ(in, (std::vector<std::string>{"keep", "a", "", "c"}));
    EXPECT_EQ(zo::protoStringField(node, 4), "Conv");
    EXPECT_EQ(zo::protoStringField(node, 3), "");
    // Model: field 7 as varint first, then as bytes.
    const Bytes model = varint(7, 3) + field(7, "graph!");
    // The varint field 7 is passed over; only a bytes-typed field 7 counts as the graph.
    EXPECT_EQ(zo::protoGraphOf(model).str(), "graph!");
    // protoFieldPayload looks at the first field only, whatever its number.
    EXPECT_EQ(zo::protoFieldPayload(field(42, "xy")).str(), "xy");
    EXPECT_TRUE(zo::protoFieldPayload(varint(1, 1)).absent());
}

// protoGraphOf stops at the first graph field, so the bad wire type after it is never reached.
// Looking for the absent field 3 scans to the end and throws.
TEST(OnnxWire, GetterStopsAtFirstMatch) {
    // Bytes after the first graph field are never read.
    const Bytes model = field(7, "g") + bytes({0x0B});
    EXPECT_EQ(zo::protoGraphOf(model).str(), "g");
    EXPECT_THROW(zo::protoStringField(model, 3), std::runtime_error);
}

TEST(OnnxWire, NodeValueTensorAndGroup) {
    const Bytes tensor = varint(2, 1) + field(8, "w");
    Bytes node;
    // "value" without t does not stop the search; a later one with t is found.
    zo::protoWriteBytesField(node, 5, field(1, "value") + varint(3, 4));
    zo::protoWriteBytesField(node, 5, field(1, "values") + field(5, tensor));
    // The tensor is returned although an earlier name field in the same attribute reads "x".
    zo::protoWriteBytesField(node, 5, field(1, "x") + field(5, tensor) + field(1, "value"));
    const ByteView t = zo::nodeValueTensor(node);
    ASSERT_FALSE(t.absent());
    EXPECT_EQ(Bytes(t.begin(), t.end()), tensor);

    Bytes g;
    zo::writeIntAttribute(g, "groups", 5);
    // "groups" does not match, so the default of 1 is returned; of two "group" attributes the
    // first, -3, wins.
    EXPECT_EQ(zo::nodeGroupAttribute(g), 1);
    zo::writeIntAttribute(g, "group", -3);
    zo::writeIntAttribute(g, "group", 7);
    EXPECT_EQ(zo::nodeGroupAttribute(g), -3);
}

TEST(OnnxWire, TensorFloats) {
    std::vector<float> out;
    // data type 1 with float_data (fixed32 and packed) and raw_data: raw wins.
    Bytes both = varint(2, 1);
    both += bytes({0x25});
    both += floatBytes({9.0f});
    both += field(4, floatBytes({7.0f, 8.0f}));
    both += field(9, floatBytes({1.0f, 2.0f}));
    EXPECT_TRUE(zo::tensorFloats(both, out));
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f}));

    // Without raw_data the float_data values are taken, fixed and packed alike.
    Bytes fd = varint(2, 1) + bytes({0x25}) + floatBytes({9.0f});
    // The two trailing bytes of the packed payload do not make a whole float and are dropped.
    fd += field(4, floatBytes({7.0f, 8.0f}) + bytes({1, 2}));
    EXPECT_TRUE(zo::tensorFloats(fd, out));
    EXPECT_EQ(out, (std::vector<float>{9.0f, 7.0f, 8.0f}));

    // Data type 7: false.
    Bytes i64 = varint(2, 7) + field(9, floatBytes({1.0f, 2.0f}));
    EXPECT_FALSE(zo::tensorFloats(i64, out));
    // No data type: false.
    EXPECT_FALSE(zo::tensorFloats(field(9, floatBytes({1.0f})), out));

    // raw_data of 10 bytes: two floats.
    Bytes ten = varint(2, 1) + field(9, floatBytes({3.0f, 4.0f}) + bytes({5, 6}));
    EXPECT_TRUE(zo::tensorFloats(ten, out));
    EXPECT_EQ(out, (std::vector<float>{3.0f, 4.0f}));

    // An empty raw_data replaces float_data and yields false.
    Bytes empty = varint(2, 1) + bytes({0x25}) + floatBytes({9.0f}) + field(9, Bytes{});
    // An empty raw_data still takes precedence, leaving nothing to return.
    EXPECT_FALSE(zo::tensorFloats(empty, out));
}

TEST(OnnxWire, TensorDims) {
    // Dims start as {42} and end without it, so tensorDims replaces its output. It reads field 1
    // as single varints and as packed runs alike.
    std::vector<int64_t> dims{42};
    Bytes t = varint(1, 2) + varint(1, static_cast<uint64_t>(-1));
    // In the packed run 0xAC 0x02 is 300, and the lone 0x80 is read as 0 instead of throwing.
    t += field(1, bytes({0x03, 0xAC, 0x02, 0x80}));  // packed: 3, 300, then 0 cut short
    zo::tensorDims(t, dims);
    EXPECT_EQ(dims, (std::vector<int64_t>{2, -1, 3, 300, 0}));

    // An overlong varint inside a packed payload is read leniently.
    Bytes longv;
    for (int i = 0; i < 12; ++i) longv.push_back(0xFF);
    longv.push_back(0x00);
    Exact e(field(1, longv));
    zo::tensorDims(e.view(), dims);
    // Twelve 0xFF bytes then 0x00 exceed ten varint bytes, yet the value reads as all ones, -1,
    // without an exception.
    EXPECT_EQ(dims, (std::vector<int64_t>{-1}));
}

TEST(OnnxWire, WriterGoldenBytes) {
    Bytes out;
    const int64_t twos[] = {2, 2, 2, 2};
    zo::writeIntsAttribute(out, "pads", twos, 4);
    // The attribute (field 5) holds its name (field 1), each int as a varint field 8 (0x40), and
    // type 7 in field 20.
    EXPECT_EQ(out, bytes({0x2A, 0x11, 0x0A, 0x04, 'p', 'a', 'd', 's', 0x40, 0x02, 0x40, 0x02, 0x40, 0x02, 0x40,
                          0x02, 0xA0, 0x01, 0x07}));

    out.clear();
    zo::writeIntAttribute(out, "k", -1);
    // A negative int is written as a 10-byte two's-complement varint in field 3 (0x18), with type
    // 2.
    EXPECT_EQ(out, bytes({0x2A, 0x11, 0x0A, 0x01, 'k', 0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0x01, 0xA0, 0x01, 0x02}));

    out.clear();
    zo::writeStringAttribute(out, "bilinear");
    // writeStringAttribute always names the attribute "mode"; the string is field 4 (0x22), with
    // type 3.
    EXPECT_EQ(out, bytes({0x2A, 0x13, 0x0A, 0x04, 'm', 'o', 'd', 'e', 0x22, 0x08, 'b', 'i', 'l', 'i', 'n', 'e', 'a',
                          'r', 0xA0, 0x01, 0x03}));

    out.clear();
    zo::writeNode(out, "Relu", {"x", ""}, "y", "", {});
    // Node field 1 holds inputs including the empty one, output (field 2), an empty name (field 3)
    // and op_type (field 4). No attribute bytes are written when attributes are empty.
    EXPECT_EQ(out, bytes({0x0A, 0x10, 0x0A, 0x01, 'x', 0x0A, 0x00, 0x12, 0x01, 'y', 0x1A, 0x00, 0x22, 0x04, 'R', 'e',
                          'l', 'u'}));

    out.clear();
    const uint8_t raw[] = {1, 2};
    zo::writeInitializer(out, "w", 1, {2, -1}, raw, 2);
    Bytes t = bytes({0x08, 0x02, 0x08});
    for (int i = 0; i < 9; ++i) t.push_back(0xFF);
    // Inside the tensor, dims are field 1 (with -1 in ten bytes), data type is field 2, name is
    // field 8 and raw bytes are field 9. The whole tensor is wrapped as graph field 5.
    t += bytes({0x01, 0x10, 0x01, 0x42, 0x01, 'w', 0x4A, 0x02, 1, 2});
    EXPECT_EQ(out, bytes({0x2A, static_cast<int>(t.size())}) + t);

    // Varint field with a large field number: the tag is computed in 64 bits.
    out.clear();
    // Field 0xFFFFFFFF shifted left by 3 overflows 32 bits, so this reads back correctly only if
    // the tag is built in 64 bits.
    zo::protoWriteVarintField(out, 0xFFFFFFFFu, 0);
    auto fs = readAll(out);
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].number, 0xFFFFFFFFu);

    out.clear();
    zo::protoWriteVarint(out, UINT64_MAX);
    // Sixty-four bits take ten 7-bit groups, and the last group carries only the top bit.
    EXPECT_EQ(out.size(), 10u);
    EXPECT_EQ(out.back(), 0x01);
}

TEST(OnnxWire, WriterRoundTripsThroughGetters) {
    Bytes attrs;
    zo::writeIntAttribute(attrs, "group", 4);
    Bytes graph;
    // The Conv node's group attribute and name are read back below through the node payload.
    zo::writeNode(graph, "Conv", {"x", "w", ""}, "y", "conv0", attrs);
    const float w[] = {1.5f, -2.0f};
    zo::writeInitializer(graph, "w", 1, {2}, w, sizeof w);
    zo::writeInitializer(graph, "w", 1, {2}, w, sizeof w);
    Bytes in = field(1, "x");
    graph += field(11, in);
    graph += field(11, Bytes{});

    zo::GraphListing l;
    zo::listGraph(graph, l);
    ASSERT_EQ(l.nodes.size(), 1u);
    EXPECT_EQ(l.nodes[0].opType, "Conv");
    EXPECT_EQ(l.nodes[0].inputs, (std::vector<std::string>{"x", "w", ""}));
    EXPECT_EQ(l.nodes[0].outputs, (std::vector<std::string>{"y"}));
    // The same initializer name written twice appears once in the name set.
    EXPECT_EQ(l.initializerNames.size(), 1u);  // duplicate names collapse
    EXPECT_TRUE(l.initializerNames.count("w"));
    EXPECT_EQ(l.inputNames.size(), 2u);  // a nameless input lists ""
    EXPECT_TRUE(l.inputNames.count(""));

    const ByteView node = zo::protoFieldPayload(l.nodes[0].span);
    EXPECT_EQ(zo::protoStringField(node, 3), "conv0");
    EXPECT_EQ(zo::nodeGroupAttribute(node), 4);
    // The node span points into `graph` itself, at offset 0, since the node is the first field.
    EXPECT_EQ(l.nodes[0].span.data, graph.data());

    // The initializer reads back through tensorFloats and tensorDims.
    ProtoCursor c(graph);
    ProtoField f;
    // The second field of `graph` is the first initializer.
    zo::protoNextField(c, f);
    zo::protoNextField(c, f);
    std::vector<float> fl;
    std::vector<int64_t> dims;
    EXPECT_TRUE(zo::tensorFloats(f.payload, fl));
    EXPECT_EQ(fl, (std::vector<float>{1.5f, -2.0f}));
    zo::tensorDims(f.payload, dims);
    EXPECT_EQ(dims, (std::vector<int64_t>{2}));
}

// Alternates pure random bytes with a mutated and truncated valid node plus initializer. The only
// exception allowed from any getter is an "onnx: " runtime error, and `Exact` exposes any read
// past the end.
TEST(OnnxWire, RandomBytesNeverReadOutOfBounds) {
    std::mt19937 rng(1234);
    Bytes seed;
    Bytes attrs;
    zo::writeIntAttribute(attrs, "group", 2);
    zo::writeNode(seed, "Conv", {"a", "b"}, "c", "n", attrs);
    const float w[] = {1, 2, 3};
    zo::writeInitializer(seed, "b", 1, {3}, w, sizeof w);
    for (int iter = 0; iter < 20000; ++iter) {
        Bytes b;
        if (iter % 2) {
            b.resize(rng() % 64);
            for (auto& x : b) x = static_cast<uint8_t>(rng());
        } else {
            b = seed;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<uint8_t>(rng());
            b.resize(rng() % (b.size() + 1));
        }
        Exact e(b);
        try {
            zo::GraphListing l;
            zo::listGraph(e.view(), l);
            for (const auto& n : l.nodes) {
                const ByteView p = zo::protoFieldPayload(n.span);
                zo::nodeGroupAttribute(p);
                zo::nodeValueTensor(p);
            }
        } catch (const std::runtime_error& ex) {
            EXPECT_EQ(std::string(ex.what()).rfind("onnx: ", 0), 0u);
        }
        try {
            std::vector<float> fl;
            std::vector<int64_t> dims;
            zo::tensorFloats(e.view(), fl);
            zo::tensorDims(e.view(), dims);
        } catch (const std::runtime_error& ex) {
            EXPECT_EQ(std::string(ex.what()).rfind("onnx: ", 0), 0u);
        }
    }
}
