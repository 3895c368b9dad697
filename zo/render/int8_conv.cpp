#include "zo/render/int8_conv.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "zo/bundle/pool.h"
#include "zo/render/transpose8.h"

namespace zo {

namespace {

// Largest taps x input channels whose sums, zero-point correction included,
// stay inside int32: T * 255 * 128 twice over.
constexpr int64_t kMaxTapsCin = 32896;

std::atomic<int> forcedPath{-1};  // a VnniKind, or -1 for the best available

[[noreturn]] void refuse(const std::string& why) { refuseOp(kInt8OpDomain, kOpInt8ConvVNNI, why); }

// Output columns per step of the VNNI block.
constexpr int32_t kBlockCols = 4;

inline __m256i loadu(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void storeu(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

inline int32_t load4(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

#define ZO_VNNI_NAME vnniBlockAvx
#define ZO_VNNI_TARGET "avx2,avxvnni"
#define ZO_VNNI_DPBUSD _mm256_dpbusd_avx_epi32
#include "zo/render/int8_conv_vnni.inc"
#undef ZO_VNNI_NAME
#undef ZO_VNNI_TARGET
#undef ZO_VNNI_DPBUSD

// Output columns and channels per step of the 512-bit VNNI block.
constexpr int32_t kWideCols = 8;
constexpr int32_t kWideTile = 32;
// Weight bytes of one pass of the 512-bit block over the columns: the taps
// of a pass are chosen so that their weights stay in the first-level cache
// beside the columns' input.
constexpr int32_t kWidePassBytes = 20 * 1024;

// Channels of the 512-bit block's weight tile starting at channel g:
// kWideTile, or the 16 left of Cout16.
inline int32_t wideTile(int32_t g, int32_t cout16) { return std::min(kWideTile, cout16 - g); }

// One channel tile of G x 16 channels over every column, in passes of taps
// (see vnniBlockWide).
template <int G>
__attribute__((target("avx512f,avx512vnni"))) static void vnniTileWide(const uint8_t* const* px, int32_t cols,
                                                                      int32_t taps, int32_t nblk, int32_t cout16,
                                                                      const uint8_t* tileW, int32_t* acc) {
    constexpr int32_t C = kWideCols;
    constexpr size_t step = size_t{G} * 64;  // weight bytes per block of 4 input channels
    const int32_t passTaps = std::max<int32_t>(1, kWidePassBytes / static_cast<int32_t>(nblk * step));
    for (int32_t t0 = 0; t0 < taps; t0 += passTaps) {
        const int32_t t1 = std::min(taps, t0 + passTaps);
        for (int32_t c0 = 0; c0 < cols; c0 += C) {
            const uint8_t* const* pxc = px + static_cast<size_t>(c0) * taps;
            int32_t* out = acc + static_cast<size_t>(c0) * cout16;
            __m512i a[C][G];  // column c, channels 16 h .. 16 h + 15 of the tile
#pragma GCC unroll 8
            for (int32_t c = 0; c < C; ++c)
#pragma GCC unroll 4
                for (int32_t h = 0; h < G; ++h)
                    a[c][h] = t0 == 0 ? _mm512_setzero_si512() : _mm512_loadu_si512(out + c * cout16 + 16 * h);
            const uint8_t* wp = tileW + static_cast<size_t>(t0) * nblk * step;
            for (int32_t t = t0; t < t1; ++t) {
                const uint8_t* p[C];
#pragma GCC unroll 8
                for (int32_t c = 0; c < C; ++c) p[c] = pxc[c * taps + t];
                for (int32_t b = 0; b < nblk; ++b, wp += step) {
                    __m512i w[G];
#pragma GCC unroll 4
                    for (int32_t h = 0; h < G; ++h) w[h] = _mm512_loadu_si512(wp + 64 * h);
#pragma GCC unroll 8
                    for (int32_t c = 0; c < C; ++c) {
                        const __m512i x = _mm512_set1_epi32(load4(p[c] + 4 * b));
#pragma GCC unroll 4
                        for (int32_t h = 0; h < G; ++h) a[c][h] = _mm512_dpbusd_epi32(a[c][h], x, w[h]);
                    }
                }
            }
#pragma GCC unroll 8
            for (int32_t c = 0; c < C; ++c)
#pragma GCC unroll 4
                for (int32_t h = 0; h < G; ++h) _mm512_storeu_si512(out + c * cout16 + 16 * h, a[c][h]);
        }
    }
}

// The 512-bit block routine: kWideCols output columns x kWideTile output
// channels per step (fewer for the last channels of Cout16), one 16-lane
// accumulator per column and 16 channels. px and acc as in the 256-bit
// routine; cols is a multiple of kWideCols. wide holds the weights tile by
// tile, each tile [tap][block of 4 channels][tile channels][4] from byte
// g x taps x nblk x 4 on, so that a tile's weights are contiguous. The taps
// run in passes whose weights fit the first-level cache; the sums of a pass
// go to acc and the next pass adds to them.
static void vnniBlockWide(const uint8_t* const* px, int32_t cols, int32_t taps, int32_t nblk, int32_t cout16,
                          const uint8_t* wide, int32_t* acc) {
    for (int32_t g = 0; g < cout16; g += kWideTile) {
        const uint8_t* tileW = wide + static_cast<size_t>(g) * taps * nblk * 4;
        static_assert(kWideTile == 32, "tiles of 32 channels and a last one of 16");
        if (wideTile(g, cout16) == 32)
            vnniTileWide<2>(px, cols, taps, nblk, cout16, tileW, acc + g);
        else
            vnniTileWide<1>(px, cols, taps, nblk, cout16, tileW, acc + g);
    }
}

// The AMX tile configuration of the tile routine: every tile 16 rows of 64
// bytes. Tiles 0-3 hold sums (16 columns x 16 channels each), 4-5 input
// (16 columns x 64 input channels), 6-7 weights (16 blocks of 4 input
// channels x 16 channels x 4).
struct alignas(64) TileConfig {
    uint8_t palette = 1, startRow = 0;
    uint8_t reserved[14] = {};
    uint16_t colBytes[16] = {64, 64, 64, 64, 64, 64, 64, 64};
    uint8_t rows[16] = {16, 16, 16, 16, 16, 16, 16, 16};
};

// Loads the tile configuration on the calling thread.
__attribute__((target("amx-tile"))) void amxBegin() {
    static const TileConfig config;
    _tile_loadconfig(&config);
}
// Releases the calling thread's tile state.
__attribute__((target("amx-tile"))) void amxEnd() { _tile_release(); }

// One output row by AMX tiles, channels x columns: cols columns (a multiple
// of 16) x cout16 channels, 32 x 32 per step, stride 1. rows[ky] points at
// kernel row ky's quantised input row (null in the padding), held as one
// copy per kernel column, each nblk strips of `strip` bytes (one per block of
// 4 input channels, each pixel's 4 bytes of the block in turn); column c's
// tap kx reads 16 pixels from byte tapAt[kx] + 4 c of the row on, which
// lies on a cache line, and the strips hold zero bytes wherever a read
// passes the row's ends. packed holds the weights as [tap][64 input
// channels][Cout16][64]. The sums of channel k land in acc[k x cols + column].
__attribute__((target("amx-tile,amx-int8"))) void amxRow(const uint8_t* const* rows, int32_t kH, int32_t kW,
                                                          const size_t* tapAt, int32_t nblk, size_t strip,
                                                          int32_t cols, int32_t cout16, const uint8_t* packed,
                                                          int32_t* acc) {
    const int32_t chunks = nblk / 16;
    const size_t outStride = static_cast<size_t>(cols) * 4;
    for (int32_t n0 = 0; n0 < cout16; n0 += 32) {
        const bool twoN = n0 + 16 < cout16;
        for (int32_t c0 = 0; c0 < cols; c0 += 32) {
            const bool twoC = c0 + 16 < cols;
            _tile_zero(0);
            _tile_zero(1);
            _tile_zero(2);
            _tile_zero(3);
            for (int32_t ky = 0; ky < kH; ++ky) {
                if (!rows[ky]) continue;
                for (int32_t kx = 0; kx < kW; ++kx) {
                    const uint8_t* x = rows[ky] + tapAt[kx] + static_cast<size_t>(c0) * 4;
                    const uint8_t* w = packed + ((static_cast<size_t>(ky) * kW + kx) * chunks * cout16 + n0) * 64;
                    for (int32_t j = 0; j < chunks; ++j, x += 16 * strip, w += static_cast<size_t>(cout16) * 64) {
                        _tile_loadd(4, w, 64);
                        _tile_loadd(6, x, strip);
                        _tile_dpbsud(0, 4, 6);
                        if (twoC) {
                            _tile_loadd(7, x + 64, strip);
                            _tile_dpbsud(1, 4, 7);
                        }
                        if (twoN) {
                            _tile_loadd(5, w + 16 * 64, 64);
                            _tile_dpbsud(2, 5, 6);
                            if (twoC) _tile_dpbsud(3, 5, 7);
                        }
                    }
                }
            }
            int32_t* out = acc + static_cast<size_t>(n0) * cols + c0;
            _tile_stored(0, out, outStride);
            if (twoC) _tile_stored(1, out + 16, outStride);
            if (twoN) {
                _tile_stored(2, out + 16 * cols, outStride);
                if (twoC) _tile_stored(3, out + 16 * cols + 16, outStride);
            }
        }
    }
}

// GCC 12's AVX-512 intrinsics start results from an undefined register,
// which its own flow analysis then reports as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Four channels of 16 pixels from src on (channel stride hw; only the first
// `valid` channels exist, the others take the zero point; pixels outside
// the mask are read as 0), each pixel's four bytes in one lane.
__attribute__((target("avx512f"), always_inline)) inline __m512i wordWide(const float* src, uint64_t hw, int32_t valid,
                                                                           __m512 sv, __m512i zv,
                                                                           __mmask16 m = 0xFFFF) {
    __m512i w = _mm512_setzero_si512();
    for (int32_t j = 0; j < 4; ++j) {
        __m512i v = zv;
        if (j < valid) {
            v = _mm512_add_epi32(_mm512_cvtps_epi32(_mm512_div_ps(_mm512_maskz_loadu_ps(m, src + j * hw), sv)), zv);
            v = _mm512_min_epi32(_mm512_max_epi32(v, _mm512_setzero_si512()), _mm512_set1_epi32(255));
        }
        w = _mm512_or_si512(w, _mm512_slli_epi32(v, 8 * j));
    }
    return w;
}

// Quantises row iy of one image xi (W pixels a row, hw per channel plane)
// into the strips of the tile routine: copy c's strip b from dst + c x nblk x
// strip on, pixel x at byte (lead[c] + x) x 4. Channels past cin take the
// zero point. The same operations per value as quantisePixels.
__attribute__((target("avx512f"))) void quantiseStrips(const float* xi, uint64_t hw, int32_t W, int32_t iy,
                                                      int32_t cin, int32_t nblk, float scale, int32_t zp,
                                                      uint8_t* dst, size_t strip, const int32_t* lead,
                                                      int32_t copies) {
    const __m512 sv = _mm512_set1_ps(scale);
    const __m512i zv = _mm512_set1_epi32(zp);
    const size_t copyBytes = static_cast<size_t>(nblk) * strip;
    for (int32_t b = 0; b < nblk; ++b) {
        const float* src = xi + static_cast<uint64_t>(4 * b) * hw + static_cast<uint64_t>(iy) * W;
        uint8_t* out = dst + b * strip;
        const int32_t valid = cin - 4 * b;  // channels of the block that exist
        // The block's row two rows further on is fetched into the
        // second-level cache meanwhile: rows cross every channel plane, which
        // the hardware's stream detection does not follow.
        if (static_cast<uint64_t>(iy + 2) * W < hw)
            for (int32_t j = 0; j < std::min(valid, 4); ++j)
                for (int32_t x = 0; x < W; x += 16)
                    _mm_prefetch(reinterpret_cast<const char*>(src + j * hw + 2 * W + x), _MM_HINT_T1);
        for (int32_t x = 0; x < W; x += 16) {
            const __mmask16 m = W - x >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (W - x)) - 1);
            const __m512i w = wordWide(src + x, hw, valid, sv, zv, m);
            for (int32_t c = 0; c < copies; ++c)
                _mm512_mask_storeu_epi32(out + c * copyBytes + (static_cast<size_t>(lead[c]) + x) * 4, m, w);
        }
    }
}

// Dequantises one output row from the tile routine's sums (acc[k x cols +
// column]) with corrT[k x cols + column] holding wsum x zp: the same
// expression per value as dequantiseRow, 16 columns at a time.
__attribute__((target("avx512f"))) void dequantiseStrips(const int32_t* acc, const int32_t* corrT, int32_t cols,
                                                        int32_t Wo, int32_t Cout, size_t plane, const float* scaleK,
                                                        const float* bias, float* yRow) {
    for (int32_t k = 0; k < Cout; ++k) {
        const __m512 sk = _mm512_set1_ps(scaleK[k]), bk = _mm512_set1_ps(bias[k]);
        const int32_t* a = acc + static_cast<size_t>(k) * cols;
        const int32_t* c = corrT + static_cast<size_t>(k) * cols;
        float* out = yRow + k * plane;
        for (int32_t ox = 0; ox < Wo; ox += 16) {
            const __mmask16 m = Wo - ox >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (Wo - ox)) - 1);
            const __m512i d = _mm512_sub_epi32(_mm512_load_si512(a + ox), _mm512_load_si512(c + ox));
            _mm512_mask_storeu_ps(out + ox, m, _mm512_add_ps(_mm512_mul_ps(sk, _mm512_cvtepi32_ps(d)), bk));
        }
    }
}
// Quantises channels [0, cEnd) (a multiple of 32) of pixels [p, p + run)
// (run a multiple of 16) of one image xi into qi (pixel p at qi + p x cin4),
// 16 pixels x 32 channels per step, so that each channel's 16 values are
// one 64-byte load; the same operations per value as quantisePixels.
__attribute__((target("avx512f"))) void quantiseWide(const float* xi, uint64_t hw, uint64_t p, uint64_t run,
                                                    int32_t cin, int32_t cEnd, int32_t cin4, float scale, int32_t zp,
                                                    uint8_t* qi) {
    const __m512 sv = _mm512_set1_ps(scale);
    const __m512i zv = _mm512_set1_epi32(zp);
    // 128-bit lanes 0 and 2 of two registers, and lanes 1 and 3 (the cross-lane step of an 8 x 8 transpose
    // done on both 256-bit halves at once).
    const __m512i even = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
    const __m512i odd = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
    for (int32_t c4 = 0; c4 < cEnd; c4 += 32)
        for (uint64_t e = p; e < p + run; e += 16) {
            __m512 r[8];
            for (int m = 0; m < 8; ++m)
                r[m] = _mm512_castsi512_ps(wordWide(xi + (c4 + 4 * m) * hw + e, hw, cin - (c4 + 4 * m), sv, zv));
            const __m512 t0 = _mm512_unpacklo_ps(r[0], r[1]), t1 = _mm512_unpackhi_ps(r[0], r[1]);
            const __m512 t2 = _mm512_unpacklo_ps(r[2], r[3]), t3 = _mm512_unpackhi_ps(r[2], r[3]);
            const __m512 t4 = _mm512_unpacklo_ps(r[4], r[5]), t5 = _mm512_unpackhi_ps(r[4], r[5]);
            const __m512 t6 = _mm512_unpacklo_ps(r[6], r[7]), t7 = _mm512_unpackhi_ps(r[6], r[7]);
            const __m512 s[8] = {_mm512_shuffle_ps(t0, t2, 0x44), _mm512_shuffle_ps(t0, t2, 0xEE),
                                 _mm512_shuffle_ps(t1, t3, 0x44), _mm512_shuffle_ps(t1, t3, 0xEE),
                                 _mm512_shuffle_ps(t4, t6, 0x44), _mm512_shuffle_ps(t4, t6, 0xEE),
                                 _mm512_shuffle_ps(t5, t7, 0x44), _mm512_shuffle_ps(t5, t7, 0xEE)};
            for (int i = 0; i < 4; ++i) {
                // Pixel row i (and i + 4) of the block's first eight pixels in
                // the low half, of its last eight in the high half.
                const __m512i a = _mm512_castps_si512(_mm512_permutex2var_ps(s[i], even, s[i + 4]));
                const __m512i b = _mm512_castps_si512(_mm512_permutex2var_ps(s[i], odd, s[i + 4]));
                storeu(qi + (e + i) * cin4 + c4, _mm512_castsi512_si256(a));
                storeu(qi + (e + 8 + i) * cin4 + c4, _mm512_extracti64x4_epi64(a, 1));
                storeu(qi + (e + 4 + i) * cin4 + c4, _mm512_castsi512_si256(b));
                storeu(qi + (e + 12 + i) * cin4 + c4, _mm512_extracti64x4_epi64(b, 1));
            }
        }
}
#pragma GCC diagnostic pop

// The CPU-feature words the compiler runtime fills at load time; a feature
// counts only when the operating system saves its register state.
bool hasAvxVnni() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni"); }
bool hasAvx512Vnni() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vnni");
}

