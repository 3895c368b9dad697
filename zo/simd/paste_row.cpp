// Lanczos 8x8 paste row kernels, compiled once per SIMD target: the
// per-pixel form over interleaved RGBA pixels and the compositor's form over
// column-major planes. Both perform, for every pixel, the same operations in
// the same order (no fused multiply-add), so all targets and both forms give
// the same bytes.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "zo/simd/paste_row.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <cstring>

#include "zo/simd/paste_row.h"

HWY_BEFORE_NAMESPACE();
namespace zo::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One RGBA pixel as four floats: a 128-bit vector, or plain floats on the
// scalar fallback. W is a weight broadcast to the four lanes.
#if HWY_TARGET == HWY_SCALAR
struct Px {
    float c[4];
};
using W = float;
HWY_INLINE W Bcast(float w) { return w; }
HWY_INLINE Px Zero4() { return {{0.0f, 0.0f, 0.0f, 0.0f}}; }
HWY_INLINE Px MulW(W w, const float* p) { return {{w * p[0], w * p[1], w * p[2], w * p[3]}}; }
HWY_INLINE Px MulW(W w, Px a) { return {{w * a.c[0], w * a.c[1], w * a.c[2], w * a.c[3]}}; }
HWY_INLINE Px Add4(Px a, Px b) { return {{a.c[0] + b.c[0], a.c[1] + b.c[1], a.c[2] + b.c[2], a.c[3] + b.c[3]}}; }
HWY_INLINE void Store4(Px a, float* out) {
    for (int i = 0; i < 4; ++i) out[i] = a.c[i];
}
#else
using D4 = hn::Full128<float>;
using Px = hn::Vec<D4>;
using W = Px;
HWY_INLINE W Bcast(float w) { return hn::Set(D4(), w); }
HWY_INLINE Px Zero4() { return hn::Zero(D4()); }
HWY_INLINE Px MulW(W w, const float* p) { return hn::Mul(w, hn::LoadU(D4(), p)); }
HWY_INLINE Px MulW(W w, Px a) { return hn::Mul(w, a); }
HWY_INLINE Px Add4(Px a, Px b) { return hn::Add(a, b); }
HWY_INLINE void Store4(Px a, float* out) { hn::StoreU(a, D4(), out); }
#endif

void CompositeTailRow(const float* src, int32_t side, const uint8_t* mask, const float* lanczos,
                      const float* bilinear, const int32_t* colX, const int32_t* colY, int32_t rowX, int32_t rowY,
                      int32_t x0, int32_t x1, uint8_t* frameRow) {
    const size_t stride = static_cast<size_t>(side) * 4;
    float px4[4];
    for (int32_t X = x0; X <= x1; ++X) {
        const int32_t k = X - x0;
        const int32_t sx = colX[k] + rowX;
        const int32_t ix = sx >> 10;
        if (!pasteInFootprint(ix, side)) continue;
        const int32_t sy = colY[k] + rowY;
        const int32_t iy = sy >> 10;
        if (!pasteInFootprint(iy, side)) continue;
        const int32_t phx = (sx >> 5) & 31, phy = (sy >> 5) & 31;
        const int32_t level = pasteMaskLevel(mask, side, ix, iy, phx, phy);
        if (level <= 0) continue;
        const float alpha = static_cast<float>(level) / 255.0f;

        const float* wx = lanczos + 8 * phx;
        const float* wy = lanczos + 8 * phy;
        Px acc = Zero4();
        if (ix >= 3 && ix + 4 < side && iy >= 3 && iy + 4 < side) {
            const W w0 = Bcast(wx[0]), w1 = Bcast(wx[1]), w2 = Bcast(wx[2]), w3 = Bcast(wx[3]), w4 = Bcast(wx[4]),
                    w5 = Bcast(wx[5]), w6 = Bcast(wx[6]), w7 = Bcast(wx[7]);
            const float* p = src + (static_cast<size_t>(iy - 3) * side + (ix - 3)) * 4;
            for (int r = 0; r < 8; ++r, p += stride) {
                Px s = MulW(w0, p);
                s = Add4(s, MulW(w1, p + 4));
                s = Add4(s, MulW(w2, p + 8));
                s = Add4(s, MulW(w3, p + 12));
                s = Add4(s, MulW(w4, p + 16));
                s = Add4(s, MulW(w5, p + 20));
                s = Add4(s, MulW(w6, p + 24));
                s = Add4(s, MulW(w7, p + 28));
                acc = Add4(acc, MulW(Bcast(wy[r]), s));
            }
        } else {
            // Near the crop's edge: the same sums with the out-of-range taps
            // left out (which is what adding them as zeros would give).
            const int32_t q0 = ix - 3 < 0 ? 3 - ix : 0, q1 = ix + 4 >= side ? side - ix + 3 : 8;
            for (int r = 0; r < 8; ++r) {
                const int32_t y = iy - 3 + r;
                if (y < 0 || y >= side) continue;
                const float* p = src + static_cast<size_t>(y) * stride;
                Px s = MulW(Bcast(wx[q0]), p + 4 * (ix - 3 + q0));
                for (int32_t q = q0 + 1; q < q1; ++q) s = Add4(s, MulW(Bcast(wx[q]), p + 4 * (ix - 3 + q)));
                acc = Add4(acc, MulW(Bcast(wy[r]), s));
            }
        }
        Store4(acc, px4);
        const float keep = 1.0f - alpha;
        uint8_t* out = frameRow + static_cast<size_t>(X) * 3;
        out[0] = pasteBlend(px4[0], alpha, keep, out[0]);
        out[1] = pasteBlend(px4[1], alpha, keep, out[1]);
        out[2] = pasteBlend(px4[2], alpha, keep, out[2]);
    }
}

