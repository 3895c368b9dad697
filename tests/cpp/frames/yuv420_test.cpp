/*
 * Tests the conversion of one row of 4:2:0 YUV to packed RGB24. Each test runs on the scalar
 * reference, the dispatched entry point and every per-target copy the CPU supports. Known pixel
 * values pin down the scalar results. The other forms must then match the scalar output on every
 * (Y, U, V) combination and on many row widths. Step 1 reads separate U and V planes, while step 2
 * reads interleaved chroma through pointers one byte apart. Guard pages make any read or write
 * past a row's end fault.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zo/simd/targets.h"
#include "zo/simd/yuv420.h"

namespace {

using zo::driver::Yuv420RowFn;

// Three bytes out of one pixel of (Y, U, V) through `fn`, planar and interleaved.
std::vector<uint8_t> onePixel(Yuv420RowFn fn, uint8_t y, uint8_t u, uint8_t v, int32_t step) {
    const uint8_t uv[2] = {u, v};
    const uint8_t up[1] = {u}, vp[1] = {v};
    std::vector<uint8_t> out(3);
    // With step 2, U and V come from one array, one byte apart.
    if (step == 1)
        fn(&y, up, vp, 1, 1, out.data());
    else
        fn(&y, uv, uv + 1, 1, 2, out.data());
    return out;
}

struct Named {
    std::string name;
    Yuv420RowFn fn;
};

// The scalar reference, the dispatched entry point and every compiled copy the CPU runs.
std::vector<Named> allForms() {
    std::vector<Named> v = {{"scalar", zo::driver::yuv420RowToRgbScalar},
                            {"dispatched", zo::driver::yuv420RowToRgb}};
    // A target reported as supported but given no function fails the EXPECT and is then left out
    // of the list instead of being called.
    for (int64_t t : zo::simd::supportedTargets()) {
        Yuv420RowFn fn = zo::driver::yuv420RowToRgbFor(t);
        EXPECT_NE(fn, nullptr) << zo::simd::targetName(t);
        if (fn) v.push_back({zo::simd::targetName(t), fn});
    }
    return v;
}

TEST(Yuv420Row, KnownValues) {
    struct Case {
        uint8_t y, u, v, r, g, b;
    };
    const Case cases[] = {
        {16, 128, 128, 0, 0, 0},        // black
        {235, 128, 128, 255, 255, 255},  // white
        {255, 255, 255, 255, 125, 255},  // 481, 125, 534 before the clamp
        {0, 0, 0, 0, 135, 0},            // -223, 135, -277 before the clamp
        {81, 90, 240, 255, 0, 0},        // BT.601 red, R over-range clamps
        {126, 128, 128, 128, 128, 128},
    };
    for (const Named& f : allForms())
        for (const Case& c : cases)
            for (int32_t step : {1, 2}) {
                const auto out = onePixel(f.fn, c.y, c.u, c.v, step);
                // Both steps must give the same three bytes for the same sample.
                EXPECT_EQ(out, (std::vector<uint8_t>{c.r, c.g, c.b}))
                    << f.name << " step " << step << " Y=" << int(c.y) << " U=" << int(c.u) << " V=" << int(c.v);
            }
}

TEST(Yuv420Row, ChromaSampleChoiceAndNothingWrittenForEmptyRows) {
    // Distinct chroma per sample: a 3-pixel row uses samples 0, 0, 1.
    const uint8_t y[3] = {100, 100, 100};
    const uint8_t u[2] = {128, 200}, v[2] = {128, 60};
    std::vector<uint8_t> out(9);
    // Pixel i takes chroma sample i / 2, so pixels 0 and 1 share sample 0 and pixel 2 uses sample
    // 1 (U 200, V 60), which changes its blue.
    zo::driver::yuv420RowToRgbScalar(y, u, v, 3, 1, out.data());
    EXPECT_EQ(out[0], out[3]);
    EXPECT_EQ(out[2], out[5]);
    EXPECT_NE(out[2], out[8]);
    for (const Named& f : allForms()) {
        std::vector<uint8_t> o(9, 0xAB);
        // A width of 0 or a negative width must write nothing, which the untouched 0xAB fill
        // confirms.
        f.fn(y, u, v, 0, 1, o.data());
        f.fn(y, u, v, -5, 1, o.data());
        EXPECT_EQ(o, std::vector<uint8_t>(9, 0xAB)) << f.name;
    }
}

TEST(Yuv420Row, EveryTargetMatchesScalarOnEverySampleTriple) {
    // Each row holds every luma value under one (U, V) pair; 65,536 rows cover all inputs.
    std::vector<uint8_t> y(512), u(256), v(256), ref(3 * 512), out(3 * 512);
    // Column x holds x / 2 + 128 * (x & 1) wrapped to a byte, for example x = 4 gives 2 and x = 5
    // gives 130, so every luma value appears in both an even and an odd column.
    for (int32_t x = 0; x < 512; ++x) y[x] = static_cast<uint8_t>(x / 2 + (x & 1) * 128);
    const auto forms = allForms();
    for (int32_t cu = 0; cu < 256; ++cu)
        for (int32_t cv = 0; cv < 256; ++cv) {
            std::fill(u.begin(), u.end(), static_cast<uint8_t>(cu));
            std::fill(v.begin(), v.end(), static_cast<uint8_t>(cv));
            zo::driver::yuv420RowToRgbScalar(y.data(), u.data(), v.data(), 512, 1, ref.data());
            for (const Named& f : forms) {
                f.fn(y.data(), u.data(), v.data(), 512, 1, out.data());
                // ASSERT stops at the first mismatching pair, so one fault does not print 65,536
                // failures.
                ASSERT_EQ(out, ref) << f.name << " U=" << cu << " V=" << cv;
            }
        }
}

// Each input array ends exactly at a page that is not readable, so a read past
// the row's last luma byte or last chroma sample faults.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t n) : page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
        // The span is the pages that n needs plus one guard page; with 4096-byte pages and n = 10
        // it is 8192 bytes, and data_ starts at byte 4086, so bytes 4086 to 4095 are usable and
        // byte 4096 faults.
        span_ = ((n + page_ - 1) / page_ + 1) * page_;
        base_ = static_cast<uint8_t*>(::mmap(nullptr, span_, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(base_ + span_ - page_, page_, PROT_NONE);
        data_ = base_ + span_ - page_ - n;
    }
    // The whole span is unmapped, guard page included.
    ~GuardedBytes() { ::munmap(base_, span_); }
    uint8_t* data() { return data_; }

private:
    size_t page_, span_;
    uint8_t* base_;
    uint8_t* data_;
};

TEST(Yuv420Row, EveryTargetMatchesScalarForEveryWidth) {
    // A fixed seed makes any failing width reproduce with the same bytes.
    std::mt19937 rng(7);
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 130; ++w) widths.push_back(w);
    // Beyond widths 1 to 130, some widths on and just around 256, 512 and larger sizes are added.
    for (int32_t w : {255, 256, 257, 511, 512, 513, 1279, 1920, 1921, 4095}) widths.push_back(w);
    const auto forms = allForms();
    for (int32_t w : widths) {
        // Odd widths round the chroma count up, so w = 3 gives cw = 2.
        const int32_t cw = (w + 1) / 2;
        GuardedBytes y(w), u(cw), v(cw), nv(2 * cw);  // nv12 row: ends at its last Cr byte
        for (int32_t i = 0; i < w; ++i) y.data()[i] = static_cast<uint8_t>(rng());
        for (int32_t i = 0; i < cw; ++i) {
            nv.data()[2 * i] = u.data()[i] = static_cast<uint8_t>(rng());
            nv.data()[2 * i + 1] = v.data()[i] = static_cast<uint8_t>(rng());
        }
        std::vector<uint8_t> ref(3 * static_cast<size_t>(w));
        zo::driver::yuv420RowToRgbScalar(y.data(), u.data(), v.data(), w, 1, ref.data());
        for (const Named& f : forms) {
            // The outputs are guarded too, so writing past 3 * w bytes faults as well.
            GuardedBytes planar(ref.size()), interleaved(ref.size());
            f.fn(y.data(), u.data(), v.data(), w, 1, planar.data());
            // The interleaved row's last V byte, at index 2 * cw - 1, is the last readable byte
            // before the guard page.
            f.fn(y.data(), nv.data(), nv.data() + 1, w, 2, interleaved.data());
            ASSERT_EQ(0, std::memcmp(planar.data(), ref.data(), ref.size())) << f.name << " planar width " << w;
            ASSERT_EQ(0, std::memcmp(interleaved.data(), ref.data(), ref.size()))
                << f.name << " interleaved width " << w;
        }
    }
}

}  // namespace
