// Frame files crafted against the JPEG frame source: each refused with its
// text, quickly, in little memory, and never read past what they hold.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "frames_fixture.h"
#include "zo/bundle/cursor.h"
#include "zo/bundle/fs.h"
#include "zo/bundle/source.h"

namespace {

using zo::driver::jpgFramePath;
using zo::driver::makeJpgDirSource;

// A w x h JPEG of a smooth pattern, encoded in-process (4:2:0, quality 90).
std::string encodeJpeg(int w, int h) {
    // The pattern ramps red from 0 to 255 across the width and green from 0 to 255 down the
    // height, with blue as (x + y) * 2 wrapping in uint8_t; the max(..., 1) keeps a width or
    // height of 1 from dividing by zero.
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(x * 255 / std::max(w - 1, 1));
            p[1] = uint8_t(y * 255 / std::max(h - 1, 1));
            p[2] = uint8_t((x + y) * 2);
        }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With `out` null and flags 0, TurboJPEG allocates the output buffer itself and stores its
    // length in `size`; the pitch is w * 3 because the rows are packed RGB.
    const int rc = tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
    // The bytes are copied into a string before tjFree runs, so the returned value owns its data.
    std::string bytes = rc == 0 ? std::string(reinterpret_cast<char*>(out), size) : std::string();
    tjFree(out);
    tjDestroy(tj);
    // An empty result is turned into a throw, so a case never runs against a frame that was never
    // written.
    if (bytes.empty()) throw std::runtime_error("test JPEG encode failed");
    return bytes;
}

// The JPEG with every count of its first Huffman table set to 255: 4,080
// codes where a table holds at most 256.
std::string withOverfullHuffmanTable(std::string jpeg) {
    // The first DHT segment is the 2-byte marker, the 2-byte length and 1 byte of table class and
    // id, followed by 16 code counts; this is why the counts start at dht + 5.
    const size_t dht = jpeg.find("\xFF\xC4");
    if (dht == std::string::npos) throw std::runtime_error("no DHT");
    for (int i = 0; i < 16; ++i) jpeg[dht + 5 + i] = '\xFF';
    return jpeg;
}

}  // namespace

// Each case writes frame 0 of a one-frame directory and then pulls it, so the case passes only if
// that pull is refused with the expected text, finishes, stays under the memory limit and takes
// less than five seconds.
TEST(JpgDirSource, HostileFrameFilesAreRefusedCheaply) {
    constexpr int W = 32, H = 24;
    const std::string good = encodeJpeg(W, H);
    struct Case {
        std::string what;
        std::function<void(const std::string& frame)> make;
        std::string message;  // "F" stands for the frame's path
    };
    // Builds a frame maker that writes fixed bytes; `b` is captured by value so the maker outlives
    // the argument it was built from.
    auto bytes = [](const std::string& b) { return [b](const std::string& f) { zotest::writeFile(f, b); }; };
    // The length 24 is passed explicitly because the literal holds NUL bytes, and the std::string
    // constructor would otherwise stop at the first of them.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x20\0\0\0\x18\x08\x02", 24);
    const Case cases[] = {
        {"Huffman counts past 256", bytes(withOverfullHuffmanTable(good)), "decode failed: F"},
        {"truncated PNG under a .jpg name", bytes(png), "decode failed: F"},
        {"GIF under a .jpg name", bytes("GIF89a\x20\0\x18\0\x80\0\0"), "decode failed: F"},
        {"PNM under a .jpg name", bytes("P6\n32 24\n255\n"), "decode failed: F"},
        {"BMP under a .jpg name", bytes("BM\0\0\0\0\0\0\0\0\x36\0\0\0"), "decode failed: F"},
        {"truncated JPEG", bytes(good.substr(0, good.size() / 2)), "decode failed: F"},
        {"JPEG cut inside its header", bytes(good.substr(0, 40)), "decode failed: F"},
        {"empty file", bytes(""), "decode failed: F"},
        {"a FIFO", [](const std::string& f) { zotest::makeFifo(f); }, "decode failed: F (not a regular file)"},
        {"a folder", [](const std::string& f) { ::mkdir(f.c_str(), 0777); }, "decode failed: F (not a regular file)"},
        {"a link to /dev/zero", [](const std::string& f) { ASSERT_EQ(::symlink("/dev/zero", f.c_str()), 0); },
         "decode failed: F (not a regular file)"},
        {"a sparse 1 TiB file",
         [](const std::string& f) {
             // Only a JPEG start marker is written; truncate then extends the file to 2^40 =
             // 1099511627776 bytes without filling it, which is the size the expected message
             // quotes.
             zotest::writeFile(f, "\xFF\xD8\xFF");
             ASSERT_EQ(::truncate(f.c_str(), off_t(1) << 40), 0);
         },
         "zo_driver: F holds 1099511627776 bytes, more than a JPEG frame of this avatar can need \u2014 refusing"},
    };
    // Each case gets a fresh directory, so a FIFO, folder or link from one case cannot stand in
    // the way of the next.
    for (const Case& c : cases) {
        zotest::TempDir t;
        ASSERT_EQ(::mkdir((t / "tf").c_str(), 0777), 0);
        const std::string frame = jpgFramePath(t / "tf", 0);
        c.make(frame);
        std::string want = c.message;
        // Only the first 'F' after the first colon is swapped for the frame's path, so letters in
        // the fixed text before the colon are never touched.
        if (const size_t at = want.find('F', want.find(':')); at != std::string::npos) want.replace(at, 1, frame);
        // runBounded runs the body and reports whether it finished, the text it ended with, the
        // extra memory in KiB and the time it took.
        const zotest::BoundedRun r = zotest::runBounded([&] {
            auto s = makeJpgDirSource(t / "tf", 1, W, H);
            std::vector<uint8_t> buf(W * H * 3);
            // Frame files are read on next, not when the source is built, so the refusal comes
            // from this pull.
            s->next(buf.data());
        });
        EXPECT_TRUE(r.finished) << c.what;
        EXPECT_EQ(r.message, want) << c.what;
        EXPECT_LT(r.extraKiB, zotest::kHostileMemoryKiB) << c.what;
        EXPECT_LT(r.seconds, 5.0) << c.what;
    }
}