// ---- The compositor's kernel: column-major planes, several pixels per vector.
//
// Lanes hold eight consecutive source rows of one column, so a pixel's row
// sums (each its eight taps added left to right) are eight lanes computed
// with whole-vector adds, one tap column per step; the weighted row sums are
// then added top to bottom across pixels after a transpose that puts one
// pixel in each lane. Every sum keeps the per-pixel order and no operation is
// fused, so the bytes equal the per-pixel kernel's on every target.

using DC = hn::CappedTag<float, 8>;
using VC = hn::Vec<DC>;
constexpr size_t kLanes = hn::MaxLanes(DC());  // pixels per batch
constexpr size_t kRowVecs = 8 / kLanes;        // vectors per eight rows

static_assert(kLanes == 1 || kLanes == 4 || kLanes == 8, "one, four or eight lanes");

// Transposes the kLanes x kLanes block held in v: lane j of v[i] becomes lane
// i of v[j].
#if HWY_TARGET == HWY_SCALAR
HWY_INLINE void TransposeBlock(VC*) {}
#else
HWY_INLINE void TransposeBlock(VC* v) {
    const DC d;
    const hn::Repartition<double, DC> dd;
    VC s[kLanes];
    for (size_t h = 0; h < kLanes; h += 4) {
        const VC t0 = hn::InterleaveLower(d, v[h], v[h + 1]), t1 = hn::InterleaveUpper(d, v[h], v[h + 1]);
        const VC t2 = hn::InterleaveLower(d, v[h + 2], v[h + 3]), t3 = hn::InterleaveUpper(d, v[h + 2], v[h + 3]);
        const auto w0 = hn::BitCast(dd, t0), w1 = hn::BitCast(dd, t1), w2 = hn::BitCast(dd, t2),
                   w3 = hn::BitCast(dd, t3);
        s[h] = hn::BitCast(d, hn::InterleaveLower(dd, w0, w2));
        s[h + 1] = hn::BitCast(d, hn::InterleaveUpper(dd, w0, w2));
        s[h + 2] = hn::BitCast(d, hn::InterleaveLower(dd, w1, w3));
        s[h + 3] = hn::BitCast(d, hn::InterleaveUpper(dd, w1, w3));
    }
    if constexpr (kLanes == 4) {
        for (size_t i = 0; i < 4; ++i) v[i] = s[i];
    } else {
        // Eight lanes: the same in each 128-bit half, then the halves swapped.
        for (size_t i = 0; i < 4; ++i) {
            v[i] = hn::ConcatLowerLower(d, s[i + 4], s[i]);
            v[i + 4] = hn::ConcatUpperUpper(d, s[i + 4], s[i]);
        }
    }
}
#endif

