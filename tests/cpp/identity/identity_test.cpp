/*
 * Tests how zo::Identity and zo::loadDriveArrays turn a generated avatar bundle into a warp prior,
 * pooled rows, fs_red rows, paste matrices and idle-loop arrays, and which refusals they raise
 * instead. Each test builds a bundle with makeAvatar, which runs the avatar generator with
 * identity and manifest overrides given as JSON. It then loads the manifest with zo::loadManifest
 * and constructs an Identity or DriveArrays from it. Loaded rows are compared byte for byte
 * against the generated member files, read back through fileValues. Refusals are caught as
 * runtime_error text through identityError or driveError, and hostile members run under
 * zotest::runBounded so that time and memory can be measured.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/fake_source.h"
#include "common/fixture.h"
#include "zo/bundle/cursor.h"
#include "zo/bundle/half.h"
#include "zo/bundle/identity.h"
#include "zo/bundle/manifest.h"
#include "zo/bundle/members.h"
#include "zo/bundle/select.h"
#include "zo/bundle/source.h"

using zotest::readFile;
using zotest::TempDir;
using zotest::writeFile;

namespace {

// Small avatars: NT frames of a 16 x 16 face crop on a 32 x 32 canvas.
constexpr int kNt = 3;
constexpr int kCrop = 16;

// Generates an avatar into dir/name with the given identity options (JSON
// object text) and manifest overrides; returns its directory.
std::string makeAvatar(const TempDir& d, const std::string& name, const std::string& identity = "{}",
                       const std::string& manifest = "{}", int nt = kNt, const std::string& more = "") {
    // The identity and manifest overrides are spliced into one --extra JSON object, so both
    // arguments must be JSON object text; more is appended as raw generator flags such as
    // --drive-frames.
    const std::string out = d / name;
    zotest::runAvatarGen("'" + out + "' --frames " + std::to_string(nt) + " --crop " + std::to_string(kCrop) +
                         " --width 32 --height 32 " + more + " --extra '{\"identity\": " + identity +
                         ", \"manifest\": " + manifest + "}'");
    return out;
}

// Returns the runtime_error message from constructing an Identity, or an empty string when
// construction succeeds; other exception types propagate and fail the test.
std::string identityError(const std::string& dir) {
    try {
        zo::Identity id(zo::loadManifest(dir));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Same as identityError, but for loadDriveArrays; an empty string means the idle loop loaded.
std::string driveError(const std::string& dir) {
    try {
        zo::loadDriveArrays(zo::loadManifest(dir));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Reinterprets a file's bytes as an array of T; trailing bytes that do not fill a whole T are
// dropped, so a 10-byte file gives two floats.
template <typename T>
std::vector<T> fileValues(const std::string& path) {
    const std::string bytes = readFile(path);
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

// Bit patterns let the paste-matrix checks require exact equality, which also tells 0.0 from -0.0.
uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

}  // namespace

// ---- the three warp-prior forms ------------------------------------------

TEST(Identity, RawPriorLoadsEveryRowFromTheMembers) {
    TempDir d;
    const std::string dir = makeAvatar(d, "raw");
    zo::Identity id(zo::loadManifest(dir));
    EXPECT_EQ(id.nt, kNt);
    EXPECT_EQ(id.crop, kCrop);
    EXPECT_TRUE(id.hasRawPrior());
    EXPECT_FALSE(id.hasFsRed());
    EXPECT_FALSE(id.priorFromVideo());
    EXPECT_TRUE(id.priorPath.empty());
    // The raw prior holds NT frames of crop x crop x 3 fp16 values: 3 x 16 x 16 x 3 x 2 bytes =
    // 4608 bytes.
    EXPECT_EQ(id.rawPrior.bytes, uint64_t(kNt) * kCrop * kCrop * 6);
    // Each pooled row is 65536 halves (131072 bytes) whatever the crop, so 3 frames give 393216
    // bytes.
    EXPECT_EQ(id.pooledHalves.bytes, uint64_t(kNt) * 131072);

    const auto prior = fileValues<uint16_t>(dir + "/P.f16");
    const auto pooled = fileValues<uint16_t>(dir + "/pooled64.f16");
    const auto paste = fileValues<float>(dir + "/M.f32");
    const size_t frame = size_t(kCrop) * kCrop * 3;
    for (int si = 0; si < kNt; ++si) {
        // Frame si starts si * frame halves into the file; memcmp counts bytes, hence frame * 2.
        EXPECT_EQ(0, std::memcmp(id.P(si), prior.data() + si * frame, frame * 2)) << si;
        EXPECT_EQ(0, std::memcmp(id.pooled(si), pooled.data() + si * 65536, 65536 * 2)) << si;
        // Stamp equal to the canvas: the matrices are the file's, bit for bit.
        EXPECT_EQ(0, std::memcmp(id.pasteMatrix(si), paste.data() + si * 6, 6 * sizeof(float))) << si;
    }
    // The raw prior's pointer is stable: asking again gives the same address.
    EXPECT_EQ(id.P(1), id.P(1));
    // The prior is a face: its values are 8-bit levels / 255 in [0, 1].
    std::vector<float> row(frame);
    // Converts frame 0 to float so that each value can be range-checked.
    zo::halfToFloatRow(id.P(0), row.data(), frame);
    for (float v : row) {
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
    }
}

// In an fs_red-only bundle, Identity must report no raw prior and serve each frame's 262144-half
// row straight from fs_red.f16.
TEST(Identity, FsRedOnlyServesFsRedRows) {
    TempDir d;
    const std::string dir = makeAvatar(d, "fsred", R"({"prior": "fs_red"})");
    zo::Identity id(zo::loadManifest(dir));
    EXPECT_FALSE(id.hasRawPrior());
    EXPECT_TRUE(id.hasFsRed());
    EXPECT_TRUE(id.priorPath.empty());
    EXPECT_FALSE(id.priorFromVideo());
    const auto fsRed = fileValues<uint16_t>(dir + "/fs_red.f16");
    for (int si = 0; si < kNt; ++si)
        EXPECT_EQ(0, std::memcmp(id.fsRed(si), fsRed.data() + size_t(si) * 262144, 262144 * 2)) << si;
}

TEST(Identity, RawPriorWithFsRedLoadsBoth) {
    TempDir d;
    const std::string dir = makeAvatar(d, "both", R"({"fs_red": true})");
    zo::Identity id(zo::loadManifest(dir));
    EXPECT_TRUE(id.hasRawPrior());
    EXPECT_TRUE(id.hasFsRed());
    // 524288 bytes per frame is the 262144 halves of one fs_red row, the same row size compared in
    // the fs_red-only test.
    EXPECT_EQ(id.fsRedHalves.bytes, uint64_t(kNt) * 524288);
}

TEST(Identity, DescriptiveMemberNamesLoad) {
    TempDir d;
    // alt_names makes the generator write descriptive member names; loading must still find them,
    // e.g. drive xs from idle_loop/source_keypoints.f32.
    const std::string dir = makeAvatar(d, "alt", R"({"alt_names": true, "fs_red": true})");
    zo::Identity id(zo::loadManifest(dir));
    EXPECT_TRUE(id.hasRawPrior());
    EXPECT_TRUE(id.hasFsRed());
    const zo::DriveArrays drive = zo::loadDriveArrays(zo::loadManifest(dir));
    EXPECT_EQ(drive.si.size(), size_t(kNt));
    EXPECT_EQ(drive.xs, fileValues<float>(dir + "/idle_loop/source_keypoints.f32"));
}

TEST(Identity, VideoPriorPlaysThroughItsCursor) {
    TempDir d;
    const std::string dir = makeAvatar(d, "video", R"({"prior": "video"})");
    const zo::Manifest m = zo::loadManifest(dir);
    zo::Identity id(m);
    EXPECT_FALSE(id.hasRawPrior());
    EXPECT_FALSE(id.hasFsRed());
    EXPECT_TRUE(id.priorFromVideo());
    EXPECT_EQ(id.priorPath, dir + "/P_hevc.mov");
    EXPECT_EQ(&id.priorSource(), &id.priorSource());  // opened once

    // The identity's frames are the prior video's own, in any order.
    auto reference = zo::driver::openPriorSource(m, 2, 11);
    const size_t frame = size_t(kCrop) * kCrop * 3;
    std::vector<uint16_t> want(frame);
    // The order steps backwards and wraps, so P(si) must be right after a seek as well as after a
    // sequential read.
    for (int si : {0, 1, 2, 0, 2, 1}) {
        // copyFrame writes the frame's fp16 values as raw bytes into want.
        reference->copyFrame(si, reinterpret_cast<uint8_t*>(want.data()));
        id.prefetch(si);
        EXPECT_EQ(0, std::memcmp(id.P(si), want.data(), frame * 2)) << si;
    }
}

TEST(Identity, VideoPriorShowsTheRawPriorsFace) {
    TempDir d;
    zo::Identity raw(zo::loadManifest(makeAvatar(d, "raw")));
    zo::Identity video(zo::loadManifest(makeAvatar(d, "video", R"({"prior": "video"})")));
    const size_t n = size_t(kCrop) * kCrop * 3;
    std::vector<float> a(n), b(n);
    for (int si = 0; si < kNt; ++si) {
        zo::halfToFloatRow(raw.P(si), a.data(), n);
        zo::halfToFloatRow(video.P(si), b.data(), n);
        // Within one 8-bit level, plus the rounding of both values to fp16.
        for (size_t i = 0; i < n; ++i) ASSERT_LE(std::fabs(a[i] - b[i]), 1.0f / 255 + 1.0f / 1024) << si << " " << i;
    }
}

TEST(Identity, VideoPriorNameComesFromTheManifest) {
    TempDir d;
    const std::string dir = makeAvatar(d, "named", R"({"prior": "video", "prior_name": "prior.mov"})");
    // The generated video is moved to the name the manifest gives, so only prior_name can lead
    // Identity to it.
    std::rename((dir + "/P_hevc.mov").c_str(), (dir + "/prior.mov").c_str());
    zo::Identity id(zo::loadManifest(dir));
    EXPECT_EQ(id.priorPath, dir + "/prior.mov");
}

TEST(Identity, PriorCursorOpensOnceAcrossThreads) {
    TempDir d;
    const std::string dir = makeAvatar(d, "video", R"({"prior": "video"})");
    zo::Identity id(zo::loadManifest(dir));
    std::vector<std::thread> threads;
    std::vector<zo::driver::DriverCursor*> seen(6);
    // Six threads race on the first priorSource call; each records the cursor's address, and every
    // address must equal the first.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &id.priorSource(); });
    for (auto& t : threads) t.join();
    for (auto* c : seen) EXPECT_EQ(c, seen[0]);
}

TEST(Identity, FailedPriorOpenIsRetriedOnTheNextCall) {
    TempDir d;
    const std::string dir = makeAvatar(d, "video", R"({"prior": "video"})");
    zo::Identity id(zo::loadManifest(dir));
    const std::string video = dir + "/P_hevc.mov", aside = dir + "/aside.mov";
    // Moving the video aside makes the first P call fail; moving it back must let the next call
    // succeed, so the failed open is not remembered.
    ASSERT_EQ(0, std::rename(video.c_str(), aside.c_str()));
    try {
        id.P(0);
        // Reached only if P returned instead of refusing.
        FAIL() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "this bundle carries neither a raw P.f16 nor P_hevc.mov (" + video +
                      ") \u2014 there is no warp prior to play. REFUSING to create a session.");
    }
    ASSERT_EQ(0, std::rename(aside.c_str(), video.c_str()));
    EXPECT_NE(id.P(0), nullptr);
}

// ---- prefetch distance rule -----------------------------------------------

TEST(Identity, PrefetchMovesOnlyTowardFramesAtMostHalfTheLoopAhead) {
    TempDir d;
    // A 100-frame video prior makes the half-loop distance 50 frames.
    const std::string dir = makeAvatar(d, "loop", R"({"prior": "video"})", "{}", 100);
    zo::Identity id(zo::loadManifest(dir));
    ASSERT_EQ(id.nt, 100);
    auto counters = std::make_shared<zotest::FakeSource::Counters>();
    // Replaces the real cursor with one over FakeSource, whose counters record every seek.
    id.usePriorCursor(
        std::make_unique<zo::driver::DriverCursor>(std::make_unique<zotest::FakeSource>(100, counters), 2, 11));
    zo::driver::DriverCursor& c = id.priorSource();

    struct Case {
        int32_t si;
        bool moves;
    };
    // Distances are measured forward from the cursor's next frame 90, modulo 100: 10 is 20 ahead,
    // 90 is 0, 91 is 1 and 40 is exactly 50, so these move; 80 is 90 ahead and 41 is 51, past
    // half, so the cursor stays put.
    for (const Case& k : {Case{10, true}, Case{80, false}, Case{90, true}, Case{40, true}, Case{41, false},
                         Case{91, true}}) {
        // Reading P(89) before each case resets the cursor to the same position, so every case
        // starts from the same state.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(id.P(89))[0], zotest::fakeByte(89, 0));  // next it yields frame 90
        ASSERT_EQ(c.nextIndex(), 90);
        const int before = counters->seeks.load();
        id.prefetch(k.si);
        if (k.moves) {
            EXPECT_EQ(c.nextIndex(), (k.si + 1) % 100) << k.si;  // it yielded frame si
        } else {
            EXPECT_EQ(c.nextIndex(), 90) << k.si;
            // Staying put also means that no seek was issued.
            EXPECT_EQ(counters->seeks.load(), before) << k.si;
        }
    }
}

// With a raw prior, prefetch leaves even an installed cursor untouched: it stays at frame 0 with
// no seeks.
TEST(Identity, PrefetchOnARawPriorDoesNothing) {
    TempDir d;
    const std::string dir = makeAvatar(d, "raw");
    zo::Identity id(zo::loadManifest(dir));
    auto counters = std::make_shared<zotest::FakeSource::Counters>();
    id.usePriorCursor(
        std::make_unique<zo::driver::DriverCursor>(std::make_unique<zotest::FakeSource>(kNt, counters), 2, 11));
    for (int si = 0; si < kNt; ++si) id.prefetch(si);
    EXPECT_EQ(id.priorSource().nextIndex(), 0);
    EXPECT_EQ(counters->seeks.load(), 0);
}

// ---- warp-prior refusals ---------------------------------------------------

TEST(Identity, WarpPriorRefusals) {
    TempDir d;
    // A video-prior bundle whose manifest names no video, so the bundle has no warp prior in any
    // form.
    const std::string neither = makeAvatar(d, "neither", R"({"prior": "video", "prior_name": null})");
    EXPECT_EQ(identityError(neither),
              "this bundle carries neither P.f16 nor fs_red.f16, and its manifest names no P_hevc member to play one "
              "from \u2014 the renderer has no warp prior and zo::Identity would hand it a null pointer. REFUSING to "
              "create a session.");
    // Refused before any member is read: a missing pooled row changes nothing.
    std::remove((neither + "/pooled64.f16").c_str());
    // rfind with position 0 is a starts-with test: the refusal text must be unchanged.
    EXPECT_EQ(identityError(neither).rfind("this bundle carries neither P.f16 nor fs_red.f16", 0), 0u);

    // A raw prior under another name is refused even with a prior video present.
    const std::string renamed = makeAvatar(d, "renamed", R"({"prior": "video"})", R"({"P_rgb": "prior_rgb.f16"})");
    writeFile(renamed + "/prior_rgb.f16", std::string(size_t(kNt) * kCrop * kCrop * 6, '\0'));
    EXPECT_EQ(identityError(renamed),
              "this bundle's manifest names its raw warp prior 'prior_rgb.f16' (P_rgb) but zo::Identity maps the "
              "welded name P.f16 and would find nothing \u2014 it maps NOTHING silently and Identity::P(si) is then "
              "an offset from a null pointer. REFUSING rather than rendering off a prior nothing will read.");
    // When that name is not there, the refusal names it as the missing prior.
    std::remove((renamed + "/prior_rgb.f16").c_str());
    std::remove((renamed + "/P_hevc.mov").c_str());
    EXPECT_EQ(identityError(renamed),
              "this bundle's manifest names P_hevc 'P_hevc.mov' and the file is not there (" + renamed +
                  "/P_hevc.mov) \u2014 the renderer has no warp prior. REFUSING to create a session.");

    // prior_name points at a file that the generator never wrote.
    const std::string gone = makeAvatar(d, "gone", R"({"prior": "video", "prior_name": "missing.mov"})");
    EXPECT_EQ(identityError(gone), "this bundle's manifest names P_hevc 'missing.mov' and the file is not there (" +
                                       gone + "/missing.mov) \u2014 the renderer has no warp prior. REFUSING to create "
                                       "a session.");

    // A raw P.f16 present under its descriptive name satisfies the check.
    const std::string alt = makeAvatar(d, "alt", R"({"alt_names": true})", R"({"P_rgb": "prior_rgb.f16"})");
    writeFile(alt + "/prior_rgb.f16", "x");
    EXPECT_EQ(identityError(alt), "");
}

TEST(Identity, ManifestMemberNamesStayInsideTheBundle) {
    TempDir d;
    // A parent reference, an absolute path, and a climb hidden behind a subfolder are each refused
    // with the same message form.
    for (const char* name : {"../P_hevc.mov", "/etc/hostname", "sub/../../x.mov"}) {
        const std::string dir =
            makeAvatar(d, "n", std::string(R"({"prior": "video", "prior_name": ")") + name + "\"}");
        EXPECT_EQ(identityError(dir), std::string("manifest: \"P_hevc\" names \"") + name +
                                          "\", a path outside the bundle \u2014 a bundle's members live inside its "
                                          "directory, refusing");
    }
    const std::string rgb = makeAvatar(d, "rgb", "{}", R"({"P_rgb": "../P.f16"})");
    EXPECT_EQ(identityError(rgb).rfind("manifest: \"P_rgb\" names \"../P.f16\", a path outside the bundle", 0), 0u);
    // Only a whole ".." segment counts, so "b..c" and "..d" stay in the bundle; a backslash
    // separator and a drive-letter colon are refused.
    EXPECT_TRUE(zo::memberNameStaysInBundle("a/b..c/..d"));
    EXPECT_FALSE(zo::memberNameStaysInBundle("a\\..\\b"));
    EXPECT_FALSE(zo::memberNameStaysInBundle("C:x"));
}

// ---- member sizes ------------------------------------------------------------

TEST(Identity, MissingAndMisSizedMembers) {
    TempDir d;
    struct Case {
        const char* name;
        const char* identity;
        const char* member;  // path in the bundle named by the message
        const char* error;   // message up to the path
    };
    // resize adds or removes that many bytes from a generated member and missing skips it; each
    // message is the error prefix followed by the member's full path.
    const Case cases[] = {
        {"p_short", R"({"resize": {"P.f16": -1}})", "P.f16", "size mismatch "},
        {"p_long", R"({"resize": {"P.f16": 1}})", "P.f16", "size mismatch "},
        {"pooled_short", R"({"resize": {"pooled64.f16": -2}})", "pooled64.f16", "size mismatch "},
        {"fs_long", R"({"prior": "fs_red", "resize": {"fs_red.f16": 2}})", "fs_red.f16", "size mismatch "},
        {"m_short", R"({"resize": {"M.f32": -4}})", "M.f32", "size mismatch "},
        {"pooled_missing", R"({"missing": ["pooled64.f16"]})", "pooled64.f16", "cannot open "},
        {"m_missing", R"({"missing": ["M.f32"]})", "M.f32", "cannot open "},
    };
    for (const Case& c : cases) {
        const std::string dir = makeAvatar(d, c.name, c.identity);
        EXPECT_EQ(identityError(dir), c.error + dir + "/" + c.member) << c.name;
    }
}

TEST(Identity, ByteCountsDoNotWrapAt32Bits) {
    // crop 65536: one frame's prior is 6 x 2^32 bytes, 0 in 32-bit arithmetic.
    TempDir d;
    // The large negative resize leaves P.f16 empty, as the next check confirms; the crop is then
    // forced to 65536 after the manifest is loaded.
    const std::string dir = makeAvatar(d, "wrap", R"({"resize": {"P.f16": -100000000}})", "{}", 1);
    zo::Manifest m = zo::loadManifest(dir);
    m.crop = 65536;
    EXPECT_EQ(readFile(dir + "/P.f16").size(), 0u);
    try {
        zo::Identity id(m);
        FAIL() << "an empty P.f16 was taken for 24 GiB";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "size mismatch " + dir + "/P.f16");
    }
}

TEST(Identity, ReadExactHelpers) {
    TempDir d;
    // Four bytes hold two fp16 values, read in file order as the two halves expected below.
    writeFile(d / "h", std::string("\x00\x3c\x00\xc0", 4));
    const zo::HalfBlock b = zo::readExactHalves(d / "h", 4);
    EXPECT_EQ(b.bytes, 4u);
    EXPECT_EQ(b.get()[0], 0x3c00);
    EXPECT_EQ(b.get()[1], 0xc000);
    // Asking for more bytes than the file holds is refused.
    EXPECT_THROW(zo::readExactHalves(d / "h", 6), std::runtime_error);
    EXPECT_THROW(zo::readExactHalves(d / "h", 3), std::runtime_error);  // one byte would be left over
    // One float takes the whole 4-byte file, so the byte-count check passes.
    EXPECT_EQ(zo::readExactFloats(d / "h", 1).size(), 1u);
    try {
        zo::readExactFloats(d / "none", 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open " + (d / "none"));
    }
}

// ---- paste matrices ------------------------------------------------------------

TEST(Identity, PasteMatricesAreRescaledExactly) {
    TempDir d;
    const std::string canvas = makeAvatar(d, "canvas");
    // The stamps say the matrices were authored in a 16 x 16 or a 24 x 40 space; Identity must
    // rescale them to the 32 x 32 canvas.
    const std::string half = makeAvatar(d, "half", "{}", R"({"M_src_w": 16, "M_src_h": 16})");
    const std::string odd = makeAvatar(d, "odd", "{}", R"({"M_src_w": 24, "M_src_h": 40})");
    zo::Identity a(zo::loadManifest(canvas)), b(zo::loadManifest(half)), c(zo::loadManifest(odd));

    const auto halfFile = fileValues<float>(half + "/M.f32");
    const auto oddFile = fileValues<float>(odd + "/M.f32");
    ASSERT_EQ(halfFile.size(), size_t(kNt) * 6);
    for (size_t i = 0; i < halfFile.size(); ++i) {
        // Half the canvas: every value doubled, which is what the canvas-authored file holds.
        EXPECT_EQ(b.pasteMatrices[i], halfFile[i] * 2.0f) << i;
        // The rescaled half-space matrices must equal the canvas bundle's bit for bit.
        EXPECT_EQ(bitsOf(b.pasteMatrices[i]), bitsOf(a.pasteMatrices[i])) << i;
        // 32/24 across, 32/40 down, in double precision, stored as the nearest float.
        const double s = i % 6 < 3 ? 32.0 / 24.0 : 32.0 / 40.0;
        EXPECT_EQ(bitsOf(c.pasteMatrices[i]), bitsOf(static_cast<float>(double(oddFile[i]) * s))) << i;
    }
}

TEST(Identity, PasteSpaceStampIsRequired) {
    TempDir d;
    const std::string dir = makeAvatar(d, "a");
    zo::Manifest m = zo::loadManifest(dir);
    // Zeroing only the height is enough for the stamp to count as absent.
    m.mSrcH = 0;
    try {
        zo::Identity id(m);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "zo::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) \u2014 refusing to paste M "
                  "without knowing the space it was authored in");
    }
}

// ---- idle loop -------------------------------------------------------------------

TEST(DriveArrays, LoadsTheIdleLoop) {
    TempDir d;
    // drive_si sets the idle loop's frame indices and --drive-frames 5 its length.
    const std::string dir = makeAvatar(d, "a", R"({"drive_si": [0, 1, 2, 2, 1]})", "{}", kNt, "--drive-frames 5");
    const zo::DriveArrays a = zo::loadDriveArrays(zo::loadManifest(dir));
    EXPECT_EQ(a.frames, 5);
    EXPECT_EQ(a.si, (std::vector<int32_t>{0, 1, 2, 2, 1}));
    // The xs array holds 63 floats per drive frame, so 5 frames give 315.
    ASSERT_EQ(a.xs.size(), 5u * 63);
    EXPECT_EQ(a.xs, fileValues<float>(dir + "/drive/xs.f32"));
    EXPECT_EQ(a.xd, fileValues<float>(dir + "/drive/xd.f32"));
    EXPECT_NE(a.xs, a.xd);  // the driven mouth moves
}

TEST(DriveArrays, RefusesOutOfRangeAndMisSizedMembers) {
    TempDir d;
    // With NT = 3, index 3 is one past the end and -1 is below zero; a reversed order within range
    // loads.
    EXPECT_EQ(driveError(makeAvatar(d, "nt", R"({"drive_si": [0, 1, 3]})")), "drive: si out of range");
    EXPECT_EQ(driveError(makeAvatar(d, "neg", R"({"drive_si": [0, -1, 2]})")), "drive: si out of range");
    EXPECT_EQ(driveError(makeAvatar(d, "ok", R"({"drive_si": [2, 1, 0]})")), "");
    const std::string shortXd = makeAvatar(d, "xd", R"({"resize": {"drive/xd.f32": -4}})");
    EXPECT_EQ(driveError(shortXd), "size mismatch " + shortXd + "/drive/xd.f32");
    const std::string longSi = makeAvatar(d, "si", R"({"resize": {"drive/si.i32": 4}})");
    EXPECT_EQ(driveError(longSi), "size mismatch " + longSi + "/drive/si.i32");
    const std::string noXs = makeAvatar(d, "xs", R"({"missing": ["drive/xs.f32"]})");
    EXPECT_EQ(driveError(noXs), "cannot open " + noXs + "/drive/xs.f32");
}

// ---- manifest string values ------------------------------------------------------

TEST(Identity, ManifestStringValue) {
    struct Case {
        const char* text;
        bool result;
        const char* out;  // value of out afterwards (it starts as "keep")
    };
    const Case cases[] = {
        {R"({"k": "name.mov"})", true, "name.mov"},
        {R"({"k": ""})", false, ""},
        {R"({"k": 5})", false, "keep"},
        {R"({"k": "open)", false, "keep"},
        {R"({"k": ")", false, "keep"},
        {R"({"other": "x"})", false, "keep"},
        {R"({"k": "a\"b"})", true, "a\\"},  // no escape handling: the next quote closes
    };
    for (const Case& c : cases) {
        std::string out = "keep";
        EXPECT_EQ(zo::manifestStringValue(c.text, "k", out), c.result) << c.text;
        EXPECT_EQ(out, c.out) << c.text;
    }
}

// Members that are not what their names promise (a folder, a device, a FIFO)
// or manifests claiming huge counts: each refused with its text, quickly, in
// little memory, before anything is allocated for what they claim.
TEST(Identity, HostileMembersAreRefusedCheaply) {
    TempDir d;
    // fs_red is enabled so that every member kind in the cases exists and can be replaced.
    const std::string base = makeAvatar(d, "base", R"({"fs_red": true})");
    struct Case {
        std::string what;
        std::string member;  // replaced in a copy of the bundle ("" keeps every member)
        std::string kind;    // "dir", "zero", "fifo", "keep"
        int32_t nt = 0;      // 0: the manifest's
        int32_t frames = -1;  // -1: the manifest's; else the idle loop is read too
        std::string message;  // "PATH" stands for the member's path
    };
    const std::string notRegular = "cannot open PATH (not a regular file)";
    // NT 2147483647 claims a huge count; the folder and /dev/zero cases under that NT show the
    // regular-file refusal comes before anything is sized for the claim.
    const Case cases[] = {
        {"pooled64 is a folder", "pooled64.f16", "dir", 2147483647, -1, notRegular},
        {"pooled64 links to /dev/zero", "pooled64.f16", "zero", 2147483647, -1, notRegular},
        {"pooled64 is a FIFO", "pooled64.f16", "fifo", 0, -1, notRegular},
        {"NT claims 2^31-1 over real members", "pooled64.f16", "keep", 2147483647, -1, "size mismatch PATH"},
        {"P.f16 links to /dev/zero", "P.f16", "zero", 0, -1, notRegular},
        {"fs_red is a FIFO", "fs_red.f16", "fifo", 0, -1, notRegular},
        {"M.f32 is a folder", "M.f32", "dir", 0, -1, notRegular},
        {"drive/xs links to /dev/zero, frames 2e7", "drive/xs.f32", "zero", 0, 20000000, notRegular},
        {"frames 2e7 over real members", "drive/xs.f32", "keep", 0, 20000000, "size mismatch PATH"},
        {"drive/si is a FIFO", "drive/si.i32", "fifo", 0, kNt, notRegular},
    };
    for (const Case& c : cases) {
        // Each case works on its own copy of the base bundle, named by its index in cases.
        const std::string dir = d / ("case" + std::to_string(&c - cases));
        ASSERT_EQ(zotest::runCommand("cp -r '" + base + "' '" + dir + "'"), 0);
        const std::string path = dir + "/" + c.member;
        if (c.kind != "keep") {
            // The member is removed before a folder, symlink or FIFO takes its path; a folder gets
            // a file inside so that it is not empty.
            ASSERT_TRUE(zo::removeFile(path)) << path;
            if (c.kind == "dir") {
                ASSERT_TRUE(zo::makeDir(path));
                writeFile(path + "/x", "x");
            } else if (c.kind == "zero") {
                // A symlink to /dev/zero would yield zeros without end if it were read.
                ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
            } else {
                // A FIFO with no writer would stall a read; runBounded's finished flag and the
                // five-second bound expose any such stall.
                zotest::makeFifo(path);
            }
        }
        zo::Manifest m = zo::loadManifest(dir);
        // Zero NT and -1 frames keep the manifest's own values.
        if (c.nt) m.nt = c.nt;
        if (c.frames >= 0) m.frames = c.frames;
        std::string want = c.message;
        // Puts the member's real path where the message template says PATH.
        want.replace(want.find("PATH"), 4, path);
        const zotest::BoundedRun r = zotest::runBounded([&] {
            // Cases that set frames exercise loadDriveArrays; the others exercise the Identity
            // constructor.
            if (c.frames >= 0)
                zo::loadDriveArrays(m);
            else
                zo::Identity id(m);
        });
        EXPECT_TRUE(r.finished) << c.what;
        EXPECT_EQ(r.message, want) << c.what;
        // Memory use above the bound would mean something was allocated for the claimed size.
        EXPECT_LT(r.extraKiB, zotest::kHostileMemoryKiB) << c.what;
        EXPECT_LT(r.seconds, 5.0) << c.what;
    }
}
