/*
 * Tests the streaming borrow built from a small bank, a random head, a small config and a unified
 * pi at canvas 64. The tests cover its canvas refusals, the stderr line naming the delivery mask,
 * and the region of interest switched by ZO_TESS_CPU_ROI. They also cover the push and flush
 * sequence and the write-back of a result window into float planes or RGBA bytes. Rig keeps one
 * bank and pi so each case builds fresh borrows from the same inputs. mouthFrame byte frames
 * become float planes through cropOf, and mouthKeypoints places matching lip rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/fixture.h"
#include "tessera/pass_fixture.h"
#include "tessera/teeth_fixture.h"
#include "zo/tessera/stream_borrow.h"

namespace zo::tessera {

// Declared inside zo::tessera so the tests can reach the borrow's rgb buffer and its four region
// bounds; roi returns them in the order y0, y1, x0, x1, the order the region test compares
// against.
struct StreamBorrowAccess {
    static const std::vector<uint8_t>& rgb(const StreamBorrow& b) { return b.rgb; }
    static std::vector<int32_t> roi(const StreamBorrow& b) { return {b.roiY0, b.roiY1, b.roiX0, b.roiX1}; }
};

}  // namespace zo::tessera

namespace {

using teethtest::errorOf;
using zo::tessera::FrameResult;
using zo::tessera::StreamBorrow;
using zo::tessera::StreamBorrowAccess;
using zo::tessera::UnifiedPi;
using namespace teethtest;

// Builds the smallest manifest the pi reads: prop mode, lip rows 13..20 and a caller-given crop
// canvas. Rig passes 64, so CanvasRefusals can pair it with an 80 stamp to get the mismatch
// refusal.
std::string unifiedManifest(int canvas) {
    return "{\"unified\": {\"pi\": {\"mode\": \"prop\", \"corner_recovery\": \"lip_landmark_half\", "
           "\"prop_gate_scale\": 1.2, \"lip_idx\": [13, 14, 15, 16, 17, 18, 19, 20], "
           "\"lip_geom_params\": [0.10, 0.08, 0.0]}, \"crop\": {\"canvas\": " +
           std::to_string(canvas) + "}}}";
}

const char* kLipTemplate =
    R"({"format": "lip-template-v1", "edge": "outward", "canvas": 64, "feather_px": 2.0,
        "u_canon": [[-1, 0], [-0.5, -1], [0, -1], [0.5, -1], [1, 0], [0.5, 1], [0, 1], [-0.5, 1]],
        "lip_idx": [13, 14, 15, 16, 17, 18, 19, 20]})";

// 21 keypoint rows: the mouth rows an open mouth around canvas pixel
// (cx, cy) of a 64 canvas, the others far up.
std::vector<float> mouthKeypoints(double cx, double cy) {
    // 63 floats are 21 rows of (x, y, z); -0.8 maps to canvas pixel 6.3 on both axes, well away
    // from a mouth placed near the canvas centre.
    std::vector<float> kp(63, -0.8f);
    // Two corners 6 px either side of the centre, three upper points 3 to 3.5 px above it and
    // three lower points the same distance below.
    const double dx[8] = {-6, 6, -3, 0, 3, -3, 0, 3}, dy[8] = {0, 0, -3, -3.5, -3, 3, 3.5, 3};
    for (int i = 0; i < 8; ++i) {
        // Pixel to normalised with 2p/63 - 1, so pixel 0 is -1 and pixel 63 is 1; for cx = 32 the
        // left corner at pixel 26 becomes 52/63 - 1 ≈ -0.175.
        kp[3 * (13 + i)] = float(2.0 * (cx + dx[i]) / 63.0 - 1.0);
        kp[3 * (13 + i) + 1] = float(2.0 * (cy + dy[i]) / 63.0 - 1.0);
        kp[3 * (13 + i) + 2] = 0.0f;
    }
    return kp;
}

// Three float planes of the canvas from a byte frame, nudged by a quarter
// byte so that the conversion rounds.
std::vector<float> cropOf(const Frame& f, int canvas) {
    // One plane per channel of canvas² floats; the frame is read as interleaved RGB bytes of at
    // least 3 * plane entries.
    const size_t plane = size_t(canvas) * canvas;
    std::vector<float> crop(3 * plane);
    for (size_t i = 0; i < plane; ++i)
        for (int c = 0; c < 3; ++c) crop[c * plane + i] = (float(f.rgb[3 * i + c]) + 0.25f) / 255.0f;
    return crop;
}

struct Rig {
    BankArrays bank = smallBank(6);
    UnifiedPi pi{unifiedManifest(64), 64};
    std::unique_ptr<StreamBorrow> make(const std::string& lip = "") {
        return std::make_unique<StreamBorrow>(bank, randomHead(), smallConfig(), pi, lip);
    }
};

// Two stamp edits each make construction throw: a 64x62 canvas is refused as non-square, and a
// square 80 canvas is refused for differing from the pi's 64.
TEST(StreamBorrow, CanvasRefusals) {
    Rig rig;
    rig.bank.stamp.canvas_h = 62;
    EXPECT_EQ(errorOf([&] { rig.make(); }),
              "teeth stream: non-square compose canvas 64x62 \u2014 zo_core renders a square crop");
    // A second rig keeps the first case's height change out of this one.
    Rig other;
    other.bank.stamp.canvas_w = other.bank.stamp.canvas_h = 80;
    EXPECT_EQ(errorOf([&] { other.make(); }),
              "teeth stream: manifest pi canvas 64 != bank compose canvas 80 \u2014 refusing to compose a mouth on a "
              "canvas the stamp does not name");
}

// Each case sets or unsets VANTORIX_ENGINE_QUIET and unsets VANTORIX_DEBUG. With a template, the
// contour line appears only when not quiet. Without one, the ellipse warning appears whether quiet
// or not, and lipContour follows the template.
TEST(StreamBorrow, DeliveryMaskLines) {
    Rig rig;
    struct Case {
        const char* quiet;
        bool lip;
        bool contourLine, ellipseLine;
    };
    const Case cases[] = {{nullptr, true, true, false}, {"1", true, false, false}, {"1", false, false, true},
                          {nullptr, false, false, true}};
    for (const Case& k : cases) {
        zotest::ScopedEnv quiet("VANTORIX_ENGINE_QUIET", k.quiet);
        zotest::ScopedEnv debug("VANTORIX_DEBUG", nullptr);
        testing::internal::CaptureStderr();
        // Stderr is captured across construction alone, so the delivery mask line must be printed
        // by the constructor.
        const auto b = rig.make(k.lip ? kLipTemplate : "");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(b->lipContour(), k.lip);
        EXPECT_EQ(err.find("[borrow] delivery mask: LIP CONTOUR (8 verts, feather 2.0 px)") != std::string::npos,
                  k.contourLine)
            << err;
        EXPECT_EQ(err.find("[borrow] !!! delivery mask: ELLIPSE \u2014 this bundle carries no lip_template.v1.json") !=
                      std::string::npos,
                  k.ellipseLine)
            << err;
    }
}

TEST(StreamBorrow, RegionOnAndOffGiveTheSameBytes) {
    Rig rig;
    struct Case {
        const char* value;
        bool region;
    };
    // Unset, empty, "1" and "false" keep the region on; "0", "00" and "0x" turn it off, so "false"
    // is not an off value here.
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"false", true},
                          {"0", false},    {"00", false}, {"0x", false}};
    // Two frames one pixel apart horizontally, with seeds 5 and 6 and keypoints moved with them,
    // give the second push a changed frame to work on.
    const Frame f0 = mouthFrame(rig.bank.stamp, rig.bank.canon[0], rig.bank.canon[1], 5);
    const Frame f1 = mouthFrame(rig.bank.stamp, rig.bank.canon[0] + 1, rig.bank.canon[1], 6);
    const std::vector<float> c0 = cropOf(f0, 64), c1 = cropOf(f1, 64);
    const std::vector<float> kp0 = mouthKeypoints(rig.bank.canon[0], rig.bank.canon[1]);
    const std::vector<float> kp1 = mouthKeypoints(rig.bank.canon[0] + 1, rig.bank.canon[1]);
    std::vector<std::vector<uint8_t>> windows;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value ? k.value : "unset");
        zotest::ScopedEnv env("ZO_TESS_CPU_ROI", k.value);
        testing::internal::CaptureStderr();
        auto b = rig.make();
        testing::internal::GetCapturedStderr();
        const std::vector<int32_t> roi = StreamBorrowAccess::roi(*b);
        // With the region on, the bounds are rows 32..56 and columns 16..48 of the 64 canvas; with
        // it off, all four are 0.
        EXPECT_EQ(roi, k.region ? (std::vector<int32_t>{32, 56, 16, 48}) : (std::vector<int32_t>{0, 0, 0, 0}));
        FrameResult out;
        EXPECT_EQ(b->nextFrameIndex(), 0);
        // The first push only stores the frame and returns false; the frame index moves from 0 to
        // 1.
        EXPECT_FALSE(b->push(c0.data(), kp0.data(), out));
        EXPECT_EQ(b->nextFrameIndex(), 1);
        // The region's bytes equal the frame's own (the quarter byte rounds away).
        const auto& rgb = StreamBorrowAccess::rgb(*b);
        for (int y = 32; y < 56; ++y)
            for (int x = 16; x < 48; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(rgb[(size_t(y) * 64 + x) * 3 + c], f0.rgb[(size_t(y) * 64 + x) * 3 + c]);
        // A push returns a result once a second frame is held; flush then gives one more result,
        // and a second flush has nothing left and returns false.
        EXPECT_TRUE(b->push(c1.data(), kp1.data(), out));
        EXPECT_FALSE(out.skipped) << out.note;
        windows.push_back(out.pixels);
        EXPECT_TRUE(b->flush(out));
        EXPECT_FALSE(b->flush(out));
    }
    // Every environment setting must give byte-identical windows, so turning the region on or off
    // never changes the delivered pixels.
    for (size_t i = 1; i < windows.size(); ++i) EXPECT_EQ(windows[i], windows[0]) << i;
}

// Fills the crop with 0.2 and sets the window's first pixels to 0.5, 1.7, -0.4 and NaN. It pairs
// them with result bytes that either match 0.2's byte 51 or differ, then checks how
// writeBackWindow merges the two.
TEST(StreamBorrow, WriteBack) {
    Rig rig;
    testing::internal::CaptureStderr();
    auto b = rig.make();
    testing::internal::GetCapturedStderr();
    const zo::tessera::GeometryStamp& s = rig.bank.stamp;
    const size_t plane = 64 * 64;
    std::vector<float> crop(3 * plane, 0.2f);
    // Index of window pixel (0, 0) in channel 0; channel 1 starts one plane later.
    const size_t first = size_t(s.window_y0) * 64 + s.window_x0;  // window pixel (0, 0)
    crop[first + 1] = 0.5f;
    crop[first + 2] = 1.7f;
    crop[first + 3] = -0.4f;
    crop[plane + first] = std::nanf("");
    FrameResult r;
    r.pixels.assign(size_t(s.window_w) * s.window_h * 3, 51);  // byte 51 is 0.2's own
    r.pixels[3] = 0;                                             // under 0.5: becomes 0
    r.pixels[6] = 255;
    r.pixels[9] = 0;
    const std::vector<float> before = crop;
    // A skipped result and a wrong size change nothing.
    FrameResult skipped = r;
    skipped.skipped = true;
    zo::tessera::writeBackWindow(crop.data(), 64, skipped, *b);
    EXPECT_EQ(std::memcmp(crop.data(), before.data(), crop.size() * 4), 0);
    FrameResult wrong = r;
    wrong.pixels.pop_back();
    // One byte short of the window's 1152 bytes (16 * 24 * 3) is refused by a throw, and the crop
    // stays untouched.
    EXPECT_EQ(errorOf([&] { zo::tessera::writeBackWindow(crop.data(), 64, wrong, *b); }),
              "teeth stream: window 1151 bytes does not match the stamp window 16x24 \u2014 refusing to write back");
    EXPECT_EQ(std::memcmp(crop.data(), before.data(), crop.size() * 4), 0);

    // A pixel whose result byte matches keeps its float exactly, as the 0.2 shows; the others take
    // their byte's value clamped to [0, 1], and NaN becomes 0.
    zo::tessera::writeBackWindow(crop.data(), 64, r, *b);
    EXPECT_EQ(crop[first], 0.2f);        // same byte: exactly as rendered
    EXPECT_EQ(crop[first + 1], 0.0f);    // 0.5 under 0: slightly below 0, clamped
    EXPECT_EQ(crop[first + 2], 1.0f);    // clamped although the byte is the same
    EXPECT_EQ(crop[first + 3], 0.0f);
    EXPECT_EQ(crop[plane + first], 0.0f);  // NaN is stored as 0
    EXPECT_EQ(crop[0], 0.2f);  // outside the window: untouched
    // The lookup table maps byte 255 to exactly 1.0.
    EXPECT_EQ(zo::tessera::writeBackLut()[255], 1.0f);
}

}  // namespace

namespace {

// The four-byte pixel forms: a push from RGBA bytes equals the push from the
// same bytes as float planes, and the write-back sets the window with an
// opaque fourth byte.
TEST(StreamBorrow, FourBytePixelForms) {
    Rig rig;
    testing::internal::CaptureStderr();
    auto a = rig.make();
    auto b = rig.make();
    testing::internal::GetCapturedStderr();
    // A borrow built this way reports no accelerator slots and the cpu executor.
    EXPECT_EQ(a->acceleratorSlots(), 0);
    EXPECT_STREQ(a->executorName(), "cpu");
    const size_t plane = 64 * 64;
    FrameResult ra, rb;
    for (int f = 0; f < 2; ++f) {
        const Frame fr = mouthFrame(rig.bank.stamp, rig.bank.canon[0] + f, rig.bank.canon[1], unsigned(70 + f));
        // Filled with 9 so each fourth byte is a non-opaque filler; only the three colour bytes of
        // each pixel come from the frame.
        std::vector<uint8_t> rgba(plane * 4, 9);
        for (size_t i = 0; i < plane; ++i) std::copy_n(&fr.rgb[3 * i], 3, &rgba[4 * i]);
        const std::vector<float> crop = cropOf(fr, 64), kp = mouthKeypoints(rig.bank.canon[0] + f, rig.bank.canon[1]);
        // One borrow gets float planes and the other RGBA bytes of the same frame; each returns a
        // result only on the second frame.
        EXPECT_EQ(a->push(crop.data(), kp.data(), ra), f == 1);
        EXPECT_EQ(b->pushRgba(rgba.data(), kp.data(), rb), f == 1);
    }
    ASSERT_FALSE(ra.skipped);
    EXPECT_EQ(ra.pixels, rb.pixels);
    const zo::tessera::GeometryStamp& s = rig.bank.stamp;
    std::vector<uint8_t> out(plane * 4, 0);
    b->writeBackRgba(out.data(), rb);
    // Window pixel at row 3, column 5: the canvas offset uses stride 4, and the result offset uses
    // stride 3 over window_w columns.
    const size_t at = (size_t(s.window_y0 + 3) * 64 + s.window_x0 + 5) * 4;
    EXPECT_EQ(out[at], rb.pixels[(3 * size_t(s.window_w) + 5) * 3]);
    // The write-back sets the fourth byte to 255 whatever the buffer held.
    EXPECT_EQ(out[at + 3], 255);
    EXPECT_EQ(out[0], 0);  // outside the window
}

}  // namespace