// m[v][j] holds pixel j's weighted row sums of rows v kLanes .. v kLanes +
// kLanes - 1; returns, lane j, their sum top to bottom onto 0.
HWY_INLINE VC SumRows(const float (*m)[kLanes][kLanes]) {
    const DC d;
#if HWY_TARGET != HWY_SCALAR
    if constexpr (kLanes == 8) {
        // Eight lanes: the transpose's exchange of halves comes from
        // half-vector loads, the rest is 4 x 4 within each half.
        const hn::Half<DC> dh;
        const hn::Repartition<double, DC> dd;
        const auto half = [&](size_t i, size_t at) {
            return hn::Combine(d, hn::LoadU(dh, m[0][i + 4] + at), hn::LoadU(dh, m[0][i] + at));
        };
        // Rows at .. at + 3 of the eight pixels, added onto acc in order.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
        // Two-source lane selections (shufps) rather than interleaves: they
        // issue on two ports, the interleaves on one.
        const auto four = [&](VC acc, size_t at) {
            const VC t0 = half(0, at), t1 = half(1, at), t2 = half(2, at), t3 = half(3, at);
            const VC u0 = VC{_mm256_shuffle_ps(t0.raw, t1.raw, 0x44)}, u1 = VC{_mm256_shuffle_ps(t0.raw, t1.raw, 0xEE)};
            const VC u2 = VC{_mm256_shuffle_ps(t2.raw, t3.raw, 0x44)}, u3 = VC{_mm256_shuffle_ps(t2.raw, t3.raw, 0xEE)};
            acc = hn::Add(acc, VC{_mm256_shuffle_ps(u0.raw, u2.raw, 0x88)});
            acc = hn::Add(acc, VC{_mm256_shuffle_ps(u0.raw, u2.raw, 0xDD)});
            acc = hn::Add(acc, VC{_mm256_shuffle_ps(u1.raw, u3.raw, 0x88)});
            return hn::Add(acc, VC{_mm256_shuffle_ps(u1.raw, u3.raw, 0xDD)});
        };
#else
        const auto four = [&](VC acc, size_t at) {
            const VC t0 = half(0, at), t1 = half(1, at), t2 = half(2, at), t3 = half(3, at);
            const auto a0 = hn::BitCast(dd, hn::InterleaveLower(d, t0, t1));
            const auto a1 = hn::BitCast(dd, hn::InterleaveUpper(d, t0, t1));
            const auto a2 = hn::BitCast(dd, hn::InterleaveLower(d, t2, t3));
            const auto a3 = hn::BitCast(dd, hn::InterleaveUpper(d, t2, t3));
            acc = hn::Add(acc, hn::BitCast(d, hn::InterleaveLower(dd, a0, a2)));
            acc = hn::Add(acc, hn::BitCast(d, hn::InterleaveUpper(dd, a0, a2)));
            acc = hn::Add(acc, hn::BitCast(d, hn::InterleaveLower(dd, a1, a3)));
            return hn::Add(acc, hn::BitCast(d, hn::InterleaveUpper(dd, a1, a3)));
        };
#endif
        return four(four(hn::Zero(d), 0), 4);
    }
#endif
    VC acc = hn::Zero(d);
    HWY_UNROLL(8)
    for (size_t v = 0; v < kRowVecs; ++v) {
        VC r[kLanes];
        HWY_UNROLL(8)
        for (size_t i = 0; i < kLanes; ++i) r[i] = hn::Load(d, m[v][i]);
        TransposeBlock(r);
        HWY_UNROLL(8)
        for (size_t i = 0; i < kLanes; ++i) acc = hn::Add(acc, r[i]);
    }
    return acc;
}

