// Planar float colour rows (0 black, 1 full) to RGB888 bytes by truncation:
// each value v becomes v * 255 clipped to [0, 255] (NaN kept), written back
// in place, and its byte trunc(v) (NaN gives 0), optionally looked up in a
// per-channel table, interleaved R, G, B per pixel. Compiled once per SIMD
// target and chosen at run time; every copy writes the same bytes and floats
// as the scalar form.
#pragma once

#include <cstdint>
#include <vector>

namespace zo::simd {

// A colour table made ready for the row kernels, once per table: lut holds
// three tables of 256 bytes (row c maps a byte of channel c; the caller keeps
// it alive), and per channel, when one gives every entry exactly, an integer
// formula: entry v = clamp((v * mul + add) >> shift, 0, 255) (an arithmetic
// shift). Kernels that have a cheaper form for the formula than a table
// lookup use it; the bytes are the table's either way.
struct Rgb888Table {
    struct Formula {
        bool exact = false;
        int32_t mul = 0, add = 0, shift = 0;
    };
    const uint8_t* lut = nullptr;
    Formula channel[3];
};

// lut (three tables of 256) with each channel's formula, when it has one:
// mul in [-32768, 32767], shift in [0, 16].
Rgb888Table rgb888Table(const uint8_t* lut);

// One row of n pixels: r, g and b are scaled and clipped in place; out gets
// 3n bytes, looked up in *table when table is not null.
void planesToRgb888Row(float* r, float* g, float* b, const Rgb888Table* table, uint8_t* out, uint64_t n);

// The byte of one value already scaled and clipped: trunc(v), NaN gives 0.
static inline uint8_t rgb888Byte(float v) { return v == v ? static_cast<uint8_t>(v) : 0; }

// v * 255 clipped to [0, 255]; NaN stays NaN, -0 stays -0.
static inline float rgb888Scale(float v) {
    v *= 255.0f;
    return v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
}

struct Rgb888Kernels {
    const char* target = nullptr;
    void (*row)(float*, float*, float*, const Rgb888Table*, uint8_t*, uint64_t) = nullptr;
};

// The copy compiled for a Highway target (from supportedTargets()); row is
// null when this build has none.
Rgb888Kernels rgb888KernelsFor(int64_t target);
// One value at a time: the reference every copy matches.
Rgb888Kernels rgb888KernelsScalar();
// Every copy this build holds that the running CPU can run, best first, then
// the scalar form.
std::vector<Rgb888Kernels> rgb888Copies();

// The copy planesToRgb888Row runs: the one chosen for this CPU, unless
// rgb888Use picked another.
Rgb888Kernels rgb888Current();
// Makes planesToRgb888Row run k from now on, in every thread (k.row null:
// the copy chosen for this CPU again). For benchmarks and tests that compare
// the copies inside one process; the bytes are the same whichever runs.
void rgb888Use(const Rgb888Kernels& k);

}  // namespace zo::simd
