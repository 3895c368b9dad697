/*
 * Checks the strict base64 decoder, the 64-character lowercase hex test and the reader that pulls
 * one member's compose v2 structure out of a lip template JSON text. The reader reports 1 when the
 * entry is found and decoded, 0 when the template names no structure for that member, and -1 with
 * an error message when it refuses. The `templ`, `entry` and `q` helpers assemble template text
 * from raw JSON fragments, so each test can break exactly one rule. `read` seeds every output with
 * a marker value first, so the tests also prove which outputs the reader clears or overwrites in
 * each outcome.
 */
#include <gtest/gtest.h>

#include <string>

#include "zo/graph/compose_v2.h"

using zo::Bytes;

namespace {

// Sixty-four 'a' characters: a well-formed lowercase hex digest that differs from kHexB.
const std::string kHexA(64, 'a');
const std::string kHexB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kMember = "model_render.onnx";
// Prefix of every error about the member's entry: the file name, then the JSON path
// compose_v2.graphs.<member>.
const std::string kEntry = "lip_template.v1.json compose_v2.graphs.model_render.onnx";

// The schema is spliced in as raw JSON text, so a case can pass a number or a wrong string in
// place of the expected schema string.
std::string templ(const std::string& entry, const std::string& schema = "\"compose-v2-structure-v1\"") {
    return "{\"format\": \"lip-template-v1\", \"compose_v2\": {\"schema\": " + schema + ", \"graphs\": {\"" + kMember +
           "\": " + entry + "}}}";
}

// `source` and `structure` are raw JSON values; `extra` lands inside the object, so it must begin
// with a comma.
std::string entry(const std::string& source, const std::string& structure, const std::string& extra = "") {
    return "{\"source_sha256\": " + source + ", \"structure\": " + structure + extra + "}";
}

std::string q(const std::string& s) { return "\"" + s + "\""; }

// Collects every output of one reader call, so a test can check the result code and all outputs
// together.
struct Read {
    int result;
    Bytes structure;
    std::string source, error, structureSha;
};

// The structure is preset to {9, 9} and every string to "stale", so a test can tell "cleared" from
// "left untouched".
Read read(const std::string& text, const std::string& member = kMember) {
    Read r;
    r.structure = {9, 9};
    r.source = r.error = r.structureSha = "stale";
    // Passing &r.structureSha asks for the optional structure_sha256 output as well.
    r.result = zo::readComposeV2Structure(text, member, r.structure, r.source, r.error, &r.structureSha);
    return r;
}

}  // namespace

// Errors carry the index of the first bad character. For example, "Q===" fails at index 1 and
// "QUJDQ===" at index 5, so at most two trailing '=' are taken as padding. A '=' that ends the
// last group early is "not at the end" ("QQ=A"), while a '=' in an earlier group counts as outside
// the alphabet ("QUI=QUJD" at 3). The '-' and '_' of the URL-safe alphabet and whitespace are
// refused.
TEST(Base64Strict, Vectors) {
    struct Case {
        const char* in;
        Bytes out;
        const char* error;  // empty: success
    } cases[] = {
        {"", {}, ""},
        {"QQ==", {0x41}, ""},
        {"QUI=", {0x41, 0x42}, ""},
        {"QUJD", {0x41, 0x42, 0x43}, ""},
        {"QUJDRA==", {0x41, 0x42, 0x43, 0x44}, ""},
        {"+/+/", {0xFB, 0xFF, 0xBF}, ""},
        {"QR==", {}, "base64 tail carries non-zero padding bits (not canonical)"},
        {"QUJ=", {}, "base64 tail carries non-zero padding bits (not canonical)"},
        {"QQ=A", {}, "base64 padding is not at the end"},
        {"Q===", {}, "base64 carries a byte outside the standard alphabet at 1"},
        {"====", {}, "base64 carries a byte outside the standard alphabet at 0"},
        {"QUJ", {}, "base64 length 3 is not a multiple of 4"},
        {"QU=DQUJD", {}, "base64 carries a byte outside the standard alphabet at 2"},
        {"QUJDQQ=\n", {}, "base64 padding is not at the end"},
        {"QUJDQQ\n=", {}, "base64 carries a byte outside the standard alphabet at 6"},
        {"QUJD QQ=", {}, "base64 carries a byte outside the standard alphabet at 4"},
        {"QUJD-_==", {}, "base64 carries a byte outside the standard alphabet at 4"},
        {"QUI=QUJD", {}, "base64 carries a byte outside the standard alphabet at 3"},
    };
    for (const auto& c : cases) {
        // Output starts as {7}, so the success cases prove the decoder replaces the vector rather
        // than appending to it.
        Bytes out{7};
        std::string error;
        const bool ok = zo::decodeBase64Strict(c.in, out, error);
        // An empty error string marks a success case.
        if (*c.error == 0) {
            EXPECT_TRUE(ok) << c.in << ": " << error;
            EXPECT_EQ(out, c.out) << c.in;
        } else {
            EXPECT_FALSE(ok) << c.in;
            EXPECT_EQ(error, c.error) << c.in;
        }
    }
}