// The Lanczos windows and weights of kLanes pixels, as offsets: pixel j's
// window starts at cols + col[j] (plane 0, its first column and row), its
// Lanczos rows at lanczos + wx[j] and lanczos + wy[j].
struct Taps {
    HWY_ALIGN int32_t col[kLanes];
    HWY_ALIGN int32_t wx[kLanes];
    HWY_ALIGN int32_t wy[kLanes];
};

// Lanczos values of the kLanes pixels t into value[c] (lane j: pixel j).
// kStride is the column stride when the caller knows it at compile time
// (then every load of a window is its first column's address plus a
// constant), else 0 and colStrideNow and planeStrideNow hold the strides.
template <size_t kStride>
HWY_INLINE void FilterLanes(const float* cols, const float* lanczos, const Taps& t, size_t colStrideNow,
                            size_t planeStrideNow, VC (&value)[3]) {
    const size_t colStride = kStride ? kStride : colStrideNow;
    const size_t planeStride = kStride ? kStride * kStride : planeStrideNow;
    const DC d;
    // Weighted row sums: channel c, rows v kLanes .. v kLanes + kLanes - 1
    // of pixel j at m[c][v][j].
    HWY_ALIGN float m[3][kRowVecs][kLanes][kLanes];
    for (size_t j = 0; j < kLanes; ++j) {
        VC w[8];
        const float* wx = lanczos + t.wx[j];
        HWY_UNROLL(8)
        for (size_t q = 0; q < 8; ++q) w[q] = hn::Set(d, wx[q]);
        // The window's first column in plane 0; with the strides fixed every
        // load is at a constant offset from it.
        const float* win = cols + t.col[j];
        const auto at = [&](size_t c, size_t q, size_t v) {
            return hn::LoadU(d, win + c * planeStride + q * colStride + v * kLanes);
        };
        HWY_UNROLL(3)
        for (size_t c = 0; c < 3; ++c) {
            VC s[kRowVecs];
            HWY_UNROLL(8)
            for (size_t v = 0; v < kRowVecs; ++v) s[v] = hn::Mul(w[0], at(c, 0, v));
            HWY_UNROLL(8)
            for (size_t q = 1; q < 8; ++q) {
                HWY_UNROLL(8)
                for (size_t v = 0; v < kRowVecs; ++v) s[v] = hn::Add(s[v], hn::Mul(w[q], at(c, q, v)));
            }
            HWY_UNROLL(8)
            for (size_t v = 0; v < kRowVecs; ++v)
                hn::Store(hn::Mul(hn::LoadU(d, lanczos + t.wy[j] + v * kLanes), s[v]), d, m[c][v][j]);
        }
    }
    for (size_t c = 0; c < 3; ++c) value[c] = SumRows(m[c]);
}

// Byte indices that spread the two low bytes of every 32-bit word into its
// two 16-bit halves (0x80: zero).
HWY_ALIGN constexpr uint8_t kMaskPairBytes[32] = {0, 0x80, 1, 0x80, 4,  0x80, 5,  0x80, 8,  0x80, 9,  0x80, 12, 0x80, 13, 0x80,
                                                  0, 0x80, 1, 0x80, 4,  0x80, 5,  0x80, 8,  0x80, 9,  0x80, 12, 0x80, 13, 0x80};

using DI = hn::RebindToSigned<DC>;
using VI = hn::Vec<DI>;

// v as it is, hidden from the compiler's constant folding: GCC rebuilds
// splatted constants inside the block loop from a general register (two
// shuffle-port operations each, every block) rather than keep them; hidden,
// they stay in a register or are read from the stack.
template <class V>
HWY_INLINE V Opaque(V v) {
#if HWY_ARCH_X86 && HWY_TARGET != HWY_SCALAR && (defined(__GNUC__) || defined(__clang__))
    asm("" : "+x"(v.raw));
#endif
    return v;
}

