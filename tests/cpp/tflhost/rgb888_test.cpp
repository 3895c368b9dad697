#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zo/simd/rgb888.h"
#include "zo/simd/targets.h"

namespace {

using zo::simd::Rgb888Kernels;

std::vector<Rgb888Kernels> compiledCopies() {
    std::vector<Rgb888Kernels> v;
    for (int64_t t : zo::simd::supportedTargets()) {
        const Rgb888Kernels k = zo::simd::rgb888KernelsFor(t);
        EXPECT_NE(k.row, nullptr) << zo::simd::targetName(t);
        if (k.row) v.push_back(k);
    }
    return v;
}

// Colour tables of the shapes bundles carry: integer formulas (which kernels
// may compute instead of looking up) and ones that are not, per channel.
struct TableCase {
    const char* name;
    uint8_t (*entry)(int c, int v);
    bool formula[3];  // whether channel c is one
};

uint8_t gainBias(float gain, float bias, int v) {  // as a "gain_bias" correction computes its bytes
    const float s = static_cast<float>(v) * gain + bias;
    return static_cast<uint8_t>(s < 0.0f ? 0.0f : (s > 255.0f ? 255.0f : s));
}

uint8_t randomEntry(int c, int v) {
    static const std::vector<uint8_t> t = [] {
        std::mt19937 rng(3);
        std::vector<uint8_t> x(768);
        for (auto& e : x) e = uint8_t(rng());
        return x;
    }();
    return t[static_cast<size_t>(256 * c + v)];
}

uint8_t curve(int c, int v) {  // a gamma-like correction, per channel
    return static_cast<uint8_t>(255.0 * std::pow(v / 255.0, 0.6 + 0.15 * c) + 0.5);
}

const TableCase kTables[] = {
    {"identity", [](int, int v) { return uint8_t(v); }, {true, true, true}},
    {"inverse", [](int, int v) { return uint8_t(255 - v); }, {true, true, true}},
    {"gain and bias",
     [](int c, int v) {
         const float gain[] = {1.1f, 0.8f, 1.7f}, bias[] = {-12.5f, 20.0f, -40.5f};
         return gainBias(gain[c], bias[c], v);
     },
     {true, true, true}},
    {"constant or step",
     [](int c, int v) { return c == 0 ? uint8_t(0) : c == 1 ? uint8_t(77) : uint8_t(v < 128 ? 0 : 255); },
     {true, true, true}},
    {"curve", curve, {false, false, false}},
    {"random", randomEntry, {false, false, false}},
    // Slope 1.5 with one entry one off: steps of 1 and 2 only, but no formula.
    {"almost linear", [](int, int v) { return uint8_t(v == 51 ? 77 : std::min(255, 3 * v / 2)); }, {false, false, false}},
    // Channel 2: float rounding puts the whole numbers 1.05 v - 3.2 meets
    // (v = 4, 24, ...) on both sides, which no line gives.
    {"mixed",
     [](int c, int v) { return c == 0 ? gainBias(0.9f, 10.0f, v) : c == 1 ? randomEntry(c, v) : gainBias(1.05f, -3.2f, v); },
     {true, false, false}},
    {"curve and formula", [](int c, int v) { return c == 1 ? gainBias(0.92f, 8.0f, v) : curve(c, v); }, {false, true, false}},
};

std::vector<uint8_t> tableOf(const TableCase& tc) {
    std::vector<uint8_t> t(768);
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) t[static_cast<size_t>(256 * c + v)] = tc.entry(c, v);
    return t;
}

