#include "zo/render/paste.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "zo/bundle/pool.h"
#include "zo/simd/paste_row.h"
#include "zo/zo.h"

namespace zo {

namespace {

constexpr uint64_t kGrain = 64;
constexpr uint64_t kRunUnits = 4;  // row units per composite run
constexpr int32_t kMaxSide = 1024;
constexpr int32_t kSharpenGroups = 8;  // at least eight groups of eight crop rows per task of the unsharp pass
// Fixed-point positions are clamped to +-2^29 (1/1024 pixel units): far
// outside any crop, and the sum of a column and a row term still fits int32.
constexpr double kFixedLimit = 536870912.0;

// The leading decimal number of an environment value; 0 when there is none.
long leadingNumber(const char* text) { return std::strtol(text, nullptr, 10); }

// round(v x 1024) to nearest, ties to even, clamped; NaN lands far outside.
int32_t toFixed(double v) {
    const double f = std::nearbyint(v * 1024.0);
    if (!(f >= -kFixedLimit)) return static_cast<int32_t>(-kFixedLimit);
    if (f > kFixedLimit) return static_cast<int32_t>(kFixedLimit);
    return static_cast<int32_t>(f);
}

// Reflection about the edge pixel, which is not repeated.
inline int32_t mirror(int32_t v, int32_t side) {
    const int32_t a = v < 0 ? -v : v;
    return a < side ? a : 2 * side - a - 2;
}

std::vector<float> gaussianWeights(int32_t ksize, float sigma) {
    const double s = sigma;
    const double c = (ksize - 1) * 0.5;
    std::vector<double> g(ksize);
    double sum = 0.0;
    for (int32_t i = 0; i < ksize; ++i) {
        g[i] = std::exp(-((i - c) * (i - c)) / ((s + s) * s));
        sum += g[i];
    }
    std::vector<float> w(ksize);
    for (int32_t i = 0; i < ksize; ++i) w[i] = static_cast<float>(g[i] / sum);
    return w;
}

// The Gaussian sums below add the taps in order, starting from the first
// product itself: adding it to 0 could only turn a -0 into +0, and the
// sharpened value is clamped at +0 either way.

bool haveAvx512() {
    static const bool have = [] {
        __builtin_cpu_init();  // may run before the runtime's own initialisation
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return have;
}

// out[q] = sum over taps i = 0..k-1, in order, of w[i] x in[q + i], for q in
// [0, n): the horizontal pass over one padded row.
__attribute__((target("avx512f"))) int32_t horizontalSumWide(const float* in, const float* w, int32_t k, float* out,
                                                             int32_t n) {
    int32_t q = 0;
    for (; q + 64 <= n; q += 64) {
        const float* p = in + q;
        __m512 wi = _mm512_set1_ps(w[0]);
        __m512 a0 = _mm512_mul_ps(wi, _mm512_loadu_ps(p)), a1 = _mm512_mul_ps(wi, _mm512_loadu_ps(p + 16));
        __m512 a2 = _mm512_mul_ps(wi, _mm512_loadu_ps(p + 32)), a3 = _mm512_mul_ps(wi, _mm512_loadu_ps(p + 48));
        for (int32_t i = 1; i < k; ++i) {
            ++p;
            wi = _mm512_set1_ps(w[i]);
            a0 = _mm512_add_ps(a0, _mm512_mul_ps(wi, _mm512_loadu_ps(p)));
            a1 = _mm512_add_ps(a1, _mm512_mul_ps(wi, _mm512_loadu_ps(p + 16)));
            a2 = _mm512_add_ps(a2, _mm512_mul_ps(wi, _mm512_loadu_ps(p + 32)));
            a3 = _mm512_add_ps(a3, _mm512_mul_ps(wi, _mm512_loadu_ps(p + 48)));
        }
        _mm512_storeu_ps(out + q, a0);
        _mm512_storeu_ps(out + q + 16, a1);
        _mm512_storeu_ps(out + q + 32, a2);
        _mm512_storeu_ps(out + q + 48, a3);
    }
    for (; q + 16 <= n; q += 16) {
        const float* p = in + q;
        __m512 a = _mm512_mul_ps(_mm512_set1_ps(w[0]), _mm512_loadu_ps(p));
        for (int32_t i = 1; i < k; ++i) a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_set1_ps(w[i]), _mm512_loadu_ps(p + i)));
        _mm512_storeu_ps(out + q, a);
    }
    return q;
}

void horizontalSum(const float* in, const float* w, int32_t k, float* out, int32_t n) {
    int32_t q = haveAvx512() ? horizontalSumWide(in, w, k, out, n) : 0;
    for (; q + 32 <= n; q += 32) {
        const float* p = in + q;
        __m256 wi = _mm256_set1_ps(w[0]);
        __m256 a0 = _mm256_mul_ps(wi, _mm256_loadu_ps(p)), a1 = _mm256_mul_ps(wi, _mm256_loadu_ps(p + 8));
        __m256 a2 = _mm256_mul_ps(wi, _mm256_loadu_ps(p + 16)), a3 = _mm256_mul_ps(wi, _mm256_loadu_ps(p + 24));
        for (int32_t i = 1; i < k; ++i) {
            ++p;
            wi = _mm256_set1_ps(w[i]);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(wi, _mm256_loadu_ps(p)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(wi, _mm256_loadu_ps(p + 8)));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(wi, _mm256_loadu_ps(p + 16)));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(wi, _mm256_loadu_ps(p + 24)));
        }
        _mm256_storeu_ps(out + q, a0);
        _mm256_storeu_ps(out + q + 8, a1);
        _mm256_storeu_ps(out + q + 16, a2);
        _mm256_storeu_ps(out + q + 24, a3);
    }
    for (; q + 8 <= n; q += 8) {
        const float* p = in + q;
        __m256 a = _mm256_mul_ps(_mm256_set1_ps(w[0]), _mm256_loadu_ps(p));
        for (int32_t i = 1; i < k; ++i) a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(w[i]), _mm256_loadu_ps(p + i)));
        _mm256_storeu_ps(out + q, a);
    }
    for (; q < n; ++q) {
        float a = w[0] * in[q];
        for (int32_t i = 1; i < k; ++i) a += w[i] * in[q + i];
        out[q] = a;
    }
}

