// 4:2:0 row to RGB24, compiled once per Highway target.
//
// Exact 16-bit form of the integer matrix. With y' = Y - 16, u' = U - 128,
// v' = V - 128, each channel splits into a whole part and a small remainder
// (298 = 256 + 42, 409 = 256 + 153, -208 = -256 + 48, 516 = 512 + 4):
//   R = y' + v'   + ((42 y' + 153 v' + 128) >> 8)
//   G = y' - v'   + ((42 y' + 48 v' - 100 u' + 128) >> 8)
//   B = y' + 2 u' + ((42 y' + 4 u' + 128) >> 8)
// Every remainder sum lies in [-20128, 29597] and every channel in
// [-223, 481], so int16 lanes hold the arithmetic exactly (intermediate
// products may wrap; the wrapped sums are still exact modulo 2^16 and the
// true values fit). Even and odd pixels are split into the low and high bytes
// of 16-bit lanes, so each chroma lane lines up with both of its pixels and no
// chroma sample has to be duplicated.
#include "zo/simd/yuv420.h"

#ifndef ZO_SIMD_YUV420_SCALAR
#define ZO_SIMD_YUV420_SCALAR
namespace zo::driver::detail {

inline uint8_t clampByte(int32_t x) { return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); }

inline void pixelsScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t from,
                         int32_t width, int32_t chromaStep, uint8_t* rgb) {
    for (int32_t x = from; x < width; ++x) {
        const int32_t k = chromaStep * (x / 2);
        const int32_t c = 298 * (y[x] - 16) + 128;
        const int32_t d = u[k] - 128;
        const int32_t e = v[k] - 128;
        uint8_t* o = rgb + 3 * static_cast<int64_t>(x);
        o[0] = clampByte((c + 409 * e) >> 8);
        o[1] = clampByte((c - 208 * e - 100 * d) >> 8);
        o[2] = clampByte((c + 516 * d) >> 8);
    }
}

}  // namespace zo::driver::detail
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "zo/simd/yuv420.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace zo::driver::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

// Bytes e0, o0, e1, o1, ... from int16 lanes e (even pixels) and o (odd
// pixels), each saturated to [0, 255]: per 128-bit block, packus gives
// e0..e7 then o0..o7 and the unpack interleaves the two halves. Every target
// built here is x86 (SSSE3 upward), so the blockwise instructions serve all.
HWY_INLINE __m128i packEvenOdd(__m128i e, __m128i o) {
    const __m128i p = _mm_packus_epi16(e, o);
    return _mm_unpacklo_epi8(p, _mm_srli_si128(p, 8));
}
#if HWY_TARGET <= HWY_AVX2
HWY_INLINE __m256i packEvenOdd(__m256i e, __m256i o) {
    const __m256i p = _mm256_packus_epi16(e, o);
    return _mm256_unpacklo_epi8(p, _mm256_srli_si256(p, 8));
}
#endif
#if HWY_TARGET <= HWY_AVX3
HWY_INLINE __m512i packEvenOdd(__m512i e, __m512i o) {
    const __m512i p = _mm512_packus_epi16(e, o);
    return _mm512_unpacklo_epi8(p, _mm512_bsrli_epi128(p, 8));
}
#endif

// Hides a constant's value from the compiler, which would otherwise turn each
// 16-bit multiply by it into a longer chain of shifts and adds.
template <class V>
HWY_INLINE V opaque(V v) {
    asm("" : "+v"(v.raw));
    return v;
}

