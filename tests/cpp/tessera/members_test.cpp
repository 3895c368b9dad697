/*
 * Tests the C exports and C++ calls that find and check the four teeth members of a tessera
 * bundle. The carriage tests write files and an optional manifest.json into a temporary directory,
 * open a carriage handle, and compare four things against a table: completeness, whether a tessera
 * block is declared, which slots are missing and which file each slot resolves to. The members
 * tests build bundles with the teethtest fixtures and open them through zo_tessera_members_open.
 * They compare the text left in the caller's error buffer with exact refusals for sidecar and
 * manifest faults. The last tests cover the getters, the track_order reorder, null handles and
 * error-buffer truncation.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tessera/teeth_fixture.h"
#include "zo/tessera/carriage.h"
#include "zo/tessera/members.h"
#include "zo/tessera/missing_member.h"
#include "zo/zo.h"

namespace {

using teethtest::Bundle;
using teethtest::Obj;
using zotest::TempDir;
using zotest::writeFile;

// Default file names in slot order: bank_track, bank_sidecar, head_weights, head_config. The tests
// pick individual members by index, so this order must match the slot order the exports report.
const char* const kDefaults[] = {"tessera_bank.v1.mp4", "tessera_bank.v1.json", "tessera_head.v1.pt",
                                 "tessera_head.v1.json"};

// Reads missing entries 0..count-1 in the order the carriage reports them. The Table cases compare
// whole vectors, so both the order and any duplicates count.
std::vector<std::string> missingOf(zo_tessera_carriage* c) {
    std::vector<std::string> out;
    for (int i = 0; i < zo_tessera_carriage_missing_count(c); ++i) out.push_back(zo_tessera_carriage_missing(c, i));
    return out;
}

// Valid slot indices run from 0 to 3; index 4 or -1 gives null rather than a key. Every carriage
// accessor accepts a null handle: counts read 0, missing reads null, path reads "" and close does
// nothing.
TEST(TesseraCarriage, SlotsAndNullHandles) {
    EXPECT_EQ(zo_tessera_slot_count(), 4);
    EXPECT_STREQ(zo_tessera_slot_key(0), "bank_track");
    EXPECT_STREQ(zo_tessera_slot_key(3), "head_config");
    EXPECT_EQ(zo_tessera_slot_key(4), nullptr);
    EXPECT_EQ(zo_tessera_slot_key(-1), nullptr);
    EXPECT_EQ(zo_tessera_carriage_open(nullptr), nullptr);
    EXPECT_EQ(zo_tessera_carriage_complete(nullptr), 0);
    EXPECT_EQ(zo_tessera_carriage_declared(nullptr), 0);
    EXPECT_EQ(zo_tessera_carriage_missing_count(nullptr), 0);
    EXPECT_EQ(zo_tessera_carriage_missing(nullptr, 0), nullptr);
    EXPECT_STREQ(zo_tessera_carriage_path(nullptr, "bank_track"), "");
    zo_tessera_carriage_close(nullptr);
}

// Each case: the files present, the manifest text (empty: none); expected
// completeness, declaration, missing slots and the file bank_track points at.
TEST(TesseraCarriage, Table) {
    // complete and declared are compared as ints against the exports. A trackFile of "" skips the
    // path check, since an incomplete carriage has no path worth testing.
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::string manifest;
        int complete, declared;
        std::vector<std::string> missing;
        std::string trackFile;
    };
    // otherTrack replaces the default track file with other.mp4. The set can then only be complete
    // if a manifest override points bank_track at that file.
    const std::vector<std::string> all(kDefaults, kDefaults + 4);
    std::vector<std::string> otherTrack = {"other.mp4", kDefaults[1], kDefaults[2], kDefaults[3]};
    // The cases pin these rules. A tessera value that is not an object counts as undeclared. An
    // empty or non-string member name keeps the default. With a duplicate tessera key, the first
    // one wins. An unparsable manifest reads as no manifest. An empty tessera object still counts
    // as declared. A member name that leaves the directory clears the declaration and marks every
    // slot missing.
    const std::vector<Case> cases = {
        {"four files, no manifest", all, "", 1, 0, {}, "tessera_bank.v1.mp4"},
        {"tessera an array", all, R"({"tessera": [1]})", 1, 0, {}, "tessera_bank.v1.mp4"},
        {"tessera a string", all, R"({"tessera": "x"})", 1, 0, {}, "tessera_bank.v1.mp4"},
        {"member override", otherTrack, R"({"tessera": {"members": {"bank_track": "other.mp4"}}})", 1, 1, {},
         "other.mp4"},
        {"empty or numeric override keeps the default", all,
         R"({"tessera": {"members": {"bank_track": "", "head_config": 7}}})", 1, 1, {}, "tessera_bank.v1.mp4"},
        {"first tessera counts", otherTrack,
         R"({"tessera": {"members": {"bank_track": "other.mp4"}}, "tessera": 5})", 1, 1, {}, "other.mp4"},
        {"nothing", {}, "", 0, 0, {"bank_track", "bank_sidecar", "head_weights", "head_config"}, ""},
        {"invalid manifest", all, "{\"tessera\": {", 1, 0, {}, "tessera_bank.v1.mp4"},
        {"declared, two missing", {kDefaults[1], kDefaults[2]}, R"({"tessera": {}})", 0, 1,
         {"bank_track", "head_config"}, ""},
        // A name that leaves the bundle is refused: all four read as missing.
        {"absolute member name", all, R"({"tessera": {"members": {"head_config": "/etc/passwd"}}})", 0, 0,
         {"bank_track", "bank_sidecar", "head_weights", "head_config"}, ""},
        {"dot-dot member name", all, R"({"tessera": {"members": {"bank_sidecar": "a/../../x.json"}}})", 0, 0,
         {"bank_track", "bank_sidecar", "head_weights", "head_config"}, ""},
    };
    // Each case gets a fresh directory. Every listed file holds one byte, and the manifest is
    // written only when the case text is non-empty.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TempDir d;
        for (const std::string& f : k.files) writeFile(d / f, "x");
        if (!k.manifest.empty()) writeFile(d / "manifest.json", k.manifest);
        zo_tessera_carriage* c = zo_tessera_carriage_open(d.path().c_str());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(zo_tessera_carriage_complete(c), k.complete);
        EXPECT_EQ(zo_tessera_carriage_declared(c), k.declared);
        EXPECT_EQ(missingOf(c), k.missing);
        // An index equal to the count is one past the end and must read null.
        EXPECT_EQ(zo_tessera_carriage_missing(c, zo_tessera_carriage_missing_count(c)), nullptr);
        if (!k.trackFile.empty()) {
            // The resolved path is the bundle directory joined with the member name, whether that
            // name is the default or an override.
            EXPECT_EQ(std::string(zo_tessera_carriage_path(c, "bank_track")), d / k.trackFile);
        }
        // Slot keys match case-sensitively: a mixed-case key or a null key resolves to "".
        EXPECT_STREQ(zo_tessera_carriage_path(c, "Bank_Track"), "");
        EXPECT_STREQ(zo_tessera_carriage_path(c, nullptr), "");
        zo_tessera_carriage_close(c);
    }
}

// The refusal text is built from four parts in order. First comes each missing slot with its
// expected file name. Then comes "carries k of 4", counting the members present. A clause follows
// only when the manifest declares a tessera block. The fixed tail ends the message.
TEST(TesseraCarriage, RefusalTexts) {
    TempDir d;
    writeFile(d / kDefaults[1], "x");
    writeFile(d / kDefaults[2], "x");
    writeFile(d / "manifest.json", R"({"tessera": {}})");
    const std::string tail =
        ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any missing = "
        "REFUSED on every plane. The borrow is a SWITCH, not a gradient \u2014 there is no rendering mode that "
        "proceeds without them (morvane-2 IS borrowed teeth). Re-stage the bundle with the bank builder.";
    const std::string head =
        "missing teeth member(s): bank_track (tessera_bank.v1.mp4), head_config (tessera_head.v1.json) \u2014 "
        "carries 2 of 4";
    try {
        zo::tessera::checkTesseraCarriage(zo::tessera::openTesseraMembers(d.path()));
        // Reached only if the check returns without throwing, which this bundle must not allow.
        FAIL();
    } catch (const zo::MissingTesseraMember& e) {
        EXPECT_EQ(e.what(), head + " and declares a manifest.tessera block the members do not keep" + tail);
        EXPECT_EQ(e.missing(), (std::vector<std::string>{"bank_track", "head_config"}));
        // A copy-constructed exception must carry the same text and the same missing list.
        const zo::MissingTesseraMember copy = e;
        EXPECT_STREQ(copy.what(), e.what());
        EXPECT_EQ(copy.missing(), e.missing());
    }
    // A manifest of "{}" declares no tessera block, so the declares clause drops out and the text
    // is head followed directly by tail.
    writeFile(d / "manifest.json", "{}");
    try {
        zo::tessera::checkTesseraCarriage(zo::tessera::openTesseraMembers(d.path()));
        FAIL();
    } catch (const zo::MissingTesseraMember& e) {
        EXPECT_EQ(e.what(), head + tail);
    }
    // With no files present the count is 0. The period after "4" is where the tail begins.
    TempDir empty;
    try {
        zo::tessera::checkTesseraCarriage(zo::tessera::openTesseraMembers(empty.path()));
        FAIL();
    } catch (const zo::MissingTesseraMember& e) {
        EXPECT_NE(std::string(e.what()).find("carries 0 of 4."), std::string::npos);
    }
}

// Opens a bundle through the export; returns "" on success (with the handle
// in *out) or the error text.
std::string openText(const std::string& dir, zo_tessera_members** out = nullptr) {
    // The buffer is filled with 'Z' first. If the export left the text unterminated, the returned
    // string would run on into the Zs and fail the exact comparisons.
    char err[2048];
    std::memset(err, 'Z', sizeof err);
    zo_tessera_members* h = zo_tessera_members_open(dir.c_str(), err, sizeof err);
    // If the caller asks for the handle it owns it; otherwise the handle is closed here. A null
    // handle is closed too, which the exports accept.
    if (out) *out = h;
    else zo_tessera_members_close(h);
    // On failure the text is read up to the first NUL the export wrote.
    return h ? "" : std::string(err);
}

// Returns the fixture's geometry stamp as JSON text with one key replaced by raw JSON, which is
// how non-finite and out-of-range values are injected.
std::string stampWith(const char* key, const std::string& value) { return teethtest::stamp().set(key, value).text(); }

// Each case edits the default two-donor sidecar and opens a bundle built around it. The cases show
// several rules. n_donors up to 1024 is accepted. 2.9 is accepted and must read as 2, because 3
// would trip the count check. NaN, infinities and values outside int32 are refused. A quoted
// number counts as non-numeric. A string inside track_order reads as 0, so [1, "x"] is the
// permutation [1, 0].
TEST(TesseraMembers, SidecarRefusals) {
    const std::string N = "tessera_bank.v1.json";
    struct Case {
        const char* what;
        Obj side;
        std::string expect;  // the refusal text, or "" for acceptance; "*" prefix: contains
    };
    // s(n) is the default sidecar with n donors; the default of 2 matches the two-entry arrays the
    // count and order cases edit.
    auto s = [](int n = 2) { return teethtest::sidecar(n); };
    const std::vector<Case> cases = {
        {"n 1024", s(1024), ""},
        {"n 1025", s(1025),
         N + " carries n_donors=1025, over the owner's cap of 1024 (ruling 2026-08-28). This reader REFUSES rather "
             "than capping: the selector is the bank's BUILD-time cap selector, and a second one here would change "
             "which donors reach the mouth while every count-based check stayed green. Rebuild the bank."},
        {"n 0", s().set("n_donors", "0"), N + " says n_donors=0"},
        {"n -3", s().set("n_donors", "-3"), N + " says n_donors=-3"},
        {"n 2.9", s().set("n_donors", "2.9"), ""},
        {"n nan", s().set("n_donors", "nan"),
         "teeth: " + N + " 'n_donors' is nan, not a number that fits a 32-bit integer"},
        {"n past int32", s().set("n_donors", "4294967298"),
         "teeth: " + N + " 'n_donors' is 4294967298, not a number that fits a 32-bit integer"},
        {"n string", s().set("n_donors", "\"2\""), "teeth: " + N + " lacks numeric 'n_donors'"},
        {"no format", s().erase("format"),
         N + " declares format '', not 'tessera_bank.v1' \u2014 this reader does not know that generation and "
             "will not guess at its keys."},
        {"format v2", s().set("format", "\"tessera_bank.v2\""), "*declares format 'tessera_bank.v2'"},
        {"no geometry", s().erase("geometry"), N + " carries no `geometry` stamp"},
        {"geometry array", s().set("geometry", "[]"), N + " carries no `geometry` stamp"},
        {"stamp key missing", s().set("geometry", teethtest::stamp().erase("pad").text()),
         "teeth: " + N + " geometry lacks numeric 'pad'"},
        {"stamp key infinite", s().set("geometry", stampWith("pad", "inf")),
         "teeth: " + N + " geometry 'pad' is inf, not a number that fits a 32-bit integer"},
        {"stamp key past int32", s().set("geometry", stampWith("canvas_w", "-3e9")),
         "teeth: " + N + " geometry 'canvas_w' is -3000000000, not a number that fits a 32-bit integer"},
        {"empty patch", s().set("geometry", teethtest::stamp().set("band_r1", "4").set("shift_margin", "0").text()),
         "teeth stamp yields a non-positive stored patch (16x0)"},
        {"arrays missing", s().erase("cent"), N + " lacks one of track_order/cent/aperture/c_canon as an array"},
        {"c_canon object", s().set("c_canon", "{}"), N + " lacks one of track_order/cent/aperture/c_canon as an array"},
        {"counts", s().set("n_donors", "3"),
         N + " says n_donors=3 but carries track_order=2, cent=2, aperture=2 \u2014 a count mismatch silently "
             "mis-orders the donors."},
        {"c_canon triple", s().set("c_canon", "[1, 2, 3]"), N + " c_canon is not a pair"},
        {"order [0,0]", s().set("track_order", "[0, 0]"),
         N + " track_order is not a permutation (reference 0 appears twice) \u2014 the inverse permutation would "
             "leave a reference slot never written and the pass would blend uninitialised memory into a real "
             "mouth."},
        {"order [0,2]", s().set("track_order", "[0, 2]"), N + " track_order[1]=2 is outside [0,2)"},
        {"order string reads 0", s().set("track_order", "[1, \"x\"]"), ""},
        {"order nan", s().set("track_order", "[1, nan]"),
         "teeth: " + N + " track_order[1] is nan, not a number that fits a 32-bit integer"},
        {"cent triple", s().set("cent", "[[1, 2], [1, 2, 3]]"), N + " cent[1] is not an (x,y) pair"},
        {"no pix_fmt", s().erase("codec"), "*: neither manifest.tessera.bank_pix_fmt nor " + N +
                                               ".codec.pix_fmt states the reference track's pixel format."},
    };
    // A case expecting "" must open with no error text. A case starting with '*' only has to
    // appear somewhere in the text; any other case must match it exactly.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bundle b(k.side);
        const std::string got = openText(b.path());
        if (!k.expect.empty() && k.expect[0] == '*')
            EXPECT_NE(got.find(k.expect.substr(1)), std::string::npos) << got;
        else
            EXPECT_EQ(got, k.expect);
    }
}

// The manifest's tessera block may carry its own geometry. That geometry goes through the same
// numeric checks and must equal the sidecar's. bank_pix_fmt in the manifest overrides the
// sidecar's codec.pix_fmt and is enough on its own. A non-string bank_container falls back to mp4.
TEST(TesseraMembers, ManifestRules) {
    struct Case {
        const char* what;
        std::string tessera;  // the manifest's "tessera" value, "" for none
        bool sidecarPixFmt;
        std::string expect;  // refusal substring, "" to accept
        std::string container, pixFmt;
    };
    // This stamp differs from the sidecar's only in pad, so the disagreement message lists pad=5
    // on the manifest side.
    const std::string geomPad = teethtest::stamp().set("pad", "5").text();
    const std::vector<Case> cases = {
        {"no tessera", "", true, "", "mp4", "gbrp"},
        {"tessera without geometry", R"({"bank_container": 7})", true, "", "mp4", "gbrp"},
        {"pad differs", "{\"geometry\": " + geomPad + "}", true,
         "teeth geometry DISAGREES between the manifest and the bank sidecar \u2014 manifest {canvas_w=64, "
         "canvas_h=64, window_x0=20, window_y0=36, window_w=24, window_h=16, pad=5,",
         "", ""},
        {"manifest stamp lacks shift_margin",
         "{\"geometry\": " + teethtest::stamp().erase("shift_margin").text() + "}", true,
         "teeth: manifest.tessera.geometry lacks numeric 'shift_margin'", "", ""},
        {"manifest pix_fmt alone", R"({"bank_pix_fmt": "rgb24", "bank_container": "mkv"})", false, "", "mkv",
         "rgb24"},
        {"manifest pix_fmt overrides", R"({"bank_pix_fmt": "rgb24"})", true, "", "mp4", "rgb24"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Obj mf = teethtest::manifest();
        if (!k.tessera.empty()) mf.set("tessera", k.tessera);
        Obj side = teethtest::sidecar();
        // Dropping codec removes the sidecar's pixel format, so only the manifest can supply one.
        if (!k.sidecarPixFmt) side.erase("codec");
        Bundle b(side, &mf);
        zo_tessera_members* h = nullptr;
        const std::string got = openText(b.path(), &h);
        if (k.expect.empty()) {
            ASSERT_NE(h, nullptr) << got;
            EXPECT_STREQ(zo_tessera_members_bank_container(h), k.container.c_str());
            EXPECT_STREQ(zo_tessera_members_bank_pix_fmt(h), k.pixFmt.c_str());
            EXPECT_STREQ(zo_tessera_members_bank_packing(h), "rgb24_frames");
        } else {
            EXPECT_NE(got.find(k.expect), std::string::npos) << got;
        }
        // Also runs on refusals, where h is still null; close accepts that.
        zo_tessera_members_close(h);
    }
}

// An empty head .pt file opens, and its bytes read as a null pointer of length 0. band_bytes is n
// * band_w * band_h * 3 = 2 * 20 * 12 * 3 = 1440. Stamp index 6 is pad, after canvas_w, canvas_h,
// window_x0, window_y0, window_w and window_h.
TEST(TesseraMembers, GettersAndReorder) {
    Bundle b(teethtest::sidecar(2));
    writeFile(b.dir / "tessera_head.v1.pt", "");  // an empty file opens
    zo_tessera_members* h = nullptr;
    ASSERT_EQ(openText(b.path(), &h), "");
    EXPECT_EQ(zo_tessera_members_n_donors(h), 2);
    EXPECT_EQ(zo_tessera_members_head_pt(h), nullptr);
    EXPECT_EQ(zo_tessera_members_head_pt_len(h), 0);
    EXPECT_EQ(zo_tessera_members_band_w(h), 20);
    EXPECT_EQ(zo_tessera_members_band_h(h), 12);
    EXPECT_EQ(zo_tessera_members_band_bytes(h), 2 * 20 * 12 * 3);
    EXPECT_EQ(zo_tessera_members_stamp(h)[6], 4);
    EXPECT_EQ(zo_tessera_members_cent(h)[2], 33.0);
    EXPECT_EQ(zo_tessera_members_c_canon(h)[1], 44.0);
    EXPECT_EQ(zo_tessera_members_aperture(h)[1], 0.5);
    EXPECT_EQ(std::string(zo_tessera_members_bank_track_path(h)), b.dir / "tessera_bank.v1.mp4");
    EXPECT_STREQ(zo_tessera_members_bank_codec(h), "h264");
    EXPECT_NE(std::string(zo_tessera_members_manifest_json(h)).find("zo-bundle-v0"), std::string::npos);

    // track_order [1, 0]: image 0 of the track is donor 1.
    const size_t image = 20 * 12 * 3;
    std::vector<uint8_t> src(2 * image), dst(2 * image, 0xEE);
    std::fill(src.begin(), src.begin() + image, 1);
    std::fill(src.begin() + image, src.end(), 2);
    // A successful reorder must leave the error buffer exactly as it was.
    char err[8] = "x";
    ASSERT_EQ(zo_tessera_members_reorder(h, src.data(), dst.data(), err, sizeof err), 0);
    EXPECT_STREQ(err, "x");
    EXPECT_EQ(dst[0], 2);
    EXPECT_EQ(dst[image], 1);
    // A null source fails with 1. The message is cut to sizeof err - 1 = 7 bytes.
    EXPECT_EQ(zo_tessera_members_reorder(h, nullptr, dst.data(), err, sizeof err), 1);
    EXPECT_STREQ(err, "zo_tess");  // cut to 7 bytes and terminated
    zo_tessera_members_close(h);

    // track_order [1, 2, 0] is not its own inverse: image i of the track goes
    // to donor track_order[i], so the donor order reads 2, 0, 1.
    Bundle c(teethtest::sidecar(3).set("track_order", "[1, 2, 0]"));
    writeFile(c.dir / "tessera_head.v1.pt", "");
    ASSERT_EQ(openText(c.path(), &h), "");
    std::vector<uint8_t> track(3 * image), donors(3 * image, 0xEE);
    for (int i = 0; i < 3; ++i) std::fill(track.begin() + i * image, track.begin() + (i + 1) * image, uint8_t(i));
    // Image i holds the value i and lands in donor track_order[i]. Image 0 goes to donor 1, image
    // 1 to donor 2 and image 2 to donor 0, so donor d holds (d + 2) % 3.
    ASSERT_EQ(zo_tessera_members_reorder(h, track.data(), donors.data(), err, sizeof err), 0);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(donors[d * image], (d + 2) % 3) << "donor " << d;
    zo_tessera_members_close(h);

    // With a null handle, counts read 0, arrays read null, strings read "" and close does nothing.
    EXPECT_EQ(zo_tessera_members_n_donors(nullptr), 0);
    EXPECT_EQ(zo_tessera_members_stamp(nullptr), nullptr);
    EXPECT_EQ(zo_tessera_members_cent(nullptr), nullptr);
    EXPECT_STREQ(zo_tessera_members_head_json(nullptr), "");
    EXPECT_EQ(zo_tessera_members_band_bytes(nullptr), 0);
    zo_tessera_members_close(nullptr);
}

// bandBytes is computed as int64 from n_donors, band_h, band_w and 3 channels: 300 * 64 * 96 * 3 =
// 5529600.
TEST(TesseraMembers, BandBytesOf300Donors) {
    zo::tessera::TesseraMembers m;
    m.n_donors = 300;
    m.band_w = 96;
    m.band_h = 64;
    EXPECT_EQ(m.bandBytes(), int64_t(300) * 64 * 96 * 3);
}

TEST(TesseraMembers, OpenErrorsAndBuffers) {
    // A null directory fails and the 16-byte buffer keeps the first 15 bytes of the message.
    char err[16];
    EXPECT_EQ(zo_tessera_members_open(nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "zo_tessera_memb");

    // Missing head weights: the all-four rule, before any file is read (the
    // sidecar here is not even JSON).
    Bundle b(Obj{});
    writeFile(b.dir / "tessera_bank.v1.json", "not json");
    std::remove((b.dir / "tessera_head.v1.pt").c_str());
    // rfind(prefix, 0) == 0 tests that the text starts with the prefix.
    EXPECT_EQ(openText(b.path()).rfind("missing teeth member(s): head_weights (tessera_head.v1.pt)", 0), 0u);
    writeFile(b.dir / "tessera_head.v1.pt", "x");
    EXPECT_EQ(openText(b.path()).rfind("teeth: tessera_bank.v1.json is not readable JSON: ", 0), 0u);

    // err_len 1: only the terminator; a null err is never written.
    char one[2] = {'Q', 'Q'};
    // With err_len 1 only the terminator fits, written at index 0; index 1 must stay 'Q'.
    EXPECT_EQ(zo_tessera_members_open(b.path().c_str(), one, 1), nullptr);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(one[1], 'Q');
    // Opening still fails with a null buffer or a zero length; the test only checks the null
    // return.
    EXPECT_EQ(zo_tessera_members_open(b.path().c_str(), nullptr, 100), nullptr);
    EXPECT_EQ(zo_tessera_members_open(b.path().c_str(), one, 0), nullptr);

    // A member name outside the bundle reaches the caller's buffer.
    Obj mf = teethtest::manifest();
    mf.set("tessera", R"({"members": {"head_weights": "../tessera_head.v1.pt"}})");
    Bundle escape(teethtest::sidecar(), &mf);
    EXPECT_EQ(openText(escape.path()),
              "manifest: \"tessera.members.head_weights\" names \"../tessera_head.v1.pt\", a path outside the "
              "bundle \u2014 a bundle's members live inside its directory, refusing");

    // No manifest at all.
    Bundle none;
    std::remove((none.dir / "manifest.json").c_str());
    EXPECT_EQ(openText(none.path()),
              none.path() + " carries no manifest.json or meta.json \u2014 the compose descriptor (unified.pi) the "
                            "pass places its window by lives there, and placing a borrow window without it is "
                            "guessing.");
}

}  // namespace
