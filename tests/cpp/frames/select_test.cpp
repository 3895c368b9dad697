/*
 * Tests which member serves as the driver and the prior of a generated bundle. The driver comes
 * from the JPEG directory when its last frame exists and from the video otherwise;
 * ZO_DRIVER_PREFER_MP4 set to exactly "1" picks the video instead. Manifest keys can rename
 * members, but names that lead outside the bundle or keys that repeat are refused. The fixture
 * generates a fresh bundle for each test and keeps the manifest text so tests can edit it and put
 * it back. The stderr announcements are captured and compared in full.
 */
#include <gtest/gtest.h>

#include "frames_fixture.h"
#include "zo/bundle/fs.h"
#include "zo/bundle/manifest.h"
#include "zo/bundle/select.h"

namespace {

using frames::errorOf;
using frames::kHwdecOffLine;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using zo::driver::openDriverSource;
using zo::driver::openPriorSource;

// The stderr line expected whenever the JPEG directory serves the driver with 4 frames.
const std::string kJpgLine = "[zo-driver] target_frames/ (raw jpg, 4 frames) \u2014 read one frame per pull\n";

// A generated bundle: 4 frames of 32x24, crop 16, with the JPEG directory,
// the driver video and the warp prior.
class SourceSelection : public testing::Test {
protected:
    void SetUp() override {
        zotest::runAvatarGen("'" + dir() + "' --width 32 --height 24 --crop 16 --frames 4");
        // manifest_ is loaded only here, yet later edits to manifest.json and its removal change
        // what the open functions pick, so those functions read the member keys from the file
        // again on each call.
        manifest_ = zo::loadManifest(dir());
        manifestText_ = zotest::readFile(member("manifest.json"));
    }
    void restoreManifest() { zotest::writeFile(member("manifest.json"), manifestText_); }
    std::string dir() const { return tmp_.path() + "/avatar"; }
    std::string member(const std::string& name) const { return dir() + "/" + name; }
    // Adds top-level keys to manifest.json (after the opening brace).
    void addKeys(const std::string& keys) {
        std::string text = zotest::readFile(member("manifest.json"));
        // Inserts the keys right after the first '{' with a trailing comma, which yields valid
        // JSON only while the object already holds at least one key.
        text.insert(text.find('{') + 1, "\n  " + keys + ",");
        zotest::writeFile(member("manifest.json"), text);
    }
    std::string videoLine(const std::string& name, const zo::driver::DriverCursor& c) const {
        return "[zo-driver] " + name + " decoded IN PLACE (" + c.describe() +
               ", 4 frames 32x24, look-ahead 2, history 11) \u2014 no frame of the driver is expanded ahead of the "
               "paste\n";
    }