// The unsharp mask's constants for one apply.
struct Unsharp {
    float scale;   // crop value to plane value
    float keep;    // 1 + amount
    float amount;
};

// One sharpened row: blur[q] = sum over taps i = 0..k-1, in order, of w[i] x
// rows[i][q] (the vertical pass over k horizontally blurred rows); out[q] =
// (scale x in[q]) x keep - blur[q] x amount, clamped to 0..255, NaN to 0.
__attribute__((target("avx512f"))) int32_t sharpenRowWide(const float* const* rows, const float* w, int32_t k,
                                                          const float* in, const Unsharp& u, float* out, int32_t n) {
    const __m512 scale = _mm512_set1_ps(u.scale), keep = _mm512_set1_ps(u.keep), amount = _mm512_set1_ps(u.amount);
    const __m512 zero = _mm512_setzero_ps(), top = _mm512_set1_ps(255.0f);
    const auto finish = [&](__m512 blur, int32_t q) __attribute__((target("avx512f"))) {
        const __m512 plane = _mm512_mul_ps(scale, _mm512_loadu_ps(in + q));
        const __m512 v = _mm512_sub_ps(_mm512_mul_ps(plane, keep), _mm512_mul_ps(blur, amount));
        // max gives its second operand for NaN. (The zero-masked forms, with
        // every lane kept, spare GCC 12 a false uninitialised warning.)
        const __mmask16 all = 0xFFFF;
        _mm512_storeu_ps(out + q, _mm512_maskz_min_ps(all, _mm512_maskz_max_ps(all, v, zero), top));
    };
    int32_t q = 0;
    for (; q + 64 <= n; q += 64) {
        const float* p = rows[0] + q;
        __m512 wi = _mm512_set1_ps(w[0]);
        __m512 a0 = _mm512_mul_ps(wi, _mm512_loadu_ps(p)), a1 = _mm512_mul_ps(wi, _mm512_loadu_ps(p + 16));
        __m512 a2 = _mm512_mul_ps(wi, _mm512_loadu_ps(p + 32)), a3 = _mm512_mul_ps(wi, _mm512_loadu_ps(p + 48));
        for (int32_t i = 1; i < k; ++i) {
            p = rows[i] + q;
            wi = _mm512_set1_ps(w[i]);
            a0 = _mm512_add_ps(a0, _mm512_mul_ps(wi, _mm512_loadu_ps(p)));
            a1 = _mm512_add_ps(a1, _mm512_mul_ps(wi, _mm512_loadu_ps(p + 16)));
            a2 = _mm512_add_ps(a2, _mm512_mul_ps(wi, _mm512_loadu_ps(p + 32)));
            a3 = _mm512_add_ps(a3, _mm512_mul_ps(wi, _mm512_loadu_ps(p + 48)));
        }
        finish(a0, q);
        finish(a1, q + 16);
        finish(a2, q + 32);
        finish(a3, q + 48);
    }
    for (; q + 16 <= n; q += 16) {
        __m512 a = _mm512_mul_ps(_mm512_set1_ps(w[0]), _mm512_loadu_ps(rows[0] + q));
        for (int32_t i = 1; i < k; ++i)
            a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_set1_ps(w[i]), _mm512_loadu_ps(rows[i] + q)));
        finish(a, q);
    }
    return q;
}