template <bool kInterleaved, class D8>
HWY_INLINE int32_t rowSteps(D8 d8, const uint8_t* HWY_RESTRICT y, const uint8_t* HWY_RESTRICT u,
                            const uint8_t* HWY_RESTRICT v, int32_t width, uint8_t* HWY_RESTRICT rgb, int32_t x) {
    const hn::RepartitionToWide<D8> du;    // N/2 uint16 lanes: one per pixel pair
    const hn::RebindToSigned<decltype(du)> di;
    const hn::Half<D8> dh;
    const int32_t n = static_cast<int32_t>(hn::Lanes(d8));

    const auto lowByte = hn::Set(du, 0xFF);
    const auto k42 = opaque(hn::Set(di, 42));
    const auto k153 = opaque(hn::Set(di, 153));
    const auto k48 = opaque(hn::Set(di, 48));
    const auto k100 = opaque(hn::Set(di, 100));

    for (; x + n <= width; x += n) {
        // Luma: even pixels in the low bytes, odd pixels in the high bytes.
        const auto yw = hn::BitCast(du, hn::LoadU(d8, y + x));
        const auto ye = hn::BitCast(di, hn::And(yw, lowByte));
        const auto yo = hn::BitCast(di, hn::ShiftRight<8>(yw));

        // Chroma: one uint16 lane per pixel pair.
        hn::Vec<decltype(du)> cu, cv;
        if (!kInterleaved) {
            cu = hn::PromoteTo(du, hn::LoadU(dh, u + x / 2));
            cv = hn::PromoteTo(du, hn::LoadU(dh, v + x / 2));
        } else {  // v == u + 1: bytes u + x .. u + x + n - 1
            const auto uv = hn::BitCast(du, hn::LoadU(d8, u + x));
            cu = hn::And(uv, lowByte);
            cv = hn::ShiftRight<8>(uv);
        }
        const auto U = hn::BitCast(di, cu);
        const auto V = hn::BitCast(di, cv);

        // Remainder terms with 128 - 42 * 16 folded in, whole parts with the
        // offsets folded in (R: Y + V - 144, G: Y + 112 - V, B: Y + 2U - 272).
        const auto fR = hn::Add(hn::Mul(V, k153), hn::Set(di, -20128));
        const auto fG = hn::Add(hn::Sub(hn::Mul(V, k48), hn::Mul(U, k100)),
                                hn::Set(di, 6112));
        const auto fB = hn::Add(hn::ShiftLeft<2>(U), hn::Set(di, -1056));
        const auto iR = hn::Sub(V, hn::Set(di, 144));
        const auto iG = hn::Sub(hn::Set(di, 112), V);
        const auto iB = hn::Sub(hn::Add(U, U), hn::Set(di, 272));

        auto channel = [&](decltype(ye) Y, decltype(ye) t, decltype(ye) f, decltype(ye) i) {
            return hn::Add(hn::Add(hn::ShiftRight<8>(hn::Add(t, f)), Y), i);
        };
        auto pack = [&](decltype(ye) even, decltype(ye) odd) {
            hn::Vec<D8> bytes;
            bytes.raw = packEvenOdd(even.raw, odd.raw);
            return bytes;
        };
        const auto te = hn::Mul(ye, k42);
        const auto to = hn::Mul(yo, k42);
        const auto r = pack(channel(ye, te, fR, iR), channel(yo, to, fR, iR));
        const auto g = pack(channel(ye, te, fG, iG), channel(yo, to, fG, iG));
        const auto b = pack(channel(ye, te, fB, iB), channel(yo, to, fB, iB));
        hn::StoreInterleaved3(r, g, b, d8, rgb + 3 * static_cast<int64_t>(x));
    }
    return x;
}

// Full vectors, then 16 and 8 pixels at a time; returns the first pixel left.
template <bool kInterleaved>
HWY_INLINE int32_t rowVectors(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                              uint8_t* rgb) {
    const hn::ScalableTag<uint8_t> d;
    int32_t x = rowSteps<kInterleaved>(d, y, u, v, width, rgb, 0);
    if (hn::Lanes(d) > 16) x = rowSteps<kInterleaved>(hn::CappedTag<uint8_t, 16>(), y, u, v, width, rgb, x);
    if (hn::Lanes(d) > 8) x = rowSteps<kInterleaved>(hn::CappedTag<uint8_t, 8>(), y, u, v, width, rgb, x);
    return x;
}
#endif

void Yuv420Row(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
               int32_t chromaStep, uint8_t* rgb) {
    int32_t x = 0;
#if HWY_TARGET != HWY_SCALAR
    if (chromaStep == 1)
        x = rowVectors<false>(y, u, v, width, rgb);
    else if (chromaStep == 2 && v == u + 1)
        x = rowVectors<true>(y, u, v, width, rgb);
#endif
    detail::pixelsScalar(y, u, v, x, width, chromaStep, rgb);  // the rest, one pixel at a time
}

}  // namespace zo::driver::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::driver {

HWY_EXPORT(Yuv420Row);

void yuv420RowToRgb(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                    int32_t chromaStep, uint8_t* rgb) {
    if (width <= 0) return;
    HWY_DYNAMIC_DISPATCH(Yuv420Row)(y, u, v, width, chromaStep, rgb);
}

void yuv420RowToRgbScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                          int32_t chromaStep, uint8_t* rgb) {
    detail::pixelsScalar(y, u, v, 0, width, chromaStep, rgb);
}

Yuv420RowFn yuv420RowToRgbFor(int64_t target) {
    if ((target & HWY_TARGETS) == 0) return nullptr;
    hwy::ChosenTarget only;
    only.Update(target);
    return HWY_DISPATCH_TABLE(Yuv420Row)[only.GetIndex()];
}

}  // namespace zo::driver
#endif  // HWY_ONCE
