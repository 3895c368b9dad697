// The source-cone hoist, the warp node and the warp fuse on the generated warp
// director (256 x 256 source, 21 keypoints, flow upsampled x4):
//   - each pass against copying the model bytes, the least any pass costs;
//   - what the hoist buys per rendered frame: ONNX Runtime running the whole
//     director against running the per-frame graph with the cone's tip fed in
//     (the cone graph then runs once per source frame, shown beside them).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <unistd.h>
#include <string>
#include <vector>

#include "bench/check.h"
#include "bench/ort_bench.h"
#include "zo/graph/cone_hoist.h"
#include "zo/graph/warp_fuse.h"
#include "zo/graph/warp_node.h"

namespace {

using zo::Bytes;

// Must match the H=256 W=256 K=21 the director is generated with.
constexpr int64_t kSide = 256, kKeypoints = 21;

// Generates the director once per process, reads it into memory and deletes the file; a failed
// generation throws instead of returning empty bytes.
const Bytes& director() {
    static const Bytes model = [] {
        const std::string path = "/tmp/zo_bench_cone_warp_" + std::to_string(getpid()) + ".onnx";
        const std::string cmd = "cd '" ZO_SOURCE_DIR "/tools' && '" ZO_PYTHON "' -m avatargen.warpgraph '" + path +
                                "' H=256 W=256 up=4 K=21 >/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot generate the warp director: " + cmd);
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses make this a variable built from two iterators rather than a
        // function declaration.
        Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::remove(path.c_str());
        return b;
    }();
    return model;
}

// cone computes the tip from the source picture, perFrame takes that tip as an input in place of
// the picture, and tip is the name of that tensor in both graphs.
struct Hoisted {
    Bytes cone, perFrame;
    std::string tip;
};

const Hoisted& hoisted() {
    static const Hoisted h = [] {
        Hoisted r;
        std::string reason;
        const int64_t dims[4] = {1, 12, kSide, kSide};
        // The hoist needs exactly one concat found by countPrgbConcats, whose name becomes the
        // tip; dims gives the tip's shape, 1 x 12 x 256 x 256, to the split. Any refusal throws,
        // carrying the reason that was set.
        if (zo::countPrgbConcats(director(), r.tip) != 1 || !zo::planSourceConeHoist(director(), r.tip, r.cone, reason) ||
            !zo::splitSourceCone(director(), r.tip, dims, 4, r.perFrame, reason))
            throw std::runtime_error("hoist refused: " + reason);
        return r;
    }();
    return h;
}

// The floor for the passes below, each of which starts from its own copy of the model or builds
// new bytes.
void BM_CopyModel(benchmark::State& state) {
    for (auto _ : state) {
        Bytes m = director();
        benchmark::DoNotOptimize(m.data());
    }
}

// Redoes the whole hoist every iteration into fresh outputs. The results are not checked here,
// since hoisted() has already checked them on the same director.
void BM_ConeHoist(benchmark::State& state) {
    const int64_t dims[4] = {1, 12, kSide, kSide};
    for (auto _ : state) {
        std::string tip, reason;
        Bytes cone, perFrame;
        zo::countPrgbConcats(director(), tip);
        benchmark::DoNotOptimize(zo::planSourceConeHoist(director(), tip, cone, reason));
        benchmark::DoNotOptimize(zo::splitSourceCone(director(), tip, dims, 4, perFrame, reason));
    }
}

// The rewrite changes the bytes in place, so each iteration copies the director first and that
// copy is part of the time.
void BM_WarpNode(benchmark::State& state) {
    for (auto _ : state) {
        Bytes m = director();
        std::string reason;
        benchmark::DoNotOptimize(zo::rewriteWarpNode(m, reason));
    }
}

void BM_WarpFuse(benchmark::State& state) {
    // The fuse runs on a director already given the warp node; that rewrite is done once, outside
    // the loop.
    Bytes warped = director();
    std::string reason;
    zo::rewriteWarpNode(warped, reason);
    for (auto _ : state) {
        Bytes m = warped;
        zo::WarpFuseReport report;
        benchmark::DoNotOptimize(zo::fuseWarp(m, false, &report, reason));
    }
}

std::vector<float> uniform(size_t n, float lo, float hi) {
    // The seed is fixed, so every call with the same n and range returns the same values; the cone
    // benchmark's picture equals FrameInputs::image.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// One session run per iteration on `threads` intra-op threads.
void runSession(benchmark::State& state, const Bytes& model, std::vector<const char*> names,
                std::vector<std::vector<float>> data, std::vector<std::vector<int64_t>> shapes, const char* output) {
    // state.range(0) is the 1 or 4 given by Arg, used as the intra-op thread count.
    Ort::Session session = zobench::ortSession(model.data(), model.size(), static_cast<int>(state.range(0)));
    std::vector<Ort::Value> inputs;
    // The session and its inputs are built before the loop, so only Run is timed.
    for (size_t i = 0; i < names.size(); ++i) inputs.push_back(zobench::floatTensor(data[i], shapes[i]));
    for (auto _ : state) {
        auto out = session.Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(), &output, 1);
        benchmark::DoNotOptimize(out[0].GetTensorData<float>());
    }
}

