// The plug-in's frame path. RGBA to RGB24 against libswscale's converter at
// the demo avatar's size (256 x 256) and at 512 x 512; and frames per second
// end to end through the plug-in (push 40 ms of speech, pull a frame) on the
// demo avatar at 1 and 4 engine threads, with the default producer and with
// the live utterance session, beside the same engine calls made directly
// (audio model pull, render, conversion) without the plug-in.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/check.h"
#include "plugin/backend.h"
#include "plugin/engine_api.h"
#include "plugin/rgb.h"

namespace {

// libswscale's RGBA to RGB24, one frame.
struct SwsRgb24 {
    SwsContext* sws;
    int side;
    explicit SwsRgb24(int s)
        : sws(sws_getContext(s, s, AV_PIX_FMT_RGBA, s, s, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr)),
          side(s) {}
    ~SwsRgb24() { sws_freeContext(sws); }
    void operator()(const uint8_t* rgba, uint8_t* rgb) const {
        const uint8_t* src[1] = {rgba};
        const int srcStride[1] = {side * 4};
        uint8_t* dst[1] = {rgb};
        const int dstStride[1] = {side * 3};
        sws_scale(sws, src, srcStride, 0, side, dst, dstStride);
    }
};

// Checked before timing: both drop alpha and keep the bytes as they are.
bool sameRgb24(benchmark::State& state, int side) {
    const size_t pixels = size_t(side) * side;
    std::vector<uint8_t> rgba(pixels * 4), ours(pixels * 3), theirs(pixels * 3);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 31 + 7);
    plugin::rgbaToRgb24(rgba.data(), ours.data(), pixels);
    SwsRgb24 sws(side);
    if (!sws.sws) {
        state.SkipWithError("sws_getContext failed");
        return false;
    }
    sws(rgba.data(), theirs.data());
    return zobench::sameOutput(state, ours.data(), theirs.data(), ours.size(), "RGB24 against libswscale");
}

void convertPlugin(benchmark::State& state) {
    if (!sameRgb24(state, int(state.range(0)))) return;
    const int side = static_cast<int>(state.range(0));
    const size_t pixels = size_t(side) * side;
    std::vector<uint8_t> rgba(pixels * 4), rgb(pixels * 3);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 31 + 7);
    for (auto _ : state) {
        plugin::rgbaToRgb24(rgba.data(), rgb.data(), pixels);
        benchmark::DoNotOptimize(rgb.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels) * 4);
}

void convertSwscale(benchmark::State& state) {
    if (!sameRgb24(state, int(state.range(0)))) return;
    const int side = static_cast<int>(state.range(0));
    const size_t pixels = size_t(side) * side;
    std::vector<uint8_t> rgba(pixels * 4), rgb(pixels * 3);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 31 + 7);
    const SwsRgb24 sws(side);
    for (auto _ : state) {
        sws(rgba.data(), rgb.data());
        benchmark::DoNotOptimize(rgb.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels) * 4);
}

BENCHMARK(convertPlugin)->Name("Rgb24/plugin")->Arg(256)->Arg(512);
BENCHMARK(convertSwscale)->Name("Rgb24/swscale")->Arg(256)->Arg(512);

// The demo avatar and the shared encoders, generated once.
struct Demo {
    std::string dir, avatar, models;
    Demo() {
        const char* tmp = std::getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zo-bench-plugin";
        avatar = dir + "/demo-avatar.imx";
        models = dir + "/models";
        const std::string py = std::string("cd '") + ZO_SOURCE_DIR + "/tools' && '" + ZO_PYTHON + "' -m ";
        const std::string cmd = "rm -rf '" + dir + "' && " + py + "avatargen '" + dir +
                                "/demo-avatar' --width 256 --height 256 --crop 128 --frames 25 "
                                "--extra '{\"director_variants\": [\"b1_fp32\"]}' --pack '" + avatar +
                                "' >/dev/null && " + py + "avatargen.audio_encoders '" + models +
                                "' --w8-name audio_encoder_fp32.onnx >/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("generator failed: " + cmd);
        ::setenv("VANTORIX_MODELS_ROOT", models.c_str(), 1);
        ::setenv("VANTORIX_ENGINE_QUIET", "1", 1);
    }
};
const Demo& demo() {
    static const Demo d;
    return d;
}