// The block loop's constant vectors, made once per call.
struct BlockConsts {
    VI below, end, one, b31, b32, c511, maskStride, pad, colStride;
    explicit BlockConsts(int32_t side)
        : below(Opaque(hn::Set(DI(), -2))),
          end(Opaque(hn::Set(DI(), side))),
          one(Opaque(hn::Set(DI(), 1))),
          b31(Opaque(hn::Set(DI(), 31))),
          b32(Opaque(hn::Set(DI(), 32))),
          c511(Opaque(hn::Set(DI(), 511))),
          maskStride(Opaque(hn::Set(DI(), side + 2))),
          pad(Opaque(hn::Set(DI(), kPasteColumnPad - 3))),
          colStride(Opaque(hn::Set(DI(), static_cast<int32_t>(pasteColumnStride(side))))) {}
};

// Eight pixels' 24 frame bytes, read as bytes 0..15 and 8..23 into the two
// halves of a vector: byte indices that take channel c to 32-bit lanes,
// pixel j in lane j (0x80: zero) ...
HWY_ALIGN constexpr uint8_t kSpreadBytes[3][32] = {
    {0, 0x80, 0x80, 0x80, 3, 0x80, 0x80, 0x80, 6, 0x80, 0x80, 0x80, 9,  0x80, 0x80, 0x80,
     4, 0x80, 0x80, 0x80, 7, 0x80, 0x80, 0x80, 10, 0x80, 0x80, 0x80, 13, 0x80, 0x80, 0x80},
    {1, 0x80, 0x80, 0x80, 4, 0x80, 0x80, 0x80, 7, 0x80, 0x80, 0x80, 10, 0x80, 0x80, 0x80,
     5, 0x80, 0x80, 0x80, 8, 0x80, 0x80, 0x80, 11, 0x80, 0x80, 0x80, 14, 0x80, 0x80, 0x80},
    {2, 0x80, 0x80, 0x80, 5, 0x80, 0x80, 0x80, 8, 0x80, 0x80, 0x80, 11, 0x80, 0x80, 0x80,
     6, 0x80, 0x80, 0x80, 9, 0x80, 0x80, 0x80, 12, 0x80, 0x80, 0x80, 15, 0x80, 0x80, 0x80}};
// ... that pack lanes holding R | G << 8 | B << 16 into 12 bytes per half ...
HWY_ALIGN constexpr uint8_t kPackBytes[32] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0x80, 0x80, 0x80, 0x80,
                                              0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0x80, 0x80, 0x80, 0x80};
// ... and the 32-bit lanes that join the halves' 12 bytes into 24.
HWY_ALIGN constexpr int32_t kJoinLanes[8] = {0, 1, 2, 4, 5, 6, 7, 7};

// Float to int32 toward zero for values the caller keeps in range (the
// blend's 0..255): the plain conversion, without the overflow fix-up.
HWY_INLINE VI TruncateInRange(hn::Vec<DC> v) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
    if constexpr (kLanes == 8) return VI{_mm256_cvttps_epi32(v.raw)};
#endif
    return hn::ConvertTo(DI(), v);
}