void sharpenRow(const float* const* rows, const float* w, int32_t k, const float* in, const Unsharp& u, float* out,
                int32_t n) {
    int32_t q = haveAvx512() ? sharpenRowWide(rows, w, k, in, u, out, n) : 0;
    const __m256 scale = _mm256_set1_ps(u.scale), keep = _mm256_set1_ps(u.keep), amount = _mm256_set1_ps(u.amount);
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
    const auto finish = [&](__m256 blur, int32_t at) {
        const __m256 plane = _mm256_mul_ps(scale, _mm256_loadu_ps(in + at));
        const __m256 v = _mm256_sub_ps(_mm256_mul_ps(plane, keep), _mm256_mul_ps(blur, amount));
        _mm256_storeu_ps(out + at, _mm256_min_ps(_mm256_max_ps(v, zero), top));
    };
    for (; q + 32 <= n; q += 32) {
        const float* p = rows[0] + q;
        __m256 wi = _mm256_set1_ps(w[0]);
        __m256 a0 = _mm256_mul_ps(wi, _mm256_loadu_ps(p)), a1 = _mm256_mul_ps(wi, _mm256_loadu_ps(p + 8));
        __m256 a2 = _mm256_mul_ps(wi, _mm256_loadu_ps(p + 16)), a3 = _mm256_mul_ps(wi, _mm256_loadu_ps(p + 24));
        for (int32_t i = 1; i < k; ++i) {
            p = rows[i] + q;
            wi = _mm256_set1_ps(w[i]);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(wi, _mm256_loadu_ps(p)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(wi, _mm256_loadu_ps(p + 8)));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(wi, _mm256_loadu_ps(p + 16)));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(wi, _mm256_loadu_ps(p + 24)));
        }
        finish(a0, q);
        finish(a1, q + 8);
        finish(a2, q + 16);
        finish(a3, q + 24);
    }
    for (; q + 8 <= n; q += 8) {
        __m256 a = _mm256_mul_ps(_mm256_set1_ps(w[0]), _mm256_loadu_ps(rows[0] + q));
        for (int32_t i = 1; i < k; ++i)
            a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(w[i]), _mm256_loadu_ps(rows[i] + q)));
        finish(a, q);
    }
    for (; q < n; ++q) {
        float a = w[0] * rows[0][q];
        for (int32_t i = 1; i < k; ++i) a += w[i] * rows[i][q];
        float v = (u.scale * in[q]) * u.keep - a * u.amount;
        v = v > 0.0f ? v : 0.0f;
        out[q] = v < 255.0f ? v : 255.0f;
    }
}

__attribute__((target("avx512f"))) int32_t scaleRowWide(const float* src, float scale, float* dst, int32_t n) {
    const __m512 s = _mm512_set1_ps(scale);
    int32_t q = 0;
    for (; q + 16 <= n; q += 16) _mm512_storeu_ps(dst + q, _mm512_mul_ps(s, _mm512_loadu_ps(src + q)));
    return q;
}

// Entries [a, b) of one padded row: row[t] = scale x src[m(t - h)], src
// being a crop row of side values and m the reflection about the edge pixel.
void padRow(const float* src, float scale, int32_t side, int32_t h, int32_t a, int32_t b, float* row) {
    int32_t t = a;
    for (; t < std::min(b, h); ++t) row[t] = scale * src[h - t];
    const int32_t mid = std::min(b, h + side);
    if (t < mid) {
        const int32_t n = mid - t;
        const float* s = src + (t - h);
        float* d = row + t;
        int32_t q = haveAvx512() ? scaleRowWide(s, scale, d, n) : 0;
        for (; q + 8 <= n; q += 8) _mm256_storeu_ps(d + q, _mm256_mul_ps(_mm256_set1_ps(scale), _mm256_loadu_ps(s + q)));
        for (; q < n; ++q) d[q] = scale * s[q];
        t = mid;
    }
    for (; t < b; ++t) row[t] = scale * src[2 * side - (t - h) - 2];
}

// Writes rows y .. y + count - 1 of one plane (rows[i] holding row y + i)
// into its column-major copy: crop pixel (x, y) at col[x * colStride + y].
// Eight full rows go as 8 x 8 transposes: the loads put rows 0-3 in the
// low halves and rows 4-7 in the high halves, then four columns at a time
// are transposed 4 x 4 within the halves (no shuffles across them).
void storeColumns(const float* const* rows, int32_t count, int32_t y, int32_t side, float* col, size_t colStride) {
    int32_t x = 0;
    if (count == 8)
        for (; x + 8 <= side; x += 8)
            for (int32_t h = 0; h < 8; h += 4) {
                const auto pair = [&](int i) {
                    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows[i] + x + h)),
                                                _mm_loadu_ps(rows[i + 4] + x + h), 1);
                };
                const __m256 t0 = pair(0), t1 = pair(1), t2 = pair(2), t3 = pair(3);
                const __m256 a0 = _mm256_unpacklo_ps(t0, t1), a1 = _mm256_unpackhi_ps(t0, t1);
                const __m256 a2 = _mm256_unpacklo_ps(t2, t3), a3 = _mm256_unpackhi_ps(t2, t3);
                float* out = col + static_cast<size_t>(x + h) * colStride + y;
                _mm256_storeu_ps(out, _mm256_shuffle_ps(a0, a2, 0x44));
                _mm256_storeu_ps(out + colStride, _mm256_shuffle_ps(a0, a2, 0xEE));
                _mm256_storeu_ps(out + 2 * colStride, _mm256_shuffle_ps(a1, a3, 0x44));
                _mm256_storeu_ps(out + 3 * colStride, _mm256_shuffle_ps(a1, a3, 0xEE));
            }
    for (; x < side; ++x)
        for (int32_t i = 0; i < count; ++i) col[static_cast<size_t>(x) * colStride + y + i] = rows[i][x];
}

