// The reference bank track decoder over tiny lossless RGB tracks made with
// the ffmpeg tool: exact pixels, every refusal, and mutated tracks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/fixture.h"
#include "common/mutate.h"
#include "tessera/teeth_fixture.h"
#include "zo/tessera/bank_decoder.h"

namespace {

using teethtest::errorOf;
using zo::tessera::decodeReferenceBank;

// Track geometry and donor count: kN frames of kW x kH, so one image is 24 * 16 * 3 = 1152 bytes;
// decode, image and frameBytes use these as defaults, and image assumes them outright.
constexpr int kW = 24;
constexpr int kH = 16;
constexpr int kN = 5;
// Separator between a refusal's text and its reason, matching the decoder's messages byte for
// byte.
const std::string kDash = " \u2014 ";

// Frame k of a test track: every pixel different, every frame different.
std::string frameBytes(int k, int w = kW, int h = kH) {
    // Packed RGB24, row-major, w * h * 3 bytes, the layout ffmpeg's rawvideo rgb24 input expects.
    std::string f(size_t(w) * h * 3, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Byte offset of pixel (x, y) is (y * w + x) * 3; for example, x = 1, y = 0 starts at
            // byte 3.
            uint8_t* p = reinterpret_cast<uint8_t*>(&f[(size_t(y) * w + x) * 3]);
            // The uint8_t casts wrap mod 256. The channels mix k with x, y or both, so each frame
            // differs from its neighbours; for example, pixel (0, 0) has red 41k mod 256.
            p[0] = uint8_t(k * 41 + x * 9);
            p[1] = uint8_t(k * 13 + y * 15);
            p[2] = uint8_t(k * 77 + x * 3 + y * 5);
        }
    return f;
}

// Frames are concatenated in k order, so track frame j decodes to frameBytes(j).
std::string framesBytes(int n, int w = kW, int h = kH) {
    std::string all;
    for (int k = 0; k < n; ++k) all += frameBytes(k, w, h);
    return all;
}

// Tracks written once for the whole suite.
class BankDecoder : public ::testing::Test {
protected:
    // Runs once before the first test: makes the temp directory, then encodes every track the
    // tests later read by name through track().
    static void SetUpTestSuite() {
        dir_ = new zotest::TempDir;
        // Lossless RGB h264: exact pixels.
        const std::string h264 = " -c:v libx264rgb -qp 0 -preset veryfast -pix_fmt rgb24 ";
        // The baseline track: exactly kN frames of kW x kH.
        encode("five.mp4", framesBytes(kN), kW, kH, h264);
        // Lossless coding has no B-frames; at quantiser 1 the encoder uses
        // them, the decoder holds frames back for reordering and only the
        // flush at the end hands the last ones out.
        encode("five_bframes.mp4", framesBytes(kN), kW, kH,
               " -c:v libx264rgb -qp 1 -preset veryfast -pix_fmt rgb24 -bf 2 -x264-params b-adapt=0 ");
        // One frame more and one fewer than kN, for the two frame-count refusals.
        encode("six.mp4", framesBytes(kN + 1), kW, kH, h264);
        encode("four.mp4", framesBytes(kN - 1), kW, kH, h264);
        // 96 wide by 64 high, decoded later against a stamp of the swapped shape.
        encode("wide.mp4", framesBytes(2, 96, 64), 96, 64, h264);
        // A single 512 x 512 frame for the memory-bound test.
        encode("one512.mp4", frameBytes(0, 512, 512), 512, 512, h264);
        // The same frames in Matroska, which the decoder must refuse as a container.
        encode("five.mkv", framesBytes(kN), kW, kH, h264 + "-f matroska");
        // The audio stream comes first, so the video stream is not stream 0.
        encode("audio_first.mp4", framesBytes(kN), kW, kH,
               " -f lavfi -i anullsrc=r=16000:cl=mono -map 1:a -map 0:v -shortest -c:a aac" + h264);
        // Silent AAC with no video stream at all.
        run("ffmpeg -v error -y -f lavfi -i anullsrc=r=16000:cl=mono -t 0.3 -c:a aac -f mp4 '" +
            (*dir_ / "audio_only.mp4") + "'");
    }
    static void TearDownTestSuite() { delete dir_; }

    // ASSERT_EQ returns only from this helper, so a failed command does not stop SetUpTestSuite;
    // the later tests fail on the missing track instead.
    static void run(const std::string& cmd) {
        std::string out;
        ASSERT_EQ(zotest::runCommand(cmd, &out), 0) << cmd << "\n" << out;
    }
    // The raw bytes go to name + ".rgb". args sit between the input and the output path, so they
    // act as output options or add inputs; each args string must start with a space.
    static void encode(const std::string& name, const std::string& raw, int w, int h, const std::string& args) {
        const std::string rawPath = *dir_ / (name + ".rgb");
        zotest::writeFile(rawPath, raw);
        run("ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s " + std::to_string(w) + "x" + std::to_string(h) +
            " -r 25 -i '" + rawPath + "'" + args + " '" + (*dir_ / name) + "'");
    }
    static std::string track(const std::string& name) { return zotest::readFile(*dir_ / name); }

