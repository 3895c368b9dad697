// Teeth-pass row kernels, compiled once per SIMD target. From AVX2 up the
// fp16 conversions are the processor's (nearest-even selected explicitly);
// on SSSE3 and SSE4 narrowing is our own integer form (Highway's emulation
// there truncates) and widening Highway's exact emulation.
#undef HWY_TARGET_INCLUDE
// Highway's foreach_target includes this same file again once per target, so the code between
// HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is compiled once per target, and the HWY_ONCE block
// at the end is compiled once.
#define HWY_TARGET_INCLUDE "zo/simd/teeth_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "zo/simd/teeth_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace zo::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using DH = hn::Rebind<hwy::float16_t, DF>;
using DU16 = hn::Rebind<uint16_t, DF>;
using DU8 = hn::Rebind<uint8_t, DF>;
using VF = hn::Vec<DF>;

// half(v) as 16-bit patterns in the low halves of 32-bit lanes' worth.
HWY_INLINE hn::Vec<DU16> NarrowBits(VF v) {
#if HWY_TARGET >= HWY_SSE4 || HWY_TARGET == HWY_SCALAR
    // On SSE4 and below, and on scalar, this is halfOf done lane by lane. With the sign cleared,
    // the magnitude bits stay non-negative as int32, so signed compares order them the way the
    // scalar form's unsigned compares do.
    const DU du;
    const DI di;
    const auto bits = hn::BitCast(du, v);
    const auto sign = hn::And(bits, hn::Set(du, 0x80000000u));
    const auto f = hn::Xor(bits, sign);
    const auto fi = hn::BitCast(di, f);
    // Large: infinity for 65536 and up and infinity itself, 0x7E00 for NaN.
    const auto big = hn::IfThenElse(hn::RebindMask(du, hn::Gt(fi, hn::Set(di, 0x7F800000))), hn::Set(du, 0x7E00u),
                                    hn::Set(du, 0x7C00u));
    // Small: the float unit rounds the subnormal range.
    const auto small = hn::Sub(hn::BitCast(du, hn::Add(hn::BitCast(DF(), f), hn::Set(DF(), 0.5f))),
                               hn::Set(du, 0x3F000000u));
    // Adding 0xC8000000 subtracts 112 << 23 and so rebiases the exponent. 0xFFF plus the kept low
    // bit rounds half to even. Example: 1.0f (0x3F800000) gives 0x07800FFF, then 0x3C00. 65520
    // (0x477FF000, odd 1) carries into 0x7C00, which is infinity.
    const auto odd = hn::And(hn::ShiftRight<13>(f), hn::Set(du, 1u));
    const auto normal = hn::ShiftRight<13>(hn::Add(hn::Add(f, hn::Set(du, 0xC8000FFFu)), odd));
    // Below 2^-14 the subnormal path applies. Adding 0.5 puts the value in a binade whose step is
    // 2^-24, the subnormal step, so the float unit rounds it, and subtracting 0.5's bits leaves
    // the count. Example: 2^-24 gives 0x3F000001, so the result is 1.
    auto o = hn::IfThenElse(hn::RebindMask(du, hn::Lt(fi, hn::Set(di, 0x38800000))), small, normal);
    o = hn::IfThenElse(hn::RebindMask(du, hn::Gt(fi, hn::Set(di, 0x477FFFFF))), big, o);
    o = hn::Or(o, hn::ShiftRight<16>(sign));
    // o is at most 0xFE00 (NaN with the sign bit), so the saturating int32-to-uint16 demotion
    // keeps every value unchanged.
    return hn::DemoteTo(DU16(), hn::BitCast(di, o));
#else
    // From AVX2 up, Highway's float16 demotion is used and its result is reinterpreted as bit
    // patterns.
    return hn::BitCast(DU16(), hn::DemoteTo(DH(), v));
#endif
}