TEST(JpgDirSource, DecodesWhatTheEncoderWrote) {
    zotest::TempDir t;
    ASSERT_EQ(::mkdir((t / "tf").c_str(), 0777), 0);
    zotest::writeFile(jpgFramePath(t / "tf", 0), encodeJpeg(48, 32));
    auto s = makeJpgDirSource(t / "tf", 1, 48, 32);
    std::vector<uint8_t> buf(48 * 32 * 3);
    ASSERT_TRUE(s->next(buf.data()));
    // Lossy, but close to the pattern it was made from.
    int worst = 0;
    // Rows 4 to 27 and columns 4 to 43 are compared; the reference values use 47 and 31, the same
    // w - 1 and h - 1 that encodeJpeg used for a 48 x 32 image.
    for (int y = 4; y < 28; ++y)
        for (int x = 4; x < 44; ++x) {
            const uint8_t* p = &buf[(size_t(y) * 48 + x) * 3];
            worst = std::max({worst, std::abs(p[0] - x * 255 / 47), std::abs(p[1] - y * 255 / 31),
                              std::abs(p[2] - (x + y) * 2)});
        }
    // Every channel of every checked pixel must be within 23 of the value it was encoded from.
    EXPECT_LT(worst, 24);
}

TEST(DriverCursorOverFiles, AHugeCanvasCostsNoRingWhenItsFirstFrameIsRefused) {
    // A manifest canvas of 8192 x 8192 over small frames: the first frame is
    // refused before the ring (14 frames, 2.8 GB) is ever filled.
    zotest::TempDir t;
    ASSERT_EQ(::mkdir((t / "tf").c_str(), 0777), 0);
    zotest::writeFile(jpgFramePath(t / "tf", 0), encodeJpeg(16, 16));
    const zotest::BoundedRun r = zotest::runBounded([&] {
        // With look-ahead 2 and history 11, the ring holds 14 frames of 8192 * 8192 * 3 =
        // 201,326,592 bytes each, about 2.8 GB. The source claims 5 frames, but only frame 0
        // exists.
        zo::driver::DriverCursor c(makeJpgDirSource(t / "tf", 5, 8192, 8192), 2, 11);
        int32_t got = -1;
        c.frame(0, got);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.message, "zo_driver: zo_driver: " + jpgFramePath(t / "tf", 0) +
                             " is 16x16, the manifest says 8192x8192 \u2014 refusing");
    EXPECT_LT(r.extraKiB, zotest::kHostileMemoryKiB);
}

// 2147483647^2 ≈ 4.6e18 fits in int64_t, but tripling it (≈ 1.4e19) does not, so that call throws;
// a negative dimension throws as well, and makeJpgDirSource throws for the same sizes before it
// ever touches directory "d".
TEST(FrameSources, ByteCountsAreCheckedIn64Bits) {
    EXPECT_EQ(zo::driver::frameByteCount(8192, 8192, 3), int64_t(8192) * 8192 * 3);
    EXPECT_EQ(zo::driver::frameByteCount(2147483647, 2147483647, 1), int64_t(2147483647) * 2147483647);
    EXPECT_THROW(zo::driver::frameByteCount(2147483647, 2147483647, 3), std::runtime_error);
    EXPECT_THROW(zo::driver::frameByteCount(-1, 5, 3), std::runtime_error);
    EXPECT_THROW(makeJpgDirSource("d", 1, 2147483647, 2147483647), std::runtime_error);
}