// The crop columns the composite can read, per group of eight crop rows:
// entries 2g and 2g + 1 of the result are the first and one past the last
// column (rounded out to sixteen) of group g, both 0 when it reads none.
// A frame pixel is composited only where one of its four mask taps is
// nonzero, and then reads crop pixels at most four rows and columns from
// that tap, so nothing outside these ranges reaches the frame.
std::vector<int32_t> sharpenReach(const uint8_t* mask, int32_t side) {
    constexpr int32_t kReach = 4;
    std::vector<int32_t> first(side, side), last(side, -1);  // nonzero mask columns of each row
    for (int32_t y = 0; y < side; ++y)
        for (int32_t x = 0; x < side; ++x)
            if (mask[static_cast<size_t>(y) * side + x] != 0) {
                first[y] = std::min(first[y], x);
                last[y] = x;
            }
    const int32_t groups = (side + 7) / 8;
    std::vector<int32_t> reach(2 * static_cast<size_t>(groups), 0);
    for (int32_t g = 0; g < groups; ++g) {
        int32_t lo = side, hi = -1;
        for (int32_t y = std::max(0, 8 * g - kReach); y < std::min(side, 8 * g + 8 + kReach); ++y)
            if (last[y] >= 0) {
                lo = std::min(lo, first[y] - kReach);
                hi = std::max(hi, last[y] + kReach + 1);
            }
        if (hi < 0) continue;
        reach[2 * g] = std::max(0, lo) & ~15;
        reach[2 * g + 1] = std::min(side, (hi + 15) & ~15);
    }
    return reach;
}

}  // namespace

std::vector<float> pasteLanczosTable() {
    std::vector<float> tab(32 * 8, 0.0f);
    tab[3] = 1.0f;  // phase 0: the pixel itself
    const double pi = 3.14159265358979323846;
    const double r = 0.7071067811865476;
    for (int p = 1; p < 32; ++p) {
        const double t = p * 0.03125;
        double y[8];
        for (int i = 0; i < 8; ++i) y[i] = -(t + 3 - i) * pi * 0.25;
        const double s = std::sin(y[0]), c = std::cos(y[0]);
        const double n[8] = {s, -r * s - r * c, c, r * s - r * c, -s, r * s + r * c, -c, -r * s + r * c};
        double raw[8];
        double sum = 0.0;
        for (int i = 0; i < 8; ++i) {
            raw[i] = n[i] / (y[i] * y[i]);
            sum += raw[i];
        }
        for (int i = 0; i < 8; ++i) tab[8 * p + i] = static_cast<float>(raw[i] / sum);
    }
    return tab;
}

std::vector<float> pasteBilinearTable() {
    std::vector<float> tab(32 * 2);
    for (int p = 0; p < 32; ++p) {
        const double t = p * 0.03125;
        tab[2 * p] = static_cast<float>(1 - t);
        tab[2 * p + 1] = static_cast<float>(t);
    }
    return tab;
}

std::vector<float> pasteBicubicTable() {
    std::vector<float> tab(32 * 4);
    const double A = -0.75;
    for (int p = 0; p < 32; ++p) {
        const double t = p / 32.0, u = 1 - t;
        const float w0 = static_cast<float>(((A * (t + 1) - 5 * A) * (t + 1) + 8 * A) * (t + 1) - 4 * A);
        const float w1 = static_cast<float>(((A + 2) * t - (A + 3)) * t * t + 1);
        const float w2 = static_cast<float>(((A + 2) * u - (A + 3)) * u * u + 1);
        tab[4 * p] = w0;
        tab[4 * p + 1] = w1;
        tab[4 * p + 2] = w2;
        tab[4 * p + 3] = static_cast<float>(1.0 - w0 - w1 - w2);
    }
    return tab;
}

Paste::Paste(std::vector<uint8_t> mask, int32_t side, const PasteParams& params)
    : side_(side),
      ksize_(params.ksize),
      padded_(0),
      amount_(params.amount),
      mode_(0),
      mask_(std::move(mask)) {
    if (side_ < 1) throw std::runtime_error("paste: crop side must be positive");
    if (mask_.size() != static_cast<uint64_t>(side_) * static_cast<uint64_t>(side_))
        throw std::runtime_error("paste: mask size");
    if (ksize_ % 2 == 0) throw std::runtime_error("paste: ksize must be odd");
    if (ksize_ < 1) throw std::runtime_error("paste: ksize must be positive");

    if (const char* fast = zo_win_getenv_u8("ZO_PASTE_FAST")) {
        const long v = leadingNumber(fast);
        mode_ = (v >= 0 && v <= 2) ? static_cast<int32_t>(v) : 0;
    }
    if (const char* ks = zo_win_getenv_u8("ZO_PASTE_KSIZE")) {
        const long v = leadingNumber(ks);
        if (v >= 3 && v % 2 == 1 && v <= ksize_) ksize_ = static_cast<int32_t>(v);
    }

    if (!(std::isfinite(params.sigma) && params.sigma > 0.0f))
        throw std::runtime_error("paste: sigma must be a positive finite number, got " + std::to_string(params.sigma));
    // The mirrored border reaches ksize / 2 pixels beyond the edge; it must
    // stay inside the crop.
    if (ksize_ / 2 >= side_)
        throw std::runtime_error("paste: ksize " + std::to_string(ksize_) + " too large for crop side " +
                                 std::to_string(side_));
    padded_ = side_ + ksize_ - 1;

    gauss_ = gaussianWeights(ksize_, params.sigma);
    lanczos_ = pasteLanczosTable();
    bilinear_ = pasteBilinearTable();
    bicubic_ = pasteBicubicTable();
    reach_ = sharpenReach(mask_.data(), side_);

    // Mode 0 reads column-major planes with a zero border (written here
    // once, never touched again), modes 1 and 2 the planes. A crop above 1024
    // is refused by every apply, so it gets no scratch.
    if (side_ > kMaxSide) return;
    const size_t n = static_cast<size_t>(side_) * side_;
    if (mode_ == 0)
    {
        cols_.assign(3 * zo::simd::pasteColumnPlaneFloats(side_), 0.0f);
        maskPad_ = zo::simd::pasteMaskPadded(mask_.data(), side_);
    }
    else
        for (auto& plane : planes_) plane.assign(n, 0.0f);
}