// AMX-TILE and AMX-INT8 (CPUID leaf 7, EDX bits 24 and 25) with the tile
// state enabled by the operating system (XCR0 bits 17 and 18) and granted to
// this process (asked for once, on the first call).
bool hasAmx() {
    static const bool amx = [] {
        if (!hasAvx512Vnni()) return false;
        unsigned a, b, c, d;
        __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
        if ((d & (3u << 24)) != (3u << 24)) return false;
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((lo & (3u << 17)) != (3u << 17)) return false;
#if defined(__linux__)
        constexpr long kRequestPermission = 0x1023, kTileData = 18;
        return syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
#else
        return false;
#endif
    }();
    return amx;
}


// Exact sum over n channels of unsigned input times signed weight, 32
// channels per step through 16-bit multiply-adds (no saturation).
int32_t dotU8S8(const uint8_t* q, const int8_t* w, int32_t n) {
    __m256i s = _mm256_setzero_si256();
    int32_t c = 0;
    for (; c + 32 <= n; c += 32) {
        const __m256i qv = loadu(q + c), wv = loadu(w + c);
        const __m256i q0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(qv));
        const __m256i q1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(qv, 1));
        const __m256i w0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(wv));
        const __m256i w1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(wv, 1));
        s = _mm256_add_epi32(s, _mm256_madd_epi16(q0, w0));
        s = _mm256_add_epi32(s, _mm256_madd_epi16(q1, w1));
    }
    if (c + 16 <= n) {
        const __m256i q0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + c)));
        const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + c)));
        s = _mm256_add_epi32(s, _mm256_madd_epi16(q0, w0));
        c += 16;
    }
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1));
    int32_t r = _mm_cvtsi128_si32(h);
    for (; c < n; ++c) r += static_cast<int32_t>(q[c]) * w[c];
    return r;
}