    // Forwards to decodeReferenceBank with the same n, h, w order. Height comes before width, so
    // decode(..., 2, 96, 64) means h = 96, w = 64.
    static std::vector<uint8_t> decode(const std::string& bytes, const std::vector<int32_t>& order, int n = kN,
                                       int h = kH, int w = kW) {
        return decodeReferenceBank(reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size()), n, h, w,
                                   order);
    }
    static std::vector<int32_t> identity(int n = kN) {
        std::vector<int32_t> o(n);
        for (int i = 0; i < n; ++i) o[i] = i;
        return o;
    }
    // Donor slot d starts at d * 1152; only valid for banks of kW x kH images.
    static std::string image(const std::vector<uint8_t>& bank, int d) {
        const size_t bytes = size_t(kW) * kH * 3;
        return std::string(reinterpret_cast<const char*>(bank.data()) + d * bytes, bytes);
    }

    // Null until SetUpTestSuite runs; the helpers dereference it.
    static inline zotest::TempDir* dir_ = nullptr;
};

// Track frame j must land in bank slot order[j], so order maps track position to donor index.
TEST_F(BankDecoder, FramesLandAtTheirDonorIndex) {
    // Identity, reversed and a shuffle; every frame exact, including those
    // the decoder only gives up at the flush.
    const std::vector<std::vector<int32_t>> orders = {identity(), {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}};
    // audio_first.mp4 checks that the video stream is found when it is not stream 0.
    for (const std::string name : {"five.mp4", "audio_first.mp4"}) {
        const std::string bytes = track(name);
        for (const auto& order : orders) {
            SCOPED_TRACE(name + " order starting " + std::to_string(order[0]));
            const std::vector<uint8_t> bank = decode(bytes, order);
            // 5 * 16 * 24 * 3 = 5760 bytes, one image per donor.
            ASSERT_EQ(bank.size(), size_t(kN) * kH * kW * 3);
            for (int j = 0; j < kN; ++j) EXPECT_EQ(image(bank, order[j]), frameBytes(j)) << "frame " << j;
        }
    }
}

// Quantiser 1 is slightly lossy, so frames are compared by mean absolute byte error rather than
// exactly.
TEST_F(BankDecoder, FlushDeliversHeldFrames) {
    const std::vector<int32_t> order = {3, 1, 4, 0, 2};
    const std::vector<uint8_t> bank = decode(track("five_bframes.mp4"), order);
    for (int j = 0; j < kN; ++j) {
        const std::string got = image(bank, order[j]), want = frameBytes(j);
        double diff = 0;
        for (size_t i = 0; i < got.size(); ++i) diff += std::abs(int(uint8_t(got[i])) - int(uint8_t(want[i])));
        EXPECT_LT(diff / double(got.size()), 2.0) << "frame " << j;  // neighbouring frames differ by ~60
    }
}

TEST_F(BankDecoder, ThroughLoadedMembers) {
    zo::tessera::TesseraMembers m;
    m.n_donors = kN;
    m.band_w = kW;
    m.band_h = kH;
    // The inverse of this order is {2, 0, 1, 4, 3}, so applying the inverse instead of the order
    // itself would fail here.
    m.track_order = {1, 2, 0, 4, 3};  // a 3-cycle: not its own inverse
    const std::string bytes = track("five.mp4");
    const std::vector<uint8_t> bank = decodeReferenceBank(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                          int64_t(bytes.size()), m);
    for (int j = 0; j < kN; ++j) EXPECT_EQ(image(bank, m.track_order[j]), frameBytes(j)) << "frame " << j;
}

