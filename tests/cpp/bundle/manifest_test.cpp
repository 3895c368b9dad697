/*
 * Tests for zo::loadManifest, which reads manifest.json from a bundle directory into a
 * zo::Manifest, and for the key scanners findScalarKey and scanKeyOccurrences that guard it
 * against the same key appearing more than once. Most tests build manifest text from kCore plus
 * the keys each case adds, write it into a TempDir and compare the thrown message through errorOf.
 * They cover key aliases, truncation of fractional numbers, range limits, the paste-space stamp
 * with its environment override, ambiguous keys, and hostile files that must be refused without a
 * long run or a large allocation.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "common/fixture.h"
#include "zo/bundle/manifest.h"

using zotest::ScopedEnv;
using zotest::TempDir;
using zotest::writeFile;

namespace {

// Holds every required key except NT, crop and the paste-space stamp, so each case chooses those
// itself; H 256 and W 320 give the 320x256 canvas that later messages quote.
const std::string kCore =
    R"("format": "zo-bundle-v0", "agent": "ava", "H": 256, "W": 320, "amount": 0.5, "sigma": 1.5, "ksize": 7, "frames": 9)";
// Without this pair, or its paste_source_* aliases, loading is refused unless the override
// variable is set.
const std::string kStamp = R"("M_src_w": 640, "M_src_h": 512)";

// A manifest made of the core keys plus `more` (comma-joined by the caller).
std::string manifestText(const std::string& more) { return "{" + kCore + (more.empty() ? "" : ", " + more) + "}"; }

// An empty result means the load succeeded, so one EXPECT_EQ checks either success or the exact
// refusal text.
std::string errorOf(const std::string& dir) {
    try {
        zo::loadManifest(dir);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Manifest, ReadsEveryField) {
    TempDir d;
    // Adds NT and crop, which kCore lacks, plus the stamp, giving a complete manifest.
    writeFile(d / "manifest.json",
              manifestText(R"("NT": 12, "crop": 128, )" + kStamp));
    const zo::Manifest m = zo::loadManifest(d.path());
    EXPECT_EQ(m.bundleDir, d.path());
    EXPECT_EQ(m.agent, "ava");
    EXPECT_EQ(m.nt, 12);
    EXPECT_EQ(m.h, 256);
    EXPECT_EQ(m.w, 320);
    EXPECT_EQ(m.mSrcW, 640);
    EXPECT_EQ(m.mSrcH, 512);
    EXPECT_EQ(m.crop, 128);
    EXPECT_FLOAT_EQ(m.amount, 0.5f);
    EXPECT_FLOAT_EQ(m.sigma, 1.5f);
    EXPECT_EQ(m.ksize, 7);
    EXPECT_EQ(m.frames, 9);
    EXPECT_EQ(m.lipTemplateText, "");

    // The three-argument overload fills an existing record; a height of 0 and the native height
    // 256 are both accepted, while 512 is refused in a later test.
    writeFile(d / "lip_template.v1.json", "{\"lip\": 1}");
    zo::Manifest out;
    zo::loadManifest(out, d.path(), 0);
    EXPECT_EQ(out.lipTemplateText, "{\"lip\": 1}");
    zo::loadManifest(out, d.path(), 256);  // the native height itself
    EXPECT_EQ(out.h, 256);
}

// Fixes the defaults a Manifest has before any load, so absent optional fields are recognisable.
TEST(Manifest, FreshRecordDefaults) {
    const zo::Manifest m;
    EXPECT_EQ(m.crop, 512);
    EXPECT_FLOAT_EQ(m.amount, 1.3f);
    EXPECT_FLOAT_EQ(m.sigma, 2.0f);
    EXPECT_EQ(m.ksize, 13);
    EXPECT_EQ(m.nt, 0);
    EXPECT_TRUE(m.bundleDir.empty());
}

// Fractional values truncate toward zero (frame_count 30.9 gives nt 30, crop_size 96.99 gives crop
// 96), and an object-valued "crop" is skipped, so the alias decides.
TEST(Manifest, AliasesTruncationAndStrings) {
    TempDir d;
    // Aliases; a "crop" whose value is an object does not count.
    writeFile(d / "manifest.json",
              manifestText(R"("frame_count": 30.9, "crop": {"x": 1}, "crop_size": 96.99, )"
                           R"("paste_source_width": 100.5, "paste_source_height": 80)"));
    zo::Manifest m = zo::loadManifest(d.path());
    EXPECT_EQ(m.nt, 30);
    EXPECT_EQ(m.crop, 96);
    EXPECT_EQ(m.mSrcW, 100);
    EXPECT_EQ(m.mSrcH, 80);

    // A width written 640.9 reads 640; numbers ignore the process locale.
    writeFile(d / "manifest.json",
              R"({"format":"zo-bundle-v0","agent":"a","NT":1,"H":2,"W":640.9,"crop":3,"amount":1e0,"sigma":-2.25,)"
              R"("ksize":-5.99,"frames":3.7,"M_src_w":1,"M_src_h":1})");
    m = zo::loadManifest(d.path());
    EXPECT_EQ(m.w, 640);
    // -5.99 reads as -5, not -6, so truncation goes toward zero rather than down.
    EXPECT_EQ(m.ksize, -5);
    EXPECT_EQ(m.frames, 3);
    EXPECT_FLOAT_EQ(m.sigma, -2.25f);
}

TEST(Manifest, Refusals) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string okTail = R"("NT": 4, "crop": 64, )" + kStamp;
    // A string NT reads as 0 and NT 0.9 truncates to 0, and both fail the dims check; an array
    // crop counts as absent; 1e12 cannot fit an int and is reported without its value; a second H
    // after kCore makes two scalar occurrences, named by byte offset.
    const Case cases[] = {
        {manifestText(R"("crop": 64, )" + kStamp), "manifest: missing key NT/frame_count"},
        {"{" + kCore.substr(kCore.find("\"agent\"")) + ", " + okTail + "}", "manifest: missing key format"},
        {R"({"format": "zo-bundle-v1", "agent": "x"})", "not an zo-bundle-v0: DIR"},
        {R"({"format": 3})", "manifest: bad string format"},
        {R"({"format": "zo-bundle-v0", "agent": 7})", "manifest: bad string agent"},
        {manifestText(R"("NT": "12", "crop": 64, )" + kStamp), "manifest: bad dims"},  // a string reads as 0
        {manifestText(R"("NT": 4, "crop": 0, )" + kStamp), "manifest: bad dims"},
        {manifestText(R"("NT": 0.9, "crop": 64, )" + kStamp), "manifest: bad dims"},
        {manifestText(R"("NT": 4, "crop": [64], )" + kStamp), "manifest: missing key crop/crop_size"},
        {manifestText(R"("NT": 1e12, "crop": 64, )" + kStamp), "manifest: NT is out of range"},
        {manifestText(R"("NT": 4, "crop": 64, "M_src_w": 0, "M_src_h": 10)"),
         "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
        {manifestText(R"("NT": 4, "crop": 64, "M_src_w": 10, "M_src_h": -1)"),
         "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
        {manifestText(R"("NT": 4, "crop": 64, "M_src_w": 10)"),
         "DIR/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka paste_source_width/height) "
         "\u2014 the canvas is 320x256, so M cannot be placed: absence is not evidence that M was authored at "
         "that size. Re-stamp the bundle (models/morvane-2/inference/backfill_msrc), or set "
         "MORVANE2_MSRC_MISSING_OK=1 to restore the legacy assumption."},
        {manifestText(R"("NT": 4, "crop": 64, "M_src_w": 10, "H": 5)"),
         "manifest: key \"H\" is AMBIGUOUS \u2014 2 scalar occurrences (byte 48, byte 158). A loader that picks "
         "one silently installs a number nobody checks. Rename the colliding key (a nested block must not reuse a "
         "name the bundle loader reads: NT/frame_count, H, W, crop/crop_size, amount, sigma, ksize, frames, "
         "M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle with the legacy "
         "manifest layout."},
    };
    // MORVANE2_MSRC_MISSING_OK is given as nullptr for the loop, so the missing-stamp case takes
    // the refusal path and not the override.
    ScopedEnv env("MORVANE2_MSRC_MISSING_OK", nullptr);
    TempDir d;
    for (const Case& c : cases) {
        writeFile(d / "manifest.json", c.text);
        std::string want = c.message;
        // A message may start or end with the placeholder DIR; for example "not an zo-bundle-v0:
        // DIR" gets the real directory appended in place of its last three characters.
        if (want.compare(0, 3, "DIR") == 0) want = d.path() + want.substr(3);
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "DIR") == 0)
            want = want.substr(0, want.size() - 3) + d.path();
        EXPECT_EQ(errorOf(d.path()), want) << c.text;
    }
    // A directory with no manifest fails at open, and the message names the full manifest path.
    EXPECT_EQ(errorOf(d / "nowhere"), "cannot open " + (d / "nowhere") + "/manifest.json");
}

// The 512 height differs from the canvas height 256; the check that agent stays "untouched" shows
// a refused load leaves the output record unchanged.
TEST(Manifest, OutputHeightOtherThanTheCanvasIsRefused) {
    TempDir d;
    writeFile(d / "manifest.json", manifestText(R"("NT": 4, "crop": 64, )" + kStamp));
    zo::Manifest out;
    out.agent = "untouched";
    EXPECT_THROW(zo::loadManifest(out, d.path(), 512), std::runtime_error);
    EXPECT_EQ(out.agent, "untouched");
}

TEST(Manifest, MissingStampOverride) {
    TempDir d;
    writeFile(d / "manifest.json", manifestText(R"("NT": 4, "crop": 64, "paste_source_height": 10)"));
    // Only the exact value "1" enables the override: "yes", "1 " with a space, "11" and the empty
    // string are all still refused, and paste_source_height alone is not a stamp.
    for (const char* value : {"yes", "1 ", "11", ""}) {
        ScopedEnv env("MORVANE2_MSRC_MISSING_OK", value);
        EXPECT_NE(errorOf(d.path()).find("declares no paste-space stamp"), std::string::npos) << value;
    }
    ScopedEnv env("MORVANE2_MSRC_MISSING_OK", "1");
    // With the override set, the stamp is taken from the canvas (W 320, H 256) and a warning is
    // written to stderr, captured here to compare it word for word.
    testing::internal::CaptureStderr();
    const zo::Manifest m = zo::loadManifest(d.path());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.mSrcW, 320);
    EXPECT_EQ(m.mSrcH, 256);
    EXPECT_EQ(err, "[zo] WARNING MORVANE2_MSRC_MISSING_OK=1: " + d.path() +
                       "/manifest.json carries no paste-space stamp; ASSUMING M was authored on this 320x256 "
                       "canvas. If it was not, the face pastes off-target and nothing will say so.\n");
}

TEST(KeyScan, DepthStringsAndEscapes) {
    // Top-level beats nested; a nested key alone decides; keys inside strings
    // and brackets inside strings do not count.
    const std::string t1 = R"({"blk": {"NT": 3}, "NT": 7})";
    // findScalarKey returns the byte offset of the value, so a one-character substr reads it; the
    // top-level NT wins over the nested one.
    EXPECT_EQ(t1.substr(zo::findScalarKey(t1, "NT"), 1), "7");
    const std::string t2 = R"({"blk": [{"NT": 3}]})";
    // With NT only inside an array's object, that deeper occurrence is the one returned.
    EXPECT_EQ(t2.substr(zo::findScalarKey(t2, "NT"), 1), "3");
    const std::string t3 = R"({"s": "a \"NT\": 5 {[", "NT": 8})";
    EXPECT_EQ(t3.substr(zo::findScalarKey(t3, "NT"), 1), "8");
    // The NT inside the string value is not counted, leaving one occurrence at depth 1, the
    // top-level object.
    const auto occ = zo::scanKeyOccurrences(t3, "NT");
    ASSERT_EQ(occ.size(), 1u);
    EXPECT_EQ(occ[0].depth, 1);
    // An escape in the key name does not match the plain name.
    const std::string t4 = R"({"N\u0054": 1})";
    EXPECT_EQ(zo::findScalarKey(t4, "NT"), -1);
    // Object and array values are not scalar occurrences.
    const std::string t5 = "{\"NT\" :\n {\"a\": 1}, \"x\": {\"NT\"\t: [1]}}";
    const auto o5 = zo::scanKeyOccurrences(t5, "NT");
    ASSERT_EQ(o5.size(), 2u);
    EXPECT_FALSE(o5[0].scalar);
    // The offset skips the whitespace after the colon: in {"NT" :\n {"a"... byte 9 is the opening
    // brace of the value.
    EXPECT_EQ(o5[0].valueOffset, 9);
    EXPECT_EQ(o5[1].depth, 2);
    EXPECT_EQ(zo::findScalarKey(t5, "NT"), -1);
    // A key with nothing after the colon: offset is the text's length, not scalar.
    const std::string t6 = "{\"NT\":  ";
    const auto o6 = zo::scanKeyOccurrences(t6, "NT");
    ASSERT_EQ(o6.size(), 1u);
    // With only whitespace after the colon the offset runs to the end of the text and the
    // occurrence is not scalar.
    EXPECT_EQ(o6[0].valueOffset, static_cast<int64_t>(t6.size()));
    EXPECT_FALSE(o6[0].scalar);
    // An unclosed string ends the scan, keeping what came before.
    const std::string t7 = R"({"NT": 1, "oops: 2, "NT": 3})";
    // The stray quote in "oops shifts string pairing, so the second NT is not read as a key and
    // the final quote opens a string that never closes, ending the scan.
    EXPECT_EQ(zo::scanKeyOccurrences(t7, "NT").size(), 1u);
}

TEST(KeyScan, AmbiguousKeysNameTheirByteOffsets) {
    auto message = [](const std::string& text) {
        try {
            zo::findScalarKey(text, "NT");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // Both NT values sit at depth 2 with none at the top, so both count; bytes 13 and 29 are the
    // offsets of the values 1 and 2, not of the keys.
    const std::string nested = R"({"a": {"NT": 1}, "b": {"NT": 2}})";
    EXPECT_EQ(message(nested).rfind("manifest: key \"NT\" is AMBIGUOUS \u2014 2 scalar occurrences (byte 13, byte 29). ", 0),
              0u);
    const std::string top = R"({"NT": 1, "a": {"NT": 5}, "NT": 2, "NT": 3})";
    // The nested NT at depth 2 is left out because top-level occurrences exist; only the three at
    // depth 1 (bytes 7, 32, 41) are reported.
    EXPECT_NE(message(top).find("3 scalar occurrences (byte 7, byte 32, byte 41)."), std::string::npos);
}

TEST(Manifest, GeneratedAvatarLoads) {
    TempDir d;
    // The generated bundle takes its sizes from these arguments, and its stamp equals the 96x80
    // canvas; amount 1.3 and ksize 13 match the fresh-record defaults.
    zotest::runAvatarGen("'" + (d / "ava") + "' --width 96 --height 80 --crop 48 --frames 6");
    const zo::Manifest m = zo::loadManifest(d / "ava");
    EXPECT_EQ(m.nt, 6);
    EXPECT_EQ(m.w, 96);
    EXPECT_EQ(m.h, 80);
    EXPECT_EQ(m.crop, 48);
    EXPECT_EQ(m.mSrcW, 96);
    EXPECT_EQ(m.mSrcH, 80);
    EXPECT_EQ(m.frames, 6);
    EXPECT_FLOAT_EQ(m.amount, 1.3f);
    EXPECT_EQ(m.ksize, 13);
}

// Crafted manifests and manifest files: each is refused with its text, fast
// and without spending memory on what it claims.
TEST(Manifest, HostileManifestsAreRefusedCheaply) {
    struct Case {
        std::string what;
        std::function<void(const TempDir&)> make;
        // make builds the hostile file in a fresh directory; message is what loading must throw.
        std::string message;  // "DIR" stands for the bundle directory
    };
    // Wraps fixed text as a maker that writes it to manifest.json.
    auto text = [](const std::string& more) {
        return [more](const TempDir& d) { writeFile(d / "manifest.json", more); };
    };
    const std::string sq = R"("NT": 4, "crop": 64, )" + kStamp;
    const std::string outside = ", the range the engine serves \u2014 refusing";
    // Builds a full manifest with the given H and W, so only the canvas size varies between cases.
    auto canvas = [&](const std::string& wh) {
        return "{" + std::string(R"("format": "zo-bundle-v0", "agent": "a", "amount": 1, "sigma": 1, "ksize": 3, )") +
               R"("frames": 2, )" + wh + ", " + sq + "}";
    };
    // Limits shown here: H and W 1..8192, NT 1..1048576, crop 1..4096, frames 0..1048576; 1e300
    // cannot fit an int and gets the shorter out-of-range message; FIFOs, folders and links to
    // /dev/zero are refused as non-regular files.
    const Case cases[] = {
        {"huge canvas", text(canvas(R"("H": 60000, "W": 60000)")), "manifest: H 60000 is outside 1..8192" + outside},
        {"int32 canvas", text(canvas(R"("H": 5, "W": 2147483647)")), "manifest: W 2147483647 is outside 1..8192" + outside},
        {"huge NT", text(manifestText(R"("NT": 2147483647, "crop": 64, )" + kStamp)),
         "manifest: NT 2147483647 is outside 1..1048576" + outside},
        {"huge crop", text(manifestText(R"("NT": 4, "crop": 5000, )" + kStamp)),
         "manifest: crop 5000 is outside 1..4096" + outside},
        {"huge frames", text("{" + kCore.substr(0, kCore.find("\"frames\"")) + R"("frames": 2e7, )" + sq + "}"),
         "manifest: frames 20000000 is outside 0..1048576" + outside},
        {"negative frames", text("{" + kCore.substr(0, kCore.find("\"frames\"")) + R"("frames": -1, )" + sq + "}"),
         "manifest: frames -1 is outside 0..1048576" + outside},
        {"frames past int32", text("{" + kCore.substr(0, kCore.find("\"frames\"")) + R"("frames": 1e300, )" + sq + "}"),
         "manifest: frames is out of range"},
        {"manifest is a FIFO", [](const TempDir& d) { zotest::makeFifo(d / "manifest.json"); },
         "cannot open DIR/manifest.json (not a regular file)"},
        {"manifest is a folder", [](const TempDir& d) { ::mkdir((d / "manifest.json").c_str(), 0777); },
         "cannot open DIR/manifest.json (not a regular file)"},
        {"manifest links to /dev/zero",
         [](const TempDir& d) { ASSERT_EQ(::symlink("/dev/zero", (d / "manifest.json").c_str()), 0); },
         "cannot open DIR/manifest.json (not a regular file)"},
        {"manifest of 1 TiB (sparse)",
         [](const TempDir& d) {
             writeFile(d / "manifest.json", "");
             // Extends the empty file to 2^40 bytes as a sparse file, so the size limit is
             // exercised without using that much disk.
             ASSERT_EQ(::truncate((d / "manifest.json").c_str(), off_t(1) << 40), 0);
         },
         "file too large to read whole DIR/manifest.json"},
    };
    for (const Case& c : cases) {
        TempDir d;
        c.make(d);
        std::string want = c.message;
        // Only the first DIR is replaced; each message here holds at most one.
        if (const size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, d.path());
        // Each case must finish, give exactly the expected message, and use fewer extra KiB than
        // kHostileMemoryKiB, so a manifest is never refused only after allocating what it claims.
        const zotest::BoundedRun r = zotest::runBounded([&] { zo::loadManifest(d.path()); });
        EXPECT_TRUE(r.finished) << c.what;
        EXPECT_EQ(r.message, want) << c.what;
        EXPECT_LT(r.extraKiB, zotest::kHostileMemoryKiB) << c.what;
    }
}
