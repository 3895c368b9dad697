/*
 * Tests the JPEG-directory frame source: how frame paths are named, reading frames in order,
 * seeking and rewinding, and refusing missing, corrupt or wrongly sized frames. It also checks
 * that grayscale files are expanded to RGB and that long directory paths work. Frames are
 * generated by the avatar driver into a temporary directory. The expected pixels come from
 * readImageRgb on the same files, so each test checks the source's decoding against a reference
 * decode of the same bytes rather than against the generator's pattern.
 */
#include <gtest/gtest.h>

#include "frames_fixture.h"
#include "zo/bundle/fs.h"
#include "zo/bundle/source.h"

namespace {

using frames::errorOf;
using zo::driver::jpgFramePath;
using zo::driver::makeJpgDirSource;
using zo::driver::readImageRgb;

TEST(JpgDirSource, FramePathsArePaddedAndNeverCut) {
    EXPECT_EQ(jpgFramePath("d", 0), "d/frame_000000.jpg");
    EXPECT_EQ(jpgFramePath("d", 42), "d/frame_000042.jpg");
    EXPECT_EQ(jpgFramePath("d", 999999), "d/frame_999999.jpg");
    // Past six digits the number simply gets longer, so index 1000000 never collides with index
    // 100000.
    EXPECT_EQ(jpgFramePath("d", 1000000), "d/frame_1000000.jpg");
    EXPECT_EQ(jpgFramePath("d", 2147483647), "d/frame_2147483647.jpg");
    EXPECT_EQ(jpgFramePath("d", -1), "d/frame_-00001.jpg");  // as "%06d" writes it
    const std::string longDir(3000, 'x');
    EXPECT_EQ(jpgFramePath(longDir, 7), longDir + "/frame_000007.jpg");
}

TEST(JpgDirSource, ReadsFramesInOrderAndStopsAtTheEnd) {
    zotest::TempDir t;
    frames::driverGen("jpgdir '" + (t / "tf") + "' --width 24 --height 16 --frames 3");
    auto s = makeJpgDirSource(t / "tf", 3, 24, 16);
    EXPECT_EQ(s->describe(), "jpg/turbo");
    // 24 * 16 * 3 = 1152 bytes per packed RGB frame.
    EXPECT_EQ(s->frameBytes(), 24 * 16 * 3);
    EXPECT_EQ(s->footprintBytes(), 0);
    std::vector<uint8_t> buf(24 * 16 * 3);
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(s->next(buf.data()));
        EXPECT_EQ(buf, readImageRgb(jpgFramePath(t / "tf", k)).pixels) << k;
    }
    // Past the last frame, next returns false and leaves the buffer as it was; the 0xEE fill would
    // show any write, and the second call shows that the end stays the end.
    std::vector<uint8_t> untouched(buf.size(), 0xEE), again = untouched;
    EXPECT_FALSE(s->next(again.data()));
    EXPECT_FALSE(s->next(again.data()));
    EXPECT_EQ(again, untouched);
    s->seek(1);
    ASSERT_TRUE(s->next(buf.data()));
    EXPECT_EQ(buf, readImageRgb(jpgFramePath(t / "tf", 1)).pixels);
    s->rewind();
    ASSERT_TRUE(s->next(buf.data()));
    EXPECT_EQ(buf, readImageRgb(jpgFramePath(t / "tf", 0)).pixels);
    // Valid seek targets are 0 to frameCount - 1, so with 3 frames both 3 and -1 are out of range.
    EXPECT_EQ(errorOf([&] { s->seek(3); }), "zo_driver: seek outside the member");
    EXPECT_EQ(errorOf([&] { s->seek(-1); }), "zo_driver: seek outside the member");
}

