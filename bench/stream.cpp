// The offline stream renderer against the serial loop a caller would write
// with the same exported calls: zo_fca_deltas for the whole clip, then
// zo_render_kp_crop and zo_paste_crop frame after frame on one thread. Both
// run a 4 s clip on the demo-sized avatar (256 x 256 frames, 128 crop, 25
// source frames) at 1 and 4 threads, alternating within each iteration; the
// counters give both frame rates and the stream's speed-up over the loop
// (five repetitions: on a shared machine read the median).
//
// The stream renders on threads of its own beside the engine's workers, the
// loop on the caller's thread and the same workers: the counters give each
// side's process CPU time per frame beside its wall time (stream_cpu_ms,
// loop_cpu_ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zo/zo.h"
#include "bench/check.h"
#include "bench/shell.h"

namespace {

using zobench::run;

struct Avatar {
    std::string root, bundle, encoder;
    Avatar() {
        char tmpl[] = "/tmp/zo-bench-stream-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        bundle = root + "/ava";
        encoder = root + "/enc/audio_encoder.onnx";
        const std::string py = "cd '" ZO_SOURCE_DIR "/tools' && '" ZO_PYTHON "' -m ";
        run(py + "avatargen '" + bundle + "' --width 256 --height 256 --crop 128 --frames 25");
        run(py + "avatargen.audio_encoders '" + root + "/enc' --pair none");
    }
    ~Avatar() { std::system(("rm -rf '" + root + "'").c_str()); }
};

const Avatar& avatar() {
    static Avatar a;
    return a;
}

constexpr int kFrames = 100;  // 4 s

std::vector<float> speech() {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> a(size_t(kFrames) * 640);
    for (size_t i = 0; i < a.size(); ++i) {
        const double t = double(i) / 16000.0;
        a[i] = float(0.4 * std::max(0.0, std::sin(2 * M_PI * 2.3 * t)) * std::sin(2 * M_PI * 160 * t)) + noise(rng);
    }
    return a;
}

// What both sides hand each frame to.
struct Sink {
    uint64_t sum = 0;
    static void take(void* user, int32_t, const uint8_t* rgb, int32_t w, int32_t h) {
        static_cast<Sink*>(user)->sum += rgb[size_t(w) * h * 3 / 2];
    }
};

// Seconds since t, and t moved to now.
double lap(std::chrono::steady_clock::time_point& t) {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - t).count();
    t = now;
    return s;
}

// The serial loop over exported calls, on its own engine and estimator.
struct Loop {
    zo_engine* e;
    zo_fca* fca;
    std::vector<float> target;
    double fcaS = 0, renderS = 0, pasteS = 0;  // the loop's time by step
    explicit Loop(int threads)
        : e(zo_create(avatar().bundle.c_str(), "render", threads, "")),
          fca(zo_fca_create(avatar().encoder.c_str(), (avatar().bundle + "/fca_stream.onnx").c_str(), threads)) {
        if (!e || !fca) throw std::runtime_error(std::string(zo_last_error()) + zo_fca_last_error());
        target.resize(size_t(zo_nt(e)) * 63);
        FILE* f = std::fopen((avatar().bundle + "/xs_target.bin").c_str(), "rb");
        if (!f || std::fread(target.data(), 4, target.size(), f) != target.size())
            throw std::runtime_error("xs_target.bin");
        std::fclose(f);
    }
    ~Loop() {
        zo_fca_destroy(fca);
        zo_destroy(e);
    }
    int operator()(const std::vector<float>& audio, Sink& sink) {
        const int frames = int((audio.size() + 639) / 640), nt = zo_nt(e);
        std::vector<float> delta(size_t(frames) * 63);
        auto t = std::chrono::steady_clock::now();
        if (zo_fca_deltas(fca, audio.data(), int(audio.size()), delta.data(), frames) != frames) return -1;
        fcaS += lap(t);
        std::vector<uint8_t> rgb(size_t(zo_width(e)) * zo_height(e) * 3);
        float xd[63];
        for (int f = 0; f < frames; ++f) {
            const int si = f % nt;
            const float* xs = target.data() + size_t(si) * 63;
            for (int k = 0; k < 63; ++k) xd[k] = xs[k] + delta[size_t(f) * 63 + k];
            const float* crop = zo_render_kp_crop(e, si, xs, xd);
            renderS += lap(t);
            if (!crop || !zo_paste_crop(e, si, crop, rgb.data(), rgb.size())) return -1;
            Sink::take(&sink, f, rgb.data(), zo_width(e), zo_height(e));
            pasteS += lap(t);
        }
        return frames;
    }
};

void BM_StreamVsLoop(benchmark::State& state) {
    const int threads = int(state.range(0));
    const std::vector<float> audio = speech();
    zo_stream* s = zo_stream_create(avatar().bundle.c_str(), avatar().encoder.c_str(), threads, 1.0f, 0);
    if (!s) {
        state.SkipWithError(zo_stream_last_error());
        return;
    }
    Loop loop(threads);
    Sink a, b;
    // Both directors are built and warm before timing starts.
    if (zo_stream_run(s, audio.data(), 6400, Sink::take, &a) != 10 || loop(std::vector<float>(6400), b) != 10) {
        state.SkipWithError("warm-up failed");
        zo_stream_destroy(s);
        return;
    }
    double streamS = 0, loopS = 0, streamCpu = 0, loopCpu = 0;
    loop.fcaS = loop.renderS = loop.pasteS = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        const double c0 = zobench::processCpuSeconds();
        const int got = zo_stream_run(s, audio.data(), int(audio.size()), Sink::take, &a);
        const double st = lap(t), c1 = zobench::processCpuSeconds();
        const int want = loop(audio, b);
        loopS += lap(t);
        streamCpu += c1 - c0;
        loopCpu += zobench::processCpuSeconds() - c1;
        streamS += st;
        state.SetIterationTime(st);
        if (got != kFrames || want != kFrames) state.SkipWithError(zo_stream_last_error());
    }
    benchmark::DoNotOptimize(a.sum + b.sum);
    const double n = double(state.iterations()) * kFrames;
    state.counters["stream_fps"] = n / streamS;
    state.counters["loop_fps"] = n / loopS;
    state.counters["x_vs_loop"] = loopS / streamS;
    state.counters["stream_ms"] = 1e3 * streamS / n;
    state.counters["loop_ms"] = 1e3 * loopS / n;
    state.counters["stream_cpu_ms"] = 1e3 * streamCpu / n;
    state.counters["loop_cpu_ms"] = 1e3 * loopCpu / n;
    // Where the loop's time goes, per frame: the clip's deltas, render, paste.
    state.counters["fca_ms"] = 1e3 * loop.fcaS / n;
    state.counters["render_ms"] = 1e3 * loop.renderS / n;
    state.counters["paste_ms"] = 1e3 * loop.pasteS / n;
    zo_stream_destroy(s);
}

}  // namespace

BENCHMARK(BM_StreamVsLoop)->Arg(1)->Arg(4)->ArgName("threads")->Iterations(3)->Repetitions(zobench::repetitions(5))
    ->DisplayAggregatesOnly(true)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
