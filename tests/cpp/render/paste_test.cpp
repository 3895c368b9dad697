// The paste compositor against a plain scalar rendering of the same
// arithmetic, on synthetic crops, masks and matrices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fixture.h"
#include "zo/bundle/pool.h"
#include "zo/render/paste.h"
#include "zo/simd/paste_row.h"
#include "zo/simd/targets.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Planes = std::vector<float>;  // three side x side planes, R, G, B

// Fed into sigma, matrix entries, crop values and the amount to check that each non-finite input
// is either refused or leaves a defined result.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Scalar form: the compositor's arithmetic written out pixel by pixel.

std::vector<float> gaussian(int ksize, float sigma) {
    // c is the kernel centre and the exponent is -(i-c)^2/(2 sigma^2); for ksize 7, c = 3, so the
    // weights are symmetric about index 3. They are built in double and normalised by their sum
    // before each is rounded to float.
    const double s = sigma, c = (ksize - 1) * 0.5;
    std::vector<double> g(ksize);
    double sum = 0;
    for (int i = 0; i < ksize; ++i) sum += g[i] = std::exp(-((i - c) * (i - c)) / ((s + s) * s));
    std::vector<float> w(ksize);
    for (int i = 0; i < ksize; ++i) w[i] = static_cast<float>(g[i] / sum);
    return w;
}

// Reflects without repeating the edge pixel: for side 8, -1 maps to 1, -3 to 3, 8 to 6 and 9 to 5.
// This stays inside 0..side-1 only while |v| <= 2*side-2. The ksize limit checked at construction
// keeps the padding within that; for side 4 and ksize 7, v runs -3..6, which maps to 3..0.
int mirrorIndex(int v, int side) { return std::abs(v) < side ? std::abs(v) : 2 * side - std::abs(v) - 2; }

// Scaled and sharpened planes.
Planes sharpen(const Planes& crop, float scale, int side, int ksize, float sigma, float amount) {
    // Unsharp mask per plane: a separable Gaussian blur over a mirror-padded copy, then
    // plane*(1+amount) - blur*amount, clamped to 0..255.
    const std::vector<float> w = gaussian(ksize, sigma);
    // h is the half-width. P = side + ksize - 1 is just wide enough for a ksize window centred on
    // every crop pixel.
    const int h = ksize / 2, P = side + ksize - 1;
    Planes out(crop.size());
    for (int k = 0; k < 3; ++k) {
        const float* c = crop.data() + k * side * side;
        // blur starts at zero because the horizontal pass accumulates into it.
        std::vector<float> plane(side * side), pad(P * P), blur(P * P, 0.0f);
        // Scaling comes before the blur, so a 0..1 crop with scale 255 is blurred and sharpened in
        // byte units.
        for (int i = 0; i < side * side; ++i) plane[i] = scale * c[i];
        // Each padded cell copies the crop pixel h rows and columns up-left of it, mirrored at the
        // borders.
        for (int r = 0; r < P; ++r)
            for (int q = 0; q < P; ++q) pad[r * P + q] = plane[mirrorIndex(r - h, side) * side + mirrorIndex(q - h, side)];
        // Horizontal pass over the flat array: blur[j] is the window starting at j, so blur[r*P+q]
        // is centred on padded column q+h. Windows that start late in a row wrap into the next
        // row. They are only read for q >= side, and the vertical pass never reads those. The
        // bound keeps the last window inside the array.
        for (int j = 0; j + ksize <= P * P; ++j)  // the padded plane as one flat array
            for (int i = 0; i < ksize; ++i) blur[j] += w[i] * pad[j + i];
        for (int y = 0; y < side; ++y)
            for (int q = 0; q < side; ++q) {
                float acc = 0.0f;
                // Vertical pass: rows y..y+ksize-1 at column q, centred on padded (y+h, q+h),
                // which is crop pixel (y, q).
                for (int j = 0; j < ksize; ++j) acc += w[j] * blur[(y + j) * P + q];
                // For example, plane 100, blur 90 and amount 2 give 300 - 180 = 120.
                float v = plane[y * side + q] * (1.0f + amount) - acc * amount;
                // The negated comparison catches negatives and NaN together. An infinite crop
                // value becomes NaN after the blur, so it ends here as 0 too.
                if (!(v >= 0.0f)) v = 0.0f;  // NaN counts as 0
                if (v > 255.0f) v = 255.0f;
                out[k * side * side + y * side + q] = v;
            }
    }
    return out;
}

// The mixed value is clamped and then truncated, not rounded: 127.9 becomes 127. With alpha 1 the
// old byte adds exactly 0.
uint8_t blend(float value, float alpha, uint8_t old) {
    float v = value * alpha + static_cast<float>(old) * (1.0f - alpha);
    v = std::clamp(v, 0.0f, 255.0f);
    return static_cast<uint8_t>(std::trunc(v));
}

// round(v x 1024), clamped to +-2^29 (far outside any crop); NaN to -2^29.
int32_t fixed(double v) {
    // nearbyint uses the current rounding mode, which is half-to-even by default: an input of
    // 2.5/1024 gives 2.
    const double f = std::nearbyint(v * 1024.0);
    // The negated comparison sends NaN and anything below -2^29 to -2^29, and min caps the top.
    // The cast therefore always receives a value that fits in int32.
    return static_cast<int32_t>(!(f >= -536870912.0) ? -536870912.0 : std::min(f, 536870912.0));
}