// kTip has the same shape as the dims passed to splitSourceCone.
const std::vector<int64_t> kImage = {1, 3, kSide, kSide}, kKp = {1, kKeypoints, 3}, kTip = {1, 12, kSide, kSide};

// The inputs of one frame: the source picture and both keypoint sets.
struct FrameInputs {
    std::vector<float> image = uniform(3 * kSide * kSide, 0, 1), driving = uniform(kKeypoints * 3, -1, 1),
                       source = uniform(kKeypoints * 3, -1, 1), tip;
};

std::vector<float> runOnce(const Bytes& model, std::vector<const char*> names, std::vector<std::vector<float>> data,
                           std::vector<std::vector<int64_t>> shapes, const char* output) {
    // An untimed single-thread session used only to compute the tip and to check outputs, built
    // anew on each call.
    Ort::Session session = zobench::ortSession(model.data(), model.size(), 1);
    std::vector<Ort::Value> inputs;
    for (size_t i = 0; i < names.size(); ++i) inputs.push_back(zobench::floatTensor(data[i], shapes[i]));
    auto out = session.Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(), &output, 1);
    const float* p = out[0].GetTensorData<float>();
    return std::vector<float>(p, p + out[0].GetTensorTypeAndShapeInfo().GetElementCount());
}

// The frame's inputs with the cone's tip computed from its source picture.
const FrameInputs& frameInputs() {
    static const FrameInputs f = [] {
        FrameInputs r;
        // The tip comes from running the cone graph on this frame's own picture, so the per-frame
        // graph sees what the whole director would compute inside.
        r.tip = runOnce(hoisted().cone, {"P_rgb"}, {r.image}, {kImage}, hoisted().tip.c_str());
        return r;
    }();
    return f;
}

// Checked before timing: the per-frame graph fed the cone's tip renders what
// the whole director renders, within float rounding (the same operators,
// fused in other places by ONNX Runtime's optimiser; identical here):
// allowed 1e-4.
bool sameFrame(benchmark::State& state) {
    const FrameInputs& f = frameInputs();
    const std::vector<float> whole = runOnce(director(), {"P_rgb", "kp_driving", "kp_source"},
                                             {f.image, f.driving, f.source}, {kImage, kKp, kKp}, "out");
    const std::vector<float> split = runOnce(hoisted().perFrame, {"kp_driving", "kp_source", hoisted().tip.c_str()},
                                             {f.driving, f.source, f.tip}, {kKp, kKp, kTip}, "out");
    // Stops before the comparison, which reads whole.size() values from both outputs.
    if (whole.size() != split.size()) {
        state.SkipWithError("output differs: the two graphs' outputs differ in size");
        return false;
    }
    // Every value within 1e-4 and the mean distance at most 1e-5; a failure stops the row with
    // "output differs".
    return zobench::closeOutput(state, split.data(), whole.data(), whole.size(), 1e-4, 1e-5,
                                "per-frame graph against the whole director");
}

void BM_OrtWholeDirector(benchmark::State& state) {
    // The check runs again for each Arg before the timed session is built; a mismatch skips
    // timing.
    if (!sameFrame(state)) return;
    const FrameInputs& f = frameInputs();
    runSession(state, director(), {"P_rgb", "kp_driving", "kp_source"}, {f.image, f.driving, f.source},
               {kImage, kKp, kKp}, "out");
}

void BM_OrtPerFrameGraph(benchmark::State& state) {
    if (!sameFrame(state)) return;
    const FrameInputs& f = frameInputs();
    runSession(state, hoisted().perFrame, {"kp_driving", "kp_source", hoisted().tip.c_str()},
               {f.driving, f.source, f.tip}, {kKp, kKp, kTip}, "out");
}

void BM_OrtConeGraph(benchmark::State& state) {
    // Not checked against anything: its output is the tip itself, and the per-frame rows check
    // that tip through the rendered frame.
    runSession(state, hoisted().cone, {"P_rgb"}, {uniform(3 * kSide * kSide, 0, 1)}, {kImage}, hoisted().tip.c_str());
}

}  // namespace

BENCHMARK(BM_CopyModel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConeHoist)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WarpNode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WarpFuse)->Unit(benchmark::kMicrosecond);
// Each Arg is an intra-op thread count, passed to runSession through state.range(0).
BENCHMARK(BM_OrtWholeDirector)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrtPerFrameGraph)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrtConeGraph)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
