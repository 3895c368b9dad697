// The mouth pi of the manifest's unified block: reading and its refusals,
// the two ellipses, the masks, the shift, the canonical centroid and the
// corpus geometry identification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fixture.h"
#include "common/mutate.h"
#include "zo/bundle/manifest.h"
#include "zo/tessera/unified_pi.h"

namespace {

using zo::tessera::PixelBox;
using zo::tessera::UnifiedPi;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The spaced em dash every refusal message puts between its parts.
const std::string kDash = " \u2014 ";

// A manifest whose pi keys a case replaces ("" drops one).
std::string manifest(std::map<std::string, std::string> over = {}, const std::string& crop = "") {
    // Defaults give rows 13..20, pads (0.1, 0.08) and down 0.074. An override of "" drops that
    // key, so missing-key refusals can be tested. A non-empty crop adds unified.crop after pi, and
    // keys are written in a fixed order, so an override holding extra members lands at its own
    // key's place.
    std::map<std::string, std::string> keys = {{"mode", "\"prop\""},
                                               {"corner_recovery", "\"lip_landmark_half\""},
                                               {"prop_gate_scale", "1.2"},
                                               {"lip_idx", "[13, 14, 15, 16, 17, 18, 19, 20]"},
                                               {"lip_geom_params", "[0.1, 0.08, 0.074]"}};
    for (auto& [k, v] : over) keys[k] = v;
    std::string pi;
    for (const char* k : {"mode", "corner_recovery", "prop_gate_scale", "lip_idx", "lip_geom_params"}) {
        if (keys[k].empty()) continue;
        pi += (pi.empty() ? "\"" : ", \"") + std::string(k) + "\": " + keys[k];
    }
    // The root "crop": 512 is a plain scalar, separate from the optional unified.crop object the
    // pi reads.
    return "{\"format\": \"zo-bundle-v0\", \"crop\": 512, \"unified\": {\"pi\": {" + pi + "}" +
           (crop.empty() ? "" : ", \"crop\": " + crop) + "}}";
}

// Returns the runtime_error text construction throws, or "" when it succeeds; the canvas defaults
// to 512 to match the manifest's crop.
std::string constructError(const std::string& text, int canvas = 512) {
    try {
        UnifiedPi pi(text, canvas);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// A frame with the lip rows 13..20 placed (normalised x, y), the other rows at 0.
std::vector<float> lips(const std::vector<std::pair<float, float>>& pts) {
    // All 21 rows start at zero; points fill rows 13 onward in order, x and y only, z stays 0.
    std::vector<float> kp(63, 0.0f);
    for (size_t i = 0; i < pts.size(); ++i) {
        kp[3 * (13 + i)] = pts[i].first;
        kp[3 * (13 + i) + 1] = pts[i].second;
    }
    return kp;
}

// A mouth centred on (x, y), half width w and half height h.
std::vector<float> mouth(float x, float y, float w, float h) {
    // Order: left corner, right corner, three points at y - h and three at y + h, spread at -w/2,
    // 0 and +w/2.
    return lips({{x - w, y}, {x + w, y}, {x - w / 2, y - h}, {x, y - h}, {x + w / 2, y - h}, {x - w / 2, y + h},
                 {x, y + h}, {x + w / 2, y + h}});
}

float valueAt(const zo::tessera::EllipseParams& e, float x, float y) {
    const float dy = (y - e.cy) / e.ay, dx = (x - e.cx) / e.ax;
    const float t = std::clamp((1.0f - std::sqrt(dy * dy + dx * dx)) * e.radiusPx / 10.0f, 0.0f, 1.0f);
    return t * t * (3.0f - (t + t));
}

// Each case pairs a manifest text, or a bad engine canvas, with the exact runtime_error text
// construction throws, so a change in wording or in which check fires first shows here.
TEST(UnifiedPiRead, RefusesEveryFaultWithItsText) {
    struct Case {
        std::string text;
        std::string message;
        int canvas = 512;
    };
    // Also the text for a top-level array, which has no object to hold a unified block.
    const std::string noBlock =
        "teeth-pi: manifest has no `unified` block" + kDash +
        "this bundle predates the unified compose and cannot state the pi geometry it was baked with; refusing to "
        "guess one";
    auto badMode = [](const std::string& m) {
        return "teeth-pi: unified.pi.mode '" + m + "' is a compose-mask geometry this port cannot name" + kDash +
               "fail loud, never adapt (the stamped-geometry rule)";
    };
    const std::string badCorner = "teeth-pi: unknown unified.pi.corner_recovery" + kDash +
                                  "a compose-mask geometry a consumer cannot name must never be guessed";
    const std::string badGeom = "teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]";
    // Mode is matched exactly, including case and trailing space. A string canvas reads as 0 and
    // so mismatches 512, and 1e300 is refused as not finite, being beyond float range. Lip rows
    // must lie in 0..20.
    const Case cases[] = {
        {"", "teeth: JSON truncated"},
        {"{\"crop\": 512}", noBlock},
        {"[{\"unified\": {}}]", noBlock},
        {"{\"unified\": {\"crop\": {\"canvas\": 512}}}", "teeth: member JSON lacks key 'pi'"},
        {manifest({{"mode", ""}}), "teeth: member JSON lacks key 'mode'"},
        {manifest({{"mode", "3"}}), "teeth-pi: unified.pi.mode is not a string"},
        {manifest({{"mode", "\"Prop\""}}), badMode("Prop")},
        {manifest({{"mode", "\"PROP\""}}), badMode("PROP")},
        {manifest({{"mode", "\"prop \""}}), badMode("prop ")},
        {manifest({{"corner_recovery", "\"LIP_LANDMARK_HALF\""}}), badCorner},
        {manifest({{"corner_recovery", "1"}}), badCorner},
        {manifest({{"corner_recovery", "null"}}), badCorner},
        {manifest({{"prop_gate_scale", ""}}), "teeth: member JSON lacks key 'prop_gate_scale'"},
        {manifest({{"lip_idx", ""}}), "teeth: member JSON lacks key 'lip_idx'"},
        {manifest({{"lip_idx", "[]"}}), "teeth-pi: unified.pi.lip_idx is not a non-empty array"},
        {manifest({{"lip_idx", "17"}}), "teeth-pi: unified.pi.lip_idx is not a non-empty array"},
        {manifest({{"lip_geom_params", ""}}), "teeth: member JSON lacks key 'lip_geom_params'"},
        {manifest({{"lip_geom_params", "[0.1, 0.08]"}}), badGeom},
        {manifest({{"lip_geom_params", "[0.1, 0.08, 0.07, 0]"}}), badGeom},
        {manifest({{"lip_geom_params", "{}"}}), badGeom},
        {manifest({}, "{\"canvas\": 511}"), "teeth-pi: engine renders at canvas 512 but unified.crop.canvas is 511"},
        {manifest({}, "{\"canvas\": \"512\"}"), "teeth-pi: engine renders at canvas 512 but unified.crop.canvas is 0"},
        // Rows outside a frame, a canvas below one pixel and numbers that are not finite.
        {manifest({{"lip_idx", "[13, 21]"}}), "teeth-pi: unified.pi.lip_idx names keypoint row 21" + kDash +
                                                  "a frame has rows 0..20"},
        {manifest({{"lip_idx", "[-1]"}}), "teeth-pi: unified.pi.lip_idx names keypoint row -1" + kDash +
                                              "a frame has rows 0..20"},
        {manifest({{"lip_idx", "[nan]"}}), "teeth-pi: unified.pi.lip_idx names keypoint row nan" + kDash +
                                               "a frame has rows 0..20"},
        {manifest(), "teeth-pi: engine canvas 0 is not a pixel size", 0},
        {manifest(), "teeth-pi: engine canvas -4 is not a pixel size", -4},
        {manifest({{"prop_gate_scale", "nan"}}), "teeth-pi: unified.pi.prop_gate_scale is not a finite number"},
        {manifest({{"prop_gate_scale", "1e300"}}), "teeth-pi: unified.pi.prop_gate_scale is not a finite number"},
        {manifest({{"lip_geom_params", "[0.1, inf, 0]"}}),
         "teeth-pi: unified.pi.lip_geom_params holds a number that is not finite"},
        {manifest({}, "{\"canvas\": -inf}"), "teeth-pi: unified.crop.canvas is not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(constructError(c.text, c.canvas), c.message);
    }
}

// corner_recovery reads false when false or absent, and true when true or the default string. A
// crop block that is missing, lacks canvas, is an array, or holds 512.7 still passes the 512
// check. Lip row numbers are truncated toward zero, 3.9 to 3 and -0.5 to 0.
TEST(UnifiedPiRead, AcceptedForms) {
    struct Case {
        std::map<std::string, std::string> keys;
        std::string crop;
        bool corner;
        std::vector<int32_t> lipIdx;
    };
    const std::vector<int32_t> mouthRows = {13, 14, 15, 16, 17, 18, 19, 20};
    const Case cases[] = {
        {{{"corner_recovery", "false"}}, "{\"canvas\": 512}", false, mouthRows},
        {{{"corner_recovery", ""}}, "{\"canvas\": 512}", false, mouthRows},
        {{{"corner_recovery", "true"}}, "{\"canvas\": 512}", true, mouthRows},
        {{}, "{\"canvas\": 512.7}", true, mouthRows},
        {{}, "", true, mouthRows},
        {{}, "{\"side\": 3}", true, mouthRows},
        {{}, "[1]", true, mouthRows},
        {{{"lip_idx", "[3.9, -0.5]"}}, "{\"canvas\": 512}", true, {3, 0}},
    };
    for (const Case& c : cases) {
        const std::string text = manifest(c.keys, c.crop);
        SCOPED_TRACE(text);
        UnifiedPi pi(text, 512);
        EXPECT_EQ(pi.mode, "prop");
        EXPECT_EQ(pi.cornerRecovery, c.corner);
        EXPECT_EQ(pi.lipIdx, c.lipIdx);
        EXPECT_EQ(pi.propGateScale, 1.2f);
        EXPECT_EQ(pi.padX, 0.1f);
        EXPECT_EQ(pi.padY, 0.08f);
        EXPECT_EQ(pi.down, 0.074f);
        // The grids run from -1 to 1 over the 512 canvas columns and rows.
        ASSERT_EQ(pi.gridX.size(), 512u);
        EXPECT_EQ(pi.gridX.front(), -1.0f);
        EXPECT_EQ(pi.gridY.back(), 1.0f);
    }
    // The first member of a name decides; a non-number reads as 0.
    UnifiedPi dup(manifest({{"prop_gate_scale", "\"x\", \"prop_gate_scale\": 2"}}), 512);
    EXPECT_EQ(dup.propGateScale, 0.0f);
}

// At canvas 5 the grid steps 2/(5-1) = 0.5 from -1 to 1; at canvas 1 it is the single value -1,
// and a central mouth's box covers that one pixel, [0, 1) on each axis.
TEST(UnifiedPiGeometry, GridsAndTheOnePixelCanvas) {
    UnifiedPi five(manifest({}, ""), 5);
    EXPECT_EQ(five.gridX, (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(five.gridY, five.gridX);
    UnifiedPi one(manifest({}, ""), 1);
    EXPECT_EQ(one.gridX, std::vector<float>{-1.0f});
    const auto kp = mouth(0, 0, 0.2f, 0.05f);
    const PixelBox box = one.ellipseBox(kp.data());
    EXPECT_EQ(std::vector<int>({box.x0, box.y0, box.x1, box.y1}), std::vector<int>({0, 0, 1, 1}));
}

// With all eight lip points equal, only the pads set the axes: pad_x 0.05 yields ax 0.1 and pad_y
// 0.3 yields ay 0.3. The centre drops by down 0.02, and radiusPx is sqrt(ax * ay) times half the
// 512 canvas.
TEST(UnifiedPiGeometry, CoincidentLipsGiveThePadAxesAndAClosedGate) {
    UnifiedPi pi(manifest({{"lip_geom_params", "[0.05, 0.3, 0.02]"}}), 512);
    const std::pair<float, float> p{0.125f, 0.25f};
    const auto kp = lips({p, p, p, p, p, p, p, p});
    pi.cornerRecovery = false;
    const auto lip = pi.lipEllipse(kp.data());
    EXPECT_EQ(lip.ax, 0.1f);
    EXPECT_EQ(lip.ay, 0.3f);
    EXPECT_EQ(lip.cx, 0.125f);
    EXPECT_EQ(lip.cy, 0.25f + 0.02f);
    EXPECT_EQ(lip.radiusPx, std::sqrt(0.1f * 0.3f) * 256.0f);
    float gate = -1;
    const auto g = pi.gateEllipse(kp.data(), gate);
    // With no spread between the lip points the gate value is 0.
    EXPECT_EQ(gate, 0.0f);
    EXPECT_EQ(g.ax, 0.004f * 1.2f);
    // The gate opens with the vertical spread alone: 0.02 closed, 0.03 open.
    pi.gateEllipse(mouth(0, 0, 0.3f, 0.025f).data(), gate);
    // Half height 0.025 lies midway between the closed and open ends, giving 0.5 within 1e-4
    // despite the wide 0.3 half width.
    EXPECT_NEAR(gate, 0.5f, 1e-4);
    pi.gateEllipse(mouth(0, 0, 0.01f, 0.031f).data(), gate);
    // A half width of only 0.01 still opens fully once the half height reaches 0.031.
    EXPECT_EQ(gate, 1.0f);
}

// Pads are 0 and down is 0.05. With recovery on, the ellipse widens until the least-covered lip
// point scores between 0.5 and 0.501 under valueAt. With it off, ax is just the 0.4 corner
// distance, and the left corner scores 0.
TEST(UnifiedPiGeometry, CornerRecoveryPutsEveryLipPointHalfwayIntoTheFeather) {
    UnifiedPi pi(manifest({{"lip_geom_params", "[0.0, 0.0, 0.05]"}}), 512);
    // Wide corners: with the base axes they fall outside the ellipse.
    const auto kp = lips({{-0.4f, 0.0f}, {0.4f, 0.0f}, {-0.1f, -0.12f}, {0, -0.15f}, {0.1f, -0.12f}, {-0.1f, 0.12f},
                          {0, 0.15f}, {0.1f, 0.12f}});
    const auto on = pi.lipEllipse(kp.data());
    float worst = 1;
    for (int r = 13; r <= 20; ++r) worst = std::min(worst, valueAt(on, kp[3 * r], kp[3 * r + 1]));
    EXPECT_GE(worst, 0.5f - 1e-4f);
    EXPECT_LT(worst, 0.5f + 1e-3f);  // the farthest point lies exactly halfway
    pi.cornerRecovery = false;
    const auto off = pi.lipEllipse(kp.data());
    EXPECT_EQ(off.ax, 0.4f);
    EXPECT_EQ(valueAt(off, kp[3 * 13], kp[3 * 13 + 1]), 0.0f);
    EXPECT_GT(on.ax, off.ax);
}

// Frames around the canvas: centred, at the edges, closed and open, tiny and wide.
std::vector<std::vector<float>> sampleFrames() {
    std::vector<std::vector<float>> frames;
    // Seed 7 fixes the 40 mouths; centres in [-1.2, 1.2] put some partly or wholly off the canvas,
    // and the last two are a collapsed mouth and one at (0.98, -0.98).
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(-1.2f, 1.2f), half(0.0f, 0.4f), open(0.0f, 0.08f);
    for (int i = 0; i < 40; ++i) frames.push_back(mouth(pos(rng), pos(rng), half(rng), open(rng)));
    frames.push_back(mouth(0, 0, 0, 0));
    frames.push_back(mouth(0.98f, -0.98f, 0.3f, 0.05f));
    return frames;
}

// For canvases 512, 97 and 2 and both corner settings, maskInBox must match maskBytes byte for
// byte even over a buffer prefilled with 9, so it also clears outside its box. The box must lie in
// the canvas and hold every nonzero byte, with x1 and y1 exclusive.
TEST(UnifiedPiMask, MaskInBoxEqualsMaskBytesAndTheBoxHoldsIt) {
    for (int canvas : {512, 97, 2}) {
        for (bool corner : {true, false}) {
            UnifiedPi pi(manifest({}, ""), canvas);
            pi.cornerRecovery = corner;
            std::vector<uint8_t> full(canvas * canvas), boxed(canvas * canvas, 9);
            for (const auto& kp : sampleFrames()) {
                pi.maskBytes(kp.data(), full.data());
                pi.maskInBox(kp.data(), boxed.data());
                ASSERT_EQ(full, boxed) << canvas;
                const PixelBox b = pi.ellipseBox(kp.data());
                ASSERT_TRUE(0 <= b.x0 && b.x0 <= b.x1 && b.x1 <= canvas && 0 <= b.y0 && b.y0 <= b.y1 &&
                            b.y1 <= canvas);
                for (int r = 0; r < canvas; ++r) {
                    for (int c = 0; c < canvas; ++c) {
                        if (full[r * canvas + c]) {
                            ASSERT_TRUE(r >= b.y0 && r < b.y1 && c >= b.x0 && c < b.x1) << r << "," << c;
                        }
                    }
                }
            }
        }
    }
}

TEST(UnifiedPiMask, RasterEllipseIsOnePlaneOfTheMask) {
    // Corner recovery off and a half height of 0.01 keep the gate closed, so the mask is the lip
    // plane alone.
    UnifiedPi pi(manifest({{"corner_recovery", "false"}}), 64);
    const auto kp = mouth(0.1f, 0.2f, 0.25f, 0.01f);  // gate closed: the mask is the lip plane
    std::vector<float> plane(64 * 64);
    // rasterEllipse with the pi's pads and down must equal valueAt over lipEllipse at every grid
    // point, and each mask byte must be nearbyint(v * 255).
    pi.rasterEllipse(kp.data(), pi.padX, pi.padY, 0.1f, 0.1f, 1.0f, pi.down, plane.data());
    std::vector<uint8_t> mask(64 * 64);
    pi.maskBytes(kp.data(), mask.data());
    const auto lip = pi.lipEllipse(kp.data());
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c) {
            const float v = plane[r * 64 + c];
            ASSERT_EQ(v, valueAt(lip, pi.gridX[c], pi.gridY[r]));
            ASSERT_EQ(mask[r * 64 + c], static_cast<uint8_t>(std::nearbyint(v * 255.0f)));
        }
    // clipMask bounds a float mask by the pi.
    std::vector<float> half(64 * 64, 0.5f);
    std::vector<uint8_t> clipped(64 * 64);
    pi.clipMask(kp.data(), half.data(), clipped.data());
    // clipMask keeps the smaller of the pi's byte and the float mask's byte; 0.5 * 255 = 127.5
    // rounds to even, 128.
    for (int i = 0; i < 64 * 64; ++i) ASSERT_EQ(clipped[i], std::min<uint8_t>(mask[i], 128)) << i;
}

TEST(UnifiedPiMask, KeypointsThatAreNotFiniteDrawNothing) {
    UnifiedPi pi(manifest(), 512);
    std::vector<uint8_t> mask(512 * 512, 5);
    // Each value goes on x or y; NaN and infinities on row 15 alone, the finite ±3.4e38 on every
    // lip row. Every case must give an all-zero mask, framePi false with dy and dx untouched, and
    // an empty box.
    for (float v : {kNaN, kInf, -kInf, 3.4e38f, -3.4e38f}) {
        SCOPED_TRACE(v);
        for (int coord : {0, 1}) {
            auto kp = mouth(0, 0, 0.2f, 0.05f);
            kp[3 * 15 + coord] = v;
            for (int r = 13; r <= 20 && std::fabs(v) < kInf && !std::isnan(v); ++r) kp[3 * r + coord] = v;
            pi.maskBytes(kp.data(), mask.data());
            ASSERT_TRUE(std::all_of(mask.begin(), mask.end(), [](uint8_t b) { return b == 0; }));
            int32_t dy = 77, dx = 78;
            EXPECT_FALSE(pi.framePi(kp.data(), 256, 256, mask.data(), dy, dx));
            EXPECT_EQ(dy, 77);
            EXPECT_EQ(dx, 78);
            const PixelBox b = pi.ellipseBox(kp.data());
            EXPECT_TRUE(b.x1 == b.x0 || b.y1 == b.y0);
        }
    }
    // Huge but finite lips draw a mask of bytes, and the box still holds it.
    auto kp = mouth(0, 0, 0.2f, 0.05f);
    // One finite 1e30 x still draws a mask, and maskInBox agrees with it.
    kp[3 * 14] = 1e30f;
    std::vector<uint8_t> boxed(512 * 512);
    pi.maskBytes(kp.data(), mask.data());
    pi.maskInBox(kp.data(), boxed.data());
    EXPECT_EQ(mask, boxed);
}

TEST(UnifiedPiShift, HalfwayCentroidsRoundToEven) {
    // Canvas 65: the grid is exact and symmetric, so a mouth on the centre
    // with no `down` has its centroid on pixel (32, 32).
    UnifiedPi pi(manifest({{"lip_geom_params", "[0.1, 0.08, 0]"}}, ""), 65);
    const auto kp = mouth(0, 0, 0.25f, 0.0625f);  // sums of these are exact
    std::vector<uint8_t> mask(65 * 65);
    pi.maskBytes(kp.data(), mask.data());
    double x = 0, y = 0;
    ASSERT_TRUE(pi.maskCentroid(mask.data(), x, y));
    ASSERT_EQ(x, 32.0);
    ASSERT_EQ(y, 32.0);
    struct Case {
        double canon;
        int32_t shift;
    };
    // dx is the centroid minus the canonical x, rounded half to even: 32 - 29.5 = 2.5 gives 2, and
    // 32 - 28.5 = 3.5 gives 4. The canonical y is 64 minus it, so dy is the negated shift.
    for (const Case c : {Case{29.5, 2}, Case{34.5, -2}, Case{28.5, 4}, Case{35.5, -4}, Case{32.0, 0}}) {
        int32_t dy = 99, dx = 99;
        ASSERT_TRUE(pi.framePi(kp.data(), c.canon, 64.0 - c.canon, mask.data(), dy, dx));
        EXPECT_EQ(dx, c.shift) << c.canon;
        EXPECT_EQ(dy, -c.shift) << c.canon;
    }
    // The centroid within the ellipse box matches the full one; an empty box (x1 = x0) returns
    // false.
    PixelBox box = pi.ellipseBox(kp.data());
    ASSERT_TRUE(pi.maskCentroidInBox(mask.data(), box, x, y));
    EXPECT_EQ(x, 32.0);
    box.x1 = box.x0;
    EXPECT_FALSE(pi.maskCentroidInBox(mask.data(), box, x, y));
}

TEST(UnifiedPiShift, EmptyPiLeavesTheShifts) {
    UnifiedPi pi(manifest(), 128);
    std::vector<uint8_t> mask(128 * 128, 3);
    int32_t dy = 11, dx = 12;
    // A mouth centred at x = 3 is off the canvas: framePi returns false, keeps the shifts and
    // zeroes the mask that was prefilled with 3.
    EXPECT_FALSE(pi.framePi(mouth(3.0f, 0, 0.2f, 0.05f).data(), 64, 64, mask.data(), dy, dx));
    EXPECT_EQ(dy, 11);
    EXPECT_EQ(dx, 12);
    EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](uint8_t b) { return b == 0; }));
    // A canonical centroid that is not a number measures no shift either.
    EXPECT_FALSE(pi.framePi(mouth(0, 0, 0.2f, 0.05f).data(), std::nan(""), 64, mask.data(), dy, dx));
    EXPECT_EQ(dx, 12);
}

// ---- Canonical centroid and bank-frame identification

std::vector<float> flat(const std::vector<std::vector<float>>& frames) {
    // Concatenates frames of 63 floats into one keypoint array.
    std::vector<float> out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

zo::tessera::ParallelRunner threads(int count) {
    // Splits [0, n) into chunks of ceil(n / count), one thread each; n = 10 with count 4 gives
    // step 3 and ranges [0,3), [3,6), [6,9), [9,10).
    return [count](uint64_t n, const std::function<void(uint64_t, uint64_t)>& body) {
        std::vector<std::thread> pool;
        const uint64_t step = (n + count - 1) / count;
        for (uint64_t b = 0; b < n; b += step) pool.emplace_back(body, b, std::min(n, b + step));
        for (auto& t : pool) t.join();
    };
}

// Nine on-canvas mouths plus one at x = 5. The centroid must be identical serially and with four
// threads, and dropping the tenth frame leaves it unchanged, since empty pis are skipped.
TEST(UnifiedPiCentroid, FourThreadsEqualSerial) {
    UnifiedPi pi(manifest(), 256);
    std::vector<std::vector<float>> frames;
    for (int i = 0; i < 9; ++i) frames.push_back(mouth(0.05f * i - 0.2f, 0.3f, 0.15f + 0.01f * i, 0.02f * (i % 3)));
    frames.push_back(mouth(5.0f, 0, 0.2f, 0.05f));  // empty pi: left out
    const auto kps = flat(frames);
    double sx = 0, sy = 0, tx = 1, ty = 1;
    pi.canonicalCentroid(kps.data(), static_cast<int32_t>(frames.size()), sx, sy);
    pi.canonicalCentroid(kps.data(), static_cast<int32_t>(frames.size()), tx, ty, threads(4));
    EXPECT_EQ(sx, tx);
    EXPECT_EQ(sy, ty);
    double x, y;
    pi.canonicalCentroid(kps.data(), 9, x, y, threads(4));
    EXPECT_EQ(x, sx);
    // Every pi empty, or no frames at all.
    const std::string empty = "teeth-pi: pi is empty on every source frame" + kDash +
                              "cannot derive the canonical centroid this bundle's frame is identified by";
    // Starting at the off-canvas tenth frame, one frame, zero frames and a negative count all
    // throw the same error.
    for (int n : {1, 0, -3}) {
        try {
            pi.canonicalCentroid(kps.data() + 9 * 63, n, x, y, threads(4));
            ADD_FAILURE() << n;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), empty);
        }
    }
}

// Read off the cases: the best distance must be at most 8 px (8.0 matches, 8.1 does not). The
// runner-up must be at least 3 px farther (2.0 vs 5.0 matches, 4.9 or a tie is ambiguous). NaN
// distances are skipped, and all NaN means no match.
TEST(UnifiedPiIdentify, PicksTheNearestClearMatch) {
    struct Case {
        std::vector<double> distances;  // v1, v2, v3
        int row;                        // -1: no match, -2: ambiguous
    };
    const Case cases[] = {
        {{7.9, 11.2, 15.0}, 0}, {{11.2, 7.9, 15.0}, 1}, {{8.0, 12.0, 20.0}, 0},  {{8.1, 12.0, 20.0}, -1},
        {{2.0, 4.9, 9.0}, -2},  {{2.0, 5.0, 9.0}, 0},   {{9.0, 5.0, 2.0}, 2},    {{5.0, 5.0, 9.0}, -2},
        {{std::nan(""), 1.0, 9.0}, 1},                  {{std::nan(""), std::nan(""), std::nan("")}, -1},
    };
    for (const Case& c : cases) {
        std::vector<zo::tessera::CorpusCandidate> cand;
        for (int i = 0; i < 3; ++i) cand.push_back({c.distances[i], i});
        int got;
        try {
            got = zo::tessera::pickCorpusGeometry(cand, 100, 200);
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            got = what.find("AMBIGUOUS") != std::string::npos ? -2 : -1;
        }
        EXPECT_EQ(got, c.row) << c.distances[0] << " " << c.distances[1] << " " << c.distances[2];
    }
    try {
        // Messages list candidates nearest first as v1..v3 after their index, with two decimals:
        // 200.125 prints as 200.12 and 9.875 as 9.88.
        zo::tessera::pickCorpusGeometry({{6.4, 0}, {1.25, 1}, {9.87, 2}}, 100, 200.125);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "teeth-pi: corpus pi geometry is AMBIGUOUS (best two within 3.00px)" + kDash +
                                             "v2=1.25px v1=6.40px v3=9.87px" + kDash +
                                             "refusing to guess the bank frame");
    }
    try {
        zo::tessera::pickCorpusGeometry({{16.4, 0}, {11.25, 1}, {9.875, 2}}, 100, 200.125);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "teeth-pi: no corpus pi geometry matches this bank's c_canon (100.00,200.12) within 8.00px" +
                      kDash + "v3=9.88px v2=11.25px v1=16.40px" + kDash +
                      "the bank's pi frame is unknown and donors will NOT be placed against a frame nobody can name");
    }
}

