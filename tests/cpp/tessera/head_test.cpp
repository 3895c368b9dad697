/*
 * Exercises the tessera readers with tables of inputs: GeometryStamp::validate and stampText,
 * readHeadConfig on JSON texts, readStateDict on hand-built pickle streams, and loadHeadPt on
 * fixture archives. Each case runs through errorOf, whose result is compared as the thrown text,
 * or "" when nothing is thrown. Accepted cases then check the values that were read. Pickle
 * streams are built from small opcode helpers (uni, k1, glob, storage, tensor, kDict), so each
 * case spells out its bytes. Streams that copy their values are run under zotest::runBounded,
 * which also checks time and memory as well as the refusal text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tessera/teeth_fixture.h"
#include "zo/tessera/geometry_stamp.h"
#include "zo/tessera/head_config.h"
#include "zo/tessera/head_weights.h"
#include "zo/tessera/pickle.h"

namespace {

using teethtest::errorOf;
using zo::tessera::GeometryStamp;

// --- geometry stamp ---------------------------------------------------------

GeometryStamp fullCanvas() { return {64, 48, 0, 0, 64, 48, 1, 0, 48, 0, 64, 0}; }

// fullCanvas is a 64x48 canvas whose window covers all of it, with pad 1, a band spanning the
// whole window and shift_margin 0, so validate accepts it unchanged.
TEST(GeometryStamp, Rules) {
    // Each broken rule appends its own clause ending in ';', so a stamp that breaks several rules
    // gets one message that lists them all.
    const std::string P = "teeth: GeometryStamp incoherent:";
    struct Case {
        const char* what;
        GeometryStamp s;
        std::string expect;
    };
    // Each edited case starts from the coherent fullCanvas, so only the fields named in the edit
    // can break a rule.
    auto with = [](auto edit) {
        GeometryStamp s = fullCanvas();
        edit(s);
        return s;
    };
    // In "rules 2, 5, 8" the window ends at 480 + 64 = 544, past the 512 canvas, and band cols
    // 0..70 exceed the window width of 64. In "one column past", band_c1 is lowered to 60 so the
    // band still fits the 65-wide window, leaving only the canvas rule broken. In "no wrap", x0 +
    // w reaches 2147483647, far past the canvas width of 64, and must still be refused.
    const std::vector<Case> cases = {
        {"window fills the canvas", fullCanvas(), ""},
        {"rules 2, 5, 8", {512, 512, 480, 100, 64, 48, 8, 10, 40, 0, 70, 10},
         P + " window x-range escapes canvas; band cols escape window; stored band cols escape patch;"},
        {"one column past", with([](GeometryStamp& s) { s.window_w = 65; s.band_c1 = 60; }),
         P + " window x-range escapes canvas;"},
        {"band rows empty", with([](GeometryStamp& s) { s.band_r1 = 0; }), P + " band rows escape window;"},
        {"pad 0", with([](GeometryStamp& s) { s.pad = 0; }), P + " pad/shift_margin must be positive;"},
        {"margin past pad + band_r0", with([](GeometryStamp& s) { s.shift_margin = 2; s.band_r1 = 40; s.band_c1 = 60; }),
         P + " stored band rows escape patch; stored band cols escape patch;"},
        {"rules 1, 5", {10, 10, 0, 0, 0, 5, 1, 0, 5, 0, 0, 0},
         P + " window dims must be positive; band cols escape window;"},
        {"no wrap", with([](GeometryStamp& s) { s.window_x0 = 2147483647 - 1000; s.window_w = 1000; }),
         P + " window x-range escapes canvas;"},
    };
    // An empty expect means validate must not throw for that stamp.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(errorOf([&] { k.s.validate(); }), k.expect);
    }
    // Rules 1, 2 and 5 together, in table order.
    GeometryStamp s = fullCanvas();
    // window_w 0 breaks the positive-dims rule, x0 -1 breaks the canvas x-range rule, and band_c1
    // 2 no longer fits a 0-wide window; all three clauses appear in a single message, in table
    // order.
    s.window_w = 0;
    s.window_x0 = -1;
    s.pad = 2;
    s.band_c1 = 2;
    EXPECT_EQ(errorOf([&] { s.validate(); }),
              P + " window dims must be positive; window x-range escapes canvas; band cols escape window;");
    // stampText writes every field as name=value in declaration order, which also fixes the order
    // used by fullCanvas's brace initializer.
    EXPECT_EQ(zo::tessera::stampText(fullCanvas()),
              "{canvas_w=64, canvas_h=48, window_x0=0, window_y0=0, window_w=64, window_h=48, pad=1, band_r0=0, "
              "band_r1=48, band_c0=0, band_c1=64, shift_margin=0}");
}

// --- head settings ----------------------------------------------------------

std::string config(const std::string& retrieval, const std::string& temporal = R"({"hysteresis": 2, "lookahead": 1})",
                   const std::string& tail = "") {
    // tail is spliced in before the closing brace, so a case can add a member such as the decode
    // block to the same object.
    return "{\"retrieval\": " + retrieval + ", \"temporal\": " + temporal + tail + "}";
}
const std::string kRetrieval = R"({"kshort": 8, "aperture_tol": 0.25, "cut": 6, "K": 4})";

TEST(HeadConfig, Table) {
    const std::string W3 =
        "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema \u2014 refusing to serve "
        "defaults (W3-01)";
    // Refused when envelope_clamp_255 is present but differs from 12: 12.0000005 is accepted,
    // while 12.00001, the string "12" and nan are all refused.
    const std::string ENV =
        "teeth: member envelope_clamp_255 != the envelope of record (12/255) \u2014 the envelope is a gated quantity";
    struct Case {
        const char* what;
        std::string text;
        std::string expect;
        // The expected kshort and K for accepted cases; the defaults match kRetrieval.
        int kshort = 8, K = 4;
    };
    // Accepted cases show the reader's rules. Fractional counts truncate toward zero (511.9 to
    // 511, -2.5 to -2). A string K reads as 0. A decode that is not an object is ignored. With a
    // repeated "retrieval" key, the first one is used. Text after the first complete value is
    // ignored. kshort 0.9 truncates to 0 and is then refused.
    const std::vector<Case> cases = {
        {"complete, no decode", config(kRetrieval), ""},
        {"retrieval an array", "{\"retrieval\": [], \"temporal\": {}, \"kshort\": 1}", W3},
        {"no temporal", "{\"retrieval\": " + kRetrieval + "}", W3},
        {"kshort 511.9, K -2.5", config(R"({"kshort": 511.9, "aperture_tol": 0, "cut": 1, "K": -2.5})"), "", 511, -2},
        {"K a string", config(R"({"kshort": 8, "aperture_tol": 0, "cut": 1, "K": "64"})"), "", 8, 0},
        {"cut and K missing", config(R"({"kshort": 8, "aperture_tol": 0})"), "teeth: member JSON lacks key 'cut'"},
        {"envelope 12.0000005", config(kRetrieval, R"({"hysteresis": 2, "lookahead": 1})",
                                       R"(, "decode": {"envelope_clamp_255": 12.0000005})"), ""},
        {"envelope 12.00001", config(kRetrieval, R"({"hysteresis": 2, "lookahead": 1})",
                                     R"(, "decode": {"envelope_clamp_255": 12.00001})"), ENV},
        {"envelope a string", config(kRetrieval, R"({"hysteresis": 2, "lookahead": 1})",
                                     R"(, "decode": {"envelope_clamp_255": "12"})"), ENV},
        {"envelope nan", config(kRetrieval, R"({"hysteresis": 2, "lookahead": 1})",
                                R"(, "decode": {"envelope_clamp_255": nan})"), ENV},
        {"decode a number", config(kRetrieval, R"({"hysteresis": 2, "lookahead": 1})", R"(, "decode": 5)"), ""},
        {"first retrieval counts",
         "{\"retrieval\": {\"kshort\": 3}, \"temporal\": {}, \"retrieval\": " + kRetrieval + "}",
         "teeth: member JSON lacks key 'aperture_tol'"},
        {"second value ignored", config(kRetrieval) + config("[]"), ""},
        {"empty", "", "teeth: JSON truncated"},
        // Counts that do not fit int32, and an empty shortlist, are refused.
        {"kshort nan", config(R"({"kshort": nan, "aperture_tol": 0, "cut": 1, "K": 1})"),
         "teeth: tessera_head.v1 retrieval.kshort is nan, not a number that fits a 32-bit integer"},
        {"lookahead huge", config(kRetrieval, R"({"hysteresis": 1, "lookahead": 1e10})"),
         "teeth: tessera_head.v1 temporal.lookahead is 10000000000, not a number that fits a 32-bit integer"},
        {"kshort 0", config(R"({"kshort": 0.9, "aperture_tol": 0, "cut": 1, "K": 1})"),
         "teeth: tessera_head.v1 retrieval.kshort is 0; the shortlist needs at least one donor"},
    };
    // Fields that no case sets (lumaMin, tintMax, minTeethPixels, maskDecay, useLookahead) must
    // come back with the same values in every accepted case.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        zo::tessera::HeadConfig c;
        EXPECT_EQ(errorOf([&] { c = zo::tessera::readHeadConfig(k.text); }), k.expect);
        // After a refusal c holds no read value, so only accepted cases are checked further.
        if (!k.expect.empty()) continue;
        EXPECT_EQ(c.kshort, k.kshort);
        EXPECT_EQ(c.K, k.K);
        EXPECT_EQ(c.lumaMin, 100.0);
        EXPECT_EQ(c.tintMax, 25.0);
        EXPECT_EQ(c.minTeethPixels, 32);
        EXPECT_EQ(c.maskDecay, 0.6);
        EXPECT_TRUE(c.useLookahead);
    }
}

// --- pickle subset ------------------------------------------------------------

// Opcode builders for hand-written streams.
std::string uni(const std::string& s) {
    // BINUNICODE: 'X', then a 4-byte length copied from the host uint32, which is the
    // little-endian length pickle expects when the host is little-endian, then the text bytes.
    const uint32_t n = uint32_t(s.size());
    return "X" + std::string(reinterpret_cast<const char*>(&n), 4) + s;
}
// BININT1 takes one unsigned byte, so v must lie in 0..255.
std::string k1(int v) { return std::string("K") + char(v); }
// GLOBAL: 'c', then module and name, each ending in a newline.
std::string glob(const std::string& m, const std::string& n) { return "c" + m + "\n" + n + "\n"; }
// Builds MARK, "storage", GLOBAL torch.<type>, key, "cpu", 4, TUPLE, BINPERSID: a five-item
// persistent id. "persistent id of four" shows that a shorter tuple is refused.
std::string storage(const std::string& type, const std::string& key) {
    return "(" + uni("storage") + glob("torch", type) + uni(key) + uni("cpu") + k1(4) + "tQ";
}
// _rebuild_tensor_v2(storage, offset, shape, stride)
std::string tensor(const std::string& key, int offset, int n) {
    // Args tuple: storage pid, offset, shape (n,) and stride (1,), closed by TUPLE; REDUCE then
    // applies _rebuild_tensor_v2 to it.
    return glob("torch._utils", "_rebuild_tensor_v2") + "(" + storage("FloatStorage", key) + k1(offset) + "(" +
           k1(n) + "t(" + k1(1) + "tt" + "R";
}
// PROTO 2, GLOBAL collections.OrderedDict, EMPTY_TUPLE, REDUCE: an empty ordered dict that the
// cases fill with MARK ... SETITEMS.
const std::string kDict = "\x80\x02" + glob("collections", "OrderedDict") + ")R";

TEST(Pickle, Table) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string expect;                 // refusal text, or "" to accept
        std::vector<std::string> names = {};  // accepted: entry names in order
    };
    // Tensor over storage "0" with offset 1 and shape {3}; its values are checked after the table.
    const std::string t0 = tensor("0", 1, 3);
    // Accepted streams need no STOP, and bytes after STOP are ignored. In a nested dict, only text
    // keys holding tensors are listed. Repeated names are kept here; loadHeadPt's "duplicate" case
    // refuses them. An unpaired SETITEMS key is dropped. A BINGET of an unwritten slot and a
    // BINPUT on an empty stack are tolerated. A GLOBAL is only a value until REDUCE calls it.
    const std::vector<Case> cases = {
        {"state dict", kDict + "(" + uni("a") + t0 + uni("b") + tensor("1", 0, 2) + "ub.", "", {"a", "b"}},
        {"no STOP", kDict + "(" + uni("a") + t0 + "u", "", {"a"}},
        {"bytes after STOP", kDict + "(" + uni("a") + t0 + "u.\xff\xfe", "", {"a"}},
        {"protocol 4", "\x80\x04\x95" + std::string(8, '\0'), "teeth: unsupported pickle opcode 0x95 in head .pt"},
        {"nested dict", kDict + "(" + uni("outer") + "}" + uni("x") + t0 + "s" + "u" + "}" + k1(3) + t0 + "s" +
                            uni("y") + k1(1) + "s.",
         "", {"x"}},
        {"same name twice", kDict + "(" + uni("a") + t0 + uni("a") + t0 + "u.", "", {"a", "a"}},
        {"odd SETITEMS", kDict + "(" + uni("a") + t0 + uni("b") + "u.", "", {"a"}},
        {"BINGET of an unwritten slot", kDict + "(" + uni("a") + t0 + "u" + uni("b") + "q\x05h\x02.", "", {"a"}},
        {"BINPUT on an empty stack", std::string("q\x01") + kDict + "(" + uni("a") + t0 + "u.", "", {"a"}},
        {"persistent id of four", kDict + "(" + uni("storage") + k1(1) + k1(2) + k1(3) + "tQ",
         "teeth: unexpected persistent id in head .pt"},
        {"half storage", kDict + storage("HalfStorage", "0"),
         "teeth: head .pt storage is torch HalfStorage, not torch FloatStorage \u2014 refusing to reinterpret it"},
        {"GLOBAL is only a value", glob("os", "system") + kDict + "(" + uni("a") + t0 + "u.", "", {"a"}},
        {"REDUCE of os system", glob("os", "system") + "(" + uni("ls") + "tR.",
         "teeth: head .pt calls os system \u2014 this reader refuses code it does not model"},
        {"rebuild with three", glob("torch._utils", "_rebuild_tensor_v2") + "(" + k1(1) + k1(2) + k1(3) + "tR",
         "teeth: malformed _rebuild_tensor_v2"},
        {"truncated BINUNICODE", std::string("X\x10\0\0\0abc", 8), "teeth: pickle truncated"},
        {"truncated BININT", "J\xff\xff", "teeth: pickle truncated"},
        {"BINGET out of range", std::string("h\0", 2), "teeth: pickle BINGET out of range"},
        {"LONG_BINGET out of range", std::string("j\0\0\0\0", 5), "teeth: pickle LONG_BINGET out of range"},
        {"empty", kDict + ".", "teeth: head .pt state_dict is empty"},
        // Malformed streams the reader refuses instead of reading past its stack.
        {"SETITEM underflow", "s", "teeth: pickle SETITEM pops an empty stack"},
        {"TUPLE2 underflow", k1(1) + "\x86", "teeth: pickle TUPLE2 pops an empty stack"},
        {"pop below MARK", k1(1) + "(" + "R", "teeth: pickle REDUCE pops an empty stack"},
        {"TUPLE without MARK", "t", "teeth: pickle TUPLE has no MARK"},
        {"SETITEMS without MARK", "u", "teeth: pickle SETITEMS has no MARK"},
        {"LONG_BINPUT past the stream", k1(1) + std::string("r\x00\x00\x01\x00", 5),
         "teeth: pickle LONG_BINPUT index 65536 is past the stream's length"},
    };
    // Refusals compare text only; accepted streams must also give the entry names in stream order.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<zo::tessera::StateDictEntry> entries;
        const std::string got = errorOf([&] { entries = zo::tessera::readStateDict(k.bytes); });
        EXPECT_EQ(got, k.expect);
        if (!k.expect.empty()) continue;
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.name);
        EXPECT_EQ(names, k.names);
    }
    // Values: shape, offset, BININT -1 and BININT2 65535.
    const auto e = zo::tessera::readStateDict(kDict + "(" + uni("a") + t0 + "u.");
    EXPECT_EQ(e[0].tensor.storageKey, "0");
    EXPECT_EQ(e[0].tensor.storageOffset, 1);
    EXPECT_EQ(e[0].tensor.shape, std::vector<int64_t>{3});
    // BININT 'J' ff ff ff ff reads as signed -1, and BININT2 'M' ff ff reads as unsigned 65535.
    const auto ints = zo::tessera::readStateDict(kDict + "(" + uni("a") + glob("torch._utils", "_rebuild_tensor_v2") +
                                                 "(" + storage("FloatStorage", "k") + "J\xff\xff\xff\xff" +
                                                 "(M\xff\xfft)tRu.");
    EXPECT_EQ(ints[0].tensor.storageOffset, -1);
    EXPECT_EQ(ints[0].tensor.shape, std::vector<int64_t>{65535});
}

TEST(Pickle, CopiedMemoTreesAreBounded) {
    // BINGET, TUPLE2, BINPUT doubles the tree each round: refused once the
    // values held pass the bound, long before memory runs out.
    std::string s = k1(1) + std::string("q\0", 2);
    for (int i = 0; i < 40; ++i) s += std::string("h\0h\0\x86q\0", 7);
    const std::string got = errorOf([&] { zo::tessera::readStateDict(s); });
    EXPECT_TRUE(got.find("teeth: pickle holds more than") == 0 || got.find("teeth: pickle nests tuples") == 0)
        << got;
    std::string deep = k1(1);
    // Each TUPLE1 (0x85) wraps the value one level deeper: 100 levels against the 64-level limit.
    for (int i = 0; i < 100; ++i) deep += "\x85";
    EXPECT_EQ(errorOf([&] { zo::tessera::readStateDict(deep); }), "teeth: pickle nests tuples deeper than 64 levels");
}

// Streams that ask for many copies of what they hold: refused by the budget
// tied to the stream's size, in bounded memory and time.
TEST(Pickle, HostileStreamsAreRefusedByTheirOwnSize) {
    // One text of `text` bytes stored in slot 0, followed by `gets` BINGETs that each push it
    // again, then STOP.
    auto bomb = [](size_t text, int gets) {
        std::string s = "\x80\x02" + uni(std::string(text, 'a')) + std::string("q\0", 2);
        for (int i = 0; i < gets; ++i) s += std::string("h\0", 2);
        return s + ".";
    };
    // Budget is 8 bytes per stream byte plus 1 MiB: the 77546-byte memo_bomb gets 8 * 77546 +
    // 1048576 = 1668944.
    auto refusal = [](size_t length) {
        return "teeth: pickle of " + std::to_string(length) + " bytes would hold more than " +
               std::to_string(zo::tessera::pickleByteLimit(length)) +
               " bytes of texts and shapes (8 per stream byte plus 1 MiB) \u2014 refusing a stream that copies its "
               "values without bound";
    };
    // Tuples of two copies of the text, put back and fetched again.
    std::string pairs = "\x80\x02" + uni(std::string(1 << 16, 'a')) + std::string("q\0", 2);
    for (int i = 0; i < 40; ++i) pairs += std::string("h\0h\0\x86q\0", 7);
    struct Case {
        const char* what;
        std::string bytes;
        bool refused;
    };
    // A valid one-entry state dict, then a 64 KiB text in slot 1 fetched 8 times. That is nine 64
    // KiB copies, about 0.6 MB, against a budget above 1.5 MB for a stream of over 64 KiB.
    std::string within = kDict + "(" + uni("a") + tensor("0", 0, 1) + "u" + uni(std::string(1 << 16, 'a')) + "q\x01";
    for (int i = 0; i < 8; ++i) within += std::string("h\x01", 2);
    // bomb(1 << 16, 6000) is 2 + 5 + 65536 + 2 + 12000 + 1 = 77546 bytes, the same size as the
    // memo_bomb fixture. Its 6000 copies of 64 KiB would be about 393 MB, against a budget of
    // 1668944.
    const Case cases[] = {
        {"76 KB: one 64 KiB text, 6,000 gets", bomb(1 << 16, 6000), true},
        {"1 MB: one 64 KiB text, 470,000 gets", bomb(1 << 16, 470000), true},
        {"a 1 MiB text and 10 gets", bomb(1 << 20, 10), true},
        {"doubling pairs of a 64 KiB text", pairs, true},
        // Within the budget: a few copies are only values.
        {"a state dict, then a 64 KiB text and 8 gets", within + ".", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& bytes = c.bytes;
        // runBounded reports whether the call finished, its message, the extra memory in KiB and
        // the seconds it took.
        const zotest::BoundedRun r = zotest::runBounded([&] { zo::tessera::readStateDict(bytes); });
        EXPECT_TRUE(r.finished);
        if (!c.refused) {
            EXPECT_EQ(r.message, "");
        } else if (r.message.rfind("teeth: pickle holds more than", 0) != 0) {
            EXPECT_EQ(r.message, refusal(bytes.size()));
        }
        EXPECT_LT(r.extraKiB, zotest::kHostileMemoryKiB);
        EXPECT_LT(r.seconds, 5.0);
    }
}

// --- torch archive --------------------------------------------------------------

class HeadPt : public teethtest::Variants {
protected:
    static zo::tessera::HeadWeights load(const std::string& bytes) {
        // loadHeadPt takes a [begin, end) byte range, so the string is viewed as bytes.
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
        return zo::tessera::loadHeadPt(b, b + bytes.size());
    }
};

TEST_F(HeadPt, Variants) {
    const std::string T = "tessera_head/";
    struct Case {
        const char* name;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"good", ""},
        {"comment", ""},
        {"shared", ""},
        {"two_pkl", ""},
        {"two_storage0", ""},
        {"zero_size", ""},
        {"cand_only", ""},
        {"syn0_only", "teeth: head .pt lacks 'syn.0.bias'"},
        {"deflated",
         "teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED \u2014 refusing to guess at a compressed member"},
        {"proto4", "teeth: unsupported pickle opcode 0x95 in head .pt"},
        {"half", "teeth: head .pt storage is torch HalfStorage, not torch FloatStorage \u2014 refusing to reinterpret it"},
        {"os_system", "teeth: head .pt calls os system \u2014 this reader refuses code it does not model"},
        {"duplicate", "teeth: head .pt names 'cand.0.bias' 2 times \u2014 ambiguous"},
        {"short", "teeth: head storage 0 too small"},
        {"memo_bomb", "teeth: pickle of 77546 bytes would hold more than 1668944 bytes of texts and shapes (8 per "
                      "stream byte plus 1 MiB) \u2014 refusing a stream that copies its values without bound"},
    };
    // Expected floats of the full head in state-dict order, copied byte for byte into floats.
    const std::string flat = file("head_tensors.f32");
    std::vector<float> all(flat.size() / 4);
    std::memcpy(all.data(), flat.data(), flat.size());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        zo::tessera::HeadWeights w;
        EXPECT_EQ(errorOf([&] { w = load(file(std::string("head_") + k.name + ".pt")); }), k.expect);
        if (!k.expect.empty()) continue;
        // Tensors in state-dict order, concatenated, as the writer stored them.
        std::vector<float> got;
        for (const auto* t : {&w.cand0Weight, &w.cand0Bias, &w.cand2Weight, &w.cand2Bias, &w.cand4Weight,
                              &w.cand4Bias, &w.syn0Weight, &w.syn0Bias, &w.syn2Weight, &w.syn2Bias})
            got.insert(got.end(), t->begin(), t->end());
        const bool candOnly = std::string(k.name) == "cand_only";
        EXPECT_STREQ(w.architecture(), candOnly ? "BlendHead8(16)" : "BlendHead(16)");
        EXPECT_EQ(got.size(), candOnly ? 3489u : 4082u);
        EXPECT_EQ(std::memcmp(got.data(), all.data(), got.size() * 4), 0);
        // Every accepted fixture carries the same envelope, 12/255.
        EXPECT_EQ(w.envelope, 12.0f / 255.0f);
    }
}

TEST_F(HeadPt, ArchiveRefusals) {
    const std::string good = file("head_good.pt");
    auto errorOfBytes = [&](const std::string& bytes) { return errorOf([&] { load(bytes); }); };
    // 21 bytes is one byte shorter than the 22-byte end-of-central-directory record, so the input
    // is refused before any search for it.
    EXPECT_EQ(errorOfBytes(good.substr(0, 21)), "teeth: head .pt is not a zip");
    // 64 bytes is long enough for an end record, but there is no signature to find.
    EXPECT_EQ(errorOfBytes(std::string(64, 'a')), "teeth: head .pt has no zip EOCD");
    // Only an end record, no entries.
    std::string eocd(22, '\0');
    // An end record with the PK\5\6 signature and zero entry counts and offsets.
    eocd[0] = 'P', eocd[1] = 'K', eocd[2] = 5, eocd[3] = 6;
    EXPECT_EQ(errorOfBytes(eocd), "teeth: head .pt has no data.pkl");
    // The last 22 bytes are the end record (no comment): point the central
    // directory past the end, then a local header past the end.
    std::string bad = good;
    // Offset 16 in the end record is the central directory offset; size - 10 places the directory
    // where no entry fits.
    const size_t e = bad.size() - 22;
    const uint32_t past = uint32_t(bad.size() - 10);
    std::memcpy(&bad[e + 16], &past, 4);
    EXPECT_EQ(errorOfBytes(bad), "teeth: head .pt central directory is malformed");
    uint32_t cd;
    std::memcpy(&cd, &good[e + 16], 4);
    bad = good;
    const uint32_t farLocal = 0xFFFFFFF0u;
    // In the first central directory entry, offset 42 holds the local header offset and offset 24
    // holds the uncompressed size, as in the standard ZIP layout.
    std::memcpy(&bad[cd + 42], &farLocal, 4);
    EXPECT_EQ(errorOfBytes(bad), "teeth: head .pt local header out of range");
    bad = good;
    const uint32_t huge = 0xFFFFFFFFu;
    std::memcpy(&bad[cd + 24], &huge, 4);
    EXPECT_EQ(errorOfBytes(bad), "teeth: head .pt entry out of range");
}

}  // namespace
