// Planar float rows to RGB888, compiled once per SIMD target. A row goes in
// blocks of 256 pixels: each plane's values are scaled and clipped in place
// and truncated into a small byte stage (in L1), the stage is looked up in
// the colour table when there is one (on AVX3_DL sixty-four bytes at a time
// by two-table byte permutes), and the three stage rows are interleaved into
// the output.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "zo/simd/rgb888.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "zo/simd/rgb888.h"

HWY_BEFORE_NAMESPACE();
namespace zo::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

constexpr uint64_t kBlock = 256;

// Plane in[0, n): scaled and clipped in place, bytes into stage.
HWY_INLINE void ScalePlane(float* in, uint8_t* stage, uint64_t n) {
    using DF = hn::ScalableTag<float>;
    const DF df;
    const hn::RebindToSigned<DF> di;
    const hn::Rebind<uint8_t, DF> d8;
    const uint64_t N = hn::Lanes(df);
    const auto zero = hn::Zero(df), k255 = hn::Set(df, 255.0f);
    uint64_t i = 0;
    for (; i + N <= n; i += N) {
        auto v = hn::Mul(hn::LoadU(df, in + i), k255);
        v = hn::IfThenElse(hn::Lt(v, zero), zero, v);  // NaN and -0 pass unchanged
        v = hn::IfThenElse(hn::Gt(v, k255), k255, v);
        hn::StoreU(v, df, in + i);
        const auto q = hn::ConvertTo(di, hn::IfThenElseZero(hn::Eq(v, v), v));  // NaN gives 0
        hn::StoreU(hn::DemoteTo(d8, q), d8, stage + i);
    }
    for (; i < n; ++i) {
        in[i] = rgb888Scale(in[i]);
        stage[i] = rgb888Byte(in[i]);
    }
}

// stage[i] = table[stage[i]] for i < n.
HWY_INLINE void LookUp(uint8_t* stage, const uint8_t* table, uint64_t n) {
    uint64_t i = 0;
#if HWY_TARGET == HWY_AVX3_DL
    const __m512i t0 = _mm512_loadu_si512(table), t1 = _mm512_loadu_si512(table + 64);
    const __m512i t2 = _mm512_loadu_si512(table + 128), t3 = _mm512_loadu_si512(table + 192);
    for (; i + 64 <= n; i += 64) {
        const __m512i idx = _mm512_loadu_si512(stage + i);
        const __m512i lo = _mm512_permutex2var_epi8(t0, idx, t1);  // entries 0..127 by the low seven bits
        const __m512i hi = _mm512_permutex2var_epi8(t2, idx, t3);  // entries 128..255
        _mm512_storeu_si512(stage + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), lo, hi));
    }
#endif
    for (; i < n; ++i) stage[i] = table[stage[i]];
}

HWY_INLINE void Interleave(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, uint8_t* out, uint64_t n) {
    const hn::ScalableTag<uint8_t> d8;
    const uint64_t N = hn::Lanes(d8);
    uint64_t i = 0;
    for (; i + N <= n; i += N)
        hn::StoreInterleaved3(hn::LoadU(d8, s0 + i), hn::LoadU(d8, s1 + i), hn::LoadU(d8, s2 + i), d8, out + 3 * i);
#if HWY_TARGET != HWY_SCALAR
    const hn::Full128<uint8_t> d16;
    for (; i + 16 <= n; i += 16)
        hn::StoreInterleaved3(hn::LoadU(d16, s0 + i), hn::LoadU(d16, s1 + i), hn::LoadU(d16, s2 + i), d16,
                              out + 3 * i);
#endif
    for (; i < n; ++i) {
        out[3 * i] = s0[i];
        out[3 * i + 1] = s1[i];
        out[3 * i + 2] = s2[i];
    }
}

void PlanesToRgb888Row(float* r, float* g, float* b, const uint8_t* lut, uint8_t* out, uint64_t n) {
    HWY_ALIGN uint8_t stage[3][kBlock];
    float* const planes[3] = {r, g, b};
    for (uint64_t at = 0; at < n; at += kBlock) {
        const uint64_t len = n - at < kBlock ? n - at : kBlock;
        for (int c = 0; c < 3; ++c) {
            ScalePlane(planes[c] + at, stage[c], len);
            if (lut) LookUp(stage[c], lut + 256 * c, len);
        }
        Interleave(stage[0], stage[1], stage[2], out + 3 * at, len);
    }
}

const char* Rgb888TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace zo::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::simd {

HWY_EXPORT(PlanesToRgb888Row);
HWY_EXPORT(Rgb888TargetName);

void planesToRgb888Row(float* r, float* g, float* b, const uint8_t* lut, uint8_t* out, uint64_t n) {
    HWY_DYNAMIC_DISPATCH(PlanesToRgb888Row)(r, g, b, lut, out, n);
}

namespace {

void scalarRow(float* r, float* g, float* b, const uint8_t* lut, uint8_t* out, uint64_t n) {
    float* const planes[3] = {r, g, b};
    for (uint64_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            const float v = rgb888Scale(planes[c][i]);
            planes[c][i] = v;
            const uint8_t byte = rgb888Byte(v);
            out[3 * i + c] = lut ? lut[256 * c + byte] : byte;
        }
}

}  // namespace

Rgb888Kernels rgb888KernelsFor(int64_t target) {
    if ((target & HWY_TARGETS) == 0) return {};
    hwy::ChosenTarget only;
    only.Update(target);
    const size_t index = only.GetIndex();
    return {HWY_DISPATCH_TABLE(Rgb888TargetName)[index](), HWY_DISPATCH_TABLE(PlanesToRgb888Row)[index]};
}

Rgb888Kernels rgb888KernelsScalar() { return {"scalar", scalarRow}; }

}  // namespace zo::simd
#endif
