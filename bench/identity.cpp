// fp16 row widening (the director's identity rows: one 512 x 512 x 3 prior
// frame, 786,432 values) with halfToFloatRow against a plain one-value-at-a-time
// loop and OpenCV's CV_16F to CV_32F conversion.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <vector>

#include "bench/check.h"
#include "zo/bundle/half.h"

namespace {

constexpr size_t kValues = size_t(512) * 512 * 3;

std::vector<uint16_t> halves() {
    std::vector<uint16_t> v(kValues);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(0x3000 + (i * 2654435761u >> 20) % 0x0c00);  // [0.125, 1)
    return v;
}

// Field by field, as code without the conversion instructions would widen a half.
float widen(uint16_t h) {
    // Splits the half into sign, 5-bit exponent and 10-bit mantissa, then places them in float
    // positions, moving the mantissa up by 13 bits.
    const uint32_t sign = uint32_t(h & 0x8000) << 16, exp = (h >> 10) & 0x1f;
    uint32_t mant = h & 0x3ff, bits;
    if (exp == 0x1f) {
        // All-ones exponent means infinity or NaN; the mantissa is kept, so a NaN's non-zero
        // mantissa stays non-zero and the value stays NaN.
        bits = sign | 0x7f800000u | (mant << 13);
    } else if (exp) {
        // Normal values rebias the exponent from 15 to 127: 0x3c00 has exponent 15, giving 127 <<
        // 23, which is 1.0f.
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (!mant) {
        bits = sign;
    } else {
        // Subnormal halves are normalised: the mantissa shifts left until bit 10 is set, lowering
        // the exponent once per shift; for 0x0001 ten shifts leave e = 103, which is 2^-24.
        int e = 113;
        while (!(mant & 0x400)) mant <<= 1, --e;
        bits = sign | (uint32_t(e) << 23) | ((mant & 0x3ff) << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Checked before timing: the three widen every value alike (NaN to NaN).
bool sameWidening(benchmark::State& state) {
    auto src = halves();
    std::vector<float> ours(kValues), loop(kValues);
    zo::halfToFloatRow(src.data(), ours.data(), kValues);
    for (size_t i = 0; i < kValues; ++i) loop[i] = widen(src[i]);
    // The Mat wraps src's buffer without copying it, which is why src is not const.
    const cv::Mat in(1, int(kValues), CV_16F, src.data());
    cv::Mat out(1, int(kValues), CV_32F);
    in.convertTo(out, CV_32F);
    // The OpenCV comparison only runs when the scalar loop already matched.
    return zobench::sameOutput(state, ours.data(), loop.data(), kValues, "halfToFloatRow against the scalar loop") &&
           zobench::sameOutput(state, ours.data(), out.ptr<float>(), kValues, "halfToFloatRow against OpenCV");
}

void BM_halfToFloatRow(benchmark::State& state) {
    // Each row repeats the full three-way check before timing, so a wrong widening stops every
    // row.
    if (!sameWidening(state)) return;
    const auto src = halves();
    std::vector<float> dst(kValues);
    for (auto _ : state) {
        zo::halfToFloatRow(src.data(), dst.data(), kValues);
        benchmark::DoNotOptimize(dst.data());
    }
    // Throughput counts the 2-byte inputs only: 786,432 values give 1,572,864 bytes per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kValues) * 2);
}

void BM_scalarLoop(benchmark::State& state) {
    if (!sameWidening(state)) return;
    const auto src = halves();
    std::vector<float> dst(kValues);
    for (auto _ : state) {
        for (size_t i = 0; i < kValues; ++i) dst[i] = widen(src[i]);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kValues) * 2);
}

void BM_opencvConvertTo(benchmark::State& state) {
    if (!sameWidening(state)) return;
    auto src = halves();
    const cv::Mat in(1, int(kValues), CV_16F, src.data());
    cv::Mat out(1, int(kValues), CV_32F);
    for (auto _ : state) {
        in.convertTo(out, CV_32F);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kValues) * 2);
}

}  // namespace

BENCHMARK(BM_halfToFloatRow);
BENCHMARK(BM_scalarLoop);
BENCHMARK(BM_opencvConvertTo);
BENCHMARK_MAIN();
