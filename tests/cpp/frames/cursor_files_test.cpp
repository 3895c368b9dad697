// The read-ahead cursor over real sources: a JPEG frame directory and a video.
#include <gtest/gtest.h>

#include "frames_fixture.h"
#include "zo/bundle/cursor.h"

namespace {

using frames::errorOf;
using zo::driver::DriverCursor;

constexpr int W = 32, H = 24, NT = 10;

struct Counted {
    std::shared_ptr<std::atomic<int>> seeks = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<DriverCursor> cursor;
    Counted(std::unique_ptr<zo::driver::Source> s, int lookAhead, int history)
        : cursor(std::make_unique<DriverCursor>(std::make_unique<frames::CountingSource>(std::move(s), seeks),
                                                lookAhead, history)) {}
};

// Sequential, looping and back-step reads without a source seek, then jumps
// that seek, each frame compared with `want`.
void walk(Counted& c, const std::vector<std::vector<uint8_t>>& want) {
    std::vector<uint8_t> buf(want[0].size());
    auto expect = [&](int si) {
        ASSERT_EQ(c.cursor->copyFrame(si, buf.data()), si);
        ASSERT_EQ(buf, want[size_t(si)]) << "frame " << si;
    };
    for (int k = 0; k < 2 * NT + 3; ++k) expect(k % NT);  // loops twice
    expect(2);                                           // the frame just yielded
    expect(0);                                           // back within the history
    expect(1);
    EXPECT_EQ(c.seeks->load(), 0);
    // A jump forward past the decoded look-ahead. Depending on how far the
    // prefetch thread got before the back-steps, frames up to 4 may be
    // decoded and 5 may be next to decode; 7 is neither.
    expect(7);
    EXPECT_EQ(c.seeks->load(), 1);
    for (int k = 8; k < NT; ++k) expect(k);
    expect(0);  // and the loop after it
    EXPECT_EQ(c.seeks->load(), 1);
    expect(4);  // neither kept (7, 8, 9), decoded ahead (1, 2) nor next to decode (3 at most)
    EXPECT_EQ(c.seeks->load(), 2);
    expect(5);
    EXPECT_EQ(c.seeks->load(), 2);
}

TEST(DriverCursorOverFiles, JpegDirectory) {
    zotest::TempDir t;
    frames::driverGen("jpgdir '" + (t / "tf") + "' --width 32 --height 24 --frames 10");
    std::vector<std::vector<uint8_t>> want;
    for (int k = 0; k < NT; ++k) want.push_back(zo::driver::readImageRgb(zo::driver::jpgFramePath(t / "tf", k)).pixels);
    Counted c(zo::driver::makeJpgDirSource(t / "tf", NT, W, H), 2, 3);
    EXPECT_EQ(c.cursor->describe(), "jpg/turbo");
    walk(c, want);
}

TEST(DriverCursorOverFiles, Video) {
    zotest::ScopedEnv hw("ZO_DRIVER_HWDEC", "0");
    zotest::TempDir t;
    frames::driverGen("h264 '" + (t / "v.mp4") + "' --width 32 --height 24 --frames 10 --raw '" + (t / "v.yuv") + "'");
    const auto want = frames::rgbFromRaw420(zotest::readFile(t / "v.yuv"), W, H);
    testing::internal::CaptureStderr();
    Counted c(zo::driver::makeRgb24Source(t / "v.mp4", NT, W, H), 2, 3);
    testing::internal::GetCapturedStderr();
    walk(c, want);
}

TEST(DriverCursorOverFiles, ShortVideoFailsEveryLaterCall) {
    zotest::ScopedEnv hw("ZO_DRIVER_HWDEC", "0");
    zotest::TempDir t;
    frames::driverGen("h264 '" + (t / "v.mp4") + "' --width 32 --height 24 --frames 6 --no-count");
    testing::internal::CaptureStderr();
    auto source = zo::driver::makeRgb24Source(t / "v.mp4", NT, W, H);
    testing::internal::GetCapturedStderr();
    const std::string want = "zo_driver: " + source->describe() +
                             " ended after 6 frames, the manifest says NT=10 \u2014 a short driver is a session that "
                             "stops part way through the loop, refusing";
    DriverCursor cursor(std::move(source), 2, 11);
    std::vector<uint8_t> buf(W * H * 3);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(cursor.copyFrame(k, buf.data()), k);
    EXPECT_EQ(errorOf([&] { cursor.copyFrame(6, buf.data()); }), want);
    EXPECT_EQ(errorOf([&] { cursor.copyFrame(0, buf.data()); }), want);
    int32_t got = 0;
    EXPECT_EQ(errorOf([&] { cursor.frame(2, got); }), want);
}

}  // namespace