// One frame pixel (three bytes at px) from the sharpened planes at source
// position (sx, sy) in 1/1024 pixels: mode 0 Lanczos, 1 bicubic, 2 bilinear.
void compositePixel(const Planes& sharp, int side, const Bytes& mask, int mode, int32_t sx, int32_t sy, uint8_t* px) {
    // Tables are built once per process: Lanczos has 32 phases of 8 taps, bilinear 32 of 2, and
    // bicubic 32 of 4, as the table tests check.
    static const std::vector<float> lz = zo::pasteLanczosTable(), bl = zo::pasteBilinearTable(),
                                    bc = zo::pasteBicubicTable();
    // The arithmetic shift floors toward minus infinity, so sx = -1 gives ix = -1, not 0.
    const int ix = sx >> 10, iy = sy >> 10;
    // The mask footprint is ix..ix+1. At ix = -1 it still touches column 0. Outside this range
    // every mask tap is zero, so alpha would be 0 anyway.
    if (ix < -1 || ix >= side || iy < -1 || iy >= side) return;
    // Zero padding outside the crop for interpolation, unlike the mirror padding used when
    // sharpening.
    auto P = [&](int ch, int y, int x) {
        return (x >= 0 && x < side && y >= 0 && y < side) ? sharp[ch * side * side + y * side + x] : 0.0f;
    };
    auto M = [&](int y, int x) {
        return (x >= 0 && x < side && y >= 0 && y < side) ? static_cast<float>(mask[y * side + x]) : 0.0f;
    };
    // Bits 5..9 of the 10-bit fraction give the phase in 1/32 pixel steps. For sx = 3*1024 + 700,
    // ix is 3 and the phase is 700>>5 = 21.
    const int phx = (sx >> 5) & 31, phy = (sy >> 5) & 31;
    const float *bx = &bl[2 * phx], *by = &bl[2 * phy];
    // Mask coverage uses the bilinear weights of the same phase. It is summed row by row, and this
    // order is the one the integer mask-level test checks against.
    const float am = (M(iy, ix) * bx[0] + M(iy, ix + 1) * bx[1]) * by[0] +
                     (M(iy + 1, ix) * bx[0] + M(iy + 1, ix + 1) * bx[1]) * by[1];
    // Rounding to a whole level first means alpha takes only the 256 values k/255.
    const float alpha = std::nearbyint(am) / 255.0f;
    // Pixels with zero coverage skip the colour filter entirely and keep the frame bytes.
    if (alpha <= 0) return;
    for (int ch = 0; ch < 3; ++ch) {
        float value = 0;
        // Lanczos taps run from ix-3 to ix+4. Each row is summed horizontally, then the rows are
        // weighted vertically. The bytes are compared exactly, so this summation order is the
        // reference the vector kernels must reproduce.
        if (mode == 0) {
            for (int rr = 0; rr < 8; ++rr) {
                float s = 0;
                for (int q = 0; q < 8; ++q) s += lz[8 * phx + q] * P(ch, iy - 3 + rr, ix - 3 + q);
                value += lz[8 * phy + rr] * s;
            }
        } else if (mode == 1) {
            // Bicubic taps run from ix-1 to ix+2, in the same rows-then-columns order.
            for (int rr = 0; rr < 4; ++rr) {
                float s = 0;
                for (int q = 0; q < 4; ++q) s += P(ch, iy - 1 + rr, ix - 1 + q) * bc[4 * phx + q];
                value += s * bc[4 * phy + rr];
            }
        } else {
            // Bilinear colour reuses the mask's weights bx and by.
            value = by[0] * (P(ch, iy, ix) * bx[0] + P(ch, iy, ix + 1) * bx[1]) +
                    by[1] * (P(ch, iy + 1, ix) * bx[0] + P(ch, iy + 1, ix + 1) * bx[1]);
        }
        px[ch] = blend(value, alpha, px[ch]);
    }
}

// Composites sharpened planes through the matrix m.
void composite(const Planes& sharp, int side, const Bytes& mask, int mode, const float* m, Bytes& frame, int W, int H) {
    // The determinant of the linear part is taken in double. A singular placement writes nothing.
    const double det = static_cast<double>(m[0]) * m[4] - static_cast<double>(m[1]) * m[3];
    if (det == 0) return;
    // The source square is widened to -4..side+3, well past the -1..side range compositePixel
    // accepts. Its four corners are mapped forward, and their box bounds every frame pixel that
    // can land inside.
    float minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    for (float y : {-4.0f, side + 3.0f})
        for (float x : {-4.0f, side + 3.0f}) {
            const float X = m[0] * x + m[1] * y + m[2], Y = m[3] * x + m[4] * y + m[5];
            // A NaN corner aborts. Infinities pass through, because min, max, floor and ceil
            // handle them and the box is clipped in double before any int cast.
            if (std::isnan(X) || std::isnan(Y)) return;
            minX = std::min(minX, X), maxX = std::max(maxX, X), minY = std::min(minY, Y), maxY = std::max(maxY, Y);
        }
    // The box in doubles, clipped to the frame before any conversion to int.
    const double bx0 = std::max(std::floor(double(minX)), 0.0), by0 = std::max(std::floor(double(minY)), 0.0);
    // With W = 40, a maxX of +inf clips to 39.
    const double bx1 = std::min(std::ceil(double(maxX)), W - 1.0), by1 = std::min(std::ceil(double(maxY)), H - 1.0);
    // A placement wholly off the frame gives an empty box; for example, offset 500 in a 40-wide
    // frame gives minX near 496, which is above 39.
    if (bx0 > bx1 || by0 > by1) return;
    // Each bound now lies in 0..W-1 or 0..H-1, so the casts cannot overflow.
    const int x0 = static_cast<int>(bx0), y0 = static_cast<int>(by0), x1 = static_cast<int>(bx1), y1 = static_cast<int>(by1);
    // (a b; c d) is the inverse of the linear part, and (tx, ty) is minus that inverse applied to
    // the offset. For a pure offset of (13, 9), a = d = 1 and tx = -13, so frame X = 13 maps to
    // source 0.
    const double r = 1 / det, a = r * m[4], b = -r * m[1], c = -r * m[3], d = r * m[0];
    const double tx = -(a * m[2] + b * m[5]), ty = -(c * m[2] + d * m[5]);
    // The column term a*X and the row term b*Y + tx are rounded to 1/1024 separately and then
    // added, as the row kernels' colX and rowX split does. Adding 16 (half a 1/32 step) makes the
    // phase round to nearest. A whole-pixel offset then lands on phase 0.
    for (int Y = y0; Y <= y1; ++Y)
        for (int X = x0; X <= x1; ++X)
            compositePixel(sharp, side, mask, mode, fixed(a * X) + fixed(b * Y + tx) + 16,
                           fixed(c * X) + fixed(d * Y + ty) + 16, &frame[(static_cast<size_t>(Y) * W + X) * 3]);
}

// ---- Synthetic inputs.

struct Scene {
    // Defaults for scenes built by hand; makeScene overwrites side, W and H.
    int side = 32;
    // By the order the construction cases show, sigma is 2 and ksize is 7.
    zo::PasteParams params{1.3f, 2.0f, 7};
    Planes crop;
    Bytes mask;
    // Row-major 2x3 map from crop (x, y) to frame: X = m0 x + m1 y + m2, Y = m3 x + m4 y + m5.
    float m[6] = {1, 0, 0, 0, 1, 0};
    int W = 64, H = 48;
    Bytes frame;
    // Maps a 0..1 crop to byte levels.
    float scale = 255.0f;