// Frame pixels X .. X + kLanes - 1: cx and cy are their column offsets, out
// their 3 kLanes frame bytes. Footprint test, mask level and blend run on
// all lanes at once; a lane that fails the test or has level 0 keeps its
// bytes.
template <size_t kStride>
HWY_INLINE void CompositeBlock(const BlockConsts& k, const float* cols, int32_t side, const uint8_t* maskPad,
                               const float* lanczos, const int32_t* cx, const int32_t* cy, int32_t rowX, int32_t rowY,
                               uint8_t* out) {
    const DC d;
    const DI di;
    const hn::Rebind<uint8_t, DC> d8;
    const VI sx = hn::Add(hn::LoadU(di, cx), hn::Set(di, rowX)), sy = hn::Add(hn::LoadU(di, cy), hn::Set(di, rowY));
    const VI ix = hn::ShiftRight<10>(sx), iy = hn::ShiftRight<10>(sy);
    const VI below = k.below, end = k.end, zero = hn::Zero(di), one = k.one;
    const auto inside =
        hn::And(hn::And(hn::Gt(ix, below), hn::Lt(ix, end)), hn::And(hn::Gt(iy, below), hn::Lt(iy, end)));
    if (hn::AllFalse(di, inside)) return;
    // Lanes outside the footprint go on at (0, 0), phase 0, and are dropped.
    const VI x = hn::IfThenElseZero(inside, ix), y = hn::IfThenElseZero(inside, iy);
    const VI b31 = k.b31, b32 = k.b32;
    const VI px = hn::IfThenElseZero(inside, hn::And(hn::ShiftRight<5>(sx), b31));
    const VI py = hn::IfThenElseZero(inside, hn::And(hn::ShiftRight<5>(sy), b31));

    // The four mask taps of each lane from the zero-bordered mask: m00 and
    // m01 are the low two bytes of the word at the lane's offset, m10 and
    // m11 of the word one mask row further.
    const VI at = hn::Add(hn::Mul(hn::Add(y, one), k.maskStride), hn::Add(x, one));
    const int32_t* maskWords = reinterpret_cast<const int32_t*>(maskPad);
    const VI upper = hn::GatherOffset(di, maskWords, at);
    const VI lower = hn::GatherOffset(di, maskWords, hn::Add(at, k.maskStride));
    const VI qx = hn::Sub(b32, px), qy = hn::Sub(b32, py);
#if HWY_TARGET == HWY_SCALAR
    const VI b255 = hn::Set(di, 255);
    const VI m00 = hn::And(upper, b255), m01 = hn::And(hn::ShiftRight<8>(upper), b255);
    const VI m10 = hn::And(lower, b255), m11 = hn::And(hn::ShiftRight<8>(lower), b255);
    const VI a = hn::Add(hn::Mul(hn::Add(hn::Mul(m00, qx), hn::Mul(m01, px)), qy),
                         hn::Mul(hn::Add(hn::Mul(m10, qx), hn::Mul(m11, px)), py));
#else
    // The same sums as pairs of 16-bit products (every term fits): each word
    // holds the two taps of a mask row as 16-bit halves, multiplied pairwise
    // with (32 - px, px) and added; the two row sums then likewise with
    // (32 - py, py).
    const hn::Repartition<int16_t, decltype(di)> d16;
    const hn::Repartition<uint8_t, decltype(di)> du8;
    const auto pairIndex = hn::Load(du8, kMaskPairBytes);
    const auto pairs = [&](VI word) {  // bytes m0 m1 . . -> m0 | m1 << 16
        return hn::BitCast(d16, hn::TableLookupBytesOr0(hn::BitCast(du8, word), pairIndex));
    };
    const auto weights = [&](VI q, VI p) { return hn::BitCast(d16, hn::Or(q, hn::ShiftLeft<16>(p))); };
    VI unused;
    const auto wx = weights(qx, px);
    // Both row sums are below 2^16 and not negative.
    const VI rowTop = hn::ReorderWidenMulAccumulate(di, pairs(upper), wx, hn::Zero(di), unused);
    const VI rowBottom = hn::ReorderWidenMulAccumulate(di, pairs(lower), wx, hn::Zero(di), unused);
    const VI a = hn::ReorderWidenMulAccumulate(di, hn::BitCast(d16, hn::Or(rowTop, hn::ShiftLeft<16>(rowBottom))),
                                               weights(qy, py), hn::Zero(di), unused);
#endif
    // Rounded to a whole number, ties to even (as pasteMaskLevel).
    // a is not negative: adding 511, plus 1 when the whole part is odd,
    // carries into the whole part exactly when the rest rounds up.
    const VI level = hn::ShiftRight<10>(hn::Add(hn::Add(a, k.c511), hn::And(hn::ShiftRight<10>(a), one)));
    const auto valid = hn::And(inside, hn::Gt(level, zero));
    if (hn::AllFalse(di, valid)) return;

    // Each lane's window (columns ix - 3 .. ix + 4, rows iy - 3 .. iy + 4,
    // stored from -kPasteColumnPad on) and Lanczos rows as offsets.
    const size_t colStride = pasteColumnStride(side), planeStride = pasteColumnPlaneFloats(side);
    Taps taps;
    hn::Store(hn::Add(hn::Mul(hn::Add(x, k.pad), k.colStride), hn::Add(y, k.pad)), di, taps.col);
    hn::Store(hn::ShiftLeft<3>(px), di, taps.wx);
    hn::Store(hn::ShiftLeft<3>(py), di, taps.wy);
    VC value[3];
    FilterLanes<kStride>(cols, lanczos, taps, colStride, planeStride, value);

    // value x alpha + old x (1 - alpha), clamped to 0..255 (NaN to 0) and
    // truncated; the other lanes keep their old bytes.
    const auto alpha = hn::Div(hn::ConvertTo(d, level), hn::Set(d, 255.0f));
    const auto keep = hn::Sub(hn::Set(d, 1.0f), alpha);
    const auto fzero = hn::Zero(d), top = hn::Set(d, 255.0f);
    const auto write = hn::RebindMask(d, valid);
    const auto blend = [&](size_t c, hn::Vec<DC> old) {
        const auto v = hn::Add(hn::Mul(value[c], alpha), hn::Mul(old, keep));
        return hn::IfThenElse(write, hn::Min(hn::IfThenElseZero(hn::Gt(v, fzero), v), top), old);
    };
#if HWY_TARGET != HWY_SCALAR
    if constexpr (kLanes == 8) {
        // The 24 bytes as bytes 0..15 in the lower half of a vector and
        // 8..23 in the upper; one byte shuffle takes a channel to 32-bit
        // lanes, another packs the results back to 12 bytes per half.
        const hn::Repartition<uint8_t, DC> du8;
        const hn::Half<decltype(du8)> du8h;
        const auto bytes = hn::Combine(du8, hn::LoadU(du8h, out + 8), hn::LoadU(du8h, out));
        VI o[3];
        for (size_t c = 0; c < 3; ++c) {
            const VI old = hn::BitCast(di, hn::TableLookupBytesOr0(bytes, hn::Load(du8, kSpreadBytes[c])));
            o[c] = TruncateInRange(blend(c, hn::ConvertTo(d, old)));
        }
        const VI rgb = hn::Or(o[0], hn::Or(hn::ShiftLeft<8>(o[1]), hn::ShiftLeft<16>(o[2])));
        const auto packed = hn::TableLookupBytesOr0(hn::BitCast(du8, rgb), hn::Load(du8, kPackBytes));
        const auto joined =
            hn::BitCast(du8, hn::TableLookupLanes(hn::BitCast(di, packed), hn::SetTableIndices(di, kJoinLanes)));
        hn::StoreU(hn::LowerHalf(du8h, joined), du8h, out);
        const hn::Repartition<uint64_t, decltype(du8h)> du64h;
        const uint64_t last = hn::GetLane(hn::BitCast(du64h, hn::UpperHalf(du8h, joined)));
        std::memcpy(out + 16, &last, sizeof(last));
        return;
    }
#endif
    hn::Vec<decltype(d8)> o[3];
    hn::LoadInterleaved3(d8, out, o[0], o[1], o[2]);
    for (size_t c = 0; c < 3; ++c)
        o[c] = hn::DemoteTo(d8, hn::ConvertTo(di, blend(c, hn::ConvertTo(d, hn::PromoteTo(di, o[c])))));
    hn::StoreInterleaved3(o[0], o[1], o[2], d8, out);
}

