// The engine's fp16 conversions: single to half, rounded to nearest even,
// and the widening of a row of halves.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "zo/bundle/half.h"

namespace {

// The processor's own single-to-half conversion.
uint16_t f16c(float x) { return uint16_t(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT)); }

// The IEEE widening of one half, built from its fields (NaNs come out quiet).
uint32_t referenceBits(uint16_t h) {
    // The sign moves from bit 15 to bit 31; the exponent has five bits and the mantissa ten.
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    const uint32_t exp = (h >> 10) & 0x1f;
    uint32_t mant = h & 0x3ff;
    // For an all-ones exponent, a zero mantissa gives infinity. Otherwise the float's quiet bit is
    // set and the payload moves to the top of the 23-bit mantissa.
    if (exp == 0x1f) return sign | 0x7f800000u | (mant ? 0x400000u | (mant << 13) : 0);
    // For normal halves the bias changes from 15 to 127, hence the added 112. For example, 1.0 is
    // 0x3C00 with exponent 15, which becomes 127 and gives 0x3F800000.
    if (exp != 0) return sign | ((exp + 112) << 23) | (mant << 13);
    if (mant == 0) return sign;
    // A subnormal half is mant times 2^-24, and 113 is the float exponent of 2^-14. Each shift
    // that moves the top bit toward 0x400 lowers the exponent by one. For 0x0001, ten shifts give
    // 103, which is 2^-24.
    int e = 113;  // subnormal: normalise
    while (!(mant & 0x400)) {
        mant <<= 1;
        --e;
    }
    // The leading one, now implicit, is masked off.
    return sign | (uint32_t(e) << 23) | ((mant & 0x3ff) << 13);
}

uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }

TEST(FloatToHalf, RoundsToNearestEven) {
    struct Case {
        float in;
        uint16_t out;
    };
    // 65519 rounds down to the largest finite half, 65504, but the midpoint 65520 rounds to
    // infinity. 2^-25 is exactly half the smallest subnormal and ties to even zero, while
    // 1.5×2^-25 lies above half and rounds up to 0x0001.
    const Case cases[] = {
        {0.0f, 0x0000},      {-0.0f, 0x8000},        {1.0f, 0x3C00},          {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},  {65519.0f, 0x7BFF},     {65520.0f, 0x7C00},      {65536.0f, 0x7C00},
        {1e30f, 0x7C00},     {-1e30f, 0xFC00},       {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -25), 0x0000},             {std::ldexp(1.5f, -25), 0x0001},
        {std::ldexp(1.0f, -14), 0x0400},             {std::ldexp(1.0f, -26), 0x0000},
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {std::numeric_limits<float>::quiet_NaN(), 0x7C00},
    };
    for (const Case& c : cases) EXPECT_EQ(zo::floatToHalf(c.in), c.out) << c.in;
    // Every finite value agrees with the processor's own conversion.
    std::mt19937 rng(3);
    for (int i = 0; i < 2000000; ++i) {
        const uint32_t bits = rng();
        float x;
        std::memcpy(&x, &bits, sizeof x);
        if (std::isnan(x)) continue;
        ASSERT_EQ(zo::floatToHalf(x), f16c(x)) << std::hexfloat << x;
    }
    // Every v/255 for v from 0 to 255 is checked as well.
    for (int v = 0; v < 256; ++v) ASSERT_EQ(zo::floatToHalf(v / 255.0f), f16c(v / 255.0f));
}

TEST(FloatToHalfRow, EqualsTheScalarConversionAtEveryLength) {
    std::mt19937 rng(5);
    // The source holds random bit patterns, NaNs and infinities included.
    std::vector<float> src(4099);
    for (float& x : src) x = std::bit_cast<float>(uint32_t(rng()));
    const float named[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), 65520.0f, -0.0f, std::ldexp(1.5f, -25)};
    // The named values go at indices 1, 4, 7 and on, so they land at different places within a
    // block.
    for (size_t k = 0; k < std::size(named); ++k) src[3 * k + 1] = named[k];
    // Lengths 0, 1, around 8 and 16, and the whole vector cover the block loop and every kind of
    // tail.
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(17), src.size()}) {
        // One guard element past the row, prefilled with 0xABCD, must stay untouched, showing
        // nothing is written beyond n.
        std::vector<uint16_t> dst(n + 1, 0xABCD);
        zo::floatToHalfRow(src.data(), dst.data(), n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], zo::floatToHalf(src[i])) << i << " of " << n;
        ASSERT_EQ(dst[n], 0xABCD);
    }
}