void minmaxScan(const float* v, uint64_t b, uint64_t e, float& lo, float& hi) {
    // Every step keeps the running value when the new one is NaN (the
    // instructions return their second operand then).
    __m256 l0 = _mm256_setzero_ps(), l1 = l0, l2 = l0, l3 = l0;
    __m256 h0 = l0, h1 = l0, h2 = l0, h3 = l0;
    for (; b + 32 <= e; b += 32) {
        const __m256 x0 = _mm256_loadu_ps(v + b), x1 = _mm256_loadu_ps(v + b + 8);
        const __m256 x2 = _mm256_loadu_ps(v + b + 16), x3 = _mm256_loadu_ps(v + b + 24);
        l0 = _mm256_min_ps(x0, l0), l1 = _mm256_min_ps(x1, l1);
        l2 = _mm256_min_ps(x2, l2), l3 = _mm256_min_ps(x3, l3);
        h0 = _mm256_max_ps(x0, h0), h1 = _mm256_max_ps(x1, h1);
        h2 = _mm256_max_ps(x2, h2), h3 = _mm256_max_ps(x3, h3);
    }
    alignas(32) float ls[8], hs[8];
    _mm256_store_ps(ls, _mm256_min_ps(_mm256_min_ps(l0, l1), _mm256_min_ps(l2, l3)));
    _mm256_store_ps(hs, _mm256_max_ps(_mm256_max_ps(h0, h1), _mm256_max_ps(h2, h3)));
    float l = 0.0f, h = 0.0f;
    for (int i = 0; i < 8; ++i) {
        l = ls[i] < l ? ls[i] : l;
        h = hs[i] > h ? hs[i] : h;
    }
    for (; b < e; ++b) {
        l = v[b] < l ? v[b] : l;
        h = v[b] > h ? v[b] : h;
    }
    lo = l;
    hi = h;
}

// Taps [lo, hi) of a kernel axis of k taps whose input index base + t * d
// lies inside [0, size).
void tapRange(int64_t base, int64_t d, int64_t size, int32_t k, int32_t& lo, int32_t& hi) {
    const int64_t l = base >= 0 ? 0 : (-base + d - 1) / d;
    const int64_t h = size - base <= 0 ? 0 : (size - base + d - 1) / d;
    lo = static_cast<int32_t>(std::min<int64_t>(l, k));
    hi = static_cast<int32_t>(std::max<int64_t>(lo, std::min<int64_t>(h, k)));
}