std::vector<int16_t> speech(size_t samples) {
    std::vector<int16_t> x(samples);
    for (size_t i = 0; i < samples; ++i) {
        const double t = double(i) / 16000.0;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
        x[i] = static_cast<int16_t>(12000 * env * std::sin(2 * M_PI * 180 * t) * std::sin(2 * M_PI * 7 * t + 1));
    }
    return x;
}

// range(0): engine threads; range(1): 1 for the utterance producer (the live
// session renders on its own threads; a pull takes what is ready).
void endToEndPlugin(benchmark::State& state) {
    const Demo& d = demo();
    if (state.range(1))
        ::setenv("VANTORIX_MORVANE2_PRODUCER", "utterance", 1);
    else
        ::unsetenv("VANTORIX_MORVANE2_PRODUCER");
    void* lib = ::dlopen(PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto entry = lib ? reinterpret_cast<const RendererTable* (*)(int32_t)>(::dlsym(lib, "vantorix_renderer_entry"))
                     : nullptr;
    if (!entry) {
        state.SkipWithError("plug-in not loaded");
        return;
    }
    const RendererTable* rt = entry(1);
    const std::string options = "{\"threads\": " + std::to_string(state.range(0)) + "}";
    BackendSession* s = nullptr;
    if (rt->create(nullptr, d.avatar.c_str(), nullptr, options.c_str(), &s) != 0) {
        state.SkipWithError("open refused");
        return;
    }
    RendererInfo info{};
    rt->get_info(s, &info);
    std::vector<uint8_t> rgb(size_t(info.width) * info.height * 3);
    const std::vector<int16_t> pcm = speech(16000 * 4);
    size_t at = 0;
    int64_t pushed = 0, frames = 0;
    auto piece = [&] {
        rt->push_audio(s, pcm.data() + at, 640);
        at = (at + 640) % pcm.size();
        ++pushed;
    };
    // One iteration is one frame: speech is kept at least one second ahead of
    // the frames pulled. A pull that finds nothing ready is retried, after
    // more speech for the audio model (its look-ahead), after a short wait
    // for the live session (its own threads render).
    const bool live = state.range(1) != 0;
    auto oneFrame = [&] {
        while (pushed - frames < 25) piece();
        RendererFrameInfo fi;
        for (int tries = 0; tries < 200000; ++tries) {
            if (rt->pull_frame(s, rgb.data(), rgb.size(), &fi) == 0) {
                ++frames;
                return true;
            }
            if (live)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            else
                piece();
        }
        return false;
    };
    for (int i = 0; i < 10; ++i) oneFrame();  // warm-up: models loaded, first frames out
    frames = 0;
    pushed = 25;
    for (auto _ : state)
        if (!oneFrame()) {
            state.SkipWithError("no frame for 10 s");
            break;
        }
    rt->destroy(s);
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void endToEndDirect(benchmark::State& state) {
    const Demo& d = demo();
    std::string error;
    const plugin::EngineApi* api = plugin::engineApi(&error);
    if (!api) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    zo_engine* e = api->zo_create(d.avatar.c_str(), "b1_fp32", threads, "");
    ZoA2x* a = e ? api->zo_a2x_create(d.avatar.c_str(), threads) : nullptr;
    if (!a) {
        state.SkipWithError("engine refused");
        return;
    }
    const size_t pixels = size_t(api->zo_width(e)) * api->zo_height(e);
    std::vector<uint8_t> rgba(pixels * 4), rgb(pixels * 3);
    const std::vector<int16_t> pcm = speech(16000 * 4);
    std::vector<float> buf(640);
    size_t at = 0;
    int64_t frames = 0;
    auto piece = [&] {
        for (int i = 0; i < 640; ++i) buf[size_t(i)] = pcm[at + size_t(i)] / 32768.0f;
        api->zo_a2x_push(a, buf.data(), 640);
        at = (at + 640) % pcm.size();
    };
    for (int i = 0; i < 25; ++i) piece();
    for (auto _ : state) {
        piece();
        int si;
        float xs[63], xd[63];
        if (api->zo_a2x_pull(a, &si, xs, xd, 1) == 1 &&
            api->zo_render_kp_rgba(e, si, xs, xd, rgba.data(), rgba.size()) == 1) {
            plugin::rgbaToRgb24(rgba.data(), rgb.data(), pixels);
            ++frames;
        }
    }
    api->zo_a2x_destroy(a);
    api->zo_destroy(e);
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(endToEndPlugin)
    ->Name("EndToEnd/plugin")
    ->ArgNames({"threads", "utterance"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(endToEndDirect)->Name("EndToEnd/direct/threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