TEST(UnifiedPiIdentify, FindsTheGeometryTheBankWasCutWith) {
    // Mouths near the right edge: the canvas clips the wider v3 ellipse, so
    // its centroid sits a few pixels left of v2's; v1 sits higher.
    const std::string text = manifest({{"prop_gate_scale", "0.7"}});
    std::vector<std::vector<float>> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(mouth(0.86f + 0.01f * i, 0.4f, 0.12f, 0.02f));
    const auto kps = flat(frames);
    // v2 sets the default pads explicitly; its canonical centroid stands for what a bank cut with
    // that geometry stores, so identification must pick v2 back while keeping the manifest's gate
    // scale 0.7, corner recovery and lip rows.
    UnifiedPi v2(text, 512);
    v2.padX = 0.10f;
    v2.padY = 0.08f;
    v2.down = 0.074f;
    double cx, cy;
    v2.canonicalCentroid(kps.data(), 4, cx, cy);

    std::string name = "?";
    UnifiedPi found = UnifiedPi::identifyBankFrame(text, 512, kps.data(), 4, cx, cy, &name, threads(4));
    EXPECT_EQ(name, "v2");
    EXPECT_EQ(found.padX, 0.10f);
    EXPECT_EQ(found.down, 0.074f);
    EXPECT_EQ(found.propGateScale, 0.7f);
    EXPECT_TRUE(found.cornerRecovery);
    EXPECT_EQ(found.lipIdx, v2.lipIdx);
    // Without a name pointer or a runner, the same geometry comes back.
    UnifiedPi again = UnifiedPi::identifyBankFrame(text, 512, kps.data(), 4, cx, cy);
    EXPECT_EQ(again.padX, found.padX);

    auto refusal = [&](double x, double y, const float* k, int n) -> std::string {
        try {
            UnifiedPi::identifyBankFrame(text, 512, k, n, x, y);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    // A c_canon 60 px left of the true centroid matches no geometry within 8 px.
    EXPECT_EQ(refusal(cx - 60, cy, kps.data(), 4).rfind("teeth-pi: no corpus pi geometry matches this bank's c_canon (", 0),
              0u);
    UnifiedPi v3 = v2;
    v3.padX = 0.14f;
    double x3, y3;
    v3.canonicalCentroid(kps.data(), 4, x3, y3);
    // v3 differs only in pad_x 0.14, and its centroid is more than 3 px from v2's; at the midpoint
    // both are equally near, which the picker refuses as ambiguous.
    ASSERT_GT(std::hypot(x3 - cx, y3 - cy), 3.0);
    EXPECT_EQ(refusal((cx + x3) / 2, (cy + y3) / 2, kps.data(), 4).rfind("teeth-pi: corpus pi geometry is AMBIGUOUS", 0),
              0u);
    const std::string none = "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was "
                             "supplied" + kDash +
                             "refusing to fall back to the stamped geometry, which is the GRAPH's compose field";
    // Null keypoints or a count of zero or less are refused before any geometry is tried.
    EXPECT_EQ(refusal(cx, cy, nullptr, 4), none);
    EXPECT_EQ(refusal(cx, cy, kps.data(), 0), none);
    EXPECT_EQ(refusal(cx, cy, kps.data(), -1), none);
    // Construction refusals pass through.
    try {
        UnifiedPi::identifyBankFrame("{}", 512, kps.data(), 4, cx, cy);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("teeth-pi: manifest has no `unified` block", 0), 0u);
    }
}

// ---- The generated avatar's manifest

TEST(UnifiedPiFixture, GeneratedManifestNamesThePi) {
    zotest::TempDir dir;
    // A generated avatar at crop 64 with three frames; its drive/xs.f32 holds raw keypoint floats,
    // 63 per frame.
    zotest::runAvatarGen(dir.path() + "/a --crop 64 --frames 3");
    const std::string text = zotest::readFile(dir.path() + "/a/manifest.json");
    // The bundle loader's key scan reads the manifest as before: the block's
    // own "crop" and "canvas" keys are no scalars it could take.
    EXPECT_EQ(zo::loadManifest(dir.path() + "/a").crop, 64);
    UnifiedPi pi(text, 64);
    EXPECT_EQ(pi.lipIdx, (std::vector<int32_t>{13, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_TRUE(pi.cornerRecovery);
    // A 128 engine canvas is refused for this 64 manifest.
    EXPECT_THROW(UnifiedPi(text, 128), std::runtime_error);
    const std::string xs = zotest::readFile(dir.path() + "/a/drive/xs.f32");
    std::vector<float> kps(xs.size() / sizeof(float));
    std::memcpy(kps.data(), xs.data(), xs.size());
    double x, y;
    pi.canonicalCentroid(kps.data(), static_cast<int32_t>(kps.size() / 63), x, y);
    EXPECT_NEAR(x, 32, 4);  // the mouth sits in the middle of the crop
}

// ---- Mutated manifests: a refusal or a pi that draws within its box.

TEST(UnifiedPiFuzz, MutatedManifestsConstructOrRefuse) {
    // 4000 mutations of a canvas-32 manifest, with seed 99 fixed. Each must either construct, then
    // keep maskInBox equal to maskBytes with three random keypoint slots made hostile, or throw
    // with a "teeth-pi: " or "teeth: " prefix. framePi is only run, not checked, and over 100
    // texts must construct.
    const std::string seed = manifest({}, "{\"canvas\": 32}");
    const std::string alphabet = "{}[],:\"0123456789.-+eEnaifptrulsx_ \t";
    std::mt19937 rng(99);
    const float hostile[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 0.5f, 0.0f};
    std::vector<uint8_t> mask(32 * 32), full(32 * 32);
    int built = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        const std::string t = zotest::mutateText(seed, rng, alphabet);
        try {
            UnifiedPi pi(t, 32);
            ++built;
            auto kp = mouth(0.1f, 0.2f, 0.3f, 0.04f);
            for (int k = 0; k < 3; ++k) kp[rng() % 63] = hostile[rng() % 7];
            pi.maskBytes(kp.data(), full.data());
            pi.maskInBox(kp.data(), mask.data());
            ASSERT_EQ(mask, full) << t;
            int32_t dy = 0, dx = 0;
            pi.framePi(kp.data(), 16, 16, mask.data(), dy, dx);
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            ASSERT_TRUE(what.rfind("teeth-pi: ", 0) == 0 || what.rfind("teeth: ", 0) == 0) << what;
        }
    }
    EXPECT_GT(built, 100);
}

}  // namespace