template <size_t kStride>
void RowsColumns(const float* cols, int32_t side, const uint8_t* maskPad, const float* lanczos, const int32_t* colX,
                 const int32_t* colY, const int32_t* rowX, const int32_t* rowY, int32_t rows, int32_t x0, int32_t x1,
                 uint8_t* const* frameRows) {
    // Block by block across the rows: their windows share most source
    // columns, which the first row's block brings into cache.
    // The frame rows are read a few blocks ahead of their blend (the frame
    // is usually not in cache).
    constexpr size_t kAhead = 192;
    const BlockConsts k(side);
    int32_t X = x0;
    for (; X + static_cast<int32_t>(kLanes) - 1 <= x1; X += static_cast<int32_t>(kLanes))
        for (int32_t r = 0; r < rows; ++r) {
            hwy::Prefetch(frameRows[r] + static_cast<size_t>(X) * 3 + kAhead);
            CompositeBlock<kStride>(k, cols, side, maskPad, lanczos, colX + (X - x0), colY + (X - x0), rowX[r], rowY[r],
                           frameRows[r] + static_cast<size_t>(X) * 3);
        }
    if (X > x1) return;
    // The last few pixels through copies padded with positions far outside
    // the crop (whose pixels are left alone).
    const size_t n = static_cast<size_t>(x1 - X) + 1;
    HWY_ALIGN int32_t cx[kLanes], cy[kLanes];
    for (size_t j = 0; j < kLanes; ++j) {
        cx[j] = j < n ? colX[X - x0 + j] : -(1 << 29);
        cy[j] = j < n ? colY[X - x0 + j] : -(1 << 29);
    }
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t bytes[3 * kLanes] = {};
        uint8_t* row = frameRows[r] + static_cast<size_t>(X) * 3;
        std::memcpy(bytes, row, 3 * n);
        CompositeBlock<kStride>(k, cols, side, maskPad, lanczos, cx, cy, rowX[r], rowY[r], bytes);
        std::memcpy(row, bytes, 3 * n);
    }
}

