#include <gtest/gtest.h>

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

// Rows of many lengths (around the vector widths and the 256-pixel blocks,
// and the render host's 416), values across and beyond [0, 1] with the
// special ones sprinkled in, with and without a table: every copy writes the
// scalar form's bytes and leaves the scalar form's floats (bit for bit).
TEST(Rgb888, EveryTargetMatchesTheScalarForm) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.3f, 1.3f);
    const float special[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f, 1.0f, 0.999f, 0.5f,
                             -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                             127.5f / 255.0f, std::numeric_limits<float>::denorm_min()};
    std::vector<uint8_t> table(768);
    for (auto& x : table) x = uint8_t(rng());
    const Rgb888Kernels ref = zo::simd::rgb888KernelsScalar();
    for (uint64_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 100u, 255u, 256u, 257u, 416u, 600u}) {
        std::vector<float> planes(3 * n);
        for (size_t i = 0; i < planes.size(); ++i) planes[i] = i % 7 == 3 ? special[(i / 7) % 10] : u(rng);
        for (const uint8_t* lut : {static_cast<const uint8_t*>(nullptr), static_cast<const uint8_t*>(table.data())}) {
            std::vector<float> want = planes;
            std::vector<uint8_t> wantBytes(3 * n + 4, 0xA5);
            ref.row(want.data(), want.data() + n, want.data() + 2 * n, lut, wantBytes.data(), n);
            for (const Rgb888Kernels& k : compiledCopies()) {
                SCOPED_TRACE(std::string(k.target) + " n=" + std::to_string(n) + (lut ? " table" : ""));
                std::vector<float> got = planes;
                std::vector<uint8_t> bytes(3 * n + 4, 0xA5);
                k.row(got.data(), got.data() + n, got.data() + 2 * n, lut, bytes.data(), n);
                EXPECT_EQ(bytes, wantBytes);
                if (n) EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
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