// Division toward minus infinity.
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

VnniKind vnniSupport() {
    return hasAmx()          ? VnniKind::Amx
           : hasAvx512Vnni() ? VnniKind::Avx512Vnni
           : hasAvxVnni()    ? VnniKind::AvxVnni
                             : VnniKind::None;
}

bool vnniAvailable(VnniKind kind) {
    switch (kind) {
    case VnniKind::None: return true;
    case VnniKind::AvxVnni: return hasAvxVnni();
    case VnniKind::Avx512Vnni: return hasAvx512Vnni();
    case VnniKind::Amx: return hasAmx();
    }
    return false;
}

void setInt8ConvPath(std::optional<VnniKind> kind) {
    forcedPath.store(kind && vnniAvailable(*kind) ? static_cast<int>(*kind) : -1);
}

void minmax_par(const float* values, uint64_t n, float& lo, float& hi) {
    const uint32_t chunks = pool::poolChunks(n, 4096);
    if (chunks <= 1) {
        minmaxScan(values, 0, n, lo, hi);
        return;
    }
    std::vector<float> los(chunks, 0.0f), his(chunks, 0.0f);
    const uint64_t per = (n + chunks - 1) / chunks;
    pool::parallelFor(n, 4096, [&](uint64_t b, uint64_t e) { minmaxScan(values, b, e, los[b / per], his[b / per]); });
    lo = 0.0f;
    hi = 0.0f;
    for (uint32_t i = 0; i < chunks; ++i) {
        lo = los[i] < lo ? los[i] : lo;
        hi = his[i] > hi ? his[i] : hi;
    }
}

// The output rows of one run, shared out among the tasks of its parallel
// loop: task t owns rows [t x per, (t + 1) x per) and takes them from the
// front, a block at a time; a task done with its own takes blocks from the
// front of the others'. A task that falls behind (its thread preempted on a
// busy machine, or a worker late to wake) so leaves its last rows to the
// others instead of holding up the whole run, and a task that runs alone
// goes through all rows in order. Every row is computed the same way
// whichever task takes it.
class Int8ConvKernel::RowShare {
public:
    RowShare(uint64_t rows, uint32_t tasks)
        : tasks_(std::max<uint32_t>(1, tasks)), spans_(new Span[tasks_]) {
        const uint64_t per = (rows + tasks_ - 1) / tasks_;
        // Four blocks a task: enough to even out the ends, few enough that
        // a task's rows stay mostly contiguous (each block that does not
        // follow on from the task's last quantises its own window of rows).
        block_ = std::max<uint64_t>(1, (per + 3) / 4);
        for (uint32_t t = 0; t < tasks_; ++t) {
            spans_[t].next.store(std::min(rows, t * per), std::memory_order_relaxed);
            spans_[t].end = std::min(rows, (t + 1) * per);
        }
    }
    uint32_t tasks() const { return tasks_; }
    // The next block of rows for task t, its own first: [b, e), from the
    // span of rows that ends at spanEnd; false when every row is taken.
    bool next(uint32_t t, uint64_t& b, uint64_t& e, uint64_t& spanEnd) {
        for (uint32_t k = 0; k < tasks_; ++k) {
            Span& s = spans_[(t + k) % tasks_];
            uint64_t at = s.next.load(std::memory_order_relaxed);
            while (at < s.end)
                if (s.next.compare_exchange_weak(at, std::min(s.end, at + block_), std::memory_order_relaxed)) {
                    b = at;
                    e = std::min(s.end, at + block_);
                    spanEnd = s.end;
                    return true;
                }
        }
        return false;
    }

private:
    struct alignas(64) Span {
        std::atomic<uint64_t> next{0};  // first row not yet taken
        uint64_t end = 0;
    };
    uint32_t tasks_;
    uint64_t block_ = 1;
    std::unique_ptr<Span[]> spans_;
};

struct Int8ConvKernel::Geometry {
    int32_t N, H, W, Ho, Wo, sh, sw, dh, dw, pt, pl;
    int32_t oyLo, oyHi, oxLo, oxHi;  // rows and columns whose window lies wholly inside
};

Int8ConvKernel::Int8ConvKernel(std::vector<int64_t> s, std::vector<int64_t> p, std::vector<int64_t> d,
                               int64_t grp)
    : strides(std::move(s)), pads(std::move(p)), dilations(std::move(d)), group(grp) {
    if (strides.size() < 2) strides = {1, 1};
    if (pads.size() < 4) pads = {0, 0, 0, 0};
    if (dilations.size() < 2) dilations = {1, 1};
    const int forced = forcedPath.load();
    vnniKind = forced < 0 ? vnniSupport() : static_cast<VnniKind>(forced);
    vnni = vnniKind != VnniKind::None;
}

Int8ConvKernel::Int8ConvKernel(const OrtApi& api, const OrtKernelInfo* info)
    : Int8ConvKernel(intsAttribute(api, info, "strides"), intsAttribute(api, info, "pads"),
                     intsAttribute(api, info, "dilations"), intAttribute(api, info, "group", 1)) {}

std::array<int64_t, 4> Int8ConvKernel::outputShape(const std::vector<int64_t>& x, const std::vector<int64_t>& w,
                                                   int64_t scaleCount, int64_t biasCount) const {
    if (x.size() != 4) refuse("input X must have rank 4 [N, Cin, H, W], got rank " + std::to_string(x.size()));
    if (w.size() != 4)
        refuse("weights must have rank 4 [Cout, Cin, kH, kW], got rank " + std::to_string(w.size()));
    if (group != 1)
        refuse("group " + std::to_string(group) + " is not supported (the operator computes an ungrouped convolution)");
    constexpr int64_t kMaxDim = int64_t{1} << 30;
    for (int i = 0; i < 4; ++i) {
        if (w[i] < 1) refuse("weights have an empty dimension " + std::to_string(i));
        if (x[i] < 0 || x[i] > kMaxDim || w[i] > kMaxDim) refuse("a dimension lies outside [0, 2^30]");
    }
    if (x[1] != w[1])
        refuse("input has " + std::to_string(x[1]) + " channels but the weights take " + std::to_string(w[1]));
    if (scaleCount != w[0])
        refuse("weight scales hold " + std::to_string(scaleCount) + " values, expected " + std::to_string(w[0]) +
               " (one per output channel)");
    if (biasCount != w[0])
        refuse("bias holds " + std::to_string(biasCount) + " values, expected " + std::to_string(w[0]) +
               " (one per output channel)");
    if (w[1] > kMaxTapsCin || w[2] > kMaxTapsCin || w[3] > kMaxTapsCin || w[1] * w[2] * w[3] > kMaxTapsCin)
        refuse("input channels x kernel taps (" + std::to_string(w[1]) + " x " + std::to_string(w[2]) + " x " +
               std::to_string(w[3]) + ") exceed " + std::to_string(kMaxTapsCin) +
               ", beyond which the integer sums overflow");
    for (int i = 0; i < 2; ++i)
        if (strides[i] < 1 || dilations[i] < 1 || strides[i] > kMaxDim || dilations[i] > kMaxDim)
            refuse("strides and dilations must lie in [1, 2^30]");
    for (int i = 0; i < 4; ++i)
        if (pads[i] < 0 || pads[i] > kMaxDim) refuse("pads must lie in [0, 2^30]");
    if (isPrepared.load(std::memory_order_acquire) &&
        (w[0] != Cout || w[1] != Cin_w || w[2] != kH || w[3] != kW))
        refuse("the weights changed shape after the first run");
    std::array<int64_t, 4> out{x[0], w[0], 0, 0};
    for (int a = 0; a < 2; ++a) {
        const int64_t padded = x[2 + a] + pads[a] + pads[a + 2];
        const int64_t extent = (w[2 + a] - 1) * dilations[a] + 1;
        if (padded > std::numeric_limits<int32_t>::max()) refuse("the padded input exceeds 2^31 - 1");
        if (extent > padded)
            refuse(std::string("the kernel ") + (a ? "width" : "height") + " spans " + std::to_string(extent) +
                   " but the padded input holds " + std::to_string(padded));
        out[2 + a] = (padded - extent) / strides[a] + 1;
    }
    return out;
}