Paste::~Paste() = default;

bool Paste::footprint(const float* m, int32_t width, int32_t height, PasteBox& box) const {
    const double det = static_cast<double>(m[0]) * m[4] - static_cast<double>(m[1]) * m[3];
    if (det == 0.0) return false;

    // Box: the frame pixels the crop (with 4 pixels of filter reach) maps to.
    const float lo = -4.0f, hi = static_cast<float>(side_ + 3);
    const float cx[4] = {lo, hi, lo, hi}, cy[4] = {lo, lo, hi, hi};
    float minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (int i = 0; i < 4; ++i) {
        const float X = m[0] * cx[i] + m[1] * cy[i] + m[2];
        const float Y = m[3] * cx[i] + m[4] * cy[i] + m[5];
        if (std::isnan(X) || std::isnan(Y)) return false;  // nothing sensible to place
        if (i == 0 || X < minX) minX = X;
        if (i == 0 || X > maxX) maxX = X;
        if (i == 0 || Y < minY) minY = Y;
        if (i == 0 || Y > maxY) maxY = Y;
    }
    const double bx0 = std::fmax(std::floor(static_cast<double>(minX)), 0.0);
    const double by0 = std::fmax(std::floor(static_cast<double>(minY)), 0.0);
    const double bx1 = std::fmin(std::ceil(static_cast<double>(maxX)), static_cast<double>(width) - 1);
    const double by1 = std::fmin(std::ceil(static_cast<double>(maxY)), static_cast<double>(height) - 1);
    if (bx0 > bx1 || by0 > by1) return false;
    box.x0 = static_cast<int32_t>(bx0);
    box.y0 = static_cast<int32_t>(by0);
    box.x1 = static_cast<int32_t>(bx1);
    box.y1 = static_cast<int32_t>(by1);
    return true;
}

void Paste::apply(const float* crop, float scale, const float* m, uint8_t* frame, int32_t width, int32_t height) {
    PasteBox box;
    if (!footprint(m, width, height, box)) return;
    const int32_t x0 = box.x0, y0 = box.y0, x1 = box.x1, y1 = box.y1;
    const double det = static_cast<double>(m[0]) * m[4] - static_cast<double>(m[1]) * m[3];

    // Inverse mapping: frame (X, Y) comes from crop (a X + b Y + tx, c X + d Y + ty).
    const double r = 1.0 / det;
    const double a = r * m[4], b = -r * m[1], c = -r * m[3], d = r * m[0];
    const double tx = -(a * m[2] + b * m[5]), ty = -(c * m[2] + d * m[5]);

    const size_t cols = static_cast<size_t>(x1 - x0) + 1;
    if (colX_.size() < cols) {
        colX_.resize(cols);
        colY_.resize(cols);
    }
    for (size_t k = 0; k < cols; ++k) {
        const double X = static_cast<double>(x0) + static_cast<double>(k);
        colX_[k] = toFixed(a * X);
        colY_[k] = toFixed(c * X);
    }

    static std::once_flag logged;
    std::call_once(logged, [&] {
        std::fprintf(stderr, "[zo-paste] executor=%s (side=%d, ksize=%d, threads=%d) \u2014 %dx%d frame\n", "cpu",
                     side_, ksize_, zo::pool::coreThreads(), width, height);
    });

    sharpenAndComposite(crop, scale, frame, width, x0, x1, y0, y1, b, d, tx, ty);
}

namespace {

// What the workers of one apply share: the bands of crop rows (task t
// sharpens rows [8 cut[t], 8 cut[t + 1]) unless another task needs them
// first), whether each band is sharpened, and each task's list of composite
// runs.
constexpr int32_t kBandFree = 0, kBandBusy = 1, kBandDone = 2;

struct alignas(64) TaskState {
    std::atomic<int32_t> band{kBandFree};
    // The task's runs still to do, as positions [front, back) in the run
    // order: front (low half) taken by the task itself, back (high half) by
    // tasks that ran out of their own.
    std::atomic<uint64_t> span{0};
};

}  // namespace

