// The engine handle through its exported functions: refusals and their
// texts, getters, rendering and pasting, bundle resolution and the
// warp-prior reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/fixture.h"
#include "director/director_fixture.h"
#include "zo/bundle/fs.h"
#include "zo/bundle/identity.h"
#include "zo/bundle/manifest.h"
#include "zo/bundle/pool.h"
#include "zo/render/engine.h"
#include "zo/render/paste.h"
#include "zo/render/rgba.h"
#include "zo/zo.h"

using namespace zotest;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Frame count (NT) of the small bundle, so valid frame indices are 0 to 2 and kNt3 itself is the
// first out-of-range index the refusal checks use.
constexpr int kNt3 = 3;

struct Handle {
    zo_engine* e = nullptr;
    ~Handle() { zo_destroy(e); }
};

// Copies the error text into a std::string, so EXPECT_EQ compares contents rather than pointers
// and the text is kept before the next call can replace it.
std::string lastError() { return zo_last_error(); }

// A small bundle: crop 32, NT 3, canvas 64 x 64.
struct Small : GenBundle {
    // The extra JSON goes to the generator along with kCrop and three frames, so tests can vary
    // one setting and keep the rest of the bundle the same.
    explicit Small(const std::string& extra = "{}") : GenBundle(extra, kCrop, kNt3) {}
};

}  // namespace

// Null arguments to create give one shared error text, and getters given a null engine return 0.
// Then the mask file is damaged in several ways before a good bundle's getters are checked.
TEST(EngineApi, CreateRefusalsAndGetters) {
    EXPECT_EQ(zo_create(nullptr, "render", 1, nullptr), nullptr);
    EXPECT_EQ(lastError(), "zo_create: NULL bundle_dir/model_key");
    EXPECT_EQ(zo_create("/x", nullptr, 1, nullptr), nullptr);
    EXPECT_EQ(lastError(), "zo_create: NULL bundle_dir/model_key");
    // The exported count and the library constant must agree; the keypoint rows read later are 63
    // floats each, which is 21 rows of 3.
    EXPECT_EQ(zo_host_kp_rows(), 21);
    EXPECT_EQ(zo::kHostKpRows, 21);
    EXPECT_EQ(zo_nt(nullptr), 0);
    EXPECT_EQ(zo_width(nullptr), 0);
    EXPECT_EQ(zo_height(nullptr), 0);
    EXPECT_EQ(zo_crop(nullptr), 0);
    EXPECT_EQ(zo_drive_frames(nullptr), 0);
    zo_destroy(nullptr);

    // The good mask bytes are kept so each damaged case can be written over the file and the
    // original put back at the end.
    Small b;
    const std::string mask = b.path + "/mask_512.u8";
    const std::string good = readFile(mask);
    struct Case {
        std::string bytes;
        bool opens;
    };
    // An empty file and one missing one byte both fail, while two extra bytes still open, so the
    // read needs at least the expected size and ignores any surplus. A successful open leaves the
    // last error empty.
    for (const Case& c : {Case{"", false}, Case{good.substr(1), false}, Case{good + "xx", true}}) {
        writeFile(mask, c.bytes);
        Handle h{zo_create(b.path.c_str(), "render", 1, nullptr)};
        EXPECT_EQ(h.e != nullptr, c.opens) << c.bytes.size();
        EXPECT_EQ(lastError(), c.opens ? "" : "zo_create: mask read failed");
    }
    // A missing mask gives the same text as a short one.
    std::remove(mask.c_str());
    EXPECT_EQ(zo_create(b.path.c_str(), "render", 1, nullptr), nullptr);
    EXPECT_EQ(lastError(), "zo_create: mask read failed");
    // Restores the mask so the create below opens the bundle.
    writeFile(mask, good);

    Handle h{zo_create(b.path.c_str(), "render", 1, nullptr)};
    ASSERT_TRUE(h.e) << lastError();
    EXPECT_EQ(zo_nt(h.e), kNt3);
    EXPECT_EQ(zo_width(h.e), 64);
    EXPECT_EQ(zo_height(h.e), 64);
    EXPECT_EQ(zo_crop(h.e), kCrop);
    // The drive has one frame per source frame in this bundle, so both counts are 3.
    EXPECT_EQ(zo_drive_frames(h.e), kNt3);
}