Int8ConvKernel::Geometry Int8ConvKernel::geometry(const std::vector<int64_t>& x) const {
    Geometry g{};
    g.N = static_cast<int32_t>(x[0]);
    g.H = static_cast<int32_t>(x[2]);
    g.W = static_cast<int32_t>(x[3]);
    g.sh = static_cast<int32_t>(strides[0]);
    g.sw = static_cast<int32_t>(strides[1]);
    g.dh = static_cast<int32_t>(dilations[0]);
    g.dw = static_cast<int32_t>(dilations[1]);
    g.pt = static_cast<int32_t>(pads[0]);
    g.pl = static_cast<int32_t>(pads[1]);
    const int64_t eh = int64_t{kH - 1} * g.dh + 1, ew = int64_t{kW - 1} * g.dw + 1;
    g.Ho = static_cast<int32_t>((g.H + pads[0] + pads[2] - eh) / g.sh + 1);
    g.Wo = static_cast<int32_t>((g.W + pads[1] + pads[3] - ew) / g.sw + 1);
    // Interior: [ceil(p / s), floor((size - p - extent) / s) + 1), clipped to
    // the output and never negative in length.
    const auto interior = [](int64_t p, int64_t s, int64_t size, int64_t extent, int64_t out, int32_t& lo,
                             int32_t& hi) {
        lo = static_cast<int32_t>((p + s - 1) / s);
        hi = static_cast<int32_t>(std::max<int64_t>(lo, std::min<int64_t>(out, floorDiv(size - p - extent, s) + 1)));
    };
    interior(g.pt, g.sh, g.H, eh, g.Ho, g.oyLo, g.oyHi);
    interior(g.pl, g.sw, g.W, ew, g.Wo, g.oxLo, g.oxHi);
    return g;
}

void Int8ConvKernel::prepare(const int8_t* w, const std::vector<int64_t>& ws) {
    Cout = static_cast<int32_t>(ws[0]);
    Cin_w = static_cast<int32_t>(ws[1]);
    kH = static_cast<int32_t>(ws[2]);
    kW = static_cast<int32_t>(ws[3]);
    Cin4 = (Cin_w + 3) & ~3;
    nblk = Cin4 / 4;
    Cout16 = (Cout + 15) & ~15;
    const int32_t taps = kH * kW;
    tapsCin = taps * Cin_w;
    const auto at = [&](int32_t k, int32_t c, int32_t t) {
        return w[(static_cast<size_t>(k) * Cin_w + c) * taps + t];
    };

    tapSums.assign(static_cast<size_t>(taps) * Cout, 0);
    chanSums.assign(Cout, 0);
    raw.resize(static_cast<size_t>(Cout) * tapsCin);
    for (int32_t k = 0; k < Cout; ++k)
        for (int32_t t = 0; t < taps; ++t) {
            int32_t sum = 0;
            int8_t* dst = raw.data() + (static_cast<size_t>(k) * taps + t) * Cin_w;
            for (int32_t c = 0; c < Cin_w; ++c) {
                dst[c] = at(k, c, t);
                sum += dst[c];
            }
            tapSums[static_cast<size_t>(t) * Cout + k] = sum;
            chanSums[k] += sum;
        }
    zeros.assign(Cin4, 0);
    // Tiles take 64 input channels and 16 consecutive input pixels at a
    // time; other channel counts, column strides and pads beyond a few
    // hundred columns go to the 512-bit block.
    if (vnniKind == VnniKind::Amx && (Cin4 % 64 != 0 || strides[1] != 1 || pads[1] + pads[3] > 256 || kW > 16))
        vnniKind = VnniKind::Avx512Vnni;
    // Weights in groups of `width` input channels, channel-major within a
    // tap: AMX tile rows (64 channels) or AVX-VNNI dwords (4 channels).
    const auto packGroups = [&](int32_t width) {
        const int32_t groups = Cin4 / width;
        packed.assign(static_cast<size_t>(taps) * groups * Cout16 * width, 0);
        for (int32_t t = 0; t < taps; ++t)
            for (int32_t j = 0; j < groups; ++j)
                for (int32_t k = 0; k < Cout; ++k)
                    for (int32_t q = 0; q < width && width * j + q < Cin_w; ++q)
                        packed[((static_cast<size_t>(t) * groups + j) * Cout16 + k) * width + q] =
                            static_cast<uint8_t>(at(k, width * j + q, t));
    };
    if (vnniKind == VnniKind::Amx) {
        packGroups(64);
    } else if (vnniKind == VnniKind::AvxVnni) {
        packGroups(4);
    } else if (vnniKind == VnniKind::Avx512Vnni) {
        // Tile by tile (see vnniBlockWide).
        packed.assign(static_cast<size_t>(taps) * nblk * Cout16 * 4, 0);
        for (int32_t g = 0; g < Cout16; g += kWideTile) {
            const int32_t tile = wideTile(g, Cout16);
            uint8_t* tileW = packed.data() + static_cast<size_t>(g) * taps * nblk * 4;
            for (int32_t t = 0; t < taps; ++t)
                for (int32_t b = 0; b < nblk; ++b)
                    for (int32_t k = g; k < std::min(Cout, g + tile); ++k)
                        for (int32_t j = 0; j < 4 && 4 * b + j < Cin_w; ++j)
                            tileW[((static_cast<size_t>(t) * nblk + b) * tile + (k - g)) * 4 + j] =
                                static_cast<uint8_t>(at(k, 4 * b + j, t));
        }
    }
    isPrepared.store(true, std::memory_order_release);
}