// Sharpens the crop and composites it in one parallel pass.
//
// Sharpening: plane = scale x crop; blur = Gaussian of the plane with a
// mirrored border (horizontal pass, then vertical pass, taps in order);
// result = plane x (1 + amount) - blur x amount, clamped to 0..255 (NaN to
// 0). Only the columns the composite can read (reach_) are sharpened; the
// rest of the planes stays 0.
//
// The crop's rows are cut into one band per task, runs of whole eight-row
// groups with about the same number of sharpened columns each (the mask
// leaves the crop's top and bottom rows narrower). The composite's rows go in
// runs, each given to the task whose band holds the source rows of its
// middle: a task sharpens its band, then composites its runs, the ones whose
// source lies within its own band first, so that what it reads is mostly what
// it wrote itself (still in its cache; a task keeps its worker from one apply
// to the next). A run starts once every band its source rows fall in is
// sharpened; a band nobody has started yet is sharpened by the task that
// needs it, so no task ever waits for one that has not begun (nor for a
// worker that is late or never comes). A task takes its own runs while they
// can start at once, else the last runs of other tasks that can, and waits
// only when none can. Every frame row is composited by one task from the same
// planes, so the bytes do not depend on who does what.
void Paste::sharpenAndComposite(const float* crop, float scale, uint8_t* frame, int32_t width, int32_t x0, int32_t x1,
                                int32_t y0, int32_t y1, double b, double d, double tx, double ty) {
    // The passes keep rows of at most 1024 floats.
    if (side_ > kMaxSide) throw std::runtime_error("paste: side > 1024");
    const int32_t side = side_;
    const int32_t* reach = reach_.data();

    // Units of rows (in mode 0 two, which the row kernel composites together)
    // go in runs of kRunUnits.
    const uint64_t rows = static_cast<uint64_t>(y1 - y0) + 1;
    const uint64_t per = mode_ == 0 ? 2 : 1;
    const uint64_t units = (rows + per - 1) / per;
    const uint64_t runs = (units + kRunUnits - 1) / kRunUnits;

    const int32_t groups = (side + 7) / 8;
    const uint32_t tasks = std::max(zo::pool::poolChunks(static_cast<uint64_t>(groups), kSharpenGroups),
                                    zo::pool::poolChunks(units, kGrain / per));
    std::vector<int32_t> cut(tasks + 1, groups);
    cut[0] = 0;
    {
        // A group's cost: its columns plus a share for the per-row work.
        const auto cost = [&](int32_t g) { return static_cast<int64_t>(reach[2 * g + 1] - reach[2 * g]) + 16; };
        int64_t total = 0;
        for (int32_t g = 0; g < groups; ++g) total += cost(g);
        int64_t sum = 0;
        uint32_t t = 1;
        for (int32_t g = 0; g < groups && t < tasks; ++g) {
            sum += cost(g);
            while (t < tasks && sum * tasks >= total * t) cut[t++] = g + 1;
        }
    }
    // The band of crop row y (clamped into the crop); bands may be empty.
    const auto bandOf = [&](int32_t y) {
        const int32_t g = std::clamp(y, 0, side - 1) / 8;
        return static_cast<uint32_t>(std::upper_bound(cut.begin() + 1, cut.end() - 1, g) - (cut.begin() + 1));
    };

    // Each run's source rows: the rows of its pixels' windows, iy - 3 ..
    // iy + 4 with iy = (colY + rowY) >> 10 (the scalar modes read fewer).
    // colY grows or falls with the column and rowY with the row, so the
    // extremes of iy are at the run's corners. depLo/depHi are the first and
    // last band those rows fall in; owner is the band of their middle.
    std::vector<uint32_t> depLo(runs), depHi(runs), owner(runs), order(runs);
    std::vector<uint32_t> count(tasks + 1, 0);
    std::vector<uint8_t> inside(runs);
    const int32_t colYEnds[2] = {colY_[0], colY_[static_cast<size_t>(x1 - x0)]};
    for (uint64_t r = 0; r < runs; ++r) {
        const int32_t Ya = y0 + static_cast<int32_t>(r * kRunUnits * per);
        const int32_t Yb = static_cast<int32_t>(std::min<int64_t>(y1, int64_t{Ya} + kRunUnits * per - 1));
        int32_t lo = 0, hi = 0;
        for (int i = 0; i < 4; ++i) {
            const int32_t iy = (colYEnds[i & 1] + toFixed(d * (i & 2 ? Yb : Ya) + ty) + 16) >> 10;
            lo = i == 0 ? iy : std::min(lo, iy);
            hi = i == 0 ? iy : std::max(hi, iy);
        }
        owner[r] = bandOf(lo / 2 + hi / 2);
        if (hi + 4 < 0 || lo - 3 >= side) {
            depLo[r] = 1, depHi[r] = 0;  // reads nothing sharpened
        } else {
            depLo[r] = bandOf(lo - 3), depHi[r] = bandOf(hi + 4);
        }
        inside[r] = depLo[r] > depHi[r] || (depLo[r] == owner[r] && depHi[r] == owner[r]);
        ++count[owner[r] + 1];
    }
    // The run order: task by task, its runs within its own band first.
    for (uint32_t t = 0; t < tasks; ++t) count[t + 1] += count[t];
    std::unique_ptr<TaskState[]> state(new TaskState[tasks]);
    {
        std::vector<uint32_t> at(count.begin(), count.end() - 1);
        for (int pass = 1; pass >= 0; --pass)
            for (uint64_t r = 0; r < runs; ++r)
                if (inside[r] == pass) order[at[owner[r]]++] = static_cast<uint32_t>(r);
        for (uint32_t t = 0; t < tasks; ++t) {
            state[t].span.store(count[t] | (static_cast<uint64_t>(count[t + 1]) << 32), std::memory_order_relaxed);
            if (cut[t] >= cut[t + 1]) state[t].band.store(kBandDone, std::memory_order_relaxed);
        }
    }

    // Set when a band's sharpening failed: the band is marked done so that
    // nobody waits forever, and no run composites from it (or starts at all).
    std::atomic<bool> failed{false};
    // Sharpens band t unless it is done or under way; true once it is done.
    const auto trySharpen = [&](uint32_t t) {
        int32_t s = state[t].band.load(std::memory_order_acquire);
        if (s == kBandFree && state[t].band.compare_exchange_strong(s, kBandBusy, std::memory_order_acq_rel)) {
            try {
                sharpenBand(crop, scale, 8 * cut[t], std::min(side, 8 * cut[t + 1]));
            } catch (...) {
                failed.store(true, std::memory_order_relaxed);
                state[t].band.store(kBandDone, std::memory_order_release);
                throw;
            }
            state[t].band.store(kBandDone, std::memory_order_release);
            return true;
        }
        return s == kBandDone;
    };
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    // The row kernel's lanes outside the footprint read (and drop) the
    // window of crop pixel (0, 0): when those pixels are sharpened, every run
    // waits for the first band too.
    const bool cornerRead = mode_ == 0 && reach[0] < reach[1] && reach[0] <= 4;
    const auto composite = [&](uint32_t r) {
        const auto await = [&](uint32_t t) {
            for (int round = 0; !trySharpen(t); ++round) zo::pool::cpuRelax(round);
        };
        if (cornerRead) await(0);
        for (uint32_t t = depLo[r]; t <= depHi[r]; ++t) await(t);
        if (failed.load(std::memory_order_relaxed)) return;
        for (uint64_t u = r * kRunUnits; u < std::min(units, (r + 1) * kRunUnits); ++u) {
            int32_t rowX[2], rowY[2];
            uint8_t* frameRows[2];
            const int32_t n = static_cast<int32_t>(std::min(per, rows - u * per));
            for (int32_t i = 0; i < n; ++i) {
                const int32_t Y = y0 + static_cast<int32_t>(u * per) + i;
                rowX[i] = toFixed(b * Y + tx) + 16;
                rowY[i] = toFixed(d * Y + ty) + 16;
                frameRows[i] = frame + rowBytes * static_cast<size_t>(Y);
            }
            if (mode_ == 0)
                zo::simd::compositeTailRowsColumns(cols_.data(), side_, maskPad_.data(), lanczos_.data(),
                                                   colX_.data(), colY_.data(), rowX, rowY, n, x0, x1, frameRows);
            else
                compositeScalarRow(frameRows[0], x0, x1, rowX[0], rowY[0]);
        }
    };

    // Whether run r can start without waiting: no band it reads is being
    // sharpened by another task (a band nobody has started is sharpened by
    // the task that takes the run).
    const auto startable = [&](uint32_t r) {
        const auto notBusy = [&](uint32_t t) { return state[t].band.load(std::memory_order_relaxed) != kBandBusy; };
        if (cornerRead && !notBusy(0)) return false;
        for (uint32_t t = depLo[r]; t <= depHi[r]; ++t)
            if (!notBusy(t)) return false;
        return true;
    };
    // Takes the next run of task t's span, from the front (its own) or the
    // back (another task's), if it can start (or, when `any`, in any case).
    // -1 when there is none to take.
    const auto take = [&](uint32_t t, bool front, bool any) -> int64_t {
        std::atomic<uint64_t>& span = state[t].span;
        uint64_t s = span.load(std::memory_order_relaxed);
        for (;;) {
            const uint64_t f = s & 0xFFFFFFFFu, e = s >> 32;
            if (f >= e) return -1;
            const uint32_t r = order[front ? f : e - 1];
            if (!any && !startable(r)) return -1;
            if (span.compare_exchange_weak(s, front ? s + 1 : (f | ((e - 1) << 32)), std::memory_order_relaxed))
                return r;
        }
    };

    zo::pool::parallelFor(tasks, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            const uint32_t home = static_cast<uint32_t>(t);
            trySharpen(home);
            // Its own runs while they can start, else the others' last runs
            // that can; only when none can, one that must wait.
            for (;;) {
                int64_t r = take(home, true, false);
                for (uint32_t k = 1; r < 0 && k < tasks; ++k) r = take((home + k) % tasks, false, false);
                for (uint32_t k = 0; r < 0 && k < tasks; ++k) r = take((home + k) % tasks, k == 0, true);
                if (r < 0) break;
                composite(static_cast<uint32_t>(r));
            }
        }
    });
}

