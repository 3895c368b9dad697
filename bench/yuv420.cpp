// 4:2:0 to RGB24 (BT.601 limited range) for whole frames on one thread: the
// engine's row kernel (dispatched, and each compiled copy the CPU runs)
// against libswscale doing the same conversion, with its default converter
// and with its exact one.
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

#include "bench/check.h"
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

// libswscale's picture of the frame, or nothing when it has no converter.
struct Swscale {
    SwsContext* ctx;
    Swscale(const Frame& f, int flags)
        : ctx(sws_getContext(f.w, f.h, AV_PIX_FMT_YUV420P, f.w, f.h, AV_PIX_FMT_RGB24, flags, nullptr, nullptr,
                             nullptr)) {
        if (!ctx) return;
        const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
        sws_setColorspaceDetails(ctx, bt601, 0, bt601, 0, 0, 1 << 16, 1 << 16);  // limited range in
    }
    ~Swscale() { sws_freeContext(ctx); }
    void operator()(Frame& f) const {
        const int cw = (f.w + 1) / 2;
        const uint8_t* src[4] = {f.y.data(), f.u.data(), f.v.data(), nullptr};
        const int srcStride[4] = {f.w, cw, cw, 0};
        uint8_t* dst[4] = {f.rgb.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {f.w * 3, 0, 0, 0};
        sws_scale(ctx, src, srcStride, 0, f.h, dst, dstStride);
    }
};

// libswscale's converters: the default one a caller gets (its table-driven
// fast path) and the one it offers for exact results.
constexpr int kSwsFast = SWS_BILINEAR;
constexpr int kSwsExact = SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT;

// Checked before timing. Every compiled copy of the row kernel gives the
// dispatched one's bytes exactly. libswscale computes BT.601 in its own fixed
// point: its exact converter lies within 1 level of the engine's rounding
// (about 5% of the bytes differ, where the exact value sits near a half), its
// fast path within 3 (most bytes 1 level off: it rounds its coefficients to
// fewer bits). The check allows those: at most 1 level and a mean of 0.1
// against the exact converter, 3 levels and a mean of 1 against the fast one.
bool sameConversion(benchmark::State& state, zo::driver::Yuv420RowFn fn, int w, int h, int swsFlags) {
    Frame ours(w, h), engine(w, h), theirs(w, h);
    convertRows(fn, ours);
    convertRows(zo::driver::yuv420RowToRgb, engine);
    if (!zobench::sameOutput(state, ours.rgb.data(), engine.rgb.data(), ours.rgb.size(),
                             "this copy against the dispatched row kernel"))
        return false;
    Swscale sws(theirs, swsFlags);
    if (!sws.ctx) {
        state.SkipWithError("sws_getContext failed");
        return false;
    }
    sws(theirs);
    const bool exact = swsFlags == kSwsExact;
    return zobench::closeOutput(state, ours.rgb.data(), theirs.rgb.data(), ours.rgb.size(), exact ? 1.0 : 3.0,
                                exact ? 0.1 : 1.0, exact ? "engine against libswscale (exact)" : "engine against libswscale");
}

void BM_Engine(benchmark::State& state, zo::driver::Yuv420RowFn fn) {
    Frame f(int(state.range(0)), int(state.range(1)));
    if (!sameConversion(state, fn, f.w, f.h, kSwsExact)) return;
    for (auto _ : state) {
        convertRows(fn, f);
        benchmark::DoNotOptimize(f.rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(f.w) * f.h);
}

void BM_Swscale(benchmark::State& state, int flags) {
    Frame f(int(state.range(0)), int(state.range(1)));
    if (!sameConversion(state, zo::driver::yuv420RowToRgb, f.w, f.h, flags)) return;
    const Swscale sws(f, flags);
    for (auto _ : state) {
        sws(f);
        benchmark::DoNotOptimize(f.rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(f.w) * f.h);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({512, 512})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("yuv420_swscale", BM_Swscale, kSwsFast)->Apply(sizes);
    benchmark::RegisterBenchmark("yuv420_swscale_exact", BM_Swscale, kSwsExact)->Apply(sizes);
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
