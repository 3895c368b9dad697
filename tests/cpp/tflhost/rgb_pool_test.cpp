// The render host's RGB888 conversion as its pool runs it: a chunk's frames
// split into ranges, each range converted on a thread of its own with its
// own scratch, one colour table and one output array shared by all. The
// bytes must match a conversion on one thread; the ThreadSanitizer stage
// runs this suite to watch the threads' accesses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "vantorix/_tamberline2/_tflhost/rgb_frames.h"

namespace {

using tflhost::convertFrame;
using tflhost::frameRanges;
using tflhost::kFrameBytes;
using tflhost::kFrameH;
using tflhost::kFrameW;

constexpr std::ptrdiff_t kPlane = kFrameH * kFrameW;

// A chunk of decoded frames: frame k holds its three planes with a column
// step of `spread` floats (1: contiguous rows; 2: every other float, as a
// strided view gives), values spread over and beyond [0, 1] with NaNs.
struct Chunk {
    std::ptrdiff_t spread;
    std::vector<std::vector<float>> frames;

    Chunk(int n, std::ptrdiff_t spread, unsigned seed) : spread(spread) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> value(-0.2f, 1.2f);
        for (int k = 0; k < n; ++k) {
            std::vector<float> f(static_cast<size_t>(3 * kPlane * spread));
            for (float& v : f) v = value(rng);
            for (size_t i = 0; i < f.size(); i += 977) f[i] = std::numeric_limits<float>::quiet_NaN();
            frames.push_back(std::move(f));
        }
    }

    void convert(std::ptrdiff_t k, uint8_t* planar, const zo::simd::Rgb888Table* table, uint8_t* out) {
        const std::ptrdiff_t strides[3] = {static_cast<std::ptrdiff_t>(4 * kPlane * spread),
                                           static_cast<std::ptrdiff_t>(4 * kFrameW * spread),
                                           static_cast<std::ptrdiff_t>(4 * spread)};
        convertFrame(frames[static_cast<size_t>(k)].data(), strides, planar, table, out + k * kFrameBytes);
    }
};

// Every frame of the chunk, one after the other on this thread.
std::vector<uint8_t> onOneThread(Chunk c, const zo::simd::Rgb888Table* table) {
    std::vector<uint8_t> out(c.frames.size() * kFrameBytes), planar(3 * kPlane);
    for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(c.frames.size()); ++k) c.convert(k, planar.data(), table, out.data());
    return out;
}

// The chunk spread over `workers` threads as the pool spreads it.
std::vector<uint8_t> onThreads(Chunk& c, const zo::simd::Rgb888Table* table, int workers) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(c.frames.size());
    std::vector<uint8_t> out(static_cast<size_t>(n) * kFrameBytes);
    std::vector<std::thread> threads;
    for (const auto& [lo, hi] : frameRanges(n, workers))
        threads.emplace_back([&c, table, &out, lo = lo, hi = hi] {
            thread_local std::vector<uint8_t> planar(3 * kPlane);
            for (std::ptrdiff_t k = lo; k < hi; ++k) c.convert(k, planar.data(), table, out.data());
        });
    for (std::thread& t : threads) t.join();
    return out;
}

}  // namespace

TEST(TflhostRgbPool, SplitsAChunkLikeThePool) {
    using R = std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>;
    EXPECT_EQ(frameRanges(7, 4), (R{{0, 2}, {2, 4}, {4, 6}, {6, 7}}));
    EXPECT_EQ(frameRanges(3, 8), (R{{0, 1}, {1, 2}, {2, 3}}));
    EXPECT_EQ(frameRanges(32, 3), (R{{0, 11}, {11, 22}, {22, 32}}));
    EXPECT_EQ(frameRanges(5, 1), (R{{0, 5}}));
    EXPECT_TRUE(frameRanges(0, 4).empty());
}

TEST(TflhostRgbPool, ThreadsConvertTheirOwnFramesOfOneChunk) {
    std::vector<uint8_t> lut(768);
    std::mt19937 rng(7);
    for (uint8_t& v : lut) v = static_cast<uint8_t>(rng());
    const zo::simd::Rgb888Table prepared = zo::simd::rgb888Table(lut.data());
    for (const std::ptrdiff_t spread : {1, 2})
        for (const zo::simd::Rgb888Table* table : {static_cast<const zo::simd::Rgb888Table*>(nullptr), &prepared})
            for (const int workers : {2, 3, 5}) {
                Chunk chunk(5, spread, 11u + static_cast<unsigned>(workers));
                const std::vector<uint8_t> want = onOneThread(chunk, table);
                const std::vector<uint8_t> got = onThreads(chunk, table, workers);
                EXPECT_TRUE(got == want) << "spread " << spread << ", table " << (table != nullptr) << ", " << workers
                                         << " threads";
            }
}
