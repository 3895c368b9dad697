// GridSampleFast against ONNX Runtime's built-in GridSample (bilinear, border,
// align_corners 0): the same one-node graph and the same tensors, on 1 and 4
// intra-op threads. Shapes are the director's: its 3-channel 512 x 512 source
// and feature volumes of 32 and 64 channels. Every row is repeated; a closing
// table gives the medians over the repetitions and their ratios.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/check.h"
#include "bench/ort_bench.h"
#include "tests/cpp/common/onnx_model.h"
#include "zo/render/custom_ops.h"

namespace {

struct Shape {
    const char* name;
    int64_t C, H, W;
};
const Shape kShapes[] = {{"src3x512x512", 3, 512, 512}, {"feat32x256x256", 32, 256, 256}, {"feat64x128x128", 64, 128, 128}};

std::string model(bool fast) {
    onnxw::Graph g;
    onnxw::Node n{fast ? "GridSampleFast" : "GridSample", fast ? "com.vantorix" : "", {"X", "grid"}, {"y"}};
    if (!fast)
        n.attrs = {onnxw::Attr::text("mode", "bilinear"), onnxw::Attr::text("padding_mode", "border"),
                   onnxw::Attr::integer("align_corners", 0)};
    g.nodes.push_back(n);
    g.inputs = {{"X", {}, false}, {"grid", {}, false}};
    g.outputs = {{"y", {}, false}};
    return onnxw::modelBytes(g);
}

// A warp a director would ask for: the identity grid plus a smooth
// displacement of a few pixels, some of it reaching past the border.
std::vector<float> warpGrid(int64_t H, int64_t W) {
    std::vector<float> g(size_t(H * W * 2));
    for (int64_t y = 0; y < H; ++y)
        for (int64_t x = 0; x < W; ++x) {
            const float gx = (2.f * x + 1.f) / W - 1.f, gy = (2.f * y + 1.f) / H - 1.f;
            g[size_t((y * W + x) * 2)] = gx * 1.03f + 0.04f * std::sin(3.f * gy);
            g[size_t((y * W + x) * 2 + 1)] = gy * 1.02f + 0.03f * std::cos(2.f * gx);
        }
    return g;
}

struct Inputs {
    std::vector<float> X, grid;
    explicit Inputs(const Shape& s) : X(size_t(s.C * s.H * s.W)), grid(warpGrid(s.H, s.W)) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(0.f, 1.f);
        for (float& v : X) v = d(rng);
    }
};

// One run of the graph over the shape's inputs into Y.
struct GridRun {
    Ort::Session session;
    Inputs in;
    std::vector<float> Y;
    std::vector<Ort::Value> values;
    Ort::Value out{nullptr};
    GridRun(bool fast, const Shape& s, int threads)
        : session([&] {
              const std::string bytes = model(fast);
              return zobench::ortSession(bytes.data(), bytes.size(), threads,
                                         fast ? zo::addCustomOpDomain : nullptr);
          }()),
          in(s), Y(in.X.size()) {
        values.push_back(zobench::floatTensor(in.X, {1, s.C, s.H, s.W}));
        values.push_back(zobench::floatTensor(in.grid, {1, s.H, s.W, 2}));
        out = zobench::floatTensor(Y, {1, s.C, s.H, s.W});
    }
    void operator()() {
        static const char* inNames[2] = {"X", "grid"};
        static const char* outNames[1] = {"y"};
        session.Run(Ort::RunOptions{}, inNames, values.data(), 2, outNames, &out, 1);
    }
};

// The built-in operator's output for the shape, computed once.
const std::vector<float>& builtinOutput(const Shape& s) {
    static std::map<std::string, std::vector<float>> cache;
    auto it = cache.find(s.name);
    if (it == cache.end()) {
        GridRun r(false, s, 1);
        r();
        it = cache.emplace(s.name, std::move(r.Y)).first;
    }
    return it->second;
}

void BM_GridSample(benchmark::State& state, bool fast, Shape s, int threads) {
    GridRun run(fast, s, threads);
    // Checked before timing: the same four taps and weights as the built-in
    // operator, summed in another order, so the outputs (values in [0, 1])
    // agree to within float rounding; allowed 1e-5.
    run();
    if (!zobench::closeOutput(state, run.Y.data(), builtinOutput(s).data(), run.Y.size(), 1e-5, 1e-6,
                              "against the built-in GridSample"))
        return;
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(run.Y.data());
    }
    state.SetItemsProcessed(state.iterations() * s.C * s.H * s.W);
}

std::string benchName(bool fast, const Shape& s, int threads) {
    return std::string(fast ? "GridSampleFast/" : "OrtGridSample/") + s.name + "/threads:" + std::to_string(threads) +
           "/real_time";
}

// Console output as usual, plus every repetition's time kept for the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                times_[withoutRepeats(r.benchmark_name())].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-16s %8s %14s %14s %8s\n", "shape", "threads", "builtin (ms)", "fast (ms)", "ratio");
        for (const Shape& s : kShapes)
            for (int t : {1, 4}) {
                const auto f = times_.find(benchName(true, s, t)), o = times_.find(benchName(false, s, t));
                if (f == times_.end() || o == times_.end()) continue;
                const double fast = median(f->second), builtin = median(o->second);
                std::printf("%-16s %8d %14.3f %14.3f %7.1fx\n", s.name, t, builtin, fast, builtin / fast);
            }
    }

private:
    // The run's name without its "/repeats:N" part.
    static std::string withoutRepeats(std::string name) {
        const size_t at = name.find("/repeats:");
        if (at != std::string::npos) name.erase(at, name.find('/', at + 1) - at);
        return name;
    }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    }
    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Shape& s : kShapes)
        for (int t : {1, 4})
            for (bool fast : {false, true})
                benchmark::RegisterBenchmark(benchName(fast, s, t).substr(0, benchName(fast, s, t).rfind('/')).c_str(),
                                             BM_GridSample, fast, s, t)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->Repetitions(zobench::repetitions(5));
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
