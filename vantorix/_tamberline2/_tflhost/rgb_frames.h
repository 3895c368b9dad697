// Decoded frames to RGB888, without Python: the frame kernel the conversion
// pool's threads run with the interpreter lock released, and the split of a
// chunk's frames over the pool. Each thread brings its own planar scratch;
// the colour table and the frames' input ranges are only read, and each
// thread writes only its own frames' output bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "zo/simd/rgb888.h"

namespace tflhost {

inline constexpr std::ptrdiff_t kFrameH = 720, kFrameW = 416;
inline constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kFrameH) * kFrameW * 3;

// One frame of three float planes of kFrameH x kFrameW (0 black, 1 full) at
// the byte strides (plane, row, column), scaled and clipped in place, to
// kFrameBytes interleaved R, G, B bytes in out, each byte looked up in the
// colour table when table is not null (made once per table by
// zo::simd::rgb888Table). planar is the calling thread's scratch of 3 x
// kFrameH x kFrameW bytes (used for strided frames only).
void convertFrame(float* frame, const std::ptrdiff_t strides[3], uint8_t* planar, const zo::simd::Rgb888Table* table,
                  uint8_t* out);

// The frame ranges [lo, hi) of a chunk of n frames spread over at most
// `workers` threads: ceil(n / workers) frames each, the last range shorter.
std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> frameRanges(std::ptrdiff_t n, std::ptrdiff_t workers);

}  // namespace tflhost
