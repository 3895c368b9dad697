// Planar float colour rows (0 black, 1 full) to RGB888 bytes by truncation:
// each value v becomes v * 255 clipped to [0, 255] (NaN kept), written back
// in place, and its byte trunc(v) (NaN gives 0), optionally looked up in a
// per-channel table, interleaved R, G, B per pixel. Compiled once per SIMD
// target and chosen at run time; every copy writes the same bytes and floats
// as the scalar form.
#pragma once

#include <cstdint>

namespace zo::simd {

// One row of n pixels: r, g and b are scaled and clipped in place; out gets
// 3n bytes. lut, when not null, holds three tables of 256 bytes (row c maps a
// byte of channel c).
void planesToRgb888Row(float* r, float* g, float* b, const uint8_t* lut, uint8_t* out, uint64_t n);

// The byte of one value already scaled and clipped: trunc(v), NaN gives 0.
static inline uint8_t rgb888Byte(float v) { return v == v ? static_cast<uint8_t>(v) : 0; }

// v * 255 clipped to [0, 255]; NaN stays NaN, -0 stays -0.
static inline float rgb888Scale(float v) {
    v *= 255.0f;
    return v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
}

struct Rgb888Kernels {
    const char* target = nullptr;
    void (*row)(float*, float*, float*, const uint8_t*, uint8_t*, uint64_t) = nullptr;
};

// The copy compiled for a Highway target (from supportedTargets()); row is
// null when this build has none.
Rgb888Kernels rgb888KernelsFor(int64_t target);
// One value at a time: the reference every copy matches.
Rgb888Kernels rgb888KernelsScalar();

}  // namespace zo::simd
