// Row kernels of the teeth pass: conversions between float, fp16 (IEEE
// binary16 bit patterns in uint16_t) and 8-bit pixels, and fp16-rounded
// three-plane distances. Compiled once per SIMD target and chosen at run
// time; every copy gives the same bits as the scalar forms below for finite
// inputs (full vectors first, then the rest one element at a time with the
// same arithmetic; sums run in pixel order in one float).
//
// half(x): nearest fp16, ties to even, subnormals kept, 65520 and more to
// infinity. float(h): exact.
#pragma once

#include <cstdint>
#include <cstring>

namespace zo::simd {

// out[i] = half(in[i]).
void narrowToHalf(const float* in, uint16_t* out, uint64_t n);
// out[i] = float(in[i]).
void widenHalf(const uint16_t* in, float* out, uint64_t n);
// out[i] = float(half(in[i])) * w[i] (the product is not narrowed).
void narrowToHalfScaled(const float* in, const float* w, float* out, uint64_t n);
// out[c * planeStride + i] = half(float(rgb[3i + c]) / 255) for c = 0, 1, 2.
void rgbBytesToHalfPlanes(const uint8_t* rgb, uint16_t* out, uint64_t planeStride, uint64_t n);
// out[3i] = toByte(in[i]): 0 for NaN or v <= 0, 255 for v > 1, else v * 255
// rounded to nearest, ties to even. out[3i + 1] and out[3i + 2] untouched.
void planeToInterleavedBytes(const float* in, uint8_t* out, uint64_t n);
// Sum over pixels of half(float(half(|a - b| mean of three planes)) * w).
float halfPatchScore(const uint16_t* a, const uint16_t* b, const uint16_t* w, uint64_t n);
// Sum over pixels [begin, end) with w[i] != 0 of w[i] * the fp16 mean
// difference (not narrowed); weights indexed by the pixel itself.
float weightedHalfDistanceRange(const uint16_t* a, const uint16_t* b, const float* w, uint64_t planeStride,
                                uint64_t begin, uint64_t end);
float weightedHalfDistance(const uint16_t* a, const uint16_t* b, const float* w, uint64_t n);

// Every kernel of one compiled copy (or of the scalar reference).
struct TeethKernels {
    const char* target = nullptr;
    void (*narrowToHalf)(const float*, uint16_t*, uint64_t) = nullptr;
    void (*widenHalf)(const uint16_t*, float*, uint64_t) = nullptr;
    void (*narrowToHalfScaled)(const float*, const float*, float*, uint64_t) = nullptr;
    void (*rgbBytesToHalfPlanes)(const uint8_t*, uint16_t*, uint64_t, uint64_t) = nullptr;
    void (*planeToInterleavedBytes)(const float*, uint8_t*, uint64_t) = nullptr;
    float (*halfPatchScore)(const uint16_t*, const uint16_t*, const uint16_t*, uint64_t) = nullptr;
    float (*weightedHalfDistanceRange)(const uint16_t*, const uint16_t*, const float*, uint64_t, uint64_t,
                                       uint64_t) = nullptr;
};

// The copy compiled for a Highway target (from supportedTargets()); all
// members null when this build has none. Calling a copy the CPU does not run
// is undefined.
TeethKernels teethKernelsFor(int64_t target);
// The copy the dispatched entry points use.
TeethKernels teethKernelsDispatched();
// One element at a time: the reference every copy matches.
TeethKernels teethKernelsScalar();

// --- scalar forms, compiled into every copy for its remainders -------------

static inline uint32_t teethFloatBits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}
static inline float teethBitsFloat(uint32_t b) {
    float x;
    std::memcpy(&x, &b, 4);
    return x;
}

// half(x) through integer steps and one float addition (the subnormal range
// rounds in the float unit): exact round-to-nearest-even. NaN gives 0x7E00.
static inline uint16_t halfOf(float x) {
    uint32_t f = teethFloatBits(x);
    const uint32_t sign = f & 0x80000000u;
    f ^= sign;
    uint32_t o;
    if (f >= 0x47800000u) {  // 65536 and up, infinity, NaN
        o = f > 0x7F800000u ? 0x7E00u : 0x7C00u;
    } else if (f < 0x38800000u) {  // below 2^-14: subnormal or zero
        o = teethFloatBits(teethBitsFloat(f) + 0.5f) - 0x3F000000u;
    } else {
        const uint32_t odd = (f >> 13) & 1u;
        o = (f + 0xC8000FFFu + odd) >> 13;  // rebias 127 -> 15, round half to even
    }
    return static_cast<uint16_t>(o | (sign >> 16));
}

static inline float floatOfHalf(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t e = (h >> 10) & 0x1Fu, m = h & 0x3FFu;
    if (e == 0) {
        const float v = float(m) * (1.0f / 16777216.0f);  // m * 2^-24, exact
        return sign ? -v : v;
    }
    if (e == 31) return teethBitsFloat(sign | 0x7F800000u | (m << 13));
    return teethBitsFloat(sign | ((e + 112u) << 23) | (m << 13));
}

static inline float roundToHalf(float x) { return floatOfHalf(halfOf(x)); }

static inline uint8_t toByte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v > 1.0f) return 255;
    const float s = v * 255.0f;
    // Nearest integer, ties to even: s is at most 255, so the float sum with
    // 2^23 rounds it in the float unit.
    return static_cast<uint8_t>((s + 8388608.0f) - 8388608.0f);
}

// The mean fp16 difference of pixel i of two three-plane fp16 buffers.
static inline float halfMeanDiff(const uint16_t* a, const uint16_t* b, uint64_t stride, uint64_t i) {
    float d[3];
    for (int c = 0; c < 3; ++c) {
        const float diff = floatOfHalf(a[c * stride + i]) - floatOfHalf(b[c * stride + i]);
        d[c] = roundToHalf(teethBitsFloat(teethFloatBits(diff) & 0x7FFFFFFFu));
    }
    return roundToHalf(((d[0] + d[1]) + d[2]) / 3.0f);
}

}  // namespace zo::simd