TEST_F(BankDecoder, RefusesWhatDoesNotMatch) {
    const std::string five = track("five.mp4");
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    const std::string refuse = kDash + "refusing to serve";
    // errorOf must return exactly these texts, so each input probes one check: emptiness,
    // geometry, order length, range and repeats, frame count, dimensions, and unreadable or
    // indirect containers.
    const Case cases[] = {
        {"null data",
         [&] { decodeReferenceBank(nullptr, 10, kN, kH, kW, identity()); },
         "reference bank track is empty" + refuse},
        {"no bytes", [&] { decode("", identity()); }, "reference bank track is empty" + refuse},
        {"no donors", [&] { decode(five, {}, 0); }, "reference bank geometry is not positive" + refuse},
        {"negative height", [&] { decode(five, identity(), kN, -1); }, "reference bank geometry is not positive" + refuse},
        {"short order",
         [&] { decode(five, {0, 1, 2}); },
         "reference bank sidecar track_order has 3 entries, expected 5" + kDash +
             "sidecar/track mismatch, refusing to serve"},
        {"negative entry", [&] { decode(five, {0, 1, -2, 3, 4}); }, "reference bank track_order is out of range" + refuse},
        {"entry past the end", [&] { decode(five, {0, 1, 5, 3, 4}); }, "reference bank track_order is out of range" + refuse},
        {"repeated entry", [&] { decode(five, {0, 1, 1, 3, 4}); }, "reference bank track_order is not a permutation" + refuse},
        {"frame more",
         [&] { decode(track("six.mp4"), identity()); },
         "bank track carries more frames than the sidecar's n_donors" + kDash +
             "sidecar/track mismatch, refusing to serve"},
        {"frame fewer",
         [&] { decode(track("four.mp4"), identity()); },
         "bank track decoded to 4 frames, expected 5" + kDash + "geometry/N mismatch, refusing to serve"},
        {"96x64 against 64x96",
         [&] { decode(track("wide.mp4"), {0, 1}, 2, 96, 64); },
         "reference bank track is 96x64, the geometry stamp says 64x96" + kDash +
             "geometry mismatch, refusing to serve"},
        {"no container",
         [&] { decode(std::string(4096, '\x5a'), identity()); },
         "reference bank track is not a readable container" + refuse},
        {"matroska", [&] { decode(track("five.mkv"), identity()); }, "reference bank track is not a readable container" + refuse},
        {"playlist naming a file",
         [&] { decode("#EXTM3U\n#EXTINF:1,\n" + (*dir_ / "five.mp4") + "\n#EXT-X-ENDLIST\n", identity()); },
         "reference bank track is not a readable container" + refuse},
        {"concat list naming a file",
         [&] { decode("ffconcat version 1.0\nfile '" + (*dir_ / "five.mp4") + "'\n", identity()); },
         "reference bank track is not a readable container" + refuse},
        {"audio only", [&] { decode(track("audio_only.mp4"), identity()); }, "reference bank track has no video stream" + refuse},
    };
    // c.what names the case in any failure output.
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.call), c.message) << c.what;
}

// A sidecar may promise far more donors than its track holds: memory
// follows the frames decoded, not the promise.
TEST_F(BankDecoder, ShortTracksUnderLargePromisesCostWhatTheyHold) {
    const std::string one = track("one512.mp4");
    struct Case {
        const char* what;
        int donors;
        std::string message;
    };
    const Case cases[] = {
        {"one frame, 1,024 donors of 512 x 512", 1024,
         "bank track decoded to 1 frames, expected 1024" + kDash + "geometry/N mismatch, refusing to serve"},
        {"one frame, 2 donors", 2,
         "bank track decoded to 1 frames, expected 2" + kDash + "geometry/N mismatch, refusing to serve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A reversed order is a valid permutation, so the refusal can only come from the frame
        // count.
        std::vector<int32_t> order(size_t(c.donors));
        for (int i = 0; i < c.donors; ++i) order[size_t(i)] = c.donors - 1 - i;
        // runBounded reports whether the call finished, the thrown message, the extra memory used
        // and the elapsed seconds.
        const zotest::BoundedRun r = zotest::runBounded([&] { decode(one, order, c.donors, 512, 512); });
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.message, c.message);
        // 512 * 512 * 3 bytes is 768 KiB per image; 1024 donors would be 768 MiB, while the bound
        // is 64 MiB.
        EXPECT_LT(r.extraKiB, 64 * 1024);  // one image is 768 KiB; the promise was 768 MiB
        EXPECT_LT(r.seconds, 5.0);
    }
}

TEST_F(BankDecoder, MutatedTracksDecodeOrRefuse) {
    // Whatever the damage, a call returns a whole bank or refuses with one of
    // the decoder's texts; the sanitizer runs watch memory and leaks.
    const std::string seed = track("five.mp4");
    // Mutations may insert any of the 256 byte values.
    std::string alphabet;
    for (int b = 0; b < 256; ++b) alphabet += char(b);
    // A fixed seed makes the 300 mutants the same on every run.
    std::mt19937 rng(20261214);
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string bytes = zotest::mutateText(seed, rng, alphabet);
        try {
            const std::vector<uint8_t> bank = decode(bytes, identity());
            // A mutant that decodes must still yield the whole kN-image bank.
            EXPECT_EQ(bank.size(), size_t(kN) * kH * kW * 3);
        } catch (const std::runtime_error& e) {
            const std::string m = e.what();
            ++refused;
            // Refusals must start with one of the decoder's known message prefixes.
            EXPECT_TRUE(m.rfind("reference bank ", 0) == 0 || m.rfind("bank track ", 0) == 0 ||
                        m.rfind("no decoder for the reference bank track", 0) == 0)
                << m;
        }
    }
    // At least one mutant must be refused, so the refusal branch is actually exercised.
    EXPECT_GT(refused, 0);
}

}  // namespace