    // The compositor's output and the scalar form's for the given mode.
    Bytes run(int mode = 0) const {
        // Works on a copy so the scene's frame stays the untouched baseline.
        Bytes out = frame;
        zo::Paste paste(mask, side, params);
        // The mode comes from ZO_PASTE_FAST when the Paste is built, so callers set that variable
        // to match the mode they pass.
        EXPECT_EQ(paste.mode(), mode);
        paste.apply(crop.data(), scale, m, out.data(), W, H);
        return out;
    }
    Bytes expected(int mode = 0) const {
        Bytes out = frame;
        // Reference path: sharpen the whole crop in scalar form, then composite pixel by pixel.
        composite(sharpen(crop, scale, side, params.ksize, params.sigma, params.amount), side, mask, mode, m, out, W, H);
        return out;
    }
};

// A crop that overshoots 0..1 a little, a soft round mask with a noisy edge,
// a noisy frame and a rotated, scaled placement with a fractional offset.
Scene makeScene(int side, int W, int H, uint32_t seed, double angle = 0.3, double zoom = 1.17) {
    // A fixed seed makes every scene reproducible, which the thread test relies on when parent and
    // child rebuild the same scenes.
    std::mt19937 rng(seed);
    // Values slightly outside 0..1 exercise the clamp at both ends.
    std::uniform_real_distribution<float> value(-0.1f, 1.1f);
    std::uniform_int_distribution<int> byte(0, 255), jitter(-40, 40);
    Scene s;
    s.side = side;
    s.W = W;
    s.H = H;
    s.crop.resize(3 * side * side);
    for (float& v : s.crop) v = value(rng);
    s.mask.resize(side * side);
    const double c = (side - 1) / 2.0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // rr is 0 at the centre and 1 half a side away. For side 32, pixel (15, 15) gives rr
            // of about 0.044.
            const double rr = std::hypot(x - c, y - c) / (side / 2.0);
            // The mask is 255 for rr <= 0.625 and 0 for rr >= 1, with a linear ramp between.
            const int v = static_cast<int>(std::lround(255 * std::clamp(1.6 - 1.6 * rr, 0.0, 1.0)));
            // Only ramp levels get jitter, and they stay within 1..254, so the solid core and the
            // empty outside keep exact 255 and 0.
            s.mask[y * side + x] = static_cast<uint8_t>(v == 0 || v == 255 ? v : std::clamp(v + jitter(rng), 1, 254));
        }
    s.frame.resize(static_cast<size_t>(W) * H * 3);
    for (uint8_t& v : s.frame) v = static_cast<uint8_t>(byte(rng));
    // Zoom times rotation. The offset in m2 and m5 puts the crop centre (h, h) at (cx, cy).
    const float ca = static_cast<float>(zoom * std::cos(angle)), sa = static_cast<float>(zoom * std::sin(angle));
    // The fractional centre keeps every frame pixel off whole source positions.
    const float cx = W / 2.0f + 0.37f, cy = H / 2.0f - 0.61f, h = side / 2.0f;
    const float m[6] = {ca, -sa, cx - ca * h + sa * h, sa, ca, cy - sa * h - ca * h};
    std::copy(m, m + 6, s.m);
    return s;
}

// Flat 6x6 blocks of whole values with no sharpening: every filtered value
// lands next to a whole number, where truncation exposes any change in the
// order of the sums.
Scene makeBlockScene(int side, int W, int H, uint32_t seed, double angle, double zoom) {
    // Keeps makeScene's mask, frame and matrix, and replaces only the crop.
    Scene s = makeScene(side, W, H, seed, angle, zoom);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> level(0, 255);
    // The block count is ceil(side/6): 16 for side 96 and 22 for side 128.
    std::vector<float> levels(3 * ((side + 5) / 6) * ((side + 5) / 6));
    for (float& v : levels) v = static_cast<float>(level(rng));
    const int blocks = (side + 5) / 6;
    for (int ch = 0; ch < 3; ++ch)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                s.crop[ch * side * side + y * side + x] = levels[(ch * blocks + y / 6) * blocks + x / 6];
    // Levels are already 0..255, so the scale is 1.
    s.scale = 1.0f;
    // With amount 0 the sharpened plane equals the scaled plane, leaving only interpolation sums
    // to differ.
    s.params.amount = 0.0f;
    return s;
}

// Where two frames first differ, for failure messages.
std::string firstDifference(const Bytes& got, const Bytes& want, int W) {
    // Byte i belongs to pixel i/3. For W = 64, byte 200 is pixel 66, which is (2, 1), channel 2.
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "pixel (" + std::to_string(i / 3 % W) + ", " + std::to_string(i / 3 / W) + ") channel " +
                   std::to_string(i % 3) + ": " + std::to_string(got[i]) + " vs " + std::to_string(want[i]);
    return "none";
}

// Compares with EXPECT_TRUE so a failure prints one located difference rather than two whole
// frames.
#define EXPECT_SAME_FRAME(got, want, W) \
    EXPECT_TRUE((got) == (want)) << "first difference at " << firstDifference(got, want, W) << "; "

// Runs fn in a fresh process (the worker count and the once-only log line
// belong to the process); fn returns the child's exit status.
template <class Fn>
void inFreshProcess(Fn fn, const ::testing::Matcher<const std::string&>& stderrMatcher) {
    // The threadsafe style re-executes the test binary for the child and runs only the current
    // test there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::_Exit skips static destructors and atexit handlers, so fn's return value becomes the
    // exit code directly.
    EXPECT_EXIT(std::_Exit(fn()), ::testing::ExitedWithCode(0), stderrMatcher);
}

}  // namespace

// ---- Tables.

TEST(PasteTables, LanczosRowsAreNormalisedWindowSamples) {
    const std::vector<float> t = zo::pasteLanczosTable();
    // 32 phases of 8 taps.
    ASSERT_EQ(t.size(), 256u);
    // Phase 0 puts all weight on tap 3, the pixel ix itself, since taps start at ix-3.
    EXPECT_THAT(std::vector<float>(t.begin(), t.begin() + 8), ::testing::ElementsAre(0, 0, 0, 1, 0, 0, 0, 0));
    // sinc(u)·sinc(u/4), the four-lobe Lanczos window.
    auto L = [](double u) {
        const double pi = M_PI;
        return u == 0 ? 1.0 : std::sin(pi * u) / (pi * u) * std::sin(pi * u / 4) / (pi * u / 4);
    };
    for (int p = 1; p < 32; ++p) {
        double raw[8], sum = 0, got = 0;
        // Tap i sits p/32 + 3 - i pixels from the sample. At p = 16, taps 3 and 4 sit at +0.5 and
        // -0.5.
        for (int i = 0; i < 8; ++i) sum += raw[i] = L(p / 32.0 + 3 - i);
        for (int i = 0; i < 8; ++i) {
            EXPECT_NEAR(t[8 * p + i], raw[i] / sum, 2e-7) << "phase " << p << " tap " << i;
            got += t[8 * p + i];
        }
        EXPECT_NEAR(got, 1.0, 1e-6);
    }
    EXPECT_FLOAT_EQ(t[8 * 16 + 3], t[8 * 16 + 4]);  // half a pixel: symmetric
}