// Rows of many lengths (around the vector widths and the 256-pixel blocks,
// and the render host's 416), values across and beyond [0, 1] with the
// special ones sprinkled in, and one row that holds every byte value in each
// channel, without a table and with each table: every copy writes the
// scalar form's bytes and leaves the scalar form's floats (bit for bit).
TEST(Rgb888, EveryTargetMatchesTheScalarForm) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.3f, 1.3f);
    const float special[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f, 1.0f, 0.999f, 0.5f,
                             -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                             127.5f / 255.0f, std::numeric_limits<float>::denorm_min()};
    std::vector<std::vector<uint8_t>> luts;
    for (const TableCase& tc : kTables) luts.push_back(tableOf(tc));
    const Rgb888Kernels ref = zo::simd::rgb888KernelsScalar();
    constexpr uint64_t kEveryByte = 1000;  // stands for the row of every byte value
    for (uint64_t size : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 100u, 255u, 256u, 257u, 416u, 600u, 1000u}) {
        const uint64_t n = size == kEveryByte ? 256 : size;
        std::vector<float> planes(3 * n);
        for (size_t i = 0; i < planes.size(); ++i)
            planes[i] = size == kEveryByte ? static_cast<float>((i % 256 * (2 * (i / 256) + 37)) % 256 + 0.5) / 255.0f
                        : i % 7 == 3   ? special[(i / 7) % 10]
                                       : u(rng);
        for (size_t t = 0; t <= luts.size(); ++t) {
            const zo::simd::Rgb888Table table = t ? zo::simd::rgb888Table(luts[t - 1].data()) : zo::simd::Rgb888Table{};
            const zo::simd::Rgb888Table* lut = t ? &table : nullptr;
            std::vector<float> want = planes;
            std::vector<uint8_t> wantBytes(3 * n + 4, 0xA5);
            ref.row(want.data(), want.data() + n, want.data() + 2 * n, lut, wantBytes.data(), n);
            for (const Rgb888Kernels& k : compiledCopies()) {
                SCOPED_TRACE(std::string(k.target) + " n=" + std::to_string(n) + " table " + (t ? kTables[t - 1].name : "none"));
                std::vector<float> got = planes;
                std::vector<uint8_t> bytes(3 * n + 4, 0xA5);
                k.row(got.data(), got.data() + n, got.data() + 2 * n, lut, bytes.data(), n);
                EXPECT_EQ(bytes, wantBytes);
                if (n) {
                    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
                }
            }
        }
    }
}

// The formula is found for exactly the channels that have one, and gives
// every entry of the table.
TEST(Rgb888, TablesThatAreFormulasAreFound) {
    for (const TableCase& tc : kTables) {
        const std::vector<uint8_t> lut = tableOf(tc);
        const zo::simd::Rgb888Table table = zo::simd::rgb888Table(lut.data());
        EXPECT_EQ(table.lut, lut.data());
        for (int c = 0; c < 3; ++c) {
            const zo::simd::Rgb888Table::Formula& f = table.channel[c];
            EXPECT_EQ(f.exact, tc.formula[c]) << tc.name << " channel " << c;
            if (!f.exact) continue;
            EXPECT_TRUE(f.mul >= -32768 && f.mul <= 32767 && f.shift >= 0 && f.shift <= 16) << tc.name;
            for (int v = 0; v < 256; ++v) {
                const int64_t y = (int64_t{v} * f.mul + f.add) >> f.shift;
                EXPECT_EQ(std::clamp<int64_t>(y, 0, 255), lut[static_cast<size_t>(256 * c + v)])
                    << tc.name << " channel " << c << " entry " << v;
            }
        }
    }
}

TEST(Rgb888, TruncatesAndClips) {
    struct Case {
        float v;
        uint8_t b;
    };
    const Case cases[] = {{1.0f, 255}, {0.5f, 127}, {-0.2f, 0}, {7.0f, 255}, {0.999f, 254},
                          {std::numeric_limits<float>::quiet_NaN(), 0}};
    std::vector<Rgb888Kernels> forms = compiledCopies();
    forms.push_back(zo::simd::rgb888KernelsScalar());
    for (const Rgb888Kernels& k : forms)
        for (const Case& c : cases) {
            std::vector<float> planes(3 * 40, c.v);
            std::vector<uint8_t> out(3 * 40);
            k.row(planes.data(), planes.data() + 40, planes.data() + 80, nullptr, out.data(), 40);
            for (uint8_t b : out) EXPECT_EQ(b, c.b) << k.target << " v=" << c.v;
        }
}

}  // namespace