// Encodes every byte value with a local reference encoder and expects the decoder to return the
// same bytes, covering all 64 alphabet characters.
TEST(Base64Strict, RoundTripsEveryByte) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes in;
    for (int i = 0; i < 256; ++i) in.push_back(static_cast<uint8_t>(i));
    in.push_back(1);  // 257 bytes: ends in a two-pad group
    std::string text;
    for (size_t i = 0; i < in.size(); i += 3) {
        // Packs up to three bytes big-endian into 24 bits, with missing bytes as zero, so the
        // padding bits are zero and the text is canonical. For example, "AB" gives 0x414200, which
        // encodes to "QUI=".
        const uint32_t v = (uint32_t(in[i]) << 16) | (i + 1 < in.size() ? uint32_t(in[i + 1]) << 8 : 0) |
                           (i + 2 < in.size() ? in[i + 2] : 0);
        text += kAlphabet[v >> 18];
        text += kAlphabet[(v >> 12) & 63];
        // The third character becomes '=' when only one byte is left, and the fourth when fewer
        // than three are left.
        text += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        text += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
    }
    Bytes out;
    std::string error;
    ASSERT_TRUE(zo::decodeBase64Strict(text, out, error)) << error;
    EXPECT_EQ(out, in);
}

// Only exactly 64 characters from 0-9a-f pass. The cases cover 63 and 65 characters, an uppercase
// letter and a non-hex letter.
TEST(ComposeReader, LowerHex64) {
    EXPECT_TRUE(zo::isLowerHex64(kHexA));
    EXPECT_TRUE(zo::isLowerHex64(kHexB));
    EXPECT_FALSE(zo::isLowerHex64(kHexA.substr(1)));
    EXPECT_FALSE(zo::isLowerHex64(kHexA + "a"));
    std::string upper = kHexB;
    upper[10] = 'A';
    EXPECT_FALSE(zo::isLowerHex64(upper));
    std::string g = kHexB;
    g[0] = 'g';
    EXPECT_FALSE(zo::isLowerHex64(g));
}

TEST(ComposeReader, ReadsAValidEntry) {
    // Leading blank lines, spaces and a tab before the JSON object are accepted.
    Read r = read("\n\n  \t" + templ(entry(q(kHexA), q("QUJD"), ", \"structure_sha256\": " + q(kHexB))));
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.structure, (Bytes{0x41, 0x42, 0x43}));
    EXPECT_EQ(r.source, kHexA);
    EXPECT_EQ(r.structureSha, kHexB);
    EXPECT_EQ(r.error, "");

    // No structure_sha256 output asked for.
    Bytes s;
    std::string src, err;
    // No structure_sha256 pointer is passed here, so that output is optional.
    EXPECT_EQ(zo::readComposeV2Structure(templ(entry(q(kHexA), q("QUJD"))), kMember, s, src, err), 1);

    // null and "" mean not given.
    for (const char* v : {"null", "\"\""}) {
        // A null or empty structure_sha256 counts as not given: the result is still 1 and the
        // output is emptied.
        r = read(templ(entry(q(kHexA), q("QQ=="), std::string(", \"structure_sha256\": ") + v)));
        EXPECT_EQ(r.result, 1) << v;
        EXPECT_EQ(r.structureSha, "") << v;
    }

    // The first of duplicate keys counts; other members are ignored.
    r = read(templ("{\"source_sha256\": " + q(kHexA) + ", \"structure\": \"QQ==\", \"structure\": 5, \"x\": []}"));
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.structure, Bytes{0x41});
}