TEST(HalfToFloatRow, NamedValues) {
    // 0x7e00 is a NaN half, 0x0001 the smallest subnormal, and 0x8000 negative zero, whose sign
    // must survive.
    const uint16_t src[] = {0x3c00, 0xc000, 0x7c00, 0xfc00, 0x7e00, 0x0001, 0x8000};
    float dst[7];
    zo::halfToFloatRow(src, dst, 7);
    EXPECT_EQ(dst[0], 1.0f);
    EXPECT_EQ(dst[1], -2.0f);
    EXPECT_EQ(dst[2], std::numeric_limits<float>::infinity());
    EXPECT_EQ(dst[3], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(dst[4]));
    EXPECT_EQ(dst[5], std::ldexp(1.0f, -24));
    // Compared as bits because -0.0f equals 0.0f under ==.
    EXPECT_EQ(bitsOf(dst[6]), 0x80000000u);
}

TEST(HalfToFloatRow, EveryBitPatternMatchesTheReference) {
    std::vector<uint16_t> src(65536);
    // All 65536 halves go through one call, and each result is compared bit for bit with the
    // reference.
    for (uint32_t i = 0; i < 65536; ++i) src[i] = uint16_t(i);
    std::vector<float> dst(65536);
    zo::halfToFloatRow(src.data(), dst.data(), src.size());
    for (uint32_t i = 0; i < 65536; ++i) {
        ASSERT_EQ(bitsOf(dst[i]), referenceBits(uint16_t(i))) << std::hex << i;
        if (((i >> 10) & 0x1f) == 0x1f && (i & 0x3ff)) {
            ASSERT_TRUE(std::isnan(dst[i]));
        }
    }
}

TEST(HalfToFloatRow, LengthsAroundABlockAtEveryAlignment) {
    std::vector<uint16_t> pool(80);
    // The pool holds a fixed spread of bit patterns produced by a multiply and a shift.
    for (size_t i = 0; i < pool.size(); ++i) pool[i] = uint16_t(i * 2654435761u >> 7);
    // Lengths 0 through 50, with source and destination each offset by 0, 1 or 2 elements,
    // exercise misaligned starts and short tails. The -7.0f guards before and after the row must
    // stay.
    for (size_t n = 0; n <= 50; ++n)
        for (size_t so = 0; so < 3; ++so)
            for (size_t dOff = 0; dOff < 3; ++dOff) {
                std::vector<float> buf(n + dOff + 1, -7.0f);  // one guard value after the row
                zo::halfToFloatRow(pool.data() + so, buf.data() + dOff, n);
                for (size_t i = 0; i < dOff; ++i) ASSERT_EQ(buf[i], -7.0f);
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(bitsOf(buf[dOff + i]), referenceBits(pool[so + i])) << n << " " << so << " " << dOff;
                ASSERT_EQ(buf[n + dOff], -7.0f) << n;
            }
}

TEST(HalfToFloatRow, OverlappingRangesWidenTheCallersValues) {
    // Each length puts the halves in the first 2n bytes of an n-float buffer, the same memory the
    // results go to.
    for (size_t n : {1u, 15u, 16u, 33u}) {
        std::vector<float> buf(n);
        std::vector<uint16_t> want(n);
        for (size_t i = 0; i < n; ++i) want[i] = uint16_t(0x3c00 + i * 17);
        std::memcpy(buf.data(), want.data(), n * 2);  // the halves sit at the start of the floats
        // The call must produce the widening of the halves present before it began, so no float it
        // writes may clobber a half it has yet to read.
        zo::halfToFloatRow(reinterpret_cast<const uint16_t*>(buf.data()), buf.data(), n);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(bitsOf(buf[i]), referenceBits(want[i])) << n << " " << i;
    }
}

}  // namespace