void Int8ConvKernel::quantisePixels(const float* xi, uint64_t hw, uint64_t p0, uint64_t p1, float scale, int32_t zp,
                                    uint8_t* dst) const {
    const int32_t cin = Cin_w, cin4 = Cin4;
    const bool wideQuantise = vnniKind == VnniKind::Avx512Vnni || vnniKind == VnniKind::Amx;
    const auto one = [scale, zp](float v) -> uint32_t {
        const float f = std::nearbyint(v / scale) + static_cast<float>(zp);
        return f >= 255.0f ? 255u : (f > 0.0f ? static_cast<uint32_t>(f) : 0u);
    };
    const __m256 sv = _mm256_set1_ps(scale);
    const __m256i zv = _mm256_set1_epi32(zp), lo = _mm256_setzero_si256(), hi = _mm256_set1_epi32(255);
    uint8_t* qi = dst - p0 * cin4;  // pixel p lands at qi + p * cin4
    // Channels c4..c4+3 of eight pixels, each pixel's four bytes in one lane.
    const auto word = [&](int32_t c4, uint64_t p) {
        __m256i w = _mm256_setzero_si256();
        for (int32_t j = 0; j < 4; ++j) {
            __m256i v = zv;
            if (c4 + j < cin) {
                const float* src = xi + (c4 + j) * hw + p;
                v = _mm256_add_epi32(_mm256_cvtps_epi32(_mm256_div_ps(_mm256_loadu_ps(src), sv)), zv);
                v = _mm256_min_epi32(_mm256_max_epi32(v, lo), hi);
            }
            w = _mm256_or_si256(w, _mm256_slli_epi32(v, 8 * j));
        }
        return w;
    };
    // Runs of up to 256 pixels, 32 channels at a time across the run, so
    // that each pass reads 32 contiguous streams of the input.
    uint64_t p = p0;
    for (; p + 8 <= p1;) {
        const uint64_t run = std::min<uint64_t>(256, (p1 - p) & ~uint64_t{7});
        int32_t c4 = 0;
        uint64_t e0 = p;  // pixels [p, e0) of channels [0, c4 rounded down to 32) done
        if (wideQuantise) {
            e0 = p + (run & ~uint64_t{15});
            quantiseWide(xi, hw, p, e0 - p, cin, cin4 & ~31, cin4, scale, zp, qi);
        }
        for (; c4 + 32 <= cin4; c4 += 32)
            for (uint64_t e = e0; e < p + run; e += 8) {  // 8 pixels x 32 channels, transposed to pixel rows
                __m256 r[8];
                for (int m = 0; m < 8; ++m) r[m] = _mm256_castsi256_ps(word(c4 + 4 * m, e));
                transpose8(r);
                for (int i = 0; i < 8; ++i) storeu(qi + (e + i) * cin4 + c4, _mm256_castps_si256(r[i]));
            }
        for (; c4 < cin4; c4 += 4)
            for (uint64_t e = p; e < p + run; e += 8) {
                alignas(32) uint32_t lanes[8];
                _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), word(c4, e));
                for (int i = 0; i < 8; ++i) std::memcpy(qi + (e + i) * cin4 + c4, &lanes[i], 4);
            }
        p += run;
    }
    for (; p < p1; ++p) {
        uint8_t* d = qi + p * cin4;
        for (int32_t c = 0; c < cin; ++c) d[c] = static_cast<uint8_t>(one(xi[c * hw + p]));
        for (int32_t c = cin; c < cin4; ++c) d[c] = static_cast<uint8_t>(zp);
    }
}

void Int8ConvKernel::scalarColumn(const Geometry& g, const uint8_t* const* rows, int32_t ox, int32_t* acc) const {
    std::fill(acc, acc + Cout, 0);
    const int32_t taps = kH * kW;
    for (int32_t ky = 0; ky < kH; ++ky) {
        if (!rows[ky]) continue;
        for (int32_t kx = 0; kx < kW; ++kx) {
            const int32_t ix = ox * g.sw + kx * g.dw - g.pl;
            if (static_cast<uint32_t>(ix) >= static_cast<uint32_t>(g.W)) continue;
            const uint8_t* px = rows[ky] + static_cast<size_t>(ix) * Cin4;
            const int8_t* wt = raw.data() + static_cast<size_t>(ky * kW + kx) * Cin_w;
            for (int32_t k = 0; k < Cout; ++k) acc[k] += dotU8S8(px, wt + static_cast<size_t>(k) * taps * Cin_w, Cin_w);
        }
    }
}

void Int8ConvKernel::correction(int32_t kyLo, int32_t kyHi, int32_t kxLo, int32_t kxHi, int32_t zp,
                                int32_t* out) const {
    std::fill(out, out + Cout, 0);
    for (int32_t ky = kyLo; ky < kyHi; ++ky)
        for (int32_t kx = kxLo; kx < kxHi; ++kx) {
            const int32_t* ts = tapSums.data() + static_cast<size_t>(ky * kW + kx) * Cout;
            for (int32_t k = 0; k < Cout; ++k) out[k] += ts[k];
        }
    for (int32_t k = 0; k < Cout; ++k) out[k] *= zp;
}

void Int8ConvKernel::dequantiseRow(const Geometry& g, const int32_t* acc, int32_t stride, const int32_t* const* corr,
                                   const float* scaleK, const float* bias, float* yRow) const {
    // out[k][ox] = (scale * wscale[k]) * float(acc - wsum * zp) + bias[k], with
    // corr[ox] holding wsum * zp; eight channels at a time.
    const size_t plane = static_cast<size_t>(g.Ho) * g.Wo;
    int32_t k = 0;
    for (; k + 8 <= Cout; k += 8) {
        const __m256 sk = _mm256_loadu_ps(scaleK + k), bk = _mm256_loadu_ps(bias + k);
        const auto column = [&](int32_t ox) {
            const __m256i a = loadu(acc + static_cast<size_t>(ox) * stride + k), c = loadu(corr[ox] + k);
            const __m256 d = _mm256_cvtepi32_ps(_mm256_sub_epi32(a, c));
            return _mm256_add_ps(_mm256_mul_ps(sk, d), bk);
        };
        float* out = yRow + k * plane;
        int32_t ox = 0;
        for (; ox + 8 <= g.Wo; ox += 8) {  // 8 columns x 8 channels, transposed to channel rows
            __m256 r[8];
            for (int j = 0; j < 8; ++j) r[j] = column(ox + j);
            transpose8(r);
            for (int m = 0; m < 8; ++m) _mm256_storeu_ps(out + m * plane + ox, r[m]);
        }
        for (; ox < g.Wo; ++ox) {
            alignas(32) float v[8];
            _mm256_store_ps(v, column(ox));
            for (int m = 0; m < 8; ++m) out[m * plane + ox] = v[m];
        }
    }
    for (; k < Cout; ++k)
        for (int32_t ox = 0; ox < g.Wo; ++ox)
            yRow[k * plane + ox] =
                scaleK[k] * static_cast<float>(acc[static_cast<size_t>(ox) * stride + k] - corr[ox][k]) + bias[k];
}