HWY_INLINE VF WidenBits(hn::Vec<DU16> h) { return hn::PromoteTo(DF(), hn::BitCast(DH(), h)); }

// Float to nearest fp16 and back, the vector form of roundToHalf.
HWY_INLINE VF RoundHalf(VF v) { return WidenBits(NarrowBits(v)); }

HWY_INLINE VF LoadHalf(const uint16_t* p) { return WidenBits(hn::LoadU(DU16(), p)); }

// The fp16 mean difference of N pixels starting at i.
HWY_INLINE VF MeanDiff(const uint16_t* a, const uint16_t* b, uint64_t stride, uint64_t i) {
    // Same steps and order as halfMeanDiff: each |difference| is rounded to fp16, the sum is
    // formed as (d0 + d1) + d2, then divided by 3 and rounded again. This keeps the vector and
    // tail results bit-identical.
    const DF df;
    VF d[3];
    for (int c = 0; c < 3; ++c)
        d[c] = RoundHalf(hn::Abs(hn::Sub(LoadHalf(a + c * stride + i), LoadHalf(b + c * stride + i))));
    return RoundHalf(hn::Div(hn::Add(hn::Add(d[0], d[1]), d[2]), hn::Set(df, 3.0f)));
}

void NarrowToHalf(const float* in, uint16_t* out, uint64_t n) {
    const DF df;
    const uint64_t N = hn::Lanes(df);
    uint64_t i = 0;
    for (; i + N <= n; i += N) hn::StoreU(NarrowBits(hn::LoadU(df, in + i)), DU16(), out + i);
    // The tail uses the scalar helper, so the output does not depend on where the vector loop
    // stops.
    for (; i < n; ++i) out[i] = halfOf(in[i]);
}

void WidenHalf(const uint16_t* in, float* out, uint64_t n) {
    const DF df;
    const uint64_t N = hn::Lanes(df);
    uint64_t i = 0;
    for (; i + N <= n; i += N) hn::StoreU(LoadHalf(in + i), df, out + i);
    for (; i < n; ++i) out[i] = floatOfHalf(in[i]);
}

void NarrowToHalfScaled(const float* in, const float* w, float* out, uint64_t n) {
    const DF df;
    const uint64_t N = hn::Lanes(df);
    uint64_t i = 0;
    // Only the input is rounded to fp16; the product with w stays a full float.
    for (; i + N <= n; i += N) hn::StoreU(hn::Mul(RoundHalf(hn::LoadU(df, in + i)), hn::LoadU(df, w + i)), df, out + i);
    for (; i < n; ++i) out[i] = roundToHalf(in[i]) * w[i];
}

// LoadInterleaved3 splits N pixels' R, G, B bytes into three vectors. Each byte is widened to 32
// bits and converted to float, then divided by 255 (a true division, as in the scalar form).
// Example: 255 becomes 1.0, which is 0x3C00.
void RgbBytesToHalfPlanes(const uint8_t* rgb, uint16_t* out, uint64_t planeStride, uint64_t n) {
    const DF df;
    const DU8 d8;
    const uint64_t N = hn::Lanes(df);
    const VF k255 = hn::Set(df, 255.0f);
    uint64_t i = 0;
    for (; i + N <= n; i += N) {
        hn::Vec<DU8> c8[3];
        hn::LoadInterleaved3(d8, rgb + 3 * i, c8[0], c8[1], c8[2]);
        for (int c = 0; c < 3; ++c) {
            const VF v = hn::ConvertTo(df, hn::BitCast(DI(), hn::PromoteTo(DU(), c8[c])));
            hn::StoreU(NarrowBits(hn::Div(v, k255)), DU16(), out + c * planeStride + i);
        }
    }
    // The leftover pixels are done one plane at a time with the same division and halfOf.
    for (int c = 0; c < 3; ++c)
        for (uint64_t j = i; j < n; ++j) out[c * planeStride + j] = halfOf(float(rgb[3 * j + c]) / 255.0f);
}

