// Lanczos 8x8 paste row kernel, compiled once per SIMD target. Every target
// works on one RGBA pixel per 4-lane float vector with the same operations in
// the same order (no fused multiply-add), so all of them give the same bytes.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "zo/simd/paste_row.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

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

const char* CompositeTailRowTarget() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace zo::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::simd {

HWY_EXPORT(CompositeTailRow);
HWY_EXPORT(CompositeTailRowTarget);

void compositeTailRow(const float* src, int32_t side, const uint8_t* mask, const float* lanczos,
                      const float* bilinear, const int32_t* colX, const int32_t* colY, int32_t rowX, int32_t rowY,
                      int32_t x0, int32_t x1, uint8_t* frameRow) {
    HWY_DYNAMIC_DISPATCH(CompositeTailRow)(src, side, mask, lanczos, bilinear, colX, colY, rowX, rowY, x0, x1,
                                           frameRow);
}

const char* compositeTailRowTarget() { return HWY_DYNAMIC_DISPATCH(CompositeTailRowTarget)(); }

}  // namespace zo::simd
#endif