void Int8ConvKernel::convolveRows(const Geometry& g, const float* x, float scale, RowShare& share, uint32_t task,
                                  int32_t zp, const int32_t* chanCorr, const float* scaleK, const float* bias,
                                  float* y) const {
    // A task that finds every row taken makes no buffers. (Run inline, one
    // task takes every row and the others come to nothing.)
    uint64_t firstBegin, firstEnd, firstSpanEnd;
    if (!share.next(task, firstBegin, firstEnd, firstSpanEnd)) return;
    const int32_t stride = vnni ? Cout16 : Cout;
    const bool wide = vnniKind == VnniKind::Avx512Vnni;
    // The tile routine reads each input row from one copy per kernel
    // column, placed so that the column's reads start on cache lines: copy
    // kx holds pixel ix at lead[kx] + ix (lead[kx] >= 0 is pl - kx x dw plus
    // a multiple of 16), and the strips are long enough for every read.
    const bool tiles = vnniKind == VnniKind::Amx;
    std::vector<int32_t> lead(tiles ? kW : 0);
    std::vector<size_t> tapAt(tiles ? kW : 0);
    size_t strip = 0;
    if (tiles) {
        const int64_t cols16 = (int64_t{g.Wo} + 15) / 16 * 16;
        int64_t pixels = 0;
        for (int32_t kx = 0; kx < kW; ++kx) {
            const int64_t shift = int64_t{kx} * g.dw - g.pl;  // first pixel tap kx reads
            lead[kx] = static_cast<int32_t>(-shift + (shift > 0 ? (shift + 15) / 16 * 16 : 0));
            pixels = std::max({pixels, lead[kx] + shift + cols16, lead[kx] + int64_t{g.W}});
        }
        strip = static_cast<size_t>(pixels + 15) / 16 * 64;
        for (int32_t kx = 0; kx < kW; ++kx)
            tapAt[kx] = kx * nblk * strip + static_cast<size_t>(lead[kx] + int64_t{kx} * g.dw - g.pl) * 4;
    }
    // Columns rounded up to whole blocks of the VNNI routine in use.
    const int32_t blockCols = tiles ? 16 : wide ? kWideCols : kBlockCols;
    const int32_t cols = (g.Wo + blockCols - 1) / blockCols * blockCols;
    const int32_t taps = kH * kW;
    const bool blocks = vnni && !tiles;  // the 256- or 512-bit block routine
    // Per task: accumulators of the row (the tile routine's by channel, the
    // others' by column), zero-point corrections of its border columns and a
    // pointer per column to the one it takes (the tile routine's as a table
    // by channel), tap pixels of the VNNI block routines.
    CacheLineVector<int32_t> acc(static_cast<size_t>(cols) * stride, 0);
    std::vector<int32_t> colCorr(static_cast<size_t>(g.Wo) * Cout);
    std::vector<const int32_t*> corr(g.Wo);
    CacheLineVector<int32_t> corrT(tiles ? static_cast<size_t>(Cout) * cols : 0);
    std::vector<const uint8_t*> px(blocks ? static_cast<size_t>(cols) * taps : 0);
    // The task's own quantised input rows, in blocks of consecutive rows
    // (at least 1024 pixels, so that quantisation reads long runs), each
    // quantised when a row of the task first needs it, so that it is still in
    // cache when the sums read it. Blocks are made in increasing row order and
    // reuse their slots in turn; as many are kept as one output row's window
    // of rows can touch. Rows shared with the neighbouring tasks are
    // quantised by each of them; no task writes to another's rows.
    // The tile routine's rows are quantised one at a time (each reads W
    // values of every channel in turn).
    const size_t rowBytes = tiles ? kW * nblk * strip : static_cast<size_t>(g.W) * Cin4;
    const int64_t span = int64_t{kH - 1} * g.dh + 1;
    const int32_t blockRows = tiles ? 1 :
        static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>((1024 + g.W - 1) / std::max(g.W, 1), g.H)));
    const int32_t slots = static_cast<int32_t>(std::min<int64_t>((span - 1 + blockRows - 1) / blockRows + 1,
                                                                 std::max<int64_t>(1, g.H)));
    CacheLineVector<uint8_t> ring(static_cast<size_t>(slots) * blockRows * rowBytes);
    std::vector<int64_t> slotLo(slots, -1), slotHi(slots, -1);  // rows image x H + [lo, hi) held by each slot
    int32_t nextSlot = 0;
    std::vector<const uint8_t*> rows(kH);  // each kernel row's input row, null in the padding
    const uint64_t hw = static_cast<uint64_t>(g.H) * g.W;
    int32_t prevKyLo = -1, prevKyHi = -1;
    bool prevInterior = false, havePrev = false;
    if (tiles) amxBegin();
    // The rows come in blocks. A block that follows on from the task's last
    // one within the same span keeps the quantised rows in hand; any other
    // starts afresh. Quantisation reaches ahead to the last row the span's
    // rows need, so within a run of consecutive rows a window never finds
    // its first rows in a slot that a later miss of the same window reuses.
    uint64_t end = 0, spanEnd = 0;
    bool first = true;  // the block taken above
    const auto nextBlock = [&](uint64_t& i) {
        uint64_t b = firstBegin, e = firstEnd, se = firstSpanEnd;
        if (!first && !share.next(task, b, e, se)) return false;
        first = false;
        if (b != end || se != spanEnd) {
            std::fill(slotLo.begin(), slotLo.end(), -1);
            std::fill(slotHi.begin(), slotHi.end(), -1);
            nextSlot = 0;
            spanEnd = se;
        }
        i = b;
        end = e;
        return true;
    };
    for (uint64_t i = 0; i < end || nextBlock(i); ++i) {
        const int32_t n = static_cast<int32_t>(i / g.Ho), oy = static_cast<int32_t>(i % g.Ho);
        for (int32_t ky = 0; ky < kH; ++ky) {
            const int32_t iy = oy * g.sh + ky * g.dh - g.pt;
            rows[ky] = nullptr;
            if (static_cast<uint32_t>(iy) >= static_cast<uint32_t>(g.H)) continue;
            const int64_t tag = int64_t{n} * g.H + iy;
            int32_t k = 0;
            while (k < slots && !(slotLo[k] <= tag && tag < slotHi[k])) ++k;
            if (k == slots) {
                // A new block from this row on, up to the last row the
                // span's rows need from this image.
                const uint64_t lastOut = std::min<uint64_t>(spanEnd - 1, (uint64_t{static_cast<uint32_t>(n)} + 1) * g.Ho - 1);
                const int64_t lastRow = std::min<int64_t>(
                    g.H - 1, static_cast<int64_t>(lastOut % g.Ho) * g.sh + int64_t{kH - 1} * g.dh - g.pt);
                const int32_t count = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(blockRows, lastRow - iy + 1)));
                k = nextSlot;
                nextSlot = (nextSlot + 1) % slots;
                uint8_t* slot = ring.data() + static_cast<size_t>(k) * blockRows * rowBytes;
                const float* xi = x + static_cast<uint64_t>(n) * Cin_w * hw;
                if (tiles)
                    quantiseStrips(xi, hw, g.W, iy, Cin_w, nblk, scale, zp, slot, strip, lead.data(), kW);
                else
                    quantisePixels(xi, hw, static_cast<uint64_t>(iy) * g.W, static_cast<uint64_t>(iy + count) * g.W,
                                   scale, zp, slot);
                slotLo[k] = tag;
                slotHi[k] = tag + count;
            }
            rows[ky] = ring.data() + (static_cast<size_t>(k) * blockRows + (tag - slotLo[k])) * rowBytes;
        }
        if (tiles) {
            amxRow(rows.data(), kH, kW, tapAt.data(), nblk, strip, cols, Cout16, packed.data(), acc.data());
        } else if (blocks) {
            // Every tap's pixel for every column; taps in the padding (and
            // columns past the row's end) read zero bytes.
            for (int32_t ky = 0; ky < kH; ++ky) {
                const uint8_t* row = rows[ky];
                for (int32_t kx = 0; kx < kW; ++kx)
                    for (int32_t ox = 0; ox < cols; ++ox) {
                        const uint8_t* p = zeros.data();
                        if (row && ox < g.Wo) {
                            const int32_t ix = ox * g.sw + kx * g.dw - g.pl;
                            if (static_cast<uint32_t>(ix) < static_cast<uint32_t>(g.W))
                                p = row + static_cast<size_t>(ix) * Cin4;
                        }
                        px[static_cast<size_t>(ox) * taps + ky * kW + kx] = p;
                    }
            }
            if (wide) {
                vnniBlockWide(px.data(), cols, taps, nblk, Cout16, packed.data(), acc.data());
            } else {
                // Eight column groups per pass keep their input window in
                // cache while every channel group's weights go by.
                const int32_t groups = cols / kBlockCols;
                for (int32_t c0 = 0; c0 < groups; c0 += 8)
                    vnniBlockAvx(px.data() + static_cast<size_t>(c0) * kBlockCols * taps, std::min(8, groups - c0),
                                 taps, nblk, Cout16, packed.data(),
                                 acc.data() + static_cast<size_t>(c0) * kBlockCols * stride);
            }
        } else {
            for (int32_t ox = 0; ox < g.Wo; ++ox)
                scalarColumn(g, rows.data(), ox, acc.data() + static_cast<size_t>(ox) * stride);
        }
        // Interior columns of interior rows take the whole kernel's correction;
        // the others leave their padded taps out of it, as they were left out
        // of the integer sums. Neighbouring columns with the same taps inside
        // share one.
        // A row with the same rows of taps inside as the task's previous one
        // keeps its corrections.
        const bool rowInterior = oy >= g.oyLo && oy < g.oyHi;
        int32_t kyLo, kyHi, lastLo = -1, lastHi = -1;
        tapRange(int64_t{oy} * g.sh - g.pt, g.dh, g.H, kH, kyLo, kyHi);
        const bool same = havePrev && kyLo == prevKyLo && kyHi == prevKyHi && rowInterior == prevInterior;
        prevKyLo = kyLo, prevKyHi = kyHi, prevInterior = rowInterior, havePrev = true;
        for (int32_t ox = 0; ox < g.Wo && !same; ++ox) {
            if (rowInterior && ox >= g.oxLo && ox < g.oxHi) {
                corr[ox] = chanCorr;
                continue;
            }
            int32_t kxLo, kxHi;
            tapRange(int64_t{ox} * g.sw - g.pl, g.dw, g.W, kW, kxLo, kxHi);
            if (kxLo == lastLo && kxHi == lastHi && ox > 0 && corr[ox - 1] != chanCorr) {
                corr[ox] = corr[ox - 1];
                continue;
            }
            int32_t* own = colCorr.data() + static_cast<size_t>(ox) * Cout;
            correction(kyLo, kyHi, kxLo, kxHi, zp, own);
            corr[ox] = own;
            lastLo = kxLo, lastHi = kxHi;
        }
        if (tiles && !same)
            for (int32_t ox = 0; ox < g.Wo; ++ox)
                for (int32_t k = 0; k < Cout; ++k) corrT[static_cast<size_t>(k) * cols + ox] = corr[ox][k];
        float* yRow = y + (static_cast<size_t>(n) * Cout * g.Ho + oy) * g.Wo;
        if (tiles)
            dequantiseStrips(acc.data(), corrT.data(), cols, g.Wo, Cout, static_cast<size_t>(g.Ho) * g.Wo, scaleK,
                             bias, yRow);
        else
            dequantiseRow(g, acc.data(), stride, corr.data(), scaleK, bias, yRow);
    }
    if (tiles) amxEnd();
}

