// 4:2:0 to RGB24 (BT.601 limited range) for whole frames on one thread: the
// engine's row kernel (dispatched, and each compiled copy the CPU runs)
// against libswscale doing the same conversion.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zo/simd/targets.h"
#include "zo/simd/yuv420.h"

namespace {

struct Frame {
    int w, h;
    std::vector<uint8_t> y, u, v, rgb;
    Frame(int width, int height)
        : w(width), h(height), y(size_t(w) * h), u(size_t((w + 1) / 2) * ((h + 1) / 2)),
          v(u.size()), rgb(size_t(w) * h * 3) {
        std::mt19937 rng(1);
        for (auto* p : {&y, &u, &v})
            for (auto& b : *p) b = static_cast<uint8_t>(16 + rng() % 225);
    }
};

void convertRows(zo::driver::Yuv420RowFn fn, Frame& f) {
    const int cw = (f.w + 1) / 2;
    for (int r = 0; r < f.h; ++r)
        fn(f.y.data() + size_t(r) * f.w, f.u.data() + size_t(r / 2) * cw, f.v.data() + size_t(r / 2) * cw,
           f.w, 1, f.rgb.data() + size_t(r) * f.w * 3);
}

void BM_Engine(benchmark::State& state, zo::driver::Yuv420RowFn fn) {
    Frame f(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        convertRows(fn, f);
        benchmark::DoNotOptimize(f.rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(f.w) * f.h);
}

void BM_Swscale(benchmark::State& state) {
    Frame f(int(state.range(0)), int(state.range(1)));
    SwsContext* ctx = sws_getContext(f.w, f.h, AV_PIX_FMT_YUV420P, f.w, f.h, AV_PIX_FMT_RGB24, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    if (!ctx) {
        state.SkipWithError("sws_getContext failed");
        return;
    }
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(ctx, bt601, 0, bt601, 0, 0, 1 << 16, 1 << 16);  // limited range in
    const int cw = (f.w + 1) / 2;
    const uint8_t* src[4] = {f.y.data(), f.u.data(), f.v.data(), nullptr};
    const int srcStride[4] = {f.w, cw, cw, 0};
    uint8_t* dst[4] = {f.rgb.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {f.w * 3, 0, 0, 0};
    for (auto _ : state) {
        sws_scale(ctx, src, srcStride, 0, f.h, dst, dstStride);
        benchmark::DoNotOptimize(f.rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(f.w) * f.h);
    sws_freeContext(ctx);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({512, 512})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("yuv420_swscale", BM_Swscale)->Apply(sizes);
    benchmark::RegisterBenchmark("yuv420_engine_dispatched", BM_Engine, zo::driver::yuv420RowToRgb)->Apply(sizes);
    for (int64_t t : zo::simd::supportedTargets())
        if (auto fn = zo::driver::yuv420RowToRgbFor(t))
            benchmark::RegisterBenchmark(("yuv420_engine_" + zo::simd::targetName(t)).c_str(), BM_Engine, fn)
                ->Apply(sizes);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