// Only byte 3i is written, so out can be offset by 0, 1 or 2 to place one plane's bytes into an
// interleaved RGB buffer.
void PlaneToInterleavedBytes(const float* in, uint8_t* out, uint64_t n) {
    const DF df;
    const uint64_t N = hn::Lanes(df);
    const VF zero = hn::Zero(df), one = hn::Set(df, 1.0f);
    const auto quantise = [&](const float* p) {
        VF v = hn::LoadU(df, p);
        // Gt is false for NaN, so NaN falls to zero here, as in toByte.
        v = hn::IfThenElse(hn::Gt(v, zero), v, zero);  // NaN and v <= 0 give 0
        v = hn::IfThenElse(hn::Gt(v, one), one, v);
        // NearestInt rounds ties to even. Example: 0.5 gives 127.5, which becomes 128, the value
        // toByte also gives.
        return hn::NearestInt(hn::Mul(v, hn::Set(df, 255.0f)));
    };
    uint64_t i = 0;
#if HWY_TARGET <= HWY_AVX3
    // Sixteen pixels a step: their bytes copied into each 128-bit block,
    // shuffled so that pixel j sits at byte 3j of the 48 output bytes, and
    // stored under a mask that leaves every other byte of out untouched
    // (a true masked store, so the bytes between are never written).
    static_assert(hn::MaxLanes(df) == 16, "AVX-512 float vectors hold 16 lanes");
    alignas(64) static constexpr int8_t kSpread[64] = {
        0,  -1, -1, 1,  -1, -1, 2,  -1, -1, 3,  -1, -1, 4,  -1, -1, 5,   // bytes 0..15
        -1, -1, 6,  -1, -1, 7,  -1, -1, 8,  -1, -1, 9,  -1, -1, 10, -1,  // bytes 16..31
        -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1,  // bytes 32..47
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const __m512i spread = _mm512_load_si512(kSpread);
    constexpr __mmask64 kEveryThird = 0x249249249249ull;  // bits 0, 3, ..., 45
    for (; i + 16 <= n; i += 16) {
        // The 16 quantised values lie in [0, 255], so the truncating narrowing to bytes is exact.
        // _mm512_shuffle_epi8 picks only within each 128-bit block, hence the broadcast. Negative
        // indices give zero bytes, which the mask leaves unstored.
        const __m128i b = _mm512_cvtepi32_epi8(quantise(in + i).raw);
        _mm512_mask_storeu_epi8(out + 3 * i, kEveryThird, _mm512_shuffle_epi8(_mm512_broadcast_i32x4(b), spread));
    }
    (void)N;
#else
    // The bytes are saturated into a stack buffer, then written one at a time to every third
    // output byte.
    HWY_ALIGN uint8_t bytes[hn::MaxLanes(df)];
    for (; i + N <= n; i += N) {
        hn::StoreU(hn::DemoteTo(DU8(), quantise(in + i)), DU8(), bytes);
        for (uint64_t j = 0; j < N; ++j) out[3 * (i + j)] = bytes[j];
    }
#endif
    for (; i < n; ++i) out[3 * i] = toByte(in[i]);
}

// n is also the plane stride, so a and b each hold three planes of n fp16 values back to back. The
// vector terms are stored and added one by one in pixel order, because float addition is not
// associative and a lane-wise sum would differ from the scalar total.
float HalfPatchScore(const uint16_t* a, const uint16_t* b, const uint16_t* w, uint64_t n) {
    const DF df;
    const uint64_t N = hn::Lanes(df);
    HWY_ALIGN float terms[hn::MaxLanes(df)];
    float total = 0.0f;
    uint64_t i = 0;
    for (; i + N <= n; i += N) {
        hn::Store(RoundHalf(hn::Mul(MeanDiff(a, b, n, i), LoadHalf(w + i))), df, terms);
        for (uint64_t j = 0; j < N; ++j) total += terms[j];  // one running sum, in pixel order
    }
    for (; i < n; ++i) total += roundToHalf(halfMeanDiff(a, b, n, i) * floatOfHalf(w[i]));
    return total;
}

// The weights are indexed by the absolute pixel i, not by i - begin.
float WeightedHalfDistanceRange(const uint16_t* a, const uint16_t* b, const float* w, uint64_t planeStride,
                                uint64_t begin, uint64_t end) {
    const DF df;
    const uint64_t N = hn::Lanes(df);
    HWY_ALIGN float terms[hn::MaxLanes(df)];
    float total = 0.0f;
    uint64_t i = begin;
    // Testing end - i >= N rather than i + N <= end cannot overflow.
    for (; i < end && end - i >= N; i += N) {
        hn::Store(hn::Mul(hn::LoadU(df, w + i), MeanDiff(a, b, planeStride, i)), df, terms);
        for (uint64_t j = 0; j < N; ++j)
            if (w[i + j] != 0.0f) total += terms[j];
    }
    for (; i < end; ++i)
        if (w[i] != 0.0f) total += w[i] * halfMeanDiff(a, b, planeStride, i);
    return total;
}

// Each compiled copy reports its own target, which is how tableAt labels it.
const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace zo::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::simd {

// HWY_EXPORT builds, for each kernel, a table with one pointer per compiled target;
// HWY_DYNAMIC_DISPATCH indexes it by the target chosen for this CPU.
HWY_EXPORT(NarrowToHalf);
HWY_EXPORT(WidenHalf);
HWY_EXPORT(NarrowToHalfScaled);
HWY_EXPORT(RgbBytesToHalfPlanes);
HWY_EXPORT(PlaneToInterleavedBytes);
HWY_EXPORT(HalfPatchScore);
HWY_EXPORT(WeightedHalfDistanceRange);
HWY_EXPORT(TargetName);

void narrowToHalf(const float* in, uint16_t* out, uint64_t n) { HWY_DYNAMIC_DISPATCH(NarrowToHalf)(in, out, n); }
void widenHalf(const uint16_t* in, float* out, uint64_t n) { HWY_DYNAMIC_DISPATCH(WidenHalf)(in, out, n); }
void narrowToHalfScaled(const float* in, const float* w, float* out, uint64_t n) {
    HWY_DYNAMIC_DISPATCH(NarrowToHalfScaled)(in, w, out, n);
}
void rgbBytesToHalfPlanes(const uint8_t* rgb, uint16_t* out, uint64_t planeStride, uint64_t n) {
    HWY_DYNAMIC_DISPATCH(RgbBytesToHalfPlanes)(rgb, out, planeStride, n);
}
void planeToInterleavedBytes(const float* in, uint8_t* out, uint64_t n) {
    HWY_DYNAMIC_DISPATCH(PlaneToInterleavedBytes)(in, out, n);
}
float halfPatchScore(const uint16_t* a, const uint16_t* b, const uint16_t* w, uint64_t n) {
    return HWY_DYNAMIC_DISPATCH(HalfPatchScore)(a, b, w, n);
}
float weightedHalfDistanceRange(const uint16_t* a, const uint16_t* b, const float* w, uint64_t planeStride,
                                uint64_t begin, uint64_t end) {
    return HWY_DYNAMIC_DISPATCH(WeightedHalfDistanceRange)(a, b, w, planeStride, begin, end);
}
// The three planes are n apart and the whole row is summed.
float weightedHalfDistance(const uint16_t* a, const uint16_t* b, const float* w, uint64_t n) {
    return weightedHalfDistanceRange(a, b, w, n, 0, n);
}

namespace {

// index is a slot in Highway's dispatch tables; the same slot is read from every kernel's table so
// that all members come from one target.
TeethKernels tableAt(size_t index) {
    TeethKernels k;
    k.target = HWY_DISPATCH_TABLE(TargetName)[index]();
    k.narrowToHalf = HWY_DISPATCH_TABLE(NarrowToHalf)[index];
    k.widenHalf = HWY_DISPATCH_TABLE(WidenHalf)[index];
    k.narrowToHalfScaled = HWY_DISPATCH_TABLE(NarrowToHalfScaled)[index];
    k.rgbBytesToHalfPlanes = HWY_DISPATCH_TABLE(RgbBytesToHalfPlanes)[index];
    k.planeToInterleavedBytes = HWY_DISPATCH_TABLE(PlaneToInterleavedBytes)[index];
    k.halfPatchScore = HWY_DISPATCH_TABLE(HalfPatchScore)[index];
    k.weightedHalfDistanceRange = HWY_DISPATCH_TABLE(WeightedHalfDistanceRange)[index];
    return k;
}

// The scalar reference uses the same inline helpers that the vector tails use.
void scalarNarrow(const float* in, uint16_t* out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] = halfOf(in[i]);
}
void scalarWiden(const uint16_t* in, float* out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] = floatOfHalf(in[i]);
}
void scalarScaled(const float* in, const float* w, float* out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] = roundToHalf(in[i]) * w[i];
}
void scalarRgb(const uint8_t* rgb, uint16_t* out, uint64_t planeStride, uint64_t n) {
    for (int c = 0; c < 3; ++c)
        for (uint64_t i = 0; i < n; ++i) out[c * planeStride + i] = halfOf(float(rgb[3 * i + c]) / 255.0f);
}
void scalarBytes(const float* in, uint8_t* out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[3 * i] = toByte(in[i]);
}
float scalarScore(const uint16_t* a, const uint16_t* b, const uint16_t* w, uint64_t n) {
    float total = 0.0f;
    for (uint64_t i = 0; i < n; ++i) total += roundToHalf(halfMeanDiff(a, b, n, i) * floatOfHalf(w[i]));
    return total;
}
float scalarDistance(const uint16_t* a, const uint16_t* b, const float* w, uint64_t stride, uint64_t begin,
                     uint64_t end) {
    float total = 0.0f;
    for (uint64_t i = begin; i < end; ++i)
        if (w[i] != 0.0f) total += w[i] * halfMeanDiff(a, b, stride, i);
    return total;
}

}  // namespace

