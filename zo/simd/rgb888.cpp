// Planar float rows to RGB888, compiled once per SIMD target. A row goes in
// blocks of 256 pixels: each plane's values are scaled and clipped in place
// and truncated into a small byte stage (in L1), the stage is looked up in
// the colour table when there is one (on AVX3_DL sixty-four bytes at a time
// by two-table byte permutes), and the three stage rows are interleaved into
// the output. AVX2 does all of it in registers, 32 pixels at a time (below).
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

#if HWY_TARGET == HWY_AVX2
// AVX2 goes 32 pixels at a time straight from the planes to the output, with
// no byte stage: the clip is max(0, v) then min(255, v) (the operand order
// that keeps NaN and -0), truncation and two saturating packs give the bytes
// (a NaN converts to INT32_MIN, which saturates to 0), a table lookup is
// sixteen in-lane byte shuffles over the table's 16-byte rows, and the
// interleave is three byte shuffles per output vector.

// 32 values of one plane from in on: scaled and clipped in place; their
// bytes in order.
HWY_INLINE __m256i Scale32(float* in) {
    const __m256 zero = _mm256_setzero_ps(), k255 = _mm256_set1_ps(255.0f);
    __m256i q[4];
    for (int k = 0; k < 4; ++k) {
        __m256 v = _mm256_mul_ps(_mm256_loadu_ps(in + 8 * k), k255);
        v = _mm256_min_ps(k255, _mm256_max_ps(zero, v));
        _mm256_storeu_ps(in + 8 * k, v);
        q[k] = _mm256_cvttps_epi32(v);
    }
    // The packs interleave the 128-bit halves: dword j of the result holds
    // pixels 4j..4j+3 of q[j / 2]'s half j % 2.
    const __m256i w = _mm256_packus_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    return _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// rows[j] holds table entries 16j..16j+15 in both halves. For row j, idx -
// 16j plus 0x70 (saturating) keeps bit 7 clear only when the index falls in
// that row, so exactly one shuffle contributes each byte.
HWY_INLINE __m256i LookUp32(__m256i idx, const __m256i* rows) {
    const __m256i k16 = _mm256_set1_epi8(16), k70 = _mm256_set1_epi8(0x70);
    __m256i r = _mm256_shuffle_epi8(rows[0], _mm256_adds_epu8(idx, k70)), v = idx;
    for (int j = 1; j < 16; ++j) {
        v = _mm256_sub_epi8(v, k16);
        r = _mm256_or_si256(r, _mm256_shuffle_epi8(rows[j], _mm256_adds_epu8(v, k70)));
    }
    return r;
}

// Byte shuffles of the interleave: output vector k's byte o (in each 128-bit
// half) is byte 16k + o of 16 interleaved pixels, taken from plane c.
struct InterleaveMasks {
    alignas(32) uint8_t m[3][3][32];
};
constexpr InterleaveMasks MakeInterleaveMasks() {
    InterleaveMasks s{};
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c)
            for (int o = 0; o < 32; ++o) {
                const int at = 16 * k + o % 16;
                s.m[k][c][o] = at % 3 == c ? uint8_t(at / 3) : uint8_t(0x80);
            }
    return s;
}
constexpr InterleaveMasks kInterleave = MakeInterleaveMasks();

// 32 pixels' bytes of each plane as 96 interleaved bytes.
HWY_INLINE void Store96(__m256i r, __m256i g, __m256i b, uint8_t* out) {
    __m256i v[3];  // bytes 16k.. of the first 16 pixels low, of the last 16 high
    for (int k = 0; k < 3; ++k) {
        const __m256i* m = reinterpret_cast<const __m256i*>(kInterleave.m[k]);
        v[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r, _mm256_load_si256(m)),
                                               _mm256_shuffle_epi8(g, _mm256_load_si256(m + 1))),
                               _mm256_shuffle_epi8(b, _mm256_load_si256(m + 2)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(v[0], v[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(v[2], v[0], 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), _mm256_permute2x128_si256(v[1], v[2], 0x31));
}

void PlanesToRgb888Row(float* r, float* g, float* b, const uint8_t* lut, uint8_t* out, uint64_t n) {
    uint64_t i = 0;
    if (lut) {
        __m256i rows[48];
        for (int j = 0; j < 48; ++j)
            rows[j] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + 16 * j)));
        for (; i + 32 <= n; i += 32)
            Store96(LookUp32(Scale32(r + i), rows), LookUp32(Scale32(g + i), rows + 16),
                    LookUp32(Scale32(b + i), rows + 32), out + 3 * i);
    } else {
        for (; i + 32 <= n; i += 32) Store96(Scale32(r + i), Scale32(g + i), Scale32(b + i), out + 3 * i);
    }
    float* const planes[3] = {r, g, b};
    for (; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            planes[c][i] = rgb888Scale(planes[c][i]);
            const uint8_t byte = rgb888Byte(planes[c][i]);
            out[3 * i + c] = lut ? lut[256 * c + byte] : byte;
        }
}
#else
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
#endif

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
