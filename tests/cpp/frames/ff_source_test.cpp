/*
 * Exercises the FFmpeg-backed driver and prior sources on videos generated once per suite, with
 * raw YUV dumps saved beside them as ground truth. The RGB24 source turns 4:2:0 H.264 into packed
 * RGB and is compared byte for byte with rgbFromRaw420. The HEVC 4:4:4 source yields three planar
 * fp16 planes, compared with priorFromRaw444. Other tests cover decoder choice through
 * ZO_DRIVER_HWDEC (with stderr captured to check the one-line notice), seek and rewind, footprint
 * bounds, manifest mismatches, pixel-format refusals, and inputs that are not local MP4-family
 * regular files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "frames_fixture.h"
#include "zo/bundle/half.h"
#include "zo/bundle/source.h"

namespace {

using frames::errorOf;
using frames::kHwdecOffLine;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using zo::driver::makeHevc444Source;
using zo::driver::makeRgb24Source;

constexpr int W = 48, H = 32, NT = 8, SIDE = 40;

// Planar fp16 frames expected from yuv444p samples: the 16.16 BT.601 matrix,
// clamped, then v / 255 in half precision.
std::vector<std::vector<uint16_t>> priorFromRaw444(const std::string& raw, int side) {
    // The raw dump is consecutive frames of three full planes, Y then U then V, each side × side
    // bytes. A trailing partial frame is ignored by the loop bound.
    const size_t plane = size_t(side) * side;
    auto clamp = [](int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
    auto half = [](int v) { return zo::floatToHalf(float(v) / 255.0f); };
    std::vector<std::vector<uint16_t>> out;
    for (size_t off = 0; off + 3 * plane <= raw.size(); off += 3 * plane) {
        const auto* p = reinterpret_cast<const uint8_t*>(raw.data() + off);
        std::vector<uint16_t> f(3 * plane);
        for (size_t i = 0; i < plane; ++i) {
            // Fixed-point 16.16 arithmetic; the +32768 rounds to nearest before the shift. The
            // first output plane takes only the V offset `e`, the third only the U offset `d`, and
            // the middle both.
            const int c = 76312 * (p[i] - 16), d = p[plane + i] - 128, e = p[2 * plane + i] - 128;
            f[i] = half(clamp((c + 104600 * e + 32768) >> 16));
            f[plane + i] = half(clamp((c - 53280 * e - 25672 * d + 32768) >> 16));
            f[2 * plane + i] = half(clamp((c + 132200 * d + 32768) >> 16));
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Built from the libavcodec headers this test compiles against; describe() is expected to embed
// the same three numbers.
std::string versionText() {
    return std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." + std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
           std::to_string(LIBAVCODEC_VERSION_MICRO);
}

// SetUpTestSuite generates five files once into a heap TempDir. drv.mp4 has 8 frames of 48×32 with
// its raw dump. short.mp4 has 5 frames and no frame count. 444.mp4 is yuv444p H.264. prior.mov is
// 40-side HEVC 4:4:4 with raw. prior420.mov is its 4:2:0 variant. TearDownTestSuite deletes the
// dir.
class FfSource : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new zotest::TempDir;
        const std::string d = dir_->path();
        auto size = [](int w, int h) { return " --width " + std::to_string(w) + " --height " + std::to_string(h); };
        frames::driverGen("h264 '" + d + "/drv.mp4'" + size(W, H) + " --frames 8 --raw '" + d + "/drv.yuv'");
        frames::driverGen("h264 '" + d + "/short.mp4'" + size(W, H) + " --frames 5 --no-count");
        frames::driverGen("h264 '" + d + "/444.mp4'" + size(W, H) + " --frames 8 --pix-fmt yuv444p");
        frames::driverGen("hevc444 '" + d + "/prior.mov' --width 40 --frames 8 --raw '" + d + "/prior.yuv'");
        frames::driverGen("hevc444 '" + d + "/prior420.mov' --width 40 --frames 8 --pix-fmt yuv420p");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string at(const std::string& name) { return dir_->path() + "/" + name; }
    // A static pointer because the suite hooks are static; at() is valid only between setup and
    // teardown.
    static zotest::TempDir* dir_;
};
zotest::TempDir* FfSource::dir_ = nullptr;

// With HWDEC forced to 0, the only stderr output is the notice line. After the eighth frame,
// next() keeps returning false.
TEST_F(FfSource, LosslessH264DecodesToTheExpectedRgb) {
    zotest::ScopedEnv hw("ZO_DRIVER_HWDEC", "0");
    const auto want = frames::rgbFromRaw420(zotest::readFile(at("drv.yuv")), W, H);
    ASSERT_EQ(want.size(), size_t(NT));
    CaptureStderr();
    auto s = makeRgb24Source(at("drv.mp4"), NT, W, H);
    EXPECT_EQ(GetCapturedStderr(), kHwdecOffLine);
    EXPECT_EQ(s->describe(), "mp4/libavcodec " + versionText() + " h264");
    EXPECT_EQ(s->frameBytes(), W * H * 3);
    std::vector<uint8_t> buf(W * H * 3);
    for (int k = 0; k < NT; ++k) {
        ASSERT_TRUE(s->next(buf.data()));
        ASSERT_EQ(buf, want[k]) << "frame " << k;
    }
    EXPECT_FALSE(s->next(buf.data()));
    EXPECT_FALSE(s->next(buf.data()));
    // Nine decoder frames (four threads + 5) of 4:2:0 plus the largest packet.
    EXPECT_GT(s->footprintBytes(), 9 * (W * H * 3 / 2));
    EXPECT_LT(s->footprintBytes(), 9 * (W * H * 3 / 2) + W * H * 4);

    s->rewind();
    ASSERT_TRUE(s->next(buf.data()));
    EXPECT_EQ(buf, want[0]);
    s->seek(5);  // forward: decodes and drops 1..4
    ASSERT_TRUE(s->next(buf.data()));
    EXPECT_EQ(buf, want[5]);
    s->seek(2);  // backward: rewinds first
    ASSERT_TRUE(s->next(buf.data()));
    EXPECT_EQ(buf, want[2]);
    s->seek(3);  // the current position
    ASSERT_TRUE(s->next(buf.data()));
    EXPECT_EQ(buf, want[3]);
    EXPECT_EQ(errorOf([&] { s->seek(NT); }), "zo_driver: seek outside the member");
    EXPECT_EQ(errorOf([&] { s->seek(-1); }), "zo_driver: seek outside the member");
}

TEST_F(FfSource, HardwareDecoderIsTriedFirstUnlessSwitchedOff) {
    const auto want = frames::rgbFromRaw420(zotest::readFile(at("drv.yuv")), W, H);
    const bool hwBuilt = avcodec_find_decoder_by_name("h264_cuvid") != nullptr;
    const std::string refused = "[zo-driver] h264_cuvid refused " + at("drv.mp4") +
                                " \u2014 falling back to the software h264 decoder (same samples, more CPU)\n";
    // None of these values is "0": unset, "1", "00" and empty all leave the hardware attempt on,
    // and none prints the switched-off notice checked below.
    for (const char* value : {static_cast<const char*>(nullptr), "1", "00", ""}) {
        zotest::ScopedEnv hw("ZO_DRIVER_HWDEC", value);
        CaptureStderr();
        auto s = makeRgb24Source(at("drv.mp4"), NT, W, H);
        const std::string err = GetCapturedStderr();
        const std::string d = s->describe();
        // Either hardware decoding was chosen, which is possible only if h264_cuvid is built in,
        // or the source fell back to software. It prints the refusal line only when a hardware
        // decoder existed to refuse.
        if (d.ends_with(" h264_cuvid")) {
            EXPECT_TRUE(hwBuilt);
        } else {
            EXPECT_EQ(d, "mp4/libavcodec " + versionText() + " h264");
            // FFmpeg's own log lines may come first; ours is the last line.
            if (hwBuilt) {
                EXPECT_TRUE(err.ends_with(refused)) << err;
            } else {
                EXPECT_EQ(err.find("[zo-driver]"), std::string::npos) << err;
            }
        }
        EXPECT_EQ(err.find("ZO_DRIVER_HWDEC=0"), std::string::npos);
        std::vector<uint8_t> buf(W * H * 3);
        ASSERT_TRUE(s->next(buf.data()));
        EXPECT_EQ(buf, want[0]);
    }
}

// Each frame is three 40 × 40 planes of 2-byte halves, so 9600 bytes. The footprint must cover at
// least nine 4:4:4 byte frames: 9 × 4800 = 43200.
TEST_F(FfSource, LosslessHevcPriorDecodesToTheExpectedHalfPlanes) {
    const auto want = priorFromRaw444(zotest::readFile(at("prior.yuv")), SIDE);
    ASSERT_EQ(want.size(), size_t(NT));
    zotest::ScopedEnv hw("ZO_DRIVER_HWDEC", "0");
    CaptureStderr();
    auto s = makeHevc444Source(at("prior.mov"), NT, SIDE);
    EXPECT_EQ(GetCapturedStderr(), kHwdecOffLine);  // printed in prior mode too
    EXPECT_EQ(s->describe(), "hevc444/libavcodec " + versionText() + " hevc");
    EXPECT_EQ(s->frameBytes(), SIDE * SIDE * 6);
    std::vector<uint16_t> buf(SIDE * SIDE * 3);
    for (int k = 0; k < NT; ++k) {
        ASSERT_TRUE(s->next(reinterpret_cast<uint8_t*>(buf.data())));
        ASSERT_EQ(buf, want[k]) << "frame " << k;
    }
    s->seek(6);
    ASSERT_TRUE(s->next(reinterpret_cast<uint8_t*>(buf.data())));
    EXPECT_EQ(buf, want[6]);
    EXPECT_GE(s->footprintBytes(), 9 * SIDE * SIDE * 3);
}

// Y = 16 gives (0 + 32768) >> 16 = 0. Y = 235 gives (76312 × 219 + 32768) >> 16 = 16745096 >> 16 =
// 255. 0x3C00 is 1.0 in IEEE half precision.
TEST_F(FfSource, PriorMatrixEndPoints) {
    // The conversion's corner values: black is 0, white is 1.0, out-of-range channels clamp.
    auto channel = [](int y, int u, int v) { return (76312 * (y - 16) + 104600 * (v - 128) + 32768) >> 16; };
    EXPECT_EQ(channel(16, 128, 128), 0);
    EXPECT_EQ(channel(235, 128, 128), 255);
    EXPECT_EQ(zo::floatToHalf(0.0f / 255.0f), 0);
    EXPECT_EQ(zo::floatToHalf(255.0f / 255.0f), 0x3C00);
}

// Size and frame-count mismatches are refused at construction. A video with no stated count is
// accepted there, and its shortfall only shows on reading or seeking. Wrong pixel formats are
// reported at the first next(), not at construction.
TEST_F(FfSource, RefusesVideosThatDoNotMatchTheManifest) {
    zotest::ScopedEnv hw("ZO_DRIVER_HWDEC", "0");
    const std::string drv = at("drv.mp4");
    EXPECT_EQ(errorOf([&] { makeRgb24Source(drv, NT, W, 48); }),
              "zo_driver: " + drv + " is 48x32, the manifest says 48x48 \u2014 refusing to rescale the driver");
    EXPECT_EQ(errorOf([&] { makeRgb24Source(drv, 6, W, H); }),
              "zo_driver: " + drv + " carries 8 frames, the manifest says NT=6 \u2014 member/manifest mismatch, "
              "refusing");
    EXPECT_EQ(errorOf([&] { makeHevc444Source(at("prior.mov"), 9, SIDE); }),
              "zo_driver: " + at("prior.mov") + " carries 8 frames, the manifest says NT=9 \u2014 member/manifest "
              "mismatch, refusing");

    // A video that states no frame count passes construction and ends early.
    auto shortVideo = makeRgb24Source(at("short.mp4"), NT, W, H);
    std::vector<uint8_t> buf(W * H * 3);
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(shortVideo->next(buf.data()));
    EXPECT_FALSE(shortVideo->next(buf.data()));
    EXPECT_EQ(errorOf([&] { shortVideo->seek(6); }),
              "zo_driver: " + at("short.mp4") + " ended at frame 5 while seeking to 6");

    auto s444 = makeRgb24Source(at("444.mp4"), NT, W, H);
    EXPECT_EQ(errorOf([&] { s444->next(buf.data()); }),
              "zo_driver: " + at("444.mp4") +
                  " decoded to yuv444p, not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12) "
                  "\u2014 refusing rather than pasting onto a different pixel domain");
    auto p420 = makeHevc444Source(at("prior420.mov"), NT, SIDE);
    std::vector<uint8_t> pbuf(SIDE * SIDE * 6);
    EXPECT_EQ(errorOf([&] { p420->next(pbuf.data()); }),
              "zo_driver: " + at("prior420.mov") +
                  " decoded to yuv420p, not the yuv444p a warp prior is authored in \u2014 a subsampled prior is a "
                  "different mouth, refusing");
}

// Missing files, garbage, an HLS playlist and an ffconcat list all fail as unreadable containers,
// even though the .mp4 extension is kept and both lists point at a valid driver. Matroska holding
// the same H.264 stream is refused too.
TEST_F(FfSource, OpensOnlyLocalFilesOfTheMp4Family) {
    zotest::ScopedEnv hw("ZO_DRIVER_HWDEC", "0");
    zotest::TempDir t;
    auto notReadable = [](const std::string& p) { return "zo_driver: " + p + " is not a readable container"; };
    EXPECT_EQ(errorOf([&] { makeRgb24Source(t / "missing.mp4", NT, W, H); }), notReadable(t / "missing.mp4"));
    zotest::writeFile(t / "garbage.mp4", std::string(4096, 'x'));
    EXPECT_EQ(errorOf([&] { makeRgb24Source(t / "garbage.mp4", NT, W, H); }), notReadable(t / "garbage.mp4"));

    // Containers that name further files or URLs are never opened, whatever the member is called.
    const std::string drv = at("drv.mp4");
    zotest::writeFile(t / "playlist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + drv +
                                              "\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(errorOf([&] { makeRgb24Source(t / "playlist.mp4", NT, W, H); }), notReadable(t / "playlist.mp4"));
    zotest::writeFile(t / "concat.mp4", "ffconcat version 1.0\nfile '" + drv + "'\n");
    EXPECT_EQ(errorOf([&] { makeRgb24Source(t / "concat.mp4", NT, W, H); }), notReadable(t / "concat.mp4"));

    // Another container format holding the same stream.
    ASSERT_EQ(zotest::runCommand("ffmpeg -v error -y -i '" + drv + "' -c copy -f matroska '" + (t / "mkv.mp4") + "'"),
              0);
    EXPECT_EQ(errorOf([&] { makeRgb24Source(t / "mkv.mp4", NT, W, H); }), notReadable(t / "mkv.mp4"));

    // A path whose first component looks like a protocol name is still a local file.
    const std::string cwdName = "http:frames-test-" + std::to_string(::getpid()) + ".mp4";
    zotest::writeFile(cwdName, zotest::readFile(drv));
    EXPECT_EQ(errorOf([&] { makeRgb24Source(cwdName, NT, W, H); }), "(no throw)");
    std::remove(cwdName.c_str());

    // 0.2 s of silent AAC in an MP4 gives a readable container with no video stream.
    ASSERT_EQ(zotest::runCommand("ffmpeg -v error -y -f lavfi -i anullsrc=r=16000:cl=mono -t 0.2 -c:a aac '" +
                                 (t / "audio.mp4") + "'"),
              0);
    EXPECT_EQ(errorOf([&] { makeRgb24Source(t / "audio.mp4", NT, W, H); }),
              "zo_driver: " + (t / "audio.mp4") + " has no video stream");
}

// A FIFO, a directory and a symlink to /dev/zero are each tried as driver and as prior. runBounded
// must finish, the refusal must be the not-a-regular-file message, and extra memory must stay
// under kHostileMemoryKiB. The symlink case shows the check looks at the link target.
TEST_F(FfSource, VideoMembersThatAreNoRegularFilesAreRefusedWithoutBlocking) {
    zotest::ScopedEnv hw("ZO_DRIVER_HWDEC", "0");
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& p) { zotest::makeFifo(p); }},
        {"a folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); }},
        {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
    };
    for (const Case& c : cases)
        for (const bool prior : {false, true}) {
            zotest::TempDir t;
            // Member names as a bundle would use them, one per source kind; the refusal must not
            // depend on them.
            const std::string path = t / (prior ? "P_hevc.mov" : "target_frames.mp4");
            c.make(path);
            const zotest::BoundedRun r = zotest::runBounded([&] {
                if (prior)
                    makeHevc444Source(path, NT, 40);
                else
                    makeRgb24Source(path, NT, W, H);
            });
            EXPECT_TRUE(r.finished) << c.what;
            EXPECT_EQ(r.message, "zo_driver: " + path + " is not a readable container (not a regular file)") << c.what;
            EXPECT_LT(r.extraKiB, zotest::kHostileMemoryKiB) << c.what;
        }
}

}  // namespace