TEST(EngineApi, IntraOpLineAndDirectorFailures) {
    Small b;
    const std::vector<float> kp = restKeypoints();
    struct Case {
        int threads;
        const char* ep;
        bool line;
    };
    // Zero threads with a null provider lets the core choose and print its intra-op line, while
    // three threads with an empty provider must print nothing. Stderr is captured only around the
    // first render, so the line has to appear there and not at create.
    for (Case c : {Case{0, nullptr, true}, Case{3, "", false}}) {
        Handle h{zo_create(b.path.c_str(), "render", c.threads, c.ep)};
        ASSERT_TRUE(h.e) << lastError();
        testing::internal::CaptureStderr();
        EXPECT_NE(zo_render_kp_crop(h.e, 0, kp.data(), kp.data()), nullptr) << lastError();
        const std::string err = testing::internal::GetCapturedStderr();
        const int pool = zo::pool::coreThreads();
        // The line reports min(pool, 2) of the pool size: for a pool of 8 it reads "2 of pool 8",
        // and for a pool of 1 it reads "1 of pool 1".
        const std::string line = "[zo] director intra-op " + std::to_string(std::min(pool, 2)) + " of pool " +
                                 std::to_string(pool) + ": the caller did not choose, the core sized it for the zo_utt pipeline\n";
        EXPECT_EQ(err.find(line) != std::string::npos, c.line) << err;
        // The looser search catches any other wording of the line in the case that must stay
        // silent.
        EXPECT_EQ(err.find("director intra-op") != std::string::npos, c.line);
    }
    // An empty key opens; the director's refusal shows at the first render, and again at the next.
    Handle h{zo_create(b.path.c_str(), "", 1, nullptr)};
    ASSERT_TRUE(h.e) << lastError();
    testing::internal::CaptureStderr();
    // Two renders in a row both fail with the same text, so a failed director is not kept as if it
    // had worked.
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(zo_render_kp_crop(h.e, 0, kp.data(), kp.data()), nullptr);
        EXPECT_THAT(lastError(), StartsWith("zo_render_kp_crop: Renderer: LEGACY COMPOSE REFUSED for identity "));
    }
    testing::internal::GetCapturedStderr();
}