void CompositeTailRowsColumns(const float* cols, int32_t side, const uint8_t* maskPad, const float* lanczos,
                              const int32_t* colX, const int32_t* colY, const int32_t* rowX, const int32_t* rowY,
                              int32_t rows, int32_t x0, int32_t x1, uint8_t* const* frameRows) {
    static_assert(pasteColumnStride(512) == 520 && pasteColumnStride(1024) == 1032, "column stride classes");
    // One lane (no SIMD) runs slower with the strides fixed: it keeps them
    // at run time.
    constexpr bool kFixedStrides = HWY_TARGET != HWY_SCALAR;
    switch (kFixedStrides ? pasteColumnStride(side) : 0) {
        case 520:
            return RowsColumns<520>(cols, side, maskPad, lanczos, colX, colY, rowX, rowY, rows, x0, x1, frameRows);
        case 1032:
            return RowsColumns<1032>(cols, side, maskPad, lanczos, colX, colY, rowX, rowY, rows, x0, x1, frameRows);
        default:
            return RowsColumns<0>(cols, side, maskPad, lanczos, colX, colY, rowX, rowY, rows, x0, x1, frameRows);
    }
}

const char* CompositeTailRowTarget() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace zo::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::simd {

HWY_EXPORT(CompositeTailRow);
HWY_EXPORT(CompositeTailRowTarget);
HWY_EXPORT(CompositeTailRowsColumns);

void compositeTailRow(const float* src, int32_t side, const uint8_t* mask, const float* lanczos,
                      const float* bilinear, const int32_t* colX, const int32_t* colY, int32_t rowX, int32_t rowY,
                      int32_t x0, int32_t x1, uint8_t* frameRow) {
    HWY_DYNAMIC_DISPATCH(CompositeTailRow)(src, side, mask, lanczos, bilinear, colX, colY, rowX, rowY, x0, x1,
                                           frameRow);
}

void compositeTailRowsColumns(const float* cols, int32_t side, const uint8_t* maskPad, const float* lanczos,
                              const int32_t* colX, const int32_t* colY, const int32_t* rowX, const int32_t* rowY,
                              int32_t rows, int32_t x0, int32_t x1, uint8_t* const* frameRows) {
    HWY_DYNAMIC_DISPATCH(CompositeTailRowsColumns)(cols, side, maskPad, lanczos, colX, colY, rowX, rowY, rows, x0, x1,
                                                   frameRows);
}

std::vector<uint8_t> pasteMaskPadded(const uint8_t* mask, int32_t side) {
    const size_t stride = static_cast<size_t>(side) + 2;
    // Three bytes beyond the last row: the kernel reads the mask taps as
    // whole words.
    std::vector<uint8_t> out(stride * stride + 3, 0);
    for (int32_t y = 0; y < side; ++y)
        std::memcpy(out.data() + (y + 1) * stride + 1, mask + static_cast<size_t>(y) * side, side);
    return out;
}

const char* compositeTailRowTarget() { return HWY_DYNAMIC_DISPATCH(CompositeTailRowTarget)(); }

}  // namespace zo::simd
#endif
