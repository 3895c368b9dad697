// 4:2:0 video row to packed RGB24, BT.601 limited range, integer matrix:
//   c = 298 (Y - 16) + 128
//   R = (c + 409 (V - 128)) >> 8
//   G = (c - 208 (V - 128) - 100 (U - 128)) >> 8
//   B = (c + 516 (U - 128)) >> 8
// each clamped to [0, 255]. Pixels 2k and 2k+1 share chroma sample k.
#pragma once

#include <cstdint>

namespace zo::driver {

// Converts `width` pixels (nothing for width <= 0). `u` and `v` point at the
// first Cb and Cr sample of the chroma row serving this picture row;
// `chromaStep` is the byte distance between consecutive samples: 1 for planar
// chroma (yuv420p), 2 for interleaved chroma (nv12, where v == u + 1). Reads no
// luma byte at or past `width` and no chroma byte past sample (width - 1) / 2;
// writes exactly width * 3 bytes. Thread-safe, allocation-free; the SIMD
// target is chosen at run time.
void yuv420RowToRgb(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                    int32_t chromaStep, uint8_t* rgb);

// The same conversion one pixel at a time: the reference every SIMD copy
// matches byte for byte.
void yuv420RowToRgbScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                          int32_t chromaStep, uint8_t* rgb);

using Yuv420RowFn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t,
                             uint8_t*);

// The copy compiled for one Highway target (a value from
// zo::simd::supportedTargets()), or nullptr when this build has none for it.
// Calling a copy the CPU does not support is undefined.
Yuv420RowFn yuv420RowToRgbFor(int64_t target);

}  // namespace zo::driver
