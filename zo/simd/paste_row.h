// Row kernel of the paste compositor (zo/render/paste.h): Lanczos 8x8
// resampling of the sharpened crop through the paste mask into one frame row,
// plus the per-pixel steps its scalar modes share with it.
//
// Positions are fixed point with 10 fraction bits: the integer pixel is
// pos >> 10 (toward minus infinity), the phase (pos >> 5) & 31 in 1/32 pixel.
#pragma once

#include <cstdint>

namespace zo::simd {

// Composites frame pixels X = x0..x1 of one row. src is the side x side crop
// as interleaved (R, G, B, 0) floats, mask side x side bytes; lanczos is the
// 32 x 8 table, bilinear the 32 x 2 table; colX/colY are indexed by X - x0 and
// added to rowX/rowY to give the source position of pixel X; frameRow points
// at the row's first RGB24 pixel. Writes only bytes of pixels x0..x1. Every
// SIMD target gives the same bytes.
void compositeTailRow(const float* src, int32_t side, const uint8_t* mask, const float* lanczos,
                      const float* bilinear, const int32_t* colX, const int32_t* colY, int32_t rowX,
                      int32_t rowY, int32_t x0, int32_t x1, uint8_t* frameRow);

// Name of the SIMD target compositeTailRow runs on now (after any
// hwy::SetSupportedTargetsForTest).
const char* compositeTailRowTarget();

// The pieces below are static so that every translation unit (and every SIMD
// target) compiles its own copy with its own instruction set.

// Footprint test: pixel index (pos >> 10) in [-1, side).
static inline bool pasteInFootprint(int32_t i, int32_t side) { return i >= -1 && i < side; }

// Bilinear value of the mask at (ix + phase, iy + phase), taps outside the
// crop counting 0, rounded to a whole number (ties to even); the pixel's
// alpha is this / 255. wx/wy are rows of the bilinear table.
static inline float pasteMaskLevel(const uint8_t* mask, int32_t side, int32_t ix, int32_t iy, const float* wx,
                                   const float* wy) {
    const bool c0 = ix >= 0, c1 = ix + 1 < side, r0 = iy >= 0, r1 = iy + 1 < side;
    const intptr_t row0 = static_cast<intptr_t>(iy) * side, row1 = row0 + side;
    const float m00 = (r0 && c0) ? mask[row0 + ix] : 0.0f;
    const float m01 = (r0 && c1) ? mask[row0 + ix + 1] : 0.0f;
    const float m10 = (r1 && c0) ? mask[row1 + ix] : 0.0f;
    const float m11 = (r1 && c1) ? mask[row1 + ix + 1] : 0.0f;
    const float a = (m00 * wx[0] + m01 * wx[1]) * wy[0] + (m10 * wx[0] + m11 * wx[1]) * wy[1];
    // a lies in [0, 255]: adding and removing 2^23 rounds it to a whole
    // number, ties to even, in the default rounding mode.
    return (a + 8388608.0f) - 8388608.0f;
}

// value * alpha + old * (1 - alpha), clamped to 0..255 and truncated. A NaN
// value gives 0.
static inline uint8_t pasteBlend(float value, float alpha, float oneMinusAlpha, uint8_t old) {
    float v = value * alpha + static_cast<float>(old) * oneMinusAlpha;
    if (!(v > 0.0f)) v = 0.0f;
    if (v > 255.0f) v = 255.0f;
    return static_cast<uint8_t>(static_cast<int32_t>(v));
}

}  // namespace zo::simd