TEST(EngineApi, RenderPasteAndRgba) {
    Small b;
    Handle h{zo_create(b.path.c_str(), "render", 2, "")};
    ASSERT_TRUE(h.e) << lastError();
    const std::vector<float> kp = restKeypoints(), open = openMouth(kp, 0.12f);
    // For 64 by 64, a 3-channel frame is 12288 bytes and an RGBA frame is 16384.
    const size_t W = 64, H = 64, rgb = W * H * 3, rgba = W * H * 4;
    std::vector<uint8_t> out(rgba), out2(rgba);
    testing::internal::CaptureStderr();

    // With no render yet there is nothing to paste.
    EXPECT_EQ(zo_paste_last(h.e, 0), nullptr);
    EXPECT_EQ(lastError(), "zo_paste_last: bad args / no prior render");
    // Index kNt3 is refused with the same text whether or not the driver keypoints are null, so
    // the text does not say which argument was wrong.
    for (const float* p : {static_cast<const float*>(nullptr), kp.data()}) {
        EXPECT_EQ(zo_render_kp_crop(h.e, kNt3, kp.data(), p), nullptr);
        EXPECT_EQ(lastError(), "zo_render_kp_crop: bad args");
    }
    EXPECT_EQ(zo_render_kp_crop(h.e, -1, kp.data(), kp.data()), nullptr);
    // The RGBA drive path reports the crop path's error text, so a bad index is caught by the
    // drive crop step.
    EXPECT_EQ(zo_render_drive_crop(h.e, kNt3), nullptr);
    EXPECT_EQ(lastError(), "zo_render_drive_crop: bad frame index");
    EXPECT_EQ(zo_render_drive_rgba(h.e, kNt3, out.data(), out.size()), 0);
    EXPECT_EQ(lastError(), "zo_render_drive_crop: bad frame index");
    EXPECT_EQ(zo_render_drive_rgba(nullptr, 0, out.data(), out.size()), 0);
    EXPECT_EQ(zo_target_frame(h.e, kNt3), nullptr);
    EXPECT_EQ(lastError(), "zo_target_frame: bad args");
    // 12287 bytes, one short of a 3-channel frame, is refused before any paste.
    EXPECT_EQ(zo_paste_crop(h.e, 0, kp.data(), out.data(), rgb - 1), 0);
    EXPECT_EQ(lastError(), "zo_paste_crop: bad args / out too small");

    // One byte short: the render happens, the RGBA refuses, the paste of that render works.
    EXPECT_EQ(zo_render_kp_rgba(h.e, kNt3 - 1, kp.data(), open.data(), out.data(), rgba - 1), 0);
    EXPECT_EQ(lastError(), "zo_render_*_rgba: out buffer too small");
    EXPECT_NE(zo_paste_last(h.e, kNt3 - 1), nullptr);
    EXPECT_EQ(lastError(), "");

    // The RGBA frame is the driver frame with the crop pasted by a compositor of our own.
    ASSERT_EQ(zo_render_kp_rgba(h.e, 1, kp.data(), open.data(), out.data(), rgba), 1) << lastError();
    // Rendering the same inputs again must give the crop the engine used, so the reference
    // compositor below can rebuild the frame exactly.
    const float* crop = zo_render_kp_crop(h.e, 1, kp.data(), open.data());
    ASSERT_TRUE(crop);
    // The reference starts as the 3-channel driver frame. The pointer is taken twice, so it must
    // be the same on both calls.
    std::vector<uint8_t> want(zo_target_frame(h.e, 1), zo_target_frame(h.e, 1) + rgb);
    const std::string maskBytes = readFile(b.path + "/mask_512.u8");
    // The compositor gets the bundle's mask and the manifest's amount, sigma and ksize, which are
    // the inputs the engine's own paste must match byte for byte.
    zo::Paste paste(std::vector<uint8_t>(maskBytes.begin(), maskBytes.end()), kCrop,
                    zo::PasteParams{b.manifest.amount, b.manifest.sigma, b.manifest.ksize});
    paste.apply(crop, 255.0f, b.identity->pasteMatrix(1), want.data(), int(W), int(H));
    size_t mismatches = 0;
    // RGB must match exactly, and every alpha byte must be 255.
    for (size_t i = 0; i < W * H; ++i) {
        for (int c = 0; c < 3; ++c) mismatches += out[i * 4 + c] != want[i * 3 + c];
        EXPECT_EQ(out[i * 4 + 3], 255);
    }
    EXPECT_EQ(mismatches, 0u);
    std::vector<uint8_t> pasted(rgb);
    // Pasting the same crop into a caller buffer gives the same frame as the RGBA path, less
    // alpha.
    EXPECT_EQ(zo_paste_crop(h.e, 1, crop, pasted.data(), rgb), 1);
    EXPECT_TRUE(std::equal(pasted.begin(), pasted.end(), want.begin()));

    // A closed mouth differs from the open one only in and near the mouth.
    ASSERT_EQ(zo_render_kp_rgba(h.e, 1, kp.data(), kp.data(), out2.data(), rgba), 1);
    const float* M = b.identity->pasteMatrix(1);
    int changedFar = 0, changedNear = 0;
    for (size_t y = 0; y < H; ++y)
        for (size_t x = 0; x < W; ++x) {
            int d = 0;
            for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(out[(y * W + x) * 4 + c]) - int(out2[(y * W + x) * 4 + c])));
            // Back to crop coordinates (M is a rotation and scale plus offset).
            const double det = double(M[0]) * M[4] - double(M[1]) * M[3];
            const double X = x + 0.5 - M[2], Y = y + 0.5 - M[5];
            const double cx = (M[4] * X - M[1] * Y) / det / kCrop, cy = (-M[3] * X + M[0] * Y) / det / kCrop;
            // The mouth region is the middle half across and the band from 0.5 to 0.95 down the
            // crop.
            const bool near = cx > 0.25 && cx < 0.75 && cy > 0.5 && cy < 0.95;
            // Changes of 3 or less are not counted, so small shifts from mask blending anywhere
            // else do not count as far changes.
            if (d > 3) (near ? changedNear : changedFar)++;
        }
    EXPECT_GT(changedNear, 0);
    EXPECT_EQ(changedFar, 0);

    // A full drive frame also renders into the same RGBA buffer.
    EXPECT_EQ(zo_render_drive_rgba(h.e, 0, out.data(), out.size()), 1) << lastError();
    testing::internal::GetCapturedStderr();
}

