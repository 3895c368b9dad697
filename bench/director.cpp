// The director per frame at crop 512: through Renderer (every load-time
// rewrite, the source cone hoisted onto its own core; also with the warp node
// and the warp fuse) against a plain ONNX Runtime session on the member with
// only the compose v2 splice, same inputs, 1 and 4 intra-op threads. The
// source index advances every frame, as in a stream, so the cone is
// recomputed every frame (on the worker, beside the director's run). The
// renderer thus runs one thread more than the plain session: these rows
// report the whole process's CPU time beside their wall time.
//
// Then the engine handle's own cost per frame (driver frame, input filling
// and lip mask, paste, RGBA: everything but the director's Run, which the
// renderer times itself) with the crop in a 1920x1080 canvas.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ort_bench.h"
#include "zo/bundle/half.h"
#include "zo/bundle/identity.h"
#include "zo/bundle/manifest.h"
#include "zo/bundle/members.h"
#include "zo/graph/compose_v2.h"
#include "zo/bundle/pool.h"
#include "zo/render/engine.h"
#include "zo/render/rgba.h"
#include "zo/render/lip_map.h"
#include "zo/render/renderer.h"
#include "zo/zo.h"

namespace {

constexpr int kCrop = 512;
constexpr int kNt = 4;

struct Fixture {
    std::string dir;
    zo::Manifest manifest;
    std::unique_ptr<zo::Identity> identity;
    std::vector<float> xs, xd;  // per frame k of kFrames
    static constexpr int kFrames = 8;