TEST(JpgDirSource, EmptySourceAndMissingOrWrongFrames) {
    zotest::TempDir t;
    std::vector<uint8_t> buf(32 * 32 * 3);
    {
        // A source of zero frames is built over a directory that does not exist; it ends at once
        // and accepts no seek target, not even 0.
        auto s = makeJpgDirSource(t / "none", 0, 32, 32);
        EXPECT_FALSE(s->next(buf.data()));
        EXPECT_EQ(errorOf([&] { s->seek(0); }), "zo_driver: seek outside the member");
    }
    frames::driverGen("jpgdir '" + (t / "tf") + "' --width 32 --height 32 --frames 3");
    // Building the source succeeds with frame 1 missing; the gap shows only when that frame is
    // pulled.
    zo::removeFile(jpgFramePath(t / "tf", 1));
    auto s = makeJpgDirSource(t / "tf", 3, 32, 32);
    ASSERT_TRUE(s->next(buf.data()));
    const std::string missing = "decode failed: " + jpgFramePath(t / "tf", 1);
    EXPECT_EQ(errorOf([&] { s->next(buf.data()); }), missing);
    // A failed pull does not advance, so the next call fails on the same file until a seek moves
    // past it.
    EXPECT_EQ(errorOf([&] { s->next(buf.data()); }), missing);  // the same frame is tried again
    s->seek(2);
    EXPECT_TRUE(s->next(buf.data()));

    // Frame 0 is replaced after it was first read, and rewind reads it again from disk, so the new
    // bytes are refused.
    zotest::writeFile(jpgFramePath(t / "tf", 0), "not a jpeg");
    s->rewind();
    EXPECT_EQ(errorOf([&] { s->next(buf.data()); }), "decode failed: " + jpgFramePath(t / "tf", 0));

    frames::driverGen("jpgdir '" + (t / "big") + "' --width 640 --height 480 --frames 1");
    // A 640x480 frame needs 921,600 bytes, more than the 786,432 this buffer holds, so the size
    // has to be refused before anything is written into `frame`.
    auto wrong = makeJpgDirSource(t / "big", 1, 512, 512);
    std::vector<uint8_t> frame(512 * 512 * 3);
    EXPECT_EQ(errorOf([&] { wrong->next(frame.data()); }),
              "zo_driver: " + jpgFramePath(t / "big", 0) + " is 640x480, the manifest says 512x512 \u2014 refusing");
}

TEST(JpgDirSource, SizeInTheHeaderIsCheckedBeforeDecoding) {
    // A small file whose header claims 60000 x 50000 pixels.
    zotest::TempDir t;
    frames::driverGen("jpgdir '" + (t / "g") + "' --gray --width 16 --height 16 --frames 1");
    std::string bytes = zotest::readFile(jpgFramePath(t / "g", 0));
    // In an SOF0 segment the height and width (2 bytes each, high byte first) follow the marker,
    // the length and the precision byte, which is why they start at sof + 5.
    const size_t sof = bytes.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // Height comes before width, so the file now claims 60000 wide by 50000 high, and the message
    // prints it as width x height.
    const unsigned char dims[4] = {50000 >> 8, 50000 & 0xFF, 60000 >> 8, 60000 & 0xFF};
    bytes.replace(sof + 5, 4, reinterpret_cast<const char*>(dims), 4);
    zotest::writeFile(jpgFramePath(t / "g", 0), bytes);
    auto s = makeJpgDirSource(t / "g", 1, 16, 16);
    std::vector<uint8_t> buf(16 * 16 * 3);
    EXPECT_EQ(errorOf([&] { s->next(buf.data()); }),
              "zo_driver: " + jpgFramePath(t / "g", 0) + " is 60000x50000, the manifest says 16x16 \u2014 refusing");
}

TEST(JpgDirSource, SingleChannelFilesComeBackAsRgb) {
    zotest::TempDir t;
    frames::driverGen("jpgdir '" + (t / "g") + "' --gray --width 20 --height 12 --frames 2");
    auto s = makeJpgDirSource(t / "g", 2, 20, 12);
    std::vector<uint8_t> buf(20 * 12 * 3);
    ASSERT_TRUE(s->next(buf.data()));
    bool varied = false;
    // Every pixel must have R = G = B, and `varied` rules out a flat fill that would pass that
    // check trivially.
    for (size_t i = 0; i < buf.size(); i += 3) {
        ASSERT_EQ(buf[i], buf[i + 1]);
        ASSERT_EQ(buf[i], buf[i + 2]);
        varied |= buf[i] != buf[0];
    }
    EXPECT_TRUE(varied);
}

TEST(JpgDirSource, LongDirectoryPathsAreUsedWhole) {
    zotest::TempDir t;
    std::string dir = t.path();
    // The path is built from 200-character components until it is at least 1200 characters long,
    // creating each level in turn, so no single name is long while the whole path is.
    while (dir.size() < 1200) {
        dir += "/" + std::string(200, 'd');
        ASSERT_TRUE(zo::makeDir(dir));
    }
    frames::driverGen("jpgdir '" + (t / "short") + "' --width 16 --height 16 --frames 1");
    // The frame is generated under a short path and copied into place, so only the source under
    // test has to handle the long path.
    zotest::writeFile(jpgFramePath(dir, 0), zotest::readFile(jpgFramePath(t / "short", 0)));
    auto s = makeJpgDirSource(dir, 1, 16, 16);
    std::vector<uint8_t> buf(16 * 16 * 3);
    EXPECT_TRUE(s->next(buf.data()));
}

}  // namespace