    zotest::TempDir tmp_;
    zo::Manifest manifest_;
    std::string manifestText_;
    // Hardware decoding is pinned off for each test so kHwdecOffLine is always printed, and the
    // prefer variable starts out unset (nullptr).
    zotest::ScopedEnv hw_{"ZO_DRIVER_HWDEC", "0"};
    zotest::ScopedEnv prefer_{"ZO_DRIVER_PREFER_MP4", nullptr};
};

TEST_F(SourceSelection, JpegDirectoryWinsWhenItsLastFrameExists) {
    CaptureStderr();
    auto c = openDriverSource(manifest_, 2, 11);
    EXPECT_EQ(GetCapturedStderr(), kJpgLine);
    EXPECT_EQ(c->describe(), "jpg/turbo");
    EXPECT_EQ(c->frameBytes(), 32 * 24 * 3);
    std::vector<uint8_t> buf(32 * 24 * 3);
    // copyFrame returns the index of the frame it copied, here the last of the 4.
    EXPECT_EQ(c->copyFrame(3, buf.data()), 3);

    // Only the exact text "1" switches to the video; "true", "01", an empty value and "1 " all
    // leave the JPEG directory in use.
    for (const char* notOne : {"true", "01", "", "1 "}) {
        zotest::ScopedEnv prefer("ZO_DRIVER_PREFER_MP4", notOne);
        CaptureStderr();
        EXPECT_EQ(openDriverSource(manifest_, 2, 11)->describe(), "jpg/turbo") << notOne;
        EXPECT_EQ(GetCapturedStderr(), kJpgLine);
    }
}

TEST_F(SourceSelection, PreferMp4PicksTheVideoAndSaysTheDirectoryIsUnused) {
    zotest::ScopedEnv prefer("ZO_DRIVER_PREFER_MP4", "1");
    CaptureStderr();
    // Look-ahead 0 and history -3 are announced as look-ahead 1 and history 0, so the cursor
    // raises its arguments to those minimums.
    auto c = openDriverSource(manifest_, 0, -3);
    const std::string err = GetCapturedStderr();
    EXPECT_TRUE(c->describe().starts_with("mp4/libavcodec ")) << c->describe();
    EXPECT_EQ(err,
              "[zo-driver] ZO_DRIVER_PREFER_MP4=1 \u2014 target_frames/ is populated and NOT used; target_frames.mp4 "
              "is the member this consumer reads\n" +
                  kHwdecOffLine +
                  "[zo-driver] target_frames.mp4 decoded IN PLACE (" + c->describe() +
                  ", 4 frames 32x24, look-ahead 1, history 0) \u2014 no frame of the driver is expanded ahead of the "
                  "paste\n");

    // Without a video member the directory serves, without the NOT used line.
    zo::removeFile(member("target_frames.mp4"));
    // With the video gone, the preference has nothing to pick, and the directory serves with its
    // usual line and no NOT used line.
    CaptureStderr();
    EXPECT_EQ(openDriverSource(manifest_, 2, 11)->describe(), "jpg/turbo");
    EXPECT_EQ(GetCapturedStderr(), kJpgLine);
}

TEST_F(SourceSelection, DirectoryWithoutItsLastFrameFallsBackToTheVideo) {
    // Only the last frame is removed, and that is enough for the directory to count as
    // unpopulated.
    zo::removeFile(member("target_frames/frame_000003.jpg"));
    CaptureStderr();
    auto c = openDriverSource(manifest_, 2, 11);
    EXPECT_EQ(GetCapturedStderr(), kHwdecOffLine + videoLine("target_frames.mp4", *c));

    zo::removeFile(member("target_frames.mp4"));
    // With neither member present, opening fails, and the message names the video path it looked
    // for.
    EXPECT_EQ(errorOf([&] { openDriverSource(manifest_, 2, 11); }),
              "this bundle carries neither a populated target_frames/ nor target_frames.mp4 (" +
                  member("target_frames.mp4") +
                  ") \u2014 there is no driver video to play. REFUSING to create a session.");
}

TEST_F(SourceSelection, ManifestNamesTheMembers) {
    zo::removeTree(member("target_frames"));
    ASSERT_EQ(std::rename(member("target_frames.mp4").c_str(), member("drive.mp4").c_str()), 0);
    addKeys("\"target_frames_mp4\": \"drive.mp4\"");
    CaptureStderr();
    auto c = openDriverSource(manifest_, 2, 11);
    EXPECT_EQ(GetCapturedStderr(), kHwdecOffLine + videoLine("drive.mp4", *c));
    // The cursor is released before drive.mp4 is deleted below.
    c.reset();

    // An empty or non-text value keeps the default name, which is then missing.
    zo::removeFile(member("drive.mp4"));
    // An empty string, a number and an object all leave the default name in place, and since that
    // file is missing each attempt fails with the same message.
    for (const char* value : {"\"\"", "7", "{\"a\": 1}"}) {
        restoreManifest();
        addKeys(std::string("\"target_frames_mp4\": ") + value);
        EXPECT_EQ(errorOf([&] { openDriverSource(manifest_, 2, 11); }),
                  "this bundle carries neither a populated target_frames/ nor target_frames.mp4 (" +
                      member("target_frames.mp4") +
                      ") \u2014 there is no driver video to play. REFUSING to create a session.")
            << value;
    }

    // The JPEG directory's own name.
    zotest::runAvatarGen("'" + dir() + "' --width 32 --height 24 --crop 16 --frames 4");
    // The bundle is regenerated before this step because the directory and the video were removed
    // above.
    restoreManifest();
    ASSERT_EQ(std::rename(member("target_frames").c_str(), member("jpgs").c_str()), 0);
    addKeys("\"target_frames\": \"jpgs\"");
    CaptureStderr();
    EXPECT_EQ(openDriverSource(manifest_, 2, 11)->describe(), "jpg/turbo");
    EXPECT_EQ(GetCapturedStderr(), "[zo-driver] jpgs/ (raw jpg, 4 frames) \u2014 read one frame per pull\n");
}

TEST_F(SourceSelection, NamesLeadingOutOfTheBundleAndRepeatedKeysAreRefused) {
    // Each value is refused: parent steps, absolute and drive-letter paths, backslashes, and
    // "sub/..", which resolves to the bundle directory itself rather than to a member.
    const std::pair<const char*, const char*> cases[] = {
        {"target_frames_mp4", "../outside.mp4"}, {"target_frames_mp4", "/etc/outside.mp4"},
        {"target_frames", "a/../../b"},          {"P_hevc", "..\\\\prior.mov"},
        {"P_hevc", "sub/.."},                    {"target_frames_mp4", "C:/outside.mp4"},
    };
    for (const auto& [key, value] : cases) {
        restoreManifest();
        addKeys("\"" + std::string(key) + "\": \"" + value + "\"");
        const std::string want = "manifest: \"" + std::string(key) + "\" names \"" + value +
                                 "\", a path outside the bundle \u2014 a bundle's members live inside its directory, "
                                 "refusing";
        // P_hevc is looked up only when the prior is opened, so that case goes through
        // openPriorSource and the others through openDriverSource.
        auto open = [&, k = std::string(key)] {
            if (k == "P_hevc")
                openPriorSource(manifest_, 2, 11);
            else
                openDriverSource(manifest_, 2, 11);
        };
        EXPECT_EQ(errorOf(open), want) << value;
    }

    restoreManifest();
    // The same key twice with different values is reported as ambiguous, with a count of 2, rather
    // than resolved to either value.
    addKeys("\"target_frames_mp4\": \"a.mp4\", \"target_frames_mp4\": \"b.mp4\"");
    EXPECT_TRUE(errorOf([&] { openDriverSource(manifest_, 2, 11); })
                    .starts_with("manifest: key \"target_frames_mp4\" is AMBIGUOUS \u2014 2 scalar occurrences (byte "));
}

TEST_F(SourceSelection, UnreadableManifestKeepsTheDefaultNames) {
    // Without a manifest file, both sources fall back to their default member names.
    zo::removeFile(member("manifest.json"));
    CaptureStderr();
    EXPECT_EQ(openDriverSource(manifest_, 2, 11)->describe(), "jpg/turbo");
    EXPECT_EQ(GetCapturedStderr(), kJpgLine);
    CaptureStderr();
    EXPECT_TRUE(openPriorSource(manifest_, 2, 11)->describe().starts_with("hevc444/libavcodec "));
    GetCapturedStderr();
}

TEST_F(SourceSelection, PriorVideo) {
    CaptureStderr();
    auto c = openPriorSource(manifest_, 2, 11);
    EXPECT_EQ(GetCapturedStderr(), kHwdecOffLine +
                                       "vantorix: identity source ready \u2014 4 frames 16x16, played straight from "
                                       "P_hevc.mov (" +
                                       c->describe() + "); nothing is unpacked to disk\n");
    // The prior frame is 16 x 16 (the crop size) at 6 bytes per pixel, 1,536 bytes.
    EXPECT_EQ(c->frameBytes(), 16 * 16 * 6);
    std::vector<uint8_t> buf(16 * 16 * 6);
    EXPECT_EQ(c->copyFrame(2, buf.data()), 2);
    c.reset();

    // The descriptive member name serves when the welded one is absent.
    ASSERT_EQ(std::rename(member("P_hevc.mov").c_str(), member("source_frames.hevc").c_str()), 0);
    CaptureStderr();
    EXPECT_TRUE(openPriorSource(manifest_, 2, 11)->describe().starts_with("hevc444/libavcodec "));
    GetCapturedStderr();

    // A name that is neither the default nor source_frames.hevc is found only once the manifest's
    // P_hevc key points at it.
    ASSERT_EQ(std::rename(member("source_frames.hevc").c_str(), member("prior.mov").c_str()), 0);
    EXPECT_EQ(errorOf([&] { openPriorSource(manifest_, 2, 11); }),
              "this bundle carries neither a raw P.f16 nor P_hevc.mov (" + member("P_hevc.mov") +
                  ") \u2014 there is no warp prior to play. REFUSING to create a session.");
    addKeys("\"P_hevc\": \"prior.mov\"");
    CaptureStderr();
    c = openPriorSource(manifest_, 2, 11);
    EXPECT_NE(GetCapturedStderr().find("played straight from prior.mov ("), std::string::npos);
}

TEST(ReadTextOrEmpty, WholeFileOrNothing) {
    zotest::TempDir t;
    std::string big(20000, 'a');
    // The last byte is made different so that a result cut short at some buffer size would not
    // compare equal.
    big[19999] = 'z';
    zotest::writeFile(t / "f", big);
    EXPECT_EQ(zo::driver::readTextOrEmpty(t / "f"), big);
    EXPECT_EQ(zo::driver::readTextOrEmpty(t / "missing"), "");
}

}  // namespace