// A template without compose_v2, or one without this member under graphs, gives 0 with no error
// and empty outputs.
TEST(ComposeReader, NoStructure) {
    const std::pair<std::string, std::string> cases[] = {
        {"{\"format\": \"lip-template-v1\"}", kMember},
        {templ(entry(q(kHexA), q("QQ=="))), "model_other.onnx"},
    };
    for (const auto& [text, member] : cases) {
        Read r = read(text, member);
        EXPECT_EQ(r.result, 0) << text;
        EXPECT_EQ(r.error, "");
        EXPECT_TRUE(r.structure.empty());
        EXPECT_EQ(r.source, "");
        EXPECT_EQ(r.structureSha, "");
    }
}

// Each case breaks one rule and expects its exact message. A schema that is not a string is
// reported as "(absent)". Base64 errors from the structure are prefixed with the entry path and
// ".structure: ". A missing compose_v2 gives 0 (see NoStructure), but a compose_v2 of the wrong
// type gives -1.
TEST(ComposeReader, Refusals) {
    const std::string p = "lip_template.v1.json compose_v2";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"[1, 2]", "lip_template.v1.json is not a JSON object"},
        {"{\"compose_v2\": []}", p + " is not a JSON object"},
        {"{\"compose_v2\": {\"graphs\": {}}}", p + " schema (absent) is not 'compose-v2-structure-v1'"},
        {templ(entry(q(kHexA), q("QQ==")), "1"), p + " schema (absent) is not 'compose-v2-structure-v1'"},
        {templ(entry(q(kHexA), q("QQ==")), "\"compose-v2\""),
         p + " schema 'compose-v2' is not 'compose-v2-structure-v1'"},
        {"{\"compose_v2\": {\"schema\": \"compose-v2-structure-v1\", \"graphs\": []}}", p + " carries no `graphs` object"},
        {"{\"compose_v2\": {\"schema\": \"compose-v2-structure-v1\"}}", p + " carries no `graphs` object"},
        {templ("\"x\""), kEntry + " is not a JSON object"},
        {templ(entry(q(std::string(64, 'A')), q("QQ=="))), kEntry + ".source_sha256 is not 64 lowercase hex"},
        {templ("{\"structure\": \"QQ==\"}"), kEntry + ".source_sha256 is not 64 lowercase hex"},
        {templ(entry("7", q("QQ=="))), kEntry + ".source_sha256 is not 64 lowercase hex"},
        {templ(entry(q(kHexA), "\"\"")), kEntry + ".structure is not a non-empty string"},
        {templ(entry(q(kHexA), "[]")), kEntry + ".structure is not a non-empty string"},
        {templ(entry(q(kHexA), q("QQ=="), ", \"structure_sha256\": " + q(kHexA.substr(1)))),
         kEntry + ".structure_sha256 is not 64 lowercase hex"},
        {templ(entry(q(kHexA), q("QQ=="), ", \"structure_sha256\": 1")),
         kEntry + ".structure_sha256 is not 64 lowercase hex"},
        {templ(entry(q(kHexA), q("QUJ"))), kEntry + ".structure: base64 length 3 is not a multiple of 4"},
        {templ(entry(q(kHexA), q("QQ=A"))), kEntry + ".structure: base64 padding is not at the end"},
        {templ(entry(q(kHexA), q("QUJDQ==="))),
         kEntry + ".structure: base64 carries a byte outside the standard alphabet at 5"},
        {templ(entry(q(kHexA), q("QR=="))),
         kEntry + ".structure: base64 tail carries non-zero padding bits (not canonical)"},
    };
    // A refusal must also leave every output empty, not the seeded markers.
    for (const auto& c : cases) {
        Read r = read(c.text);
        EXPECT_EQ(r.result, -1) << c.text;
        EXPECT_EQ(r.error, c.error) << c.text;
        EXPECT_TRUE(r.structure.empty()) << c.text;
        EXPECT_EQ(r.source, "") << c.text;
        EXPECT_EQ(r.structureSha, "") << c.text;
    }
}

TEST(ComposeReader, UnparseableJsonNamesTheFile) {
    // Includes the empty text and text cut off mid-object and mid-literal.
    for (const char* t : {"", "{\"compose_v2\": ", "  {\"a\": tru"}) {
        Read r = read(t);
        EXPECT_EQ(r.result, -1) << t;
        // rfind(prefix, 0) == 0 is a starts-with test: the parser's detail follows in parentheses.
        EXPECT_EQ(r.error.rfind("lip_template.v1.json is not parseable JSON (", 0), 0u) << r.error;
        EXPECT_EQ(r.error.back(), ')');
    }
}
