/*
 * Checks that every TeethKernels form produces the same bits: the scalar reference, the dispatched
 * table, and one table per supported SIMD target. fp16 narrowing and widening are checked against
 * zo::floatToHalf and halfToFloatRow. Byte RGB to half planes and float plane to interleaved bytes
 * are checked against hand-computed values. The two half-precision scores are checked against the
 * scalar helpers in zo::simd. Rows of 37 elements give each target a full-vector body and a
 * remainder, and probes sit at the start, middle and end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zo/bundle/half.h"
#include "zo/simd/targets.h"
#include "zo/simd/teeth_kernels.h"

namespace {

using zo::simd::TeethKernels;

// The scalar reference, the dispatched entry points and every compiled copy
// this CPU runs.
std::vector<TeethKernels> allForms() {
    // A target table without narrowToHalf fails the expectation and is left out, so later tests
    // never call through a null pointer.
    std::vector<TeethKernels> v = {zo::simd::teethKernelsScalar(), zo::simd::teethKernelsDispatched()};
    for (int64_t t : zo::simd::supportedTargets()) {
        TeethKernels k = zo::simd::teethKernelsFor(t);
        EXPECT_NE(k.narrowToHalf, nullptr) << zo::simd::targetName(t);
        if (k.narrowToHalf) v.push_back(k);
    }
    return v;
}

// Same bits, element by element (NaN patterns included).
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // Compares raw bits, so NaN payloads and the sign of zero count. Empty vectors skip memcmp,
    // whose pointers may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

uint32_t bitsOf(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

// Each value as a vector of 37 (a full-vector body and a remainder on every
// target), placed at every position.
uint16_t narrowOne(const TeethKernels& k, float x, size_t at) {
    // Only out[at] is read; the 0.25 filler gives every other lane an ordinary value.
    std::vector<float> in(37, 0.25f);
    std::vector<uint16_t> out(37);
    in[at] = x;
    k.narrowToHalf(in.data(), out.data(), in.size());
    return out[at];
}

TEST(TeethKernels, NarrowingBitPatterns) {
    // Narrowing rounds to nearest, ties to even. 65520 rounds up to infinity while 65519 stays at
    // 0x7BFF. 2^-25 is exactly half the smallest subnormal and ties to 0, while just above it
    // gives 0x0001. 3 * 2^-25 ties to the even 0x0002. 1 + 2^-11 ties down to 0x3C00, and 1 + 3 *
    // 2^-11 ties up to 0x3C02.
    const float e25 = std::ldexp(1.0f, -25);
    struct Case {
        float x;
        uint16_t h;
    };
    const Case cases[] = {
        {65519.0f, 0x7BFF}, {65520.0f, 0x7C00}, {-65520.0f, 0xFC00}, {e25, 0x0000},
        {std::nextafter(e25, 1.0f), 0x0001}, {3 * e25, 0x0002}, {1.0f + std::ldexp(1.0f, -11), 0x3C00},
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02}, {-0.0f, 0x8000}, {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -14), 0x0400}, {std::numeric_limits<float>::infinity(), 0x7C00}, {1e30f, 0x7C00},
    };
    for (const TeethKernels& k : allForms())
        for (const Case& c : cases)
            for (size_t at : {size_t(0), size_t(17), size_t(36)})
                EXPECT_EQ(narrowOne(k, c.x, at), c.h) << k.target << " x=" << c.x << " at " << at;
}

TEST(TeethKernels, NarrowingAgreesWithTheEngineConversion) {
    std::mt19937 rng(5);
    std::vector<float> in;
    for (int i = 0; i < 200000; ++i) {
        // Random bit patterns over the exponents that matter, plus exact ties.
        const uint32_t e = 95 + rng() % 50, m = rng() & 0x7FFFFF;
        // Clears the 13 mantissa bits fp16 drops and sets the highest of them, making the value an
        // exact halfway case.
        const uint32_t tie = (rng() % 4 == 0) ? ((m & ~0x1FFFu) | 0x1000u) : m;
        const uint32_t b = ((rng() & 1u) << 31) | (e << 23) | tie;
        float x;
        std::memcpy(&x, &b, 4);
        in.push_back(x);
    }
    std::vector<uint16_t> out(in.size());
    for (const TeethKernels& k : allForms()) {
        k.narrowToHalf(in.data(), out.data(), in.size());
        size_t bad = 0;
        for (size_t i = 0; i < in.size(); ++i) bad += out[i] != zo::floatToHalf(in[i]);
        EXPECT_EQ(bad, 0u) << k.target;
    }
}

TEST(TeethKernels, WideningIsExact) {
    std::vector<uint16_t> all;
    for (uint32_t h = 0; h < 65536; ++h)
        if (((h >> 10) & 0x1F) != 0x1F) all.push_back(uint16_t(h));  // finite patterns
    std::vector<float> want(all.size()), got(all.size());
    zo::halfToFloatRow(all.data(), want.data(), all.size());
    for (const TeethKernels& k : allForms()) {
        k.widenHalf(all.data(), got.data(), all.size());
        EXPECT_TRUE(sameBits(got, want)) << k.target;
        // The smallest subnormal and the largest finite half.
        const uint16_t two[2] = {0x0001, 0x7BFF};
        float w[2];
        k.widenHalf(two, w, 2);
        EXPECT_EQ(w[0], std::ldexp(1.0f, -24));
        EXPECT_EQ(w[1], 65504.0f);
    }
}

TEST(TeethKernels, BytesToHalfPlanes) {
    for (const TeethKernels& k : allForms()) {
        // 37 pixels, the first four 0, 1, 128, 255 in R; planes 40 apart.
        std::vector<uint8_t> rgb(37 * 3);
        // The other bytes are i * 7 wrapped to 8 bits, so every channel gets varied values.
        for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
        const uint8_t probe[4] = {0, 1, 128, 255};
        for (int i = 0; i < 4; ++i) rgb[3 * i] = probe[i];
        std::vector<uint16_t> out(3 * 40, 0xABCD);
        k.rgbBytesToHalfPlanes(rgb.data(), out.data(), 40, 37);
        EXPECT_EQ(out[0], 0x0000) << k.target;
        // 1/255 narrows to 0x1C04 and 128/255 narrows to 0x3804.
        EXPECT_EQ(out[1], 0x1C04) << k.target;
        EXPECT_EQ(out[2], 0x3804) << k.target;
        EXPECT_EQ(out[3], 0x3C00) << k.target;
        for (int c = 0; c < 3; ++c) {
            for (int i = 0; i < 37; ++i)
                EXPECT_EQ(out[c * 40 + i], zo::floatToHalf(float(rgb[3 * i + c]) / 255.0f)) << k.target;
            // Plane stride 40 with n 37: the three padding slots of each plane keep the 0xABCD
            // filler.
            for (int i = 37; i < 40; ++i) EXPECT_EQ(out[c * 40 + i], 0xABCD) << k.target;  // past n: untouched
        }
    }
}

TEST(TeethKernels, PlaneToInterleavedBytes) {
    struct Case {
        float v;
        uint8_t b;
    };
    // Values are scaled by 255, clamped to 0..255, and NaN becomes 0; for example 0.1 * 255 = 25.5
    // gives 26.
    const Case cases[] = {{0.5f, 128}, {0.1f, 26}, {126.5f / 255.0f, 126}, {-0.3f, 0}, {1.7f, 255},
                          {std::numeric_limits<float>::quiet_NaN(), 0}, {1.0f, 255}, {0.0f, 0},
                          {-std::numeric_limits<float>::infinity(), 0}, {std::numeric_limits<float>::infinity(), 255}};
    for (const TeethKernels& k : allForms())
        for (const Case& c : cases)
            for (size_t at : {size_t(0), size_t(20), size_t(36)}) {
                std::vector<float> in(37, 0.2f);
                in[at] = c.v;
                // 3 * 37 - 2 = 109 bytes ends at index 108, the first byte of the last pixel. Only
                // byte 0 of each triple is written; bytes 1 and 2 must keep 0x5A.
                std::vector<uint8_t> out(3 * 37 - 2, 0x5A);
                k.planeToInterleavedBytes(in.data(), out.data(), 37);
                EXPECT_EQ(out[3 * at], c.b) << k.target << " v=" << c.v;
                // Pixel 1 keeps the 0.2 filler: 0.2 * 255 = 51.
                EXPECT_EQ(out[3], 51);
                for (size_t i = 0; i + 1 < 37; ++i) {
                    EXPECT_EQ(out[3 * i + 1], 0x5A);
                    EXPECT_EQ(out[3 * i + 2], 0x5A);
                }
            }
}

// Random inputs of every length 0..70 through every form: the same bits as
// the scalar reference.
TEST(TeethKernels, EveryTargetMatchesTheScalarReference) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), pos(0.0f, 1.0f);
    const TeethKernels ref = zo::simd::teethKernelsScalar();
    for (uint64_t n = 0; n <= 70; ++n) {
        std::vector<float> f(n), w(n), scaledRef(n), scaled(n);
        std::vector<uint16_t> a(3 * n), b(3 * n), hw(n), h(n), hRef(n);
        std::vector<uint8_t> rgb(3 * n), bytes(3 * n + 1), bytesRef(3 * n + 1);
        std::vector<float> wide(n), wideRef(n);
        for (uint64_t i = 0; i < n; ++i) {
            // Every fifth value is scaled by 1e-4 so that some narrow into fp16 subnormals, and
            // every fourth weight is 0.
            f[i] = unit(rng) * (i % 5 == 0 ? 1e-4f : 1.3f);
            w[i] = i % 4 == 0 ? 0.0f : pos(rng);
            hw[i] = zo::floatToHalf(pos(rng));
        }
        for (auto& x : a) x = zo::floatToHalf(pos(rng));
        for (auto& x : b) x = zo::floatToHalf(pos(rng));
        for (auto& x : rgb) x = uint8_t(rng());
        ref.narrowToHalf(f.data(), hRef.data(), n);
        ref.widenHalf(hRef.data(), wideRef.data(), n);
        ref.narrowToHalfScaled(f.data(), w.data(), scaledRef.data(), n);
        ref.planeToInterleavedBytes(f.data(), bytesRef.data(), n);
        const float scoreRef = ref.halfPatchScore(a.data(), b.data(), hw.data(), n);
        const float distRef = ref.weightedHalfDistanceRange(a.data(), b.data(), w.data(), n, n / 3, n);
        // Plane stride n + 1 with filler 7 checks that the one padding slot of each plane stays
        // untouched in every form.
        std::vector<uint16_t> planesRef(3 * n + 3, 7), planes(3 * n + 3, 7);
        ref.rgbBytesToHalfPlanes(rgb.data(), planesRef.data(), n + 1, n);
        for (const TeethKernels& k : allForms()) {
            SCOPED_TRACE(std::string(k.target) + " n=" + std::to_string(n));
            k.narrowToHalf(f.data(), h.data(), n);
            EXPECT_EQ(h, hRef);
            k.widenHalf(hRef.data(), wide.data(), n);
            EXPECT_TRUE(sameBits(wide, wideRef));
            k.narrowToHalfScaled(f.data(), w.data(), scaled.data(), n);
            EXPECT_TRUE(sameBits(scaled, scaledRef));
            // bytes is cleared before each form so that any untouched bytes must also match the
            // reference buffer.
            std::fill(bytes.begin(), bytes.end(), 0);
            k.planeToInterleavedBytes(f.data(), bytes.data(), n);
            EXPECT_EQ(bytes, bytesRef);
            k.rgbBytesToHalfPlanes(rgb.data(), planes.data(), n + 1, n);
            EXPECT_EQ(planes, planesRef);
            EXPECT_EQ(bitsOf(k.halfPatchScore(a.data(), b.data(), hw.data(), n)), bitsOf(scoreRef));
            EXPECT_EQ(bitsOf(k.weightedHalfDistanceRange(a.data(), b.data(), w.data(), n, n / 3, n)),
                      bitsOf(distRef));
        }
    }
}

TEST(TeethKernels, Scores) {
    const uint64_t n = 37;
    std::vector<uint16_t> a(3 * n), b(3 * n), w(n);
    std::vector<float> wf(n);
    std::mt19937 rng(3);
    for (auto& x : a) x = zo::floatToHalf(float(rng() % 1000) / 1000.0f);
    for (auto& x : b) x = zo::floatToHalf(float(rng() % 1000) / 1000.0f);
    for (uint64_t i = 0; i < n; ++i) {
        w[i] = zo::floatToHalf(0.5f);
        // Every third weight is zero, alternating +0 and -0, so the range sum must skip both
        // signs.
        wf[i] = i % 3 == 0 ? (i % 2 ? -0.0f : 0.0f) : 0.75f;
    }
    for (const TeethKernels& k : allForms()) {
        // Identical patches and zero-length inputs must both give exactly +0 (bits 0).
        EXPECT_EQ(bitsOf(k.halfPatchScore(a.data(), a.data(), w.data(), n)), 0u) << k.target;
        EXPECT_EQ(bitsOf(k.halfPatchScore(a.data(), b.data(), w.data(), 0)), 0u) << k.target;
        // One pixel by hand: the mean of the three fp16 differences, times 0.5.
        float sum = 0;
        for (int c = 0; c < 3; ++c)
            sum += zo::simd::roundToHalf(std::fabs(zo::simd::floatOfHalf(a[c * n]) - zo::simd::floatOfHalf(b[c * n])));
        const float one = zo::simd::roundToHalf(zo::simd::roundToHalf(sum / 3.0f) * 0.5f);
        std::vector<uint16_t> a1 = {a[0], a[n], a[2 * n]}, b1 = {b[0], b[n], b[2 * n]};
        EXPECT_EQ(k.halfPatchScore(a1.data(), b1.data(), w.data(), 1), one) << k.target;
        // Zero weights (either sign) add nothing; weights indexed by pixel.
        float dist = 0;
        // Skipping zero weights matches the kernel, which adds nothing for them.
        for (uint64_t i = 5; i < n; ++i)
            if (wf[i] != 0.0f) dist += wf[i] * zo::simd::halfMeanDiff(a.data(), b.data(), n, i);
        EXPECT_EQ(k.weightedHalfDistanceRange(a.data(), b.data(), wf.data(), n, 5, n), dist) << k.target;
        EXPECT_EQ(bitsOf(k.weightedHalfDistanceRange(a.data(), b.data(), wf.data(), n, 0, n)),
                  bitsOf(zo::simd::weightedHalfDistance(a.data(), b.data(), wf.data(), n)));
        // An empty range (9, 9) must give +0.
        EXPECT_EQ(bitsOf(k.weightedHalfDistanceRange(a.data(), b.data(), wf.data(), n, 9, 9)), 0u);
    }
}

}  // namespace
