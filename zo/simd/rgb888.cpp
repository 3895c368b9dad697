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
// sixteen in-lane byte shuffles over the table's 16-byte rows and a blend (or, for a
// channel whose table is an integer formula, the formula on the 32-bit
// values before the packs), and the interleave is three byte shuffles per
// output vector.

// How one channel's bytes are corrected: not at all, by its formula, or by
// table lookup over its sixteen row differences (see LookUp32).
struct Correction {
    __m256i mul, add, shift;
    const __m256i* rows = nullptr;
    bool formula = false;
};

// Table row j is entries 16j..16j+15. Shuffle number j takes v_j = idx -
// 16j (wrapping): for an index in row k its bit 7 is clear exactly when
// 0 <= k - j < 8, with the index's own low nibble. rows[0..7] hold row j XOR
// row j - 1 (row 0 alone), whose shuffles by v_0..v_7 XOR up to row k for k <
// 8; rows[8..15] hold, for m = 1..8, row m + 7 XOR row m + 8 (row 15 alone),
// whose shuffles by v_1..v_8 XOR up to row k for k >= 8. Bit 7 of idx picks
// between the two.
HWY_INLINE __m256i LookUp32(__m256i idx, const __m256i* rows) {
    const __m256i k16 = _mm256_set1_epi8(16);
    __m256i v = _mm256_sub_epi8(idx, k16);
    __m256i lo = _mm256_xor_si256(_mm256_shuffle_epi8(rows[0], idx), _mm256_shuffle_epi8(rows[1], v));
    __m256i hi = _mm256_shuffle_epi8(rows[8], v);
    for (int j = 2; j < 8; ++j) {
        v = _mm256_sub_epi8(v, k16);
        lo = _mm256_xor_si256(lo, _mm256_shuffle_epi8(rows[j], v));
        hi = _mm256_xor_si256(hi, _mm256_shuffle_epi8(rows[7 + j], v));
    }
    v = _mm256_sub_epi8(v, k16);
    hi = _mm256_xor_si256(hi, _mm256_shuffle_epi8(rows[15], v));
    return _mm256_blendv_epi8(lo, hi, idx);
}

// The sixteen shuffle rows of LookUp32 for table t, each in both halves.
HWY_INLINE void LookUpRows(const uint8_t* t, __m256i* rows) {
    auto row = [t](int j) {
        return j < 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * j)) : _mm_setzero_si128();
    };
    for (int j = 0; j < 8; ++j)
        rows[j] = _mm256_broadcastsi128_si256(_mm_xor_si128(row(j), j ? row(j - 1) : _mm_setzero_si128()));
    for (int m = 1; m <= 8; ++m) rows[7 + m] = _mm256_broadcastsi128_si256(_mm_xor_si128(row(m + 7), row(m + 8)));
}