TEST(PasteTables, BilinearAndBicubic) {
    const std::vector<float> bl = zo::pasteBilinearTable(), bc = zo::pasteBicubicTable();
    // 32 phases with 2 taps each, and 32 with 4.
    ASSERT_EQ(bl.size(), 64u);
    ASSERT_EQ(bc.size(), 128u);
    for (int p = 0; p < 32; ++p) {
        // 1 - p/32 and p/32 are exact in float, so exact equality is used.
        EXPECT_EQ(bl[2 * p], 1.0f - p / 32.0f);
        EXPECT_EQ(bl[2 * p + 1], p / 32.0f);
        EXPECT_NEAR(bc[4 * p] + bc[4 * p + 1] + bc[4 * p + 2] + bc[4 * p + 3], 1.0f, 1e-6f);
    }
    // Phase 0 of the bicubic table selects tap 1, the pixel ix, since taps start at ix-1.
    EXPECT_THAT(std::vector<float>(bc.begin(), bc.begin() + 4), ::testing::ElementsAre(0, 1, 0, 0));
    // Keys' cubic with A = -0.75: w(1.5) = A(3.375 - 11.25 + 12 - 4) = -0.09375, and w(0.5) =
    // 1.25·0.125 - 2.25·0.25 + 1 = 0.59375.
    EXPECT_FLOAT_EQ(bc[64], -0.09375f);  // t = 0.5 with A = -0.75
    EXPECT_FLOAT_EQ(bc[65], 0.59375f);
    EXPECT_FLOAT_EQ(bc[66], 0.59375f);
    EXPECT_FLOAT_EQ(bc[67], -0.09375f);
}

// The mask level is worked out in integers; it must equal the float
// formula over the bilinear table, rounded half to even, everywhere.
TEST(PasteTables, MaskLevelEqualsTheFloatFormula) {
    const std::vector<float> bl = zo::pasteBilinearTable();
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int quad = 0; quad < 300; ++quad) {
        uint8_t m[4];
        // Quads 0 to 3 are all 0, all 255, all 128 and all 1; the remaining quads are random
        // bytes.
        for (uint8_t& v : m) v = static_cast<uint8_t>(quad < 2 ? 255 * quad : quad < 4 ? (quad == 2 ? 128 : 1) : byte(rng));
        for (int px = 0; px < 32; ++px)
            for (int py = 0; py < 32; ++py) {
                const float *wx = &bl[2 * px], *wy = &bl[2 * py];
                // The same weights and summation order as the mask coverage in compositePixel.
                const float a = (m[0] * wx[0] + m[1] * wx[1]) * wy[0] + (m[2] * wx[0] + m[3] * wx[1]) * wy[1];
                ASSERT_EQ(zo::simd::pasteMaskLevel(m, 2, 0, 0, px, py), static_cast<int>(std::nearbyint(a)))
                    << int(m[0]) << " " << int(m[1]) << " " << int(m[2]) << " " << int(m[3]) << " phases " << px << " "
                    << py;
            }
    }
}

// ---- Construction.