// Sharpens crop rows [ya, yb) (see sharpenAndComposite), plane by plane,
// with a ring of the last ksize horizontally blurred rows, so the vertical
// pass reads them from cache (the ksize - 1 rows before ya are blurred by the
// band before as well, to the same values). In mode 0 the finished rows go,
// eight at a time, into the column-major planes the row kernel reads.
void Paste::sharpenBand(const float* crop, float scale, int32_t ya, int32_t yb) {
    if (ya >= yb) return;
    const int32_t side = side_, k = ksize_, h = ksize_ / 2, P = padded_;
    const size_t n = static_cast<size_t>(side) * side;
    const float* w = gauss_.data();
    const Unsharp u{scale, 1.0f + amount_, amount_};
    // Scratch rows start on 64-byte boundaries.
    const size_t stride = (static_cast<size_t>(side) + 15) & ~size_t{15};
    const size_t padStride = (static_cast<size_t>(P) + 15) & ~size_t{15};
    const int32_t* reach = reach_.data();
    // One padded row, the ring of k blurred rows and, in mode 0, up to
    // eight sharpened rows before they go into the column-major planes.
    const size_t doneRows = mode_ == 0 ? 8 : 0;
    std::vector<float> scratch(padStride + (k + doneRows) * stride + 16);
    float* row = scratch.data() + ((16 - reinterpret_cast<uintptr_t>(scratch.data()) / 4 % 16) % 16);
    float* ring = row + padStride;
    float* done = ring + static_cast<size_t>(k) * stride;
    const size_t colStride = zo::simd::pasteColumnStride(side);
    const size_t planeFloats = zo::simd::pasteColumnPlaneFloats(side);
    std::vector<const float*> rows(k);  // the ring rows of one output row, top to bottom
    for (int c = 0; c < 3; ++c) {
        const float* src = crop + c * n;
        float* col = cols_.data() + c * planeFloats + zo::simd::kPasteColumnPad * (colStride + 1);
        const float* doneRow[8];
        for (int32_t p = ya; p < yb + k - 1; ++p) {  // padded rows
            // Blurred columns: those of every output row this row feeds.
            int32_t a = side, b = 0;
            for (int32_t g = std::max(ya, p - k + 1) / 8; g <= (std::min(yb, p + 1) - 1) / 8; ++g)
                if (reach[2 * g + 1] > reach[2 * g]) {
                    a = std::min(a, reach[2 * g]);
                    b = std::max(b, reach[2 * g + 1]);
                }
            float* blurred = ring + static_cast<size_t>(p % k) * stride;
            if (a < b) {
                padRow(src + static_cast<size_t>(mirror(p - h, side)) * side, scale, side, h, a, b + k - 1, row);
                horizontalSum(row + a, w, k, blurred + a, b - a);
            }
            const int32_t y = p - (k - 1);
            if (y < ya) continue;
            const int32_t lo = reach[2 * (y / 8)], hi = reach[2 * (y / 8) + 1], slot = y % 8;
            float* out = mode_ == 0 ? done + static_cast<size_t>(slot) * stride
                                    : planes_[c].data() + static_cast<size_t>(y) * side;
            if (mode_ == 0 && slot == 0)  // the column stretch this group will write, into L2 meanwhile
                for (int32_t x = lo; x < hi; ++x) {
                    const char* at = reinterpret_cast<const char*>(col + static_cast<size_t>(x) * colStride + y);
                    _mm_prefetch(at, _MM_HINT_T1);
                    _mm_prefetch(at + 31, _MM_HINT_T1);
                }
            if (lo < hi) {
                for (int32_t j = 0; j < k; ++j) rows[j] = ring + static_cast<size_t>((y + j) % k) * stride + lo;
                sharpenRow(rows.data(), w, k, src + static_cast<size_t>(y) * side + lo, u, out + lo, hi - lo);
            }
            if (mode_ != 0) continue;
            doneRow[slot] = out + lo;
            if ((slot == 7 || y + 1 == yb) && lo < hi)
                storeColumns(doneRow, slot + 1, y - slot, hi - lo, col + static_cast<size_t>(lo) * colStride,
                             colStride);
        }
    }
}