// 32 values of one plane from in on: scaled and clipped in place; their
// bytes in order, corrected as c says.
HWY_INLINE __m256i Scale32(float* in, const Correction& c) {
    const __m256 zero = _mm256_setzero_ps(), k255 = _mm256_set1_ps(255.0f);
    __m256i q[4];
    for (int k = 0; k < 4; ++k) {
        __m256 v = _mm256_mul_ps(_mm256_loadu_ps(in + 8 * k), k255);
        v = _mm256_min_ps(k255, _mm256_max_ps(zero, v));
        _mm256_storeu_ps(in + 8 * k, v);
        q[k] = _mm256_cvttps_epi32(v);
        // q is 0..255 in the low half of each dword, or INT32_MIN (NaN),
        // whose low half is 0: the 16-bit multiply-add with (mul, 0) gives v
        // * mul, and 0 for a NaN, whose byte is 0. The packs clamp.
        if (c.formula) q[k] = _mm256_srav_epi32(_mm256_add_epi32(_mm256_madd_epi16(q[k], c.mul), c.add), c.shift);
    }
    // The packs interleave the 128-bit halves: dword j of the result holds
    // pixels 4j..4j+3 of q[j / 2]'s half j % 2.
    const __m256i w = _mm256_packus_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    const __m256i bytes = _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    return c.rows ? LookUp32(bytes, c.rows) : bytes;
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

void PlanesToRgb888Row(float* r, float* g, float* b, const Rgb888Table* table, uint8_t* out, uint64_t n) {
    const uint8_t* lut = table ? table->lut : nullptr;
    uint64_t i = 0;
    if (lut) {
        __m256i rows[48];
        Correction c[3];
        for (int ch = 0; ch < 3; ++ch) {
            const Rgb888Table::Formula& f = table->channel[ch];
            if (f.exact) {
                c[ch].formula = true;
                c[ch].mul = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(f.mul)));
                c[ch].add = _mm256_set1_epi32(f.add);
                c[ch].shift = _mm256_set1_epi32(f.shift);
                continue;
            }
            LookUpRows(lut + 256 * ch, rows + 16 * ch);
            c[ch].rows = rows + 16 * ch;
        }
        for (; i + 32 <= n; i += 32) Store96(Scale32(r + i, c[0]), Scale32(g + i, c[1]), Scale32(b + i, c[2]), out + 3 * i);
    } else {
        const Correction none{};
        for (; i + 32 <= n; i += 32) Store96(Scale32(r + i, none), Scale32(g + i, none), Scale32(b + i, none), out + 3 * i);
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
void PlanesToRgb888Row(float* r, float* g, float* b, const Rgb888Table* table, uint8_t* out, uint64_t n) {
    const uint8_t* lut = table ? table->lut : nullptr;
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
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace zo::simd {

HWY_EXPORT(PlanesToRgb888Row);
HWY_EXPORT(Rgb888TargetName);

namespace {

// The copy rgb888Use picked (in static storage, never changed once
// published), or null for the one chosen for this CPU.
std::atomic<const Rgb888Kernels*> gUsed{nullptr};

void scalarRow(float* r, float* g, float* b, const Rgb888Table* table, uint8_t* out, uint64_t n) {
    const uint8_t* lut = table ? table->lut : nullptr;
    float* const planes[3] = {r, g, b};
    for (uint64_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            const float v = rgb888Scale(planes[c][i]);
            planes[c][i] = v;
            const uint8_t byte = rgb888Byte(v);
            out[3 * i + c] = lut ? lut[256 * c + byte] : byte;
        }
}

// The formula search below works on the range of add each entry allows for a
// given mul and shift: (v * mul + add) >> shift must be t[v], clamped, so add
// lies in [t << shift, ((t + 1) << shift) - 1] minus v * mul, without the
// lower bound where t is 0 and without the upper one where t is 255.
constexpr int64_t kNoLower = INT64_MIN / 4, kNoUpper = INT64_MAX / 4;

struct AddRange {
    int64_t lo = kNoLower, hi = kNoUpper;
    int64_t gap() const { return lo - hi; }  // <= 0 when some add fits
};

AddRange addRange(const uint8_t* t, int shift, int64_t mul) {
    AddRange r;
    for (int64_t v = 0; v < 256; ++v) {
        if (t[v] > 0) r.lo = std::max(r.lo, (int64_t{t[v]} << shift) - v * mul);
        if (t[v] < 255) r.hi = std::min(r.hi, ((int64_t{t[v]} + 1) << shift) - 1 - v * mul);
    }
    return r;
}

// Whether t can be such a formula at all: monotone, and wherever two
// neighbouring entries are both off the clamps, their difference is one of
// two neighbouring integers (floor and ceil of the slope). Curves fail here,
// in one pass.
bool mayBeFormula(const uint8_t* t) {
    bool up = true, down = true;
    int minStep = 256, maxStep = -256;
    for (int v = 0; v < 255; ++v) {
        const int d = int{t[v + 1]} - int{t[v]};
        up = up && d >= 0;
        down = down && d <= 0;
        if (t[v] > 0 && t[v] < 255 && t[v + 1] > 0 && t[v + 1] < 255) {
            minStep = std::min(minStep, d);
            maxStep = std::max(maxStep, d);
        }
    }
    return (up || down) && maxStep - minStep <= 1;
}

// The smallest shift worth a search. A formula at shift s with mul m gives
// one at s + 1 with 2m (and twice the add) while 2m fits in 16 bits. Between
// two entries a < b off the clamps, m / 2^s lies within (|t[b] - t[a]| + 1) /
// (b - a) of 0, so every formula at a smaller shift doubles up to this one.
int firstShift(const uint8_t* t) {
    int a = -1, b = -1;
    for (int v = 0; v < 256; ++v)
        if (t[v] > 0 && t[v] < 255) {
            if (a < 0) a = v;
            b = v;
        }
    if (a < 0 || b == a) return 0;
    const int64_t rise = std::abs(int{t[b]} - int{t[a]}) + 1, run = b - a;
    int shift = 0;
    while (shift < 16 && (rise << (shift + 1)) <= 32767 * run) ++shift;
    return shift;
}

Rgb888Table::Formula formulaOf(const uint8_t* t) {
    if (!mayBeFormula(t)) return {};
    for (int shift = firstShift(t); shift <= 16; ++shift) {
        // gap(mul) is convex in mul (a maximum of lines minus a minimum of
        // lines): bisect on its slope for the smallest gap.
        int64_t a = -32768, b = 32767;
        while (a < b) {
            const int64_t mid = a + (b - a) / 2;
            if (addRange(t, shift, mid + 1).gap() >= addRange(t, shift, mid).gap())
                b = mid;
            else
                a = mid + 1;
        }
        const AddRange r = addRange(t, shift, a);
        if (r.gap() > 0) continue;
        // The add nearest 0 in range: |v * mul + add| stays far inside int32.
        const int64_t add = std::clamp<int64_t>(0, r.lo, r.hi);
        return {true, static_cast<int32_t>(a), static_cast<int32_t>(add), shift};
    }
    return {};
}

}  // namespace

Rgb888Table rgb888Table(const uint8_t* lut) {
    Rgb888Table t;
    t.lut = lut;
    for (int c = 0; c < 3; ++c) t.channel[c] = formulaOf(lut + 256 * c);
    return t;
}

void planesToRgb888Row(float* r, float* g, float* b, const Rgb888Table* table, uint8_t* out, uint64_t n) {
    if (const Rgb888Kernels* k = gUsed.load(std::memory_order_acquire))
        k->row(r, g, b, table, out, n);
    else
        HWY_DYNAMIC_DISPATCH(PlanesToRgb888Row)(r, g, b, table, out, n);
}

Rgb888Kernels rgb888KernelsFor(int64_t target) {
    if ((target & HWY_TARGETS) == 0) return {};
    hwy::ChosenTarget only;
    only.Update(target);
    const size_t index = only.GetIndex();
    return {HWY_DISPATCH_TABLE(Rgb888TargetName)[index](), HWY_DISPATCH_TABLE(PlanesToRgb888Row)[index]};
}

Rgb888Kernels rgb888KernelsScalar() { return {"scalar", scalarRow}; }

std::vector<Rgb888Kernels> rgb888Copies() {
    std::vector<Rgb888Kernels> v;
    for (int64_t t : hwy::SupportedAndGeneratedTargets())
        if (const Rgb888Kernels k = rgb888KernelsFor(t); k.row) v.push_back(k);
    v.push_back(rgb888KernelsScalar());
    return v;
}

Rgb888Kernels rgb888Current() {
    if (const Rgb888Kernels* k = gUsed.load(std::memory_order_acquire)) return *k;
    const char* name = HWY_DYNAMIC_DISPATCH(Rgb888TargetName)();  // settles the CPU's choice
    return {name, HWY_DISPATCH_TABLE(PlanesToRgb888Row)[hwy::GetChosenTarget().GetIndex()]};
}

void rgb888Use(const Rgb888Kernels& k) {
    // One slot per copy: a slot, once published, is never written again, so
    // a thread still running the previous copy reads it safely.
    static std::mutex lock;
    static std::deque<Rgb888Kernels> slots;  // elements never move
    if (!k.row) {
        gUsed.store(nullptr, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> hold(lock);
    auto it = std::find_if(slots.begin(), slots.end(), [&](const Rgb888Kernels& s) { return s.row == k.row; });
    const Rgb888Kernels* slot = it == slots.end() ? &slots.emplace_back(k) : &*it;
    gUsed.store(slot, std::memory_order_release);
}

}  // namespace zo::simd
#endif
