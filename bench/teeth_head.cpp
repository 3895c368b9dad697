// The teeth pass's blend head forward against a plain ONNX Runtime session
// of the same head (pooling, Conv, Relu, Resize, Softmax and the blend) on
// the same inputs: the demo avatar's 48 x 32 window, K = 8 candidates, on
// 1 thread and on 4.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "ort_bench.h"
#include "tessera/pass_fixture.h"
#include "zo/bundle/pool.h"
#include "zo/tessera/head_weights.h"

using namespace teethtest;
using zo::tessera::TeethPass;

namespace {

constexpr int kK = 8, kH = 32, kW = 48;

// Reads the whole file into a string, 64 KiB at a time; a file that cannot be opened throws, so a
// generator that did not write its outputs stops the rig here.
std::string slurp(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + path);
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// Built once by rig(): the Python generator writes the same head as an ONNX model and a .pt file
// into TMPDIR (or /tmp), and the pass is loaded from that .pt, so both sides run identical
// weights.
struct Rig {
    std::string onnx, pt;
    std::unique_ptr<TeethPass> pass;
    std::vector<float> cands, query, maskF;
    std::vector<uint8_t> mask;
    Rig() {
        const std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        const std::string model = dir + "/zo_bench_teeth_head.onnx";
        const std::string cmd = "cd " ZO_SOURCE_DIR "/tools && " ZO_PYTHON " -m avatargen.teeth head-onnx " + model +
                                " --k 8 --height 32 --width 48";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("the head generator failed");
        onnx = slurp(model);
        pt = slurp(dir + "/zo_bench_teeth_head.pt");
        const auto* b = reinterpret_cast<const uint8_t*>(pt.data());
        // The window entries of the stamp are kW and kH, and the generator is told --k 8 --height
        // 32 --width 48; all three must change together with kK, kH and kW.
        pass = std::make_unique<TeethPass>(smallBank(2, 1, {128, 128, 40, 72, kW, kH, 8, 8, 24, 8, 40, 4}),
                                           zo::tessera::loadHeadPt(b, b + pt.size()), smallConfig());
        // Fixed seed, so every run sees the same inputs: multiples of 1/255 in [0, 1], like bytes
        // scaled to floats.
        std::mt19937 rng(4);
        cands.resize(size_t(kK) * 3 * kH * kW);
        query.resize(size_t(3) * kH * kW);
        for (float& v : cands) v = float(rng() % 256) / 255.0f;
        for (float& v : query) v = float(rng() % 256) / 255.0f;
        // The mask covers rows 8 to 23 and columns 8 to 39, a 16 x 32 block inside the 32 x 48
        // window; maskF holds the same 0 and 1 values as floats for the session's input.
        mask.assign(size_t(kH) * kW, 0);
        for (int y = 8; y < 24; ++y)
            for (int x = 8; x < 40; ++x) mask[size_t(y) * kW + x] = 1;
        maskF.assign(mask.begin(), mask.end());
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

// The plain session's outputs over the rig's inputs.
struct OrtHead {
    Ort::Session s;
    std::vector<Ort::Value> in;
    // The three inputs are made once here, in the order inNames lists them, so each timed call
    // only runs the session.
    explicit OrtHead(int threads) : s(zobench::ortSession(rig().onnx.data(), rig().onnx.size(), threads)) {
        Rig& r = rig();
        in.push_back(zobench::floatTensor(r.cands, {kK, 3, kH, kW}));
        in.push_back(zobench::floatTensor(r.query, {1, 3, kH, kW}));
        in.push_back(zobench::floatTensor(r.maskF, {1, 1, kH, kW}));
    }
    std::vector<Ort::Value> operator()() {
        static const char* inNames[] = {"cands", "query", "mask"};
        static const char* outNames[] = {"out", "wt"};
        return s.Run(Ort::RunOptions{nullptr}, inNames, in.data(), 3, outNames, 2);
    }
};

// Checked before timing: the head's blend (3 x P) and its K candidates'
// weights (the first K x P of its (K + 1) x P) against the session's. The
// same layers in float, but the session's convolutions and softmax sum in
// their own order: allowed 1e-4 on values of order 1.
bool sameHead(benchmark::State& state) {
    Rig& r = rig();
    std::vector<float> out, weights;
    r.pass->headForward(r.cands, kK, r.query, r.mask, &out, &weights);
    const std::vector<Ort::Value> ort = OrtHead(1)();
    const size_t P = size_t(kH) * kW;
    // With P = 32 x 48 = 1536: the blend must hold 4608 values, the head's weights 9 x 1536 =
    // 13824, and the session's 8 x 1536 = 12288. Only the first K x P weights are compared, since
    // the session has no row for the extra one.
    if (out.size() != 3 * P || weights.size() != (kK + 1) * P ||
        ort[0].GetTensorTypeAndShapeInfo().GetElementCount() != out.size() ||
        ort[1].GetTensorTypeAndShapeInfo().GetElementCount() != kK * P) {
        state.SkipWithError("output differs: the head's and the session's outputs differ in size");
        return false;
    }
    // && stops at the first failing comparison, so only one error is reported.
    return zobench::closeOutput(state, out.data(), ort[0].GetTensorData<float>(), out.size(), 1e-4, 1e-5,
                                "blended window against the session's") &&
           zobench::closeOutput(state, weights.data(), ort[1].GetTensorData<float>(), kK * P, 1e-4, 1e-5,
                                "blend weights against the session's");
}

void forward(benchmark::State& state) {
    // On a mismatch the state is already skipped with an error, and nothing is timed.
    if (!sameHead(state)) return;
    Rig& r = rig();
    // out and weights are reused across iterations, so the loop times the forward pass and not the
    // first allocation.
    std::vector<float> out, weights;
    for (auto _ : state) {
        r.pass->headForward(r.cands, kK, r.query, r.mask, &out, &weights);
        benchmark::DoNotOptimize(out.data());
    }
}

void HeadForward_4Threads(benchmark::State& state) { forward(state); }

void HeadForward_1Thread(benchmark::State& state) {
    // Two chunks of one unit each; only the chunk beginning at 0 calls forward, so the benchmark
    // runs once, from inside a pool loop, and the head's own pool calls become nested ones.
    zo::pool::parallelFor(2, 1, [&](uint64_t begin, uint64_t) {
        if (begin == 0) forward(state);
    });
}

void session(benchmark::State& state, int threads) {
    // The check runs before the session is built, so a mismatch skips the benchmark without
    // building the session for this thread count.
    if (!sameHead(state)) return;
    OrtHead head(threads);
    for (auto _ : state) {
        auto out = head();
        benchmark::DoNotOptimize(out.data());
    }
}

void OrtSession_1Thread(benchmark::State& state) { session(state, 1); }
void OrtSession_4Threads(benchmark::State& state) { session(state, 4); }

}  // namespace

BENCHMARK(HeadForward_1Thread)->Unit(benchmark::kMicrosecond);
BENCHMARK(OrtSession_1Thread)->Unit(benchmark::kMicrosecond);
BENCHMARK(HeadForward_4Threads)->Unit(benchmark::kMicrosecond);
BENCHMARK(OrtSession_4Threads)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
