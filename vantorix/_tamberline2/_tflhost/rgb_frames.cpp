/*
 * Converts one decoded frame of three float planes to interleaved RGB888 bytes, and splits a
 * chunk's frames into contiguous ranges for the conversion pool. convertFrame takes a row-wise
 * vector path when columns are packed floats. Otherwise it builds each plane in the thread's
 * scratch, applies the colour table there and interleaves; both paths leave scaled values in the
 * input floats. frameRanges decides which frames each task writes, so no two tasks share output
 * bytes.
 */
#include "rgb_frames.h"

#include <algorithm>

namespace tflhost {

// Frames whose rows are contiguous go row by row through the vectorised
// kernel (all three planes at once); other strides go plane by plane
// through the thread's planes.
void convertFrame(float* f, const std::ptrdiff_t strides[3], uint8_t* planar, const zo::simd::Rgb888Table* table,
                  uint8_t* out) {
    constexpr std::ptrdiff_t FH = kFrameH, FW = kFrameW;
    // A 4-byte column stride means each plane row is FW consecutive floats. Green and blue rows
    // lie strides[0] and 2 * strides[0] bytes after the red row.
    if (strides[2] == 4) {
        char* base = reinterpret_cast<char*>(f);
        for (std::ptrdiff_t y = 0; y < FH; ++y) {
            char* row = base + y * strides[1];
            zo::simd::planesToRgb888Row(reinterpret_cast<float*>(row), reinterpret_cast<float*>(row + strides[0]),
                                        reinterpret_cast<float*>(row + 2 * strides[0]), table, out + 3 * y * FW, FW);
        }
        return;
    }
    for (int c = 0; c < 3; ++c) {
        uint8_t* plane = planar + static_cast<std::size_t>(c) * FH * FW;
        for (std::ptrdiff_t y = 0; y < FH; ++y) {
            char* row = reinterpret_cast<char*>(f) + c * strides[0] + y * strides[1];
            uint8_t* prow = plane + y * FW;
            for (std::ptrdiff_t x = 0; x < FW; ++x) {
                float* p = reinterpret_cast<float*>(row + x * strides[2]);
                *p = zo::simd::rgb888Scale(*p);
                prow[x] = zo::simd::rgb888Byte(*p);
            }
        }
        // The table holds 256 bytes per channel, channel c at offset 256 * c.
        if (table)
            for (std::ptrdiff_t i = 0; i < FH * FW; ++i) plane[i] = table->lut[256 * c + plane[i]];
    }
    const uint8_t *r = planar, *g = planar + FH * FW, *b = planar + 2 * FH * FW;
    for (std::ptrdiff_t i = 0; i < FH * FW; ++i) {
        out[3 * i] = r[i];
        out[3 * i + 1] = g[i];
        out[3 * i + 2] = b[i];
    }
}

std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> frameRanges(std::ptrdiff_t n, std::ptrdiff_t workers) {
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> out;
    // E.g. n = 9, workers = 4 gives step 3 and only three ranges, [0,3), [3,6), [6,9); n = 0
    // yields none.
    const std::ptrdiff_t w = std::max<std::ptrdiff_t>(1, std::min(n, workers));
    const std::ptrdiff_t step = (n + w - 1) / w;
    for (std::ptrdiff_t lo = 0; lo < n; lo += step) out.emplace_back(lo, std::min(lo + step, n));
    return out;
}

}  // namespace tflhost