TEST(PasteConstruct, RefusesBadParameters) {
    struct Case {
        int side;
        size_t maskBytes;
        zo::PasteParams params;
        const char* message;
    };
    // Covers the mask size, the side, odd and positive ksize, and finite positive sigma printed
    // with %f. It also covers ksize against the side, including INT_MAX, whose value must appear
    // in the message.
    const Case cases[] = {
        {8, 63, {1.3f, 2.0f, 5}, "paste: mask size"},
        {8, 65, {1.3f, 2.0f, 5}, "paste: mask size"},
        {0, 0, {1.3f, 2.0f, 5}, "paste: crop side must be positive"},
        {-2, 4, {1.3f, 2.0f, 5}, "paste: crop side must be positive"},
        {8, 64, {1.3f, 2.0f, 12}, "paste: ksize must be odd"},
        {8, 64, {1.3f, 2.0f, 0}, "paste: ksize must be odd"},
        {8, 64, {1.3f, 2.0f, -3}, "paste: ksize must be positive"},
        {8, 64, {1.3f, 0.0f, 5}, "paste: sigma must be a positive finite number, got 0.000000"},
        {8, 64, {1.3f, -1.0f, 5}, "paste: sigma must be a positive finite number, got -1.000000"},
        {8, 64, {1.3f, kNaN, 5}, "paste: sigma must be a positive finite number, got nan"},
        {8, 64, {1.3f, kInf, 5}, "paste: sigma must be a positive finite number, got inf"},
        {4, 16, {1.3f, 2.0f, 9}, "paste: ksize 9 too large for crop side 4"},
        {1, 1, {1.3f, 2.0f, 3}, "paste: ksize 3 too large for crop side 1"},
        {8, 64, {1.3f, 2.0f, 2147483647}, "paste: ksize 2147483647 too large for crop side 8"},
    };
    // Each case must throw a runtime_error with exactly its message.
    for (const Case& c : cases) {
        try {
            zo::Paste p(Bytes(c.maskBytes, 255), c.side, c.params);
            ADD_FAILURE() << "accepted, expected " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The largest kernel a crop takes, and the smallest crop.
    EXPECT_NO_THROW(zo::Paste(Bytes(16, 255), 4, {1.3f, 2.0f, 7}));
    EXPECT_NO_THROW(zo::Paste(Bytes(1, 255), 1, {1.3f, 1e-30f, 1}));
}

TEST(PasteConstruct, FastModeFromEnvironment) {
    // Leading digits are read ("2abc" gives 2). Values outside 0..2, text, empty strings and
    // overflowing numbers all give mode 0.
    const std::pair<const char*, int> cases[] = {{nullptr, 0}, {"0", 0}, {"1", 1}, {"2", 2}, {"2abc", 2},
                                                 {"3", 0},     {"-1", 0}, {"x", 0}, {"", 0},  {"99999999999999999999", 0}};
    for (const auto& [value, mode] : cases) {
        zotest::ScopedEnv env("ZO_PASTE_FAST", value);
        // With default parameters, only the mode is under test.
        EXPECT_EQ(zo::Paste(Bytes(64, 255), 8, {}).mode(), mode) << (value ? value : "(unset)");
    }
}

TEST(PasteConstruct, KernelSizeFromEnvironmentOnlyShrinks) {
    // Only an odd value of at least 3 and no larger than the configured ksize (9) is taken: 11, 4,
    // 2, 1 and -5 all leave 9. A trailing suffix is ignored, as with "7z".
    const std::pair<const char*, int> cases[] = {{nullptr, 9}, {"5", 5}, {"3", 3},  {"9", 9}, {"7z", 7},
                                                 {"11", 9},    {"4", 9}, {"1", 9},  {"2", 9}, {"-5", 9},
                                                 {"x", 9},     {"", 9}};
    for (const auto& [value, ksize] : cases) {
        zotest::ScopedEnv env("ZO_PASTE_KSIZE", value);
        EXPECT_EQ(zo::Paste(Bytes(64, 255), 8, {1.3f, 2.0f, 9}).ksize(), ksize) << (value ? value : "(unset)");
    }
    // The shrunken kernel is the one the unsharp mask uses.
    zotest::ScopedEnv env("ZO_PASTE_KSIZE", "5");
    Scene s = makeScene(24, 50, 40, 7);
    s.params.ksize = 9;
    Bytes got = s.run();
    s.params.ksize = 5;
    EXPECT_SAME_FRAME(got, s.expected(), s.W);
}

// ---- Compositing.

TEST(PasteApply, WholePixelTranslationCopiesTheSharpenedCrop) {
    for (int mode : {0, 1, 2}) {
        zotest::ScopedEnv env("ZO_PASTE_FAST", std::to_string(mode).c_str());
        for (float amount : {1.3f, 0.0f}) {
            // Full opacity and a whole-pixel offset land every source position on phase 0 with
            // alpha 1, so all three filters copy the sharpened crop.
            Scene s = makeScene(20, 48, 40, 11);
            s.mask.assign(s.side * s.side, 255);
            s.params.amount = amount;
            const int ox = 13, oy = 9;
            const float m[6] = {1, 0, ox, 0, 1, oy};
            std::copy(m, m + 6, s.m);
            const Bytes got = s.run(mode);
            const Planes sharp = sharpen(s.crop, 255.0f, s.side, s.params.ksize, s.params.sigma, amount);
            for (int Y = 0; Y < s.H; ++Y)
                for (int X = 0; X < s.W; ++X)
                    for (int ch = 0; ch < 3; ++ch) {
                        const size_t i = (static_cast<size_t>(Y) * s.W + X) * 3 + ch;
                        const bool inside = X >= ox && X < ox + s.side && Y >= oy && Y < oy + s.side;
                        uint8_t want = s.frame[i];
                        if (inside) {
                            const float v = sharp[ch * s.side * s.side + (Y - oy) * s.side + (X - ox)];
                            // Alpha 1 makes blend return the sharpened value truncated.
                            want = static_cast<uint8_t>(v);
                            // With amount 0, sharpen reduces to clamping scale times crop.
                            if (amount == 0.0f) {  // no sharpening: the scaled crop, clamped
                                const float c = 255.0f * s.crop[ch * s.side * s.side + (Y - oy) * s.side + (X - ox)];
                                EXPECT_EQ(want, static_cast<uint8_t>(std::clamp(c, 0.0f, 255.0f)));
                            }
                        }
                        ASSERT_EQ(got[i], want) << "mode " << mode << " amount " << amount << " at (" << X << ", "
                                                << Y << ") channel " << ch;
                    }
        }
    }
}

TEST(PasteApply, MatchesScalarFormInEveryMode) {
    for (int mode : {0, 1, 2}) {
        zotest::ScopedEnv env("ZO_PASTE_FAST", std::to_string(mode).c_str());
        // Centred; clipped by the frame's corner; a crop below 8 pixels (no
        // Lanczos interior); a shrinking, mirrored placement.
        Scene centred = makeScene(48, 90, 70, 1);
        Scene clipped = makeScene(40, 50, 40, 2, -0.7, 1.5);
        // Shifts the placement so it runs off the frame's top-left corner.
        clipped.m[2] -= 20, clipped.m[5] -= 25;
        Scene tiny = makeScene(5, 20, 16, 3, 0.2, 2.3);
        // Side 5 still accepts ksize 9: h = 4 mirrors -4..8 into 4..0.
        tiny.params.ksize = 9;
        Scene mirrored = makeScene(36, 40, 40, 4, 0.1, 0.8);
        // Negating the x column mirrors the crop horizontally; adding 28 brings it back into the
        // frame.
        mirrored.m[0] = -mirrored.m[0], mirrored.m[3] = -mirrored.m[3], mirrored.m[2] += 28;
        Scene blocks = makeBlockScene(96, 130, 120, 5, 0.25, 1.1);
        for (const Scene* s : {&centred, &clipped, &tiny, &mirrored, &blocks}) {
            const Bytes got = s->run(mode);
            EXPECT_SAME_FRAME(got, s->expected(mode), s->W) << "mode " << mode << " side " << s->side;
            // Ensures something was drawn, so the equality with the reference is not vacuous.
            EXPECT_NE(got, s->frame);
        }
    }
}

// Isolated mask bytes on a zero mask: a composited pixel reads crop pixels
// up to four columns and rows from a nonzero byte, and those must be
// sharpened like every other.
TEST(PasteApply, IsolatedMaskBytesMatchScalarFormInEveryMode) {
    for (int mode : {0, 1, 2}) {
        zotest::ScopedEnv env("ZO_PASTE_FAST", std::to_string(mode).c_str());
        Scene s = makeScene(80, 120, 110, 7, 0.15, 1.3);
        s.mask.assign(s.side * s.side, 0);
        for (int y : {3, 19, 43, 76})
            for (int x : {3, 12, 28, 35, 60, 76}) s.mask[y * s.side + x] = static_cast<uint8_t>(90 + x + y);
        const Bytes got = s.run(mode);
        EXPECT_SAME_FRAME(got, s.expected(mode), s.W) << "mode " << mode;
        EXPECT_NE(got, s.frame);
    }
}

TEST(PasteApply, MaskAllZeroLeavesFrameAndAll255FadesOnlyAtTheRim) {
    Scene s = makeScene(32, 80, 60, 5);
    s.mask.assign(s.side * s.side, 0);
    // Zero coverage everywhere leaves every frame byte as it was.
    EXPECT_EQ(s.run(), s.frame);

    s.mask.assign(s.side * s.side, 255);
    const Bytes got = s.run();
    EXPECT_SAME_FRAME(got, s.expected(), s.W);
    // The frame centre maps deep inside the crop: alpha 1, so the pixel is the
    // filtered crop alone, whatever the frame held.
    Scene black = s, white = s;
    std::fill(black.frame.begin(), black.frame.end(), 0);
    std::fill(white.frame.begin(), white.frame.end(), 255);
    // The first byte of the centre pixel, which the scene's matrix maps near the crop centre.
    const size_t centre = (static_cast<size_t>(s.H / 2) * s.W + s.W / 2) * 3;
    // The results match across black and white frames only if the old byte was weighted by exactly
    // 0 there.
    EXPECT_EQ(black.run()[centre], white.run()[centre]);
}

TEST(PasteApply, SingularOrOutsideMatrixLeavesFrameUntouched) {
    Scene s = makeScene(16, 40, 30, 6);
    // The determinant is 1·4 - 2·2 = 0.
    const float singular[6] = {1, 2, 5, 2, 4, 5};
    // An x offset of 500 in a 40-wide frame.
    const float outside[6] = {1, 0, 500, 0, 1, 5};
    // A y offset of -40 with side 16 keeps every corner above row 0.
    const float above[6] = {1, 0, 5, 0, 1, -40};
    for (const float* m : {singular, outside, above}) {
        std::copy(m, m + 6, s.m);
        EXPECT_EQ(s.run(), s.frame);
    }
}

TEST(PasteApply, HugeAndNonFiniteMatricesAreHarmless) {
    Scene s = makeScene(16, 40, 30, 8);
    const float cases[][6] = {
        {kNaN, 0, 0, 0, 1, 0},       {1, 0, kNaN, 0, 1, 0},        {1, 0, 0, 0, 1, kNaN},
        {kInf, 0, 0, 0, 1, 0},       {kInf, 0, 0, 0, kInf, 0},     {1, 0, kInf, 0, 1, 0},
        {1e30f, 0, 0, 0, 1e30f, 0},  {1e30f, 1e30f, 0, 0, 1, 0},   {1, 0, -1e30f, 0, 1, 1e30f},
        {1e-30f, 0, 5, 0, 1e-30f, 5}, {1e-20f, 0, 5, 0, 1e-20f, 5}, {3e38f, -3e38f, 0, 3e38f, 3e38f, 0},
    };
    for (const auto& m : cases) {
        std::copy(m, m + 6, s.m);
        const Bytes got = s.run();
        // Nothing outside the frame was written, and NaN places nothing.
        EXPECT_EQ(got.size(), s.frame.size());
        // NaN in m0, m2 or m5 makes the mapped corners NaN, so nothing is placed.
        if (std::isnan(m[0]) || std::isnan(m[2]) || std::isnan(m[5])) {
            EXPECT_EQ(got, s.frame);
        } else if (std::all_of(m, m + 6, [](float v) { return std::isfinite(v); })) {
            EXPECT_SAME_FRAME(got, s.expected(), s.W);  // the scalar reference, byte for byte
        }
    }
}

TEST(PasteApply, NonFiniteCropValuesCountAsZero) {
    Scene s = makeScene(24, 60, 50, 9);
    // Poisons one value in each plane: NaN in R, +inf in G and -inf in B.
    s.crop[100] = kNaN;
    s.crop[24 * 24 + 300] = kInf;
    s.crop[2 * 24 * 24 + 50] = -kInf;
    EXPECT_SAME_FRAME(s.run(), s.expected(), s.W);
    // plane*(1+NaN) is NaN, which the clamp turns to 0 for every pixel.
    s.params.amount = kNaN;  // every plane NaN: a black crop
    EXPECT_SAME_FRAME(s.run(), s.expected(), s.W);
}

TEST(PasteApply, Side1024CompositesAnd1025FailsEveryCall) {
    Scene s;
    s.side = 1024;
    // A small kernel keeps the 1024-side reference run short.
    s.params.ksize = 3;
    s.crop.assign(3 * 1024 * 1024, 0.5f);
    for (size_t i = 0; i < s.crop.size(); i += 7) s.crop[i] = 0.9f;
    s.mask.assign(1024 * 1024, 255);
    // An offset of (3, 2) fits exactly: 3 + 1024 <= 1030 and 2 + 1024 = 1026.
    s.W = 1030, s.H = 1026;
    s.frame.assign(static_cast<size_t>(s.W) * s.H * 3, 17);
    const float m[6] = {1, 0, 3, 0, 1, 2};
    std::copy(m, m + 6, s.m);
    const Bytes got = s.run();
    const Planes sharp = sharpen(s.crop, 255.0f, 1024, 3, s.params.sigma, s.params.amount);
    Bytes want = s.frame;
    for (int y = 0; y < 1024; ++y)
        for (int x = 0; x < 1024; ++x)
            for (int ch = 0; ch < 3; ++ch)
                want[((static_cast<size_t>(y) + 2) * s.W + x + 3) * 3 + ch] =
                    static_cast<uint8_t>(sharp[ch * 1024 * 1024 + y * 1024 + x]);
    EXPECT_SAME_FRAME(got, want, s.W);

    // Side 1025 passes construction; only apply refuses it.
    zo::Paste big(Bytes(1025 * 1025, 255), 1025, {1.3f, 2.0f, 3});
    std::vector<float> crop(3 * 1025 * 1025, 0.5f);
    Bytes frame = s.frame;
    for (int call = 0; call < 2; ++call) {
        try {
            big.apply(crop.data(), 255.0f, m, frame.data(), s.W, s.H);
            ADD_FAILURE() << "side 1025 composited";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "paste: side > 1024");
        }
    }
    // A call that throws has written nothing.
    EXPECT_EQ(frame, s.frame);
}

// ---- The one-time log line.

TEST(PasteLog, PrintedOnceByTheFirstCallPastTheEarlyReturns) {
    inFreshProcess(
        [] {
            ::setenv("ZO_CORE_THREADS", "2", 1);
            Scene s = makeScene(16, 40, 30, 10);
            s.params.ksize = 5;
            Bytes frame = s.frame;
            zo::Paste paste(s.mask, s.side, s.params);
            const float singular[6] = {0, 0, 0, 0, 0, 0}, outside[6] = {1, 0, -100, 0, 1, 0};
            // A singular and an off-frame placement both return early without logging.
            paste.apply(s.crop.data(), 255.0f, singular, frame.data(), s.W, s.H);
            paste.apply(s.crop.data(), 255.0f, outside, frame.data(), s.W, s.H);
            // Flushes so the marker and the log line appear in the order they were produced.
            std::fflush(stderr);
            std::fputs("(early returns done)\n", stderr);
            paste.apply(s.crop.data(), 255.0f, s.m, frame.data(), s.W, s.H);
            zo::Paste other(s.mask, s.side, s.params);
            // A second Paste and a different frame width print nothing more, so the expected log
            // still shows the first call's 40x30 frame.
            other.apply(s.crop.data(), 255.0f, s.m, frame.data(), 33, 30);
            return 0;
        },
        ::testing::StrEq("(early returns done)\n[zo-paste] executor=cpu (side=16, ksize=5, threads=2) \u2014 40x30 frame\n"));
}

TEST(PasteLog, PrintedEvenWhenTheFirstCallFails) {
    inFreshProcess(
        [] {
            ::setenv("ZO_CORE_THREADS", "1", 1);
            zo::Paste big(Bytes(1025 * 1025, 0), 1025, {1.3f, 2.0f, 3});
            std::vector<float> crop(3 * 1025 * 1025, 0.0f);
            Bytes frame(64 * 48 * 3, 0);
            // Returns 0 only when apply throws, and the log line must still have been printed
            // first.
            const float m[6] = {0.05f, 0, 1, 0, 0.05f, 1};
            try {
                big.apply(crop.data(), 255.0f, m, frame.data(), 64, 48);
            } catch (const std::runtime_error&) {
                return 0;
            }
            return 1;
        },
        ::testing::StrEq("[zo-paste] executor=cpu (side=1025, ksize=3, threads=1) \u2014 64x48 frame\n"));
}

// ---- SIMD targets and worker counts.

class PasteTargets : public ::testing::Test {
protected:
    // Clears the target override so later tests see every supported target.
    void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

TEST_F(PasteTargets, EveryTargetGivesTheScalarFormsBytes) {
    const std::vector<int64_t> targets = zo::simd::supportedTargets();
    ASSERT_FALSE(targets.empty());
    Scene centred = makeScene(64, 100, 80, 21);
    Scene clipped = makeScene(40, 50, 40, 22, 2.5, 1.3);
    clipped.m[2] += 15, clipped.m[5] -= 10;
    Scene tiny = makeScene(6, 24, 20, 23, 0.9, 2.7);
    tiny.params.ksize = 5;
    Scene shrunk = makeScene(64, 60, 50, 24, -0.2, 0.45);
    Scene blocks = makeBlockScene(128, 170, 150, 25, -0.4, 1.05);
    const std::vector<const Scene*> scenes{&centred, &clipped, &tiny, &shrunk, &blocks};
    std::vector<Bytes> want;
    for (const Scene* s : scenes) want.push_back(s->expected());
    std::string seen;
    for (int64_t t : targets) {
        hwy::SetSupportedTargetsForTest(t);
        const std::string name = zo::simd::targetName(t);
        // The dispatched kernel must report the target just forced.
        EXPECT_EQ(zo::simd::compositeTailRowTarget(), name);
        seen += name + " ";
        for (size_t i = 0; i < scenes.size(); ++i)
            EXPECT_SAME_FRAME(scenes[i]->run(), want[i], scenes[i]->W) << "target " << name << " scene " << i;
    }
    // Prints the targets that were checked.
    std::printf("targets: %s\n", seen.c_str());
}

// The row kernel on its own: arbitrary source values and positions that probe
// every edge of the footprint.
TEST_F(PasteTargets, RowKernelEdgesOnEveryTarget) {
    const int side = 12, W = 40;
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> value(-300.0f, 600.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    // The row kernel reads interleaved RGBA; the fourth channel is set to 0 here.
    std::vector<float> rgba(side * side * 4);
    Planes planes(3 * side * side);
    for (int i = 0; i < side * side; ++i)
        for (int ch = 0; ch < 4; ++ch) {
            const float v = ch < 3 ? value(rng) : 0.0f;
            rgba[4 * i + ch] = v;
            if (ch < 3) planes[ch * side * side + i] = v;
        }
    Bytes mask(side * side);
    // Roughly 40 bytes in 256 are zero and the rest random, so coverage both skips and blends.
    for (uint8_t& v : mask) v = static_cast<uint8_t>(byte(rng) < 40 ? 0 : byte(rng));
    // Columns walk from left of the crop to right of it in x and, for a
    // second row, down its height in y, at every phase.
    std::vector<int32_t> colX(W), colY(W);
    // Each column steps 480 + 37 = 517, about half a pixel, from -1920 (-1.875 px) to near 17.8
    // px, past both crop edges.
    for (int k = 0; k < W; ++k) colX[k] = (k - 4) * 1024 * 15 / 32 + k * 37;
    Bytes row0(W * 3);
    for (uint8_t& v : row0) v = static_cast<uint8_t>(byte(rng));
    const std::vector<float> lz = zo::pasteLanczosTable(), bl = zo::pasteBilinearTable();

    struct RowCase {
        int32_t rowX, rowY;
        bool diagonal;
    };
    // Covers iy = -1 (both from -1024 and from -1), rows inside the crop, the last row 11, just
    // below it, row 12 (rejected), and a diagonal crossing.
    const RowCase rows[] = {{0, -1024, false}, {0, -1, false},          {16, 0, false},          {-500, 5 * 1024 + 700, false},
                            {0, 11 * 1024, false}, {0, 11 * 1024 + 1000, false}, {0, 12 * 1024, false}, {-2048, -3000, true}};
    for (int64_t t : zo::simd::supportedTargets()) {
        hwy::SetSupportedTargetsForTest(t);
        for (const RowCase& rc : rows) {
            for (int k = 0; k < W; ++k) colY[k] = rc.diagonal ? k * 700 : 0;
            Bytes got = row0, want = row0;
            // x0 and x1 are inclusive frame columns.
            zo::simd::compositeTailRow(rgba.data(), side, mask.data(), lz.data(), bl.data(), colX.data(), colY.data(),
                                       rc.rowX, rc.rowY, 0, W - 1, got.data());
            // The scalar form on the same positions, pixel by pixel.
            for (int X = 0; X < W; ++X)
                compositePixel(planes, side, mask, 0, colX[X] + rc.rowX, colY[X] + rc.rowY, &want[X * 3]);
            EXPECT_SAME_FRAME(got, want, W) << "target " << zo::simd::targetName(t) << " rowX " << rc.rowX
                                            << " rowY " << rc.rowY;
        }
        // x1 < x0 writes nothing.
        Bytes untouched = row0;
        zo::simd::compositeTailRow(rgba.data(), side, mask.data(), lz.data(), bl.data(), colX.data(), colY.data(), 0,
                                   0, 5, 4, untouched.data());
        EXPECT_EQ(untouched, row0);
    }
}

// The compositor's form of the row kernel (column-major planes, bordered
// mask) against the per-pixel scalar form: every footprint edge, rows whose
// length leaves a partial batch of lanes, on every target.
TEST_F(PasteTargets, ColumnRowKernelMatchesThePixelForm) {
    const int side = 13;
    std::mt19937 rng(32);
    std::uniform_real_distribution<float> value(-300.0f, 600.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    Planes planes(3 * side * side);
    for (float& v : planes) v = value(rng);
    Bytes mask(side * side);
    for (uint8_t& v : mask) v = static_cast<uint8_t>(byte(rng) < 40 ? 0 : byte(rng));
    // Planes are stored column by column with pad cells on every side, so each crop column is
    // contiguous in y.
    const size_t stride = zo::simd::pasteColumnStride(side), plane = zo::simd::pasteColumnPlaneFloats(side);
    const int pad = zo::simd::kPasteColumnPad;
    std::vector<float> cols(3 * plane, 0.0f);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                cols[c * plane + (x + pad) * stride + y + pad] = planes[(c * side + y) * side + x];
    const Bytes maskPad = zo::simd::pasteMaskPadded(mask.data(), side);
    const std::vector<float> lz = zo::pasteLanczosTable();
    // Widths 1, 7, 9 and 45 leave partial batches of lanes.
    for (int W : {1, 7, 9, 45}) {
        std::vector<int32_t> colX(W), colY(W);
        Bytes row0(W * 3);
        for (uint8_t& v : row0) v = static_cast<uint8_t>(byte(rng));
        for (int64_t t : zo::simd::supportedTargets()) {
            hwy::SetSupportedTargetsForTest(t);
            for (int32_t rowY : {-1024, -1, 0, 6 * 1024 + 700, 12 * 1024 + 1000, 13 * 1024}) {
                for (int k = 0; k < W; ++k) {
                    colX[k] = (k - 4) * 1024 * 17 / 32 + k * 37;
                    colY[k] = rowY == 0 ? k * 650 - 2048 : 0;  // one row crosses the crop diagonally
                }
                // Pixels X = 2 .. W + 1 of frame rows whose first two pixels
                // stay: the row alone, then with a second row 0.7 pixel
                // further down and 0.3 pixel to the left.
                for (int32_t rows : {1, 2}) {
                    // The second row is offset by -307/1024 in x and 717/1024 in y.
                    const int32_t rowX[2] = {16, 16 - 307}, rowYs[2] = {rowY, rowY + 717};
                    Bytes got[2], want[2];
                    uint8_t* frameRows[2];
                    for (int r = 0; r < 2; ++r) {
                        // Two leading pixels of value 7 must survive, since the kernel writes from
                        // X = 2.
                        got[r].assign(6, 7);
                        got[r].insert(got[r].end(), row0.begin(), row0.end());
                        want[r] = got[r];
                        frameRows[r] = got[r].data();
                        // Only the first rows rows get the expected pixels; the other must stay as
                        // it was.
                        if (r < rows)
                            for (int k = 0; k < W; ++k)
                                compositePixel(planes, side, mask, 0, colX[k] + rowX[r], colY[k] + rowYs[r],
                                               &want[r][(k + 2) * 3]);
                    }
                    zo::simd::compositeTailRowsColumns(cols.data(), side, maskPad.data(), lz.data(), colX.data(),
                                                       colY.data(), rowX, rowYs, rows, 2, W + 1, frameRows);
                    for (int r = 0; r < 2; ++r)
                        EXPECT_SAME_FRAME(got[r], want[r], W + 2)
                            << "target " << zo::simd::targetName(t) << " W " << W << " rowY " << rowY << " rows "
                            << rows << " row " << r;
                }
            }
        }
    }
}

// The worker count is fixed per process: each count runs in its own child,
// which writes its frames for the parent to compare.
TEST(PasteThreads, OneAndFourWorkersGiveTheSameBytes) {
    // Four hardware threads are needed for the four-worker run.
    if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "needs 4 hardware threads";
    // The children re-run this test body up to their own EXPECT_EXIT, so they
    // find the parent's directory in the environment instead of making one.
    std::unique_ptr<zotest::TempDir> own;
    std::string dir;
    // A child sees the variable set by the parent and writes into the parent's directory.
    if (const char* inherited = std::getenv("ZO_PASTE_TEST_OUT")) {
        dir = inherited;
    } else {
        own = std::make_unique<zotest::TempDir>();
        dir = own->path();
    }
    zotest::ScopedEnv shareDir("ZO_PASTE_TEST_OUT", dir.c_str());
    // Seeded scenes rebuild identically in parent and children.
    auto scenes = [] {
        std::vector<Scene> out{makeScene(200, 320, 300, 41, 0.4, 1.2), makeScene(256, 256, 256, 42, -0.05, 1.0)};
        return out;
    };
    for (const char* threads : {"1", "4"}) {
        const std::string path = dir + "/" + threads;
        inFreshProcess(
            [&] {
                ::setenv("ZO_CORE_THREADS", threads, 1);
                // Exit status 3 fails the EXPECT_EXIT if the pool ignored the requested count.
                if (zo::pool::coreThreads() != std::atoi(threads)) return 3;
                std::string bytes;
                for (int mode : {0, 1, 2}) {
                    ::setenv("ZO_PASTE_FAST", std::to_string(mode).c_str(), 1);
                    for (const Scene& s : scenes()) {
                        const Bytes out = s.run(mode);
                        bytes.append(out.begin(), out.end());
                    }
                }
                zotest::writeFile(path, bytes);
                return 0;
            },
            ::testing::_);
    }
    const std::string one = zotest::readFile(dir + "/1"), four = zotest::readFile(dir + "/4");
    ASSERT_FALSE(one.empty());
    // Worker count must not change a byte.
    EXPECT_TRUE(one == four);
    std::string want;
    for (int mode : {0, 1, 2})
        for (const Scene& s : scenes()) {
            const Bytes out = s.expected(mode);
            want.append(out.begin(), out.end());
        }
    // Both runs must also equal the scalar reference.
    EXPECT_TRUE(one == want);
}