// The RGBA frame outside the paste box comes straight from the driver frame
// and inside it from the canvas: each frame, rendered after a zo_paste_last
// of another frame left that one in the canvas, is the reference compositor's
// frame; zo_paste_last after it still gives the whole pasted frame.
TEST(EngineApi, RgbaFrameAfterAnotherFramesPaste) {
    Small b;
    Handle h{zo_create(b.path.c_str(), "render", 2, "")};
    ASSERT_TRUE(h.e) << lastError();
    const std::vector<float> kp = restKeypoints(), open = openMouth(kp, 0.12f);
    const size_t W = 64, H = 64, rgb = W * H * 3;
    std::vector<uint8_t> out(W * H * 4);
    const std::string maskBytes = readFile(b.path + "/mask_512.u8");
    zo::Paste paste(std::vector<uint8_t>(maskBytes.begin(), maskBytes.end()), kCrop,
                    zo::PasteParams{b.manifest.amount, b.manifest.sigma, b.manifest.ksize});
    testing::internal::CaptureStderr();
    bool partial = false;
    for (int si = 0; si < kNt3; ++si) {
        // The next frame in the cycle (for si = 2 it is 0) is rendered and pasted first, so the
        // canvas holds a different frame's paste when frame si is composed.
        const int other = (si + 1) % kNt3;
        ASSERT_TRUE(zo_render_kp_crop(h.e, other, kp.data(), kp.data())) << lastError();
        ASSERT_NE(zo_paste_last(h.e, other), nullptr) << lastError();
        ASSERT_EQ(zo_render_kp_rgba(h.e, si, kp.data(), open.data(), out.data(), out.size()), 1) << lastError();
        const float* crop = zo_render_kp_crop(h.e, si, kp.data(), open.data());
        ASSERT_TRUE(crop);
        std::vector<uint8_t> want(zo_target_frame(h.e, si), zo_target_frame(h.e, si) + rgb);
        paste.apply(crop, 255.0f, b.identity->pasteMatrix(si), want.data(), int(W), int(H));
        zo::PasteBox box;
        // The test also notes whether any frame's paste box leaves part of the canvas uncovered.
        // Without that, nothing here would show that pixels outside the box come from the driver
        // frame.
        if (paste.footprint(b.identity->pasteMatrix(si), int(W), int(H), box))
            partial = partial || box.x0 > 0 || box.y0 > 0 || box.x1 < int(W) - 1 || box.y1 < int(H) - 1;
        size_t mismatches = 0;
        for (size_t i = 0; i < W * H; ++i) {
            for (int c = 0; c < 3; ++c) mismatches += out[i * 4 + c] != want[i * 3 + c];
            // Alpha mismatches count too, so any byte of the RGBA frame that differs fails the
            // check.
            mismatches += out[i * 4 + 3] != 255;
        }
        EXPECT_EQ(mismatches, 0u) << "si " << si;
        // After an RGBA render, paste_last must still return the whole pasted 3-channel frame, not
        // only the box.
        const uint8_t* last = zo_paste_last(h.e, si);
        ASSERT_NE(last, nullptr) << lastError();
        EXPECT_TRUE(std::equal(want.begin(), want.end(), last)) << "si " << si;
    }
    EXPECT_TRUE(partial) << "no frame of the fixture has pixels outside its paste box";
    testing::internal::GetCapturedStderr();
}