    Fixture() {
        char tmpl[] = "/tmp/zo-bench-director-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir = std::string(tmpl) + "/b";
        const std::string cmd = "cd '" ZO_SOURCE_DIR "/tools' && '" ZO_PYTHON "' -m avatargen '" + dir +
                                "' --crop 512 --frames 4 --width 1920 --height 1080 >/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot generate the bundle: " + cmd);
        zo::loadManifest(manifest, dir, 0);
        identity = std::make_unique<zo::Identity>(manifest);
        const zo::DriveArrays drive = zo::loadDriveArrays(manifest);
        for (int k = 0; k < kFrames; ++k) {
            const size_t row = size_t(k % drive.frames) * 63;
            xs.insert(xs.end(), drive.xs.begin() + row, drive.xs.begin() + row + 63);
            std::vector<float> d(drive.xs.begin() + row, drive.xs.begin() + row + 63);
            const float open = 0.06f * float(0.5 + 0.5 * std::sin(k * 0.8));
            for (int r = 15; r < 18; ++r) d[r * 3 + 1] -= open / 2;
            for (int r = 18; r < 21; ++r) d[r * 3 + 1] += open;
            xd.insert(xd.end(), d.begin(), d.end());
        }
    }
    ~Fixture() { std::system(("rm -rf '" + dir.substr(0, dir.size() - 2) + "'").c_str()); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void setSwitches(bool warpNode, bool warpFuse) {
    if (warpNode) setenv("ZO_WARP_NODE", "1", 1); else unsetenv("ZO_WARP_NODE");
    if (warpFuse) setenv("ZO_WARP_FUSE", "1", 1); else unsetenv("ZO_WARP_FUSE");
}

std::unique_ptr<zo::Renderer> loadRenderer(int threads, bool warpNode, bool warpFuse) {
    Fixture& f = fixture();
    setSwitches(warpNode, warpFuse);
    setenv("VANTORIX_ENGINE_QUIET", "1", 1);
    std::unique_ptr<zo::Renderer> r;
    zo::Renderer::load(r, f.manifest, *f.identity, "render", threads, "");
    setSwitches(false, false);
    return r;
}

// The member with only the compose v2 splice, in a plain session, and the
// inputs the renderer would bind.
struct Plain {
    Ort::Session session{nullptr};
    std::vector<float> pooled, prior, xs, xd, mask, out;
    std::unique_ptr<zo::LipMap> lips;
    std::unique_ptr<Ort::IoBinding> binding;
    std::vector<Ort::Value> values;

    explicit Plain(int threads) {
        Fixture& f = fixture();
        const std::string text = zo::readWholeFile(zo::bundleMemberPath(f.dir, "model_render.onnx"));
        zo::Bytes model(text.begin(), text.end()), structure;
        std::string sha, error, structureSha;
        if (zo::readComposeV2Structure(f.manifest.lipTemplateText, "model_render.onnx", structure, sha, error,
                                       &structureSha) != 1 ||
            !zo::spliceComposeV2(model, structure, error, sha, nullptr, nullptr, structureSha))
            throw std::runtime_error("splice: " + error);
        session = zobench::ortSession(model.data(), model.size(), threads);
        zo::LipMap::load(lips, f.manifest.lipTemplateText, kCrop);
        pooled.resize(65536);
        prior.resize(3 * kCrop * kCrop);
        xs.resize(63);
        xd.resize(63);
        mask.resize(kCrop * kCrop);
        out.resize(3 * kCrop * kCrop);
        binding = std::make_unique<Ort::IoBinding>(session);
        const std::pair<const char*, std::pair<std::vector<float>*, std::vector<int64_t>>> inputs[] = {
            {"pooled64", {&pooled, {1, 64, 32, 32}}}, {"P_rgb", {&prior, {1, 3, kCrop, kCrop}}},
            {"kp_driving", {&xd, {1, 21, 3}}},        {"kp_source", {&xs, {1, 21, 3}}},
            {"lip_delivery", {&mask, {1, 1, kCrop, kCrop}}}};
        for (const auto& [name, buf] : inputs) {
            values.push_back(zobench::floatTensor(*buf.first, buf.second));
            binding->BindInput(name, values.back());
        }
        values.push_back(zobench::floatTensor(out, {1, 3, kCrop, kCrop}));
        binding->BindOutput("rgb", values.back());
    }
    // Fills the inputs of frame k (as the renderer does) and runs.
    const float* frame(int k) {
        Fixture& f = fixture();
        const int si = k % kNt;
        zo::halfToFloatRow(f.identity->pooled(si), pooled.data(), pooled.size());
        zo::halfToFloatRow(f.identity->P(si), prior.data(), prior.size());
        std::copy(f.xs.begin() + k * 63, f.xs.begin() + k * 63 + 63, xs.begin());
        std::copy(f.xd.begin() + k * 63, f.xd.begin() + k * 63 + 63, xd.begin());
        lips->renderMask(xd.data(), mask.data());
        session.Run(Ort::RunOptions(), *binding);
        return out.data();
    }
};

const float* renderFrame(zo::Renderer& r, int k) {
    Fixture& f = fixture();
    const int32_t si = k % kNt;
    return r.render(&si, f.xs.data() + k * 63, f.xd.data() + k * 63, 1);
}

void BM_PlainSession(benchmark::State& state) {
    Plain p(int(state.range(0)));
    int k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(p.frame(k++ % Fixture::kFrames));
}

void rendererBench(benchmark::State& state, bool warpNode, bool warpFuse) {
    const int threads = int(state.range(0));
    std::unique_ptr<zo::Renderer> r = loadRenderer(threads, warpNode, warpFuse);
    // Same inputs as the plain session: every frame within 1e-4.
    Plain p(threads);
    double worst = 0;
    for (int k = 0; k < Fixture::kFrames; ++k) {
        const float* a = renderFrame(*r, k);
        const float* b = p.frame(k);
        for (size_t i = 0; i < p.out.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
    }
    if (worst > 1e-4) state.SkipWithError(("outputs differ by " + std::to_string(worst)).c_str());
    state.counters["max_abs_diff"] = worst;
    state.counters["hoisted"] = r->coneHoisted();
    int k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(renderFrame(*r, k++ % Fixture::kFrames));
}

void BM_RendererHoisted(benchmark::State& state) { rendererBench(state, false, false); }
void BM_RendererWarpNode(benchmark::State& state) { rendererBench(state, true, false); }
void BM_RendererWarpFuse(benchmark::State& state) { rendererBench(state, true, true); }

// The engine handle per frame: zo_render_kp_rgba, split into the director's
// own Run time and everything else (engine_overhead_ms), and that rest into
// the render call's share (cone wait, input filling, lip mask), the driver
// frame copy, the compositor and the RGBA widening of the whole-frame way
// (copy_paste_widen_ms), timed by calling the same steps apart, beside the
// engine's own paste and widening on the same crop (paste_rgba_ms, which
// copies only the paste box; same bytes checked) (the widening also as OpenCV's cvtColor RGB2RGBA does it, same
// thread count, same bytes checked: widen_opencv_ms). Beside it, in the same run, the compositor alone (as
// bench/paste times it): the same crop pasted into the same canvas back to
// back, without the director's run in between (paste_alone_ms).
void BM_EngineFrame(benchmark::State& state) {
    Fixture& f = fixture();
    setenv("VANTORIX_ENGINE_QUIET", "1", 1);
    zo_engine* h = zo_create(f.dir.c_str(), "render", int(state.range(0)), "");
    if (!h) {
        state.SkipWithError(zo_last_error());
        return;
    }
    zo::Engine& e = *reinterpret_cast<zo::Engine*>(h);
    const int width = zo_width(h), height = zo_height(h);
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    std::vector<uint8_t> rgba(pixels * 4);
    int k = 0;
    using clock = std::chrono::steady_clock;
    auto ms = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    double renderMs = 0, copyMs = 0, pasteMs = 0, widenMs = 0, widenCvMs = 0, wallMs = 0, pasteRgbaMs = 0;
    std::vector<uint8_t> direct(pixels * 4);
    bool sameFrame = true;
    cv::setNumThreads(zo::pool::coreThreads());
    cv::Mat cvRgba(height, width, CV_8UC4);
    bool sameBytes = true;
    auto frame = [&](bool split) {
        const int kk = k++ % Fixture::kFrames;
        const int si = kk % kNt;
        const float* xs = f.xs.data() + kk * 63;
        const float* xd = f.xd.data() + kk * 63;
        if (!split) {
            const auto t0 = clock::now();
            if (!zo_render_kp_rgba(h, si, xs, xd, rgba.data(), rgba.size())) throw std::runtime_error(zo_last_error());
            wallMs += ms(t0, clock::now());
            return;
        }
        const auto t0 = clock::now();
        const float* crop = zo_render_kp_crop(h, si, xs, xd);
        if (!crop) throw std::runtime_error(zo_last_error());
        const auto tRendered = clock::now();
        // The engine's own paste and widening (box through the canvas, the
        // rest straight from the driver's slot) and the whole-frame way
        // (copy, paste, widen), in turn first, same bytes.
        const bool engineFirst = k % 2 == 0;
        auto engineWay = [&] {
            const auto a = clock::now();
            if (!e.pasteRgba(si, direct.data(), direct.size())) throw std::runtime_error(zo_last_error());
            pasteRgbaMs += ms(a, clock::now());
        };
        if (engineFirst) engineWay();
        const auto t1 = clock::now();
        e.driver->copyFrame(si, e.canvas.data());
        const auto t2 = clock::now();
        e.paste->apply(crop, 255.0f, e.identity.pasteMatrix(si), e.canvas.data(), width, height);
        const auto t3 = clock::now();
        zo::pool::parallelFor(pixels, 65536, [&](uint64_t begin, uint64_t end) {
            zo::rgbToRgba(e.canvas.data() + begin * 3, rgba.data() + begin * 4, end - begin);
        });
        const auto t4 = clock::now();
        if (!engineFirst) engineWay();
        sameFrame = sameFrame && std::memcmp(direct.data(), rgba.data(), rgba.size()) == 0;
        cv::cvtColor(cv::Mat(height, width, CV_8UC3, e.canvas.data()), cvRgba, cv::COLOR_RGB2RGBA);
        const auto t5 = clock::now();
        sameBytes = sameBytes && std::memcmp(cvRgba.data, rgba.data(), rgba.size()) == 0;
        widenCvMs += ms(t4, t5);
        renderMs += ms(t0, tRendered);
        copyMs += ms(t1, t2);
        pasteMs += ms(t2, t3);
        widenMs += ms(t3, t4);
    };
    // Load and warm up over two walks of the source frames: the source-cone
    // prefetch learns the walk's wrap on the first, so the timed frames are
    // the steady state of a stream.
    for (int w = 0; w < 2 * kNt; ++w) frame(false);
    zo::Renderer& r = e.director();
    wallMs = 0;
    double run0 = r.runMsTotal();
    int32_t count0 = r.runCount();
    for (auto _ : state) frame(false);
    const double n = double(r.runCount() - count0);
    const double runMs = (r.runMsTotal() - run0) / n;
    // The same frames again, step by step, for the split.
    run0 = r.runMsTotal();
    count0 = r.runCount();
    for (int i = 0; i < int(n); ++i) frame(true);
    const double splitRun = (r.runMsTotal() - run0) / double(r.runCount() - count0);
    // The compositor alone on the last crop, as many times.
    const int si = (k - 1) % Fixture::kFrames % kNt;
    const std::vector<float> crop(e.lastCrop, e.lastCrop + size_t(3) * kCrop * kCrop);
    const auto a0 = clock::now();
    for (int i = 0; i < int(n); ++i)
        e.paste->apply(crop.data(), 255.0f, e.identity.pasteMatrix(si), e.canvas.data(), width, height);
    const double aloneMs = ms(a0, clock::now()) / n;
    state.counters["frame_ms"] = wallMs / n;
    state.counters["director_run_ms"] = runMs;
    state.counters["engine_overhead_ms"] = wallMs / n - runMs;
    state.counters["render_rest_ms"] = renderMs / n - splitRun;
    state.counters["driver_copy_ms"] = copyMs / n;
    state.counters["paste_ms"] = pasteMs / n;
    state.counters["widen_ms"] = widenMs / n;
    state.counters["widen_opencv_ms"] = widenCvMs / n;
    state.counters["paste_rgba_ms"] = pasteRgbaMs / n;
    state.counters["copy_paste_widen_ms"] = (copyMs + pasteMs + widenMs) / n;
    if (!sameBytes) state.SkipWithError("the RGBA widening and OpenCV's differ");
    if (!sameFrame) state.SkipWithError("the engine's RGBA frame and the whole-frame paste differ");
    state.counters["paste_alone_ms"] = aloneMs;
    zo_destroy(h);
}

}  // namespace

BENCHMARK(BM_PlainSession)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RendererHoisted)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RendererWarpNode)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RendererWarpFuse)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_EngineFrame)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