void Int8ConvKernel::run(const float* x, const std::vector<int64_t>& xShape, const int8_t* w,
                         const std::vector<int64_t>& wShape, const float* wscale, const float* bias, float* y) {
    std::call_once(prepared, [&] { prepare(w, wShape); });
    const Geometry g = geometry(xShape);
    if (g.N == 0) return;
    const uint64_t count = static_cast<uint64_t>(g.N) * Cin_w * g.H * g.W;

    float lo, hi;
    minmax_par(x, count, lo, hi);
    float scale = (hi - lo) / 255.0f;
    if (!(scale > 0.0f)) scale = 1.0f;
    const float zf = std::nearbyint(-lo / scale);
    const int32_t zp = zf >= 255.0f ? 255 : (zf > 0.0f ? static_cast<int32_t>(zf) : 0);

    std::vector<float> scaleK(Cout);
    std::vector<int32_t> chanCorr(Cout);
    for (int32_t k = 0; k < Cout; ++k) {
        scaleK[k] = scale * wscale[k];
        chanCorr[k] = chanSums[k] * zp;
    }
    const uint64_t rows = static_cast<uint64_t>(g.N) * g.Ho;
    RowShare share(rows, pool::poolChunks(rows, 1));
    pool::parallelFor(share.tasks(), 1, [&](uint64_t b, uint64_t e) {
        for (uint64_t t = b; t < e; ++t)
            convolveRows(g, x, scale, share, static_cast<uint32_t>(t), zp, chanCorr.data(), scaleK.data(), bias, y);
    });
}

Ort::SessionOptions& addInt8OpDomain(Ort::SessionOptions& options) {
    static ProcessOpDomain domain(kInt8OpDomain, [] { return std::vector<OrtCustomOp*>{customOpTable<Int8ConvOp>()}; });
    domain.addTo(options);
    return options;
}

void Int8ConvKernel::Compute(OrtKernelContext* context) {
    Ort::KernelContext ctx(context);
    const Ort::ConstValue x = ctx.GetInput(0), w = ctx.GetInput(1), s = ctx.GetInput(2), b = ctx.GetInput(3);
    const auto xi = x.GetTensorTypeAndShapeInfo(), wi = w.GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> xShape = xi.GetShape(), wShape = wi.GetShape();
    const auto count = [](const Ort::ConstValue& v) {
        return static_cast<int64_t>(v.GetTensorTypeAndShapeInfo().GetElementCount());
    };
    const auto outShape = outputShape(xShape, wShape, count(s), count(b));
    Ort::UnownedValue y = ctx.GetOutput(0, outShape.data(), outShape.size());
    run(x.GetTensorData<float>(), xShape, w.GetTensorData<int8_t>(), wShape, s.GetTensorData<float>(),
        b.GetTensorData<float>(), y.GetTensorMutableData<float>());
}

}  // namespace zo