// The widening in blocks of sixteen and eight pixels and the pixel-by-pixel
// tail: every count up to a few blocks, each into buffers of exactly its size
// (the sanitizers see any read or write past them).
TEST(EngineApi, RgbaWideningAtEveryLength) {
    // The counts sit just below, on and just past multiples of 8 and 16, and 25 and 26 are 16 + 8
    // + 1 and 16 + 8 + 2, so every mix of block paths and tail is covered. The count 1001 runs
    // many blocks.
    for (uint64_t n : {0, 1, 7, 8, 9, 10, 11, 17, 18, 19, 25, 26, 33, 34, 35, 63, 64, 100, 1001}) {
        // The output starts at zero, so an alpha byte that is never written shows as 0, not 255.
        std::vector<uint8_t> rgb(3 * n), out(4 * n, 0);
        // Bytes go 11, 48, 85 and so on, wrapping modulo 256, so neighbouring channels differ and
        // a swap or shift is caught.
        for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 37 + 11);
        zo::rgbToRgba(rgb.data(), out.data(), n);
        size_t wrong = 0;
        for (uint64_t i = 0; i < n; ++i)
            wrong += out[4 * i] != rgb[3 * i] || out[4 * i + 1] != rgb[3 * i + 1] || out[4 * i + 2] != rgb[3 * i + 2] ||
                     out[4 * i + 3] != 255;
        EXPECT_EQ(wrong, 0u) << n << " pixels";
    }
}

// With the person at rest in the driver frames, the paste of a render at a
// source frame's own keypoints (no motion) leaves its driver frame looking
// the same; over the default test pattern the same paste plainly shows.
TEST(EngineApi, RestPasteOverDrivenFaceMatchesTheFrame) {
    // Each row passes one generator flag and bounds the per-channel mean difference; -1 and 1e9
    // mean no bound on that side.
    struct Row {
        const char* more;
        double meanAbove;  // the paste's mean change over the crop's footprint lies above this
        double meanBelow;  // ... and below this
    };
    for (const Row& row : {Row{"--drive-face", -1.0, 10.0}, Row{"", 30.0, 1e9}}) {
        GenBundle b("{}", kCrop, kNt3, row.more);
        Handle h{zo_create(b.path.c_str(), "render", 1, "")};
        ASSERT_TRUE(h.e) << lastError();
        const std::string xs = readFile(b.path + "/drive/xs.f32");
        // The drive keypoints are kNt3 rows of 63 floats: 3 × 63 × 4 = 756 bytes.
        ASSERT_EQ(xs.size(), size_t(kNt3) * 63 * sizeof(float));
        const size_t W = 64, H = 64;
        testing::internal::CaptureStderr();
        for (int si = 0; si < kNt3; ++si) {
            std::vector<float> kp(63);
            std::memcpy(kp.data(), xs.data() + size_t(si) * 63 * sizeof(float), 63 * sizeof(float));
            // Using the frame's own keypoints as both source and driver asks for no motion.
            const float* crop = zo_render_kp_crop(h.e, si, kp.data(), kp.data());
            ASSERT_TRUE(crop) << lastError();
            std::vector<uint8_t> pasted(W * H * 3);
            ASSERT_EQ(zo_paste_crop(h.e, si, crop, pasted.data(), pasted.size()), 1) << lastError();
            const uint8_t* frame = zo_target_frame(h.e, si);
            ASSERT_TRUE(frame);
            // Over the crop's footprint on the canvas.
            const float* M = b.identity->pasteMatrix(si);
            // The same inverse as the mouth test, but in unscaled pixel units with no half-pixel
            // offset. Pixels that map outside 0..kCrop-1 (0..31) lie outside the crop and are
            // skipped.
            const double det = double(M[0]) * M[4] - double(M[1]) * M[3];
            double sum = 0;
            int n = 0, worst = 0;
            for (size_t y = 0; y < H; ++y)
                for (size_t x = 0; x < W; ++x) {
                    const double X = x - M[2], Y = y - M[5];
                    const double cx = (M[4] * X - M[1] * Y) / det, cy = (-M[3] * X + M[0] * Y) / det;
                    if (cx < 0 || cy < 0 || cx > kCrop - 1 || cy > kCrop - 1) continue;
                    for (int c = 0; c < 3; ++c) {
                        const int d = std::abs(int(pasted[(y * W + x) * 3 + c]) - int(frame[(y * W + x) * 3 + c]));
                        sum += d;
                        worst = std::max(worst, d);
                        // n counts channel samples, so sum / n is the mean absolute change per
                        // channel.
                        ++n;
                    }
                }
            // If the footprint were empty, both bounds would be tested on a division by zero.
            ASSERT_GT(n, 0);
            EXPECT_GT(sum / n, row.meanAbove) << row.more << " si " << si << " worst " << worst;
            EXPECT_LT(sum / n, row.meanBelow) << row.more << " si " << si << " worst " << worst;
        }
        testing::internal::GetCapturedStderr();
    }
}

