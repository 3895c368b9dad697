// Row kernel of the paste compositor (zo/render/paste.h): Lanczos 8x8
// resampling of the sharpened crop through the paste mask into one frame row,
// plus the per-pixel steps its scalar modes share with it.
//
// Positions are fixed point with 10 fraction bits: the integer pixel is
// pos >> 10 (toward minus infinity), the phase (pos >> 5) & 31 in 1/32 pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zo::simd {

// Composites frame pixels X = x0..x1 of one row. src is the side x side crop
// as interleaved (R, G, B, 0) floats, row-major; mask side x side bytes;
// lanczos is the 32 x 8 table, bilinear the 32 x 2 table (the kernel uses its
// exact values p / 32 directly); colX/colY are indexed by X - x0 and
// added to rowX/rowY to give the source position of pixel X; frameRow points
// at the row's first RGB24 pixel. Writes only bytes of pixels x0..x1. Every
// SIMD target gives the same bytes.
void compositeTailRow(const float* src, int32_t side, const uint8_t* mask, const float* lanczos,
                      const float* bilinear, const int32_t* colX, const int32_t* colY, int32_t rowX,
                      int32_t rowY, int32_t x0, int32_t x1, uint8_t* frameRow);

// The same composite for `rows` box rows at once (frame row r at
// frameRows[r] with row offsets rowX[r] and rowY[r]; rows whose source
// windows overlap share the source columns they read), from the crop stored
// as three column-major planes R, G, B with kPasteColumnPad zero rows and
// columns on every side (and zeros beyond): crop pixel (x, y) of plane c is at
// cols[c * pasteColumnPlaneFloats(side) + (x + kPasteColumnPad) *
// pasteColumnStride(side) + y + kPasteColumnPad], and every other entry is 0.
// maskPad is the mask with one zero row and column on every side
// (pasteMaskPadded). Each row gets compositeTailRow's bytes for the same crop
// and mask. Several pixels are handled at once, one per vector lane, so
// wider targets run it faster.
void compositeTailRowsColumns(const float* cols, int32_t side, const uint8_t* maskPad, const float* lanczos,
                              const int32_t* colX, const int32_t* colY, const int32_t* rowX, const int32_t* rowY,
                              int32_t rows, int32_t x0, int32_t x1, uint8_t* const* frameRows);

// The side x side mask inside a zero border one pixel wide: (side + 2)^2 + 3
// bytes, mask pixel (x, y) at (y + 1) * (side + 2) + x + 1.
std::vector<uint8_t> pasteMaskPadded(const uint8_t* mask, int32_t side);

// The zero border of the column-major planes: the Lanczos window of a pixel
// in the footprint reaches 4 pixels beyond the crop.
constexpr int32_t kPasteColumnPad = 4;
// Floats from one column to the next (and, squared, from plane to plane):
// the bordered side rounded up to one of two size classes, so that the row
// kernel's loads sit at constant offsets from a window's first column; a
// crop above 1024 (which the compositor refuses) gets its bordered side.
constexpr size_t pasteColumnStride(int32_t side) {
    const size_t bordered = static_cast<size_t>(side) + 2 * kPasteColumnPad;
    return bordered <= 520 ? 520 : bordered <= 1032 ? 1032 : bordered;
}
constexpr size_t pasteColumnPlaneFloats(int32_t side) { return pasteColumnStride(side) * pasteColumnStride(side); }

// Name of the SIMD target compositeTailRow runs on now (after any
// hwy::SetSupportedTargetsForTest).
const char* compositeTailRowTarget();

// The pieces below are static so that every translation unit (and every SIMD
// target) compiles its own copy with its own instruction set.

// Footprint test: pixel index (pos >> 10) in [-1, side).
static inline bool pasteInFootprint(int32_t i, int32_t side) { return i >= -1 && i < side; }

// Bilinear value of the mask at (ix + px / 32, iy + py / 32), taps outside
// the crop counting 0, rounded to a whole number (ties to even); the pixel's
// alpha is this / 255. The bilinear table's weights are exactly (32 - p) / 32
// and p / 32, so every product and sum of the float formula
// (m00 wx0 + m01 wx1) wy0 + (m10 wx0 + m11 wx1) wy1 is exact: the same value
// comes out of integer arithmetic in 1/1024 steps.
static inline int32_t pasteMaskLevel(const uint8_t* mask, int32_t side, int32_t ix, int32_t iy, int32_t px,
                                     int32_t py) {
    int32_t m00, m01, m10, m11;
    if (ix >= 0 && ix + 1 < side && iy >= 0 && iy + 1 < side) {
        const uint8_t* m = mask + static_cast<intptr_t>(iy) * side + ix;
        m00 = m[0], m01 = m[1], m10 = m[side], m11 = m[side + 1];
    } else {
        const bool c0 = ix >= 0, c1 = ix + 1 < side, r0 = iy >= 0, r1 = iy + 1 < side;
        const intptr_t row0 = static_cast<intptr_t>(iy) * side, row1 = row0 + side;
        m00 = (r0 && c0) ? mask[row0 + ix] : 0;
        m01 = (r0 && c1) ? mask[row0 + ix + 1] : 0;
        m10 = (r1 && c0) ? mask[row1 + ix] : 0;
        m11 = (r1 && c1) ? mask[row1 + ix + 1] : 0;
    }
    const int32_t a = (m00 * (32 - px) + m01 * px) * (32 - py) + (m10 * (32 - px) + m11 * px) * py;
    const int32_t whole = a >> 10, rest = a & 1023;
    return whole + ((rest > 512 || (rest == 512 && (whole & 1))) ? 1 : 0);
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