TeethKernels teethKernelsFor(int64_t target) {
    // HWY_TARGETS holds the targets this build generated; other bits get all-null kernels. A
    // ChosenTarget limited to that target yields its table index.
    if ((target & HWY_TARGETS) == 0) return {};
    hwy::ChosenTarget only;
    only.Update(target);
    return tableAt(only.GetIndex());
}

// These members point at the dispatching entry points, so each call still goes through Highway's
// run-time choice.
TeethKernels teethKernelsDispatched() {
    TeethKernels k;
    k.target = HWY_DYNAMIC_DISPATCH(TargetName)();
    k.narrowToHalf = narrowToHalf;
    k.widenHalf = widenHalf;
    k.narrowToHalfScaled = narrowToHalfScaled;
    k.rgbBytesToHalfPlanes = rgbBytesToHalfPlanes;
    k.planeToInterleavedBytes = planeToInterleavedBytes;
    k.halfPatchScore = halfPatchScore;
    k.weightedHalfDistanceRange = weightedHalfDistanceRange;
    return k;
}

TeethKernels teethKernelsScalar() {
    TeethKernels k;
    k.target = "scalar";
    k.narrowToHalf = scalarNarrow;
    k.widenHalf = scalarWiden;
    k.narrowToHalfScaled = scalarScaled;
    k.rgbBytesToHalfPlanes = scalarRgb;
    k.planeToInterleavedBytes = scalarBytes;
    k.halfPatchScore = scalarScore;
    k.weightedHalfDistanceRange = scalarDistance;
    return k;
}

}  // namespace zo::simd
#endif