TEST(EngineApi, BundleResolution) {
    TempDir d;
    const std::string dir = d / "b";
    // Makes a directory bundle and packs the same bundle into b2.imx.
    runAvatarGen("'" + dir + "' --frames 3 --crop 32 --width 64 --height 64 --pack '" + d.path() + "/b2.imx'");
    char buf[4096];
    // A directory resolves to its own path.
    EXPECT_EQ(zo_bundle_resolve_handle(dir.c_str(), buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), dir);
    EXPECT_EQ(zo_bundle_resolve_handle(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(zo_bundle_resolve_handle(dir.c_str(), buf, 0), -1);
    // A buffer of exactly the path's length has no room for the terminating NUL, so it is refused;
    // at least size + 1 bytes are needed.
    EXPECT_EQ(zo_bundle_resolve_handle(dir.c_str(), buf, dir.size()), -1);
    EXPECT_EQ(lastError(), "zo_bundle_resolve_handle: buffer too small");
    // A packed file resolves to some other path that holds a manifest, the unpacked bundle.
    EXPECT_EQ(zo_bundle_resolve_handle((d.path() + "/b2.imx").c_str(), buf, sizeof buf), 1) << lastError();
    const std::string unwrapped = buf;
    EXPECT_NE(unwrapped, d.path() + "/b2.imx");
    EXPECT_TRUE(zo::pathExists(unwrapped + "/manifest.json"));

    // resolve_member reports the path; refusals leave the last error alone.
    zo_bundle_resolve_handle(dir.c_str(), buf, dir.size());  // leaves a text behind
    const std::string path = dir + "/model_render.onnx";
    // Again the NUL does not fit, and the buffer is left holding an empty string.
    EXPECT_EQ(zo_bundle_resolve_member(dir.c_str(), "model_render.onnx", buf, path.size()), -1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(lastError(), "zo_bundle_resolve_handle: buffer too small");
    EXPECT_EQ(zo_bundle_resolve_member(dir.c_str(), "model_render.onnx", buf, path.size() + 1), 1);
    EXPECT_EQ(std::string(buf), path);
    // A member that does not exist returns 0 but still writes the path it would have.
    EXPECT_EQ(zo_bundle_resolve_member(dir.c_str(), "model_other.onnx", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), dir + "/model_other.onnx");
    // Parent steps, absolute paths and backslashes are all refused. buf[0] is set to 'x' first, so
    // the emptying of the buffer can be seen.
    for (const char* evil : {"../b2.imx", "/etc/passwd", "drive/../../x", "..\\x"}) {
        buf[0] = 'x';
        EXPECT_EQ(zo_bundle_resolve_member(dir.c_str(), evil, buf, sizeof buf), -1) << evil;
        EXPECT_EQ(buf[0], 0) << evil;
    }
    EXPECT_EQ(zo_bundle_resolve_member(nullptr, "x", buf, sizeof buf), -1);
    EXPECT_EQ(zo_bundle_resolve_member(dir.c_str(), "x", buf, 0), -1);
    EXPECT_EQ(lastError(), "zo_bundle_resolve_handle: buffer too small");
    // The legacy spelling of a member is reported when only it exists.
    std::rename((dir + "/mask_512.u8").c_str(), (dir + "/paste_mask.u8").c_str());
    EXPECT_EQ(zo_bundle_resolve_member(dir.c_str(), "mask_512.u8", buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), dir + "/paste_mask.u8");
}

TEST(EngineApi, PriorReader) {
    // The manifest asks for a video prior.
    Small b("{\"identity\": {\"prior\": \"video\"}}");
    testing::internal::CaptureStderr();
    zo_prior* p = zo_prior_open(b.path.c_str(), 0, -3);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p) << lastError();
    const uint64_t row = zo_prior_row_bytes(p);
    // A row is kCrop × kCrop × 6 bytes: 32 × 32 × 6 = 6144.
    EXPECT_EQ(row, uint64_t(kCrop) * kCrop * 6);
    EXPECT_THAT(std::string(zo_prior_backend(p)), StartsWith("hevc444/libavcodec "));
    std::vector<uint8_t> buf(row);
    // One byte short of room is refused, and the text gives both sizes, here "cap 6143 < row bytes
    // 6144".
    EXPECT_EQ(zo_prior_row(p, 0, buf.data(), row - 1), 0);
    EXPECT_EQ(lastError(), "zo_prior_row: cap " + std::to_string(row - 1) + " < row bytes " + std::to_string(row));
    // A successful read clears the last error.
    EXPECT_EQ(zo_prior_row(p, 1, buf.data(), row), 1);
    EXPECT_EQ(lastError(), "");
    // Row 1 is the identity's warp prior of frame 1.
    const uint16_t* want = b.identity->P(1);
    // The decoded row must match the identity's frame-1 prior byte for byte over the whole row.
    EXPECT_EQ(std::memcmp(buf.data(), want, row), 0);
    // Both indices outside 0..2 fail with the driver's seek error included in the text.
    for (int i : {-1, kNt3}) {
        EXPECT_EQ(zo_prior_row(p, i, buf.data(), row), 0);
        EXPECT_THAT(lastError(), StartsWith("zo_prior_row: zo_driver: seek(" + std::to_string(i) + ") outside [0,"));
    }
    EXPECT_EQ(zo_prior_row(p, 2, buf.data(), row), 1);  // usable after a failure
    EXPECT_EQ(zo_prior_row(nullptr, 0, buf.data(), row), 0);
    EXPECT_EQ(lastError(), "zo_prior_row: NULL prior/out");
    EXPECT_EQ(zo_prior_row_bytes(nullptr), 0u);
    EXPECT_STREQ(zo_prior_backend(nullptr), "");
    zo_prior_close(nullptr);
    zo_prior_close(p);

    EXPECT_EQ(zo_prior_open(nullptr, 1, 1), nullptr);
    EXPECT_EQ(lastError(), "zo_prior_open: NULL bundle_dir");
    Small raw;
    // A default bundle without its prior video can't be opened, and the error says no session will
    // be made.
    std::remove((raw.path + "/P_hevc.mov").c_str());
    EXPECT_EQ(zo_prior_open(raw.path.c_str(), 1, 1), nullptr);
    EXPECT_THAT(lastError(), StartsWith("zo_prior_open: "));
    EXPECT_THAT(lastError(), testing::EndsWith("— there is no warp prior to play. REFUSING to create a session."));
}