// Modes 1 (bicubic 4x4) and 2 (bilinear 2x2) for one box row; crop pixels
// outside the crop count 0.
void Paste::compositeScalarRow(uint8_t* frameRow, int32_t x0, int32_t x1, int32_t rowX, int32_t rowY) const {
    const int32_t side = side_;
    for (int32_t X = x0; X <= x1; ++X) {
        const int32_t sx = colX_[X - x0] + rowX, ix = sx >> 10;
        if (!zo::simd::pasteInFootprint(ix, side)) continue;
        const int32_t sy = colY_[X - x0] + rowY, iy = sy >> 10;
        if (!zo::simd::pasteInFootprint(iy, side)) continue;
        const int32_t px = (sx >> 5) & 31, py = (sy >> 5) & 31;
        const float* bx = bilinear_.data() + 2 * px;
        const float* by = bilinear_.data() + 2 * py;
        const int32_t level = zo::simd::pasteMaskLevel(mask_.data(), side, ix, iy, px, py);
        if (level <= 0) continue;
        const float alpha = static_cast<float>(level) / 255.0f;
        const float keep = 1.0f - alpha;
        uint8_t* out = frameRow + static_cast<size_t>(X) * 3;
        for (int ch = 0; ch < 3; ++ch) {
            const float* P = planes_[ch].data();
            auto at = [&](int32_t y, int32_t x) {
                return (x >= 0 && x < side && y >= 0 && y < side) ? P[static_cast<size_t>(y) * side + x] : 0.0f;
            };
            float value;
            if (mode_ == 1) {
                const float* wx = bicubic_.data() + 4 * px;
                const float* wy = bicubic_.data() + 4 * py;
                value = 0.0f;
                for (int rr = 0; rr < 4; ++rr) {
                    const int32_t y = iy - 1 + rr;
                    const float s = at(y, ix - 1) * wx[0] + at(y, ix) * wx[1] + at(y, ix + 1) * wx[2] +
                                    at(y, ix + 2) * wx[3];
                    value += s * wy[rr];
                }
            } else {
                value = by[0] * (at(iy, ix) * bx[0] + at(iy, ix + 1) * bx[1]) +
                        by[1] * (at(iy + 1, ix) * bx[0] + at(iy + 1, ix + 1) * bx[1]);
            }
            out[ch] = zo::simd::pasteBlend(value, alpha, keep, out[ch]);
        }
    }
}

}  // namespace zo
