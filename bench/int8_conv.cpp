// Int8ConvVNNI against what a user would run instead through ONNX Runtime:
// its own int8 convolution with the same dynamic quantisation
// (DynamicQuantizeLinear -> ConvInteger -> Cast -> Mul -> Add, the graph of a
// dynamically quantised Conv), the statically quantised convolution
// (QuantizeLinear -> QLinearConv -> DequantizeLinear, the graph a static
// quantisation tool writes, with the input and output ranges calibrated on
// the benchmark's own input) and the float Conv over the same weights, on
// feature maps of a director's size. Every row is repeated; the medians are
// the figures to compare.
//
// Only ConvInteger computes what the operator computes (its output is the
// operator's, value for value, checked before timing): it is the
// like-for-like row. QLinearConv works with scales fixed in advance and
// rounds its output to uint8, less work than the operator does, and the float
// Conv skips quantisation: both are speed yardsticks, labelled as such, and
// checked against bounds of what they change (see sameConv).
//
// Threads: the rows run on 1 thread and on the engine's worker count T
// (ZO_CORE_THREADS, 4 by default; "threads:T" in the row's name). ONNX
// Runtime's graphs get that many intra-op threads; the operator runs on the
// engine's worker pool, and its one-thread rows run the session from inside
// a pool chunk, where the operator's own parallel loops run inline on that
// one thread.
//
// MemoryStream rows are the roofline reference of each shape: the bytes the
// operator cannot avoid moving (the input read twice, by the range scan and
// by the quantisation, the weights read and the output written) streamed by
// a plain parallel loop on the same pool, at the same thread counts. The
// ratio table sets the operator's 4/1 scaling beside the stream's and gives
// the operator's share of the stream's bandwidth.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/check.h"
#include "bench/ort_bench.h"
#include "bench/roofline.h"
#include "tests/cpp/common/onnx_model.h"
#include "zo/bundle/pool.h"
#include "zo/render/int8_conv.h"

namespace {

struct Shape {
    const char* name;
    int64_t Cin, H, W, Cout, k;
};

// Feature maps met inside a director: encoder and decoder 3x3 stages and
// 1x1 channel mixers.
const Shape kShapes[] = {
    {"c64_128x128_k3", 64, 128, 128, 64, 3},
    {"c128_64x64_k3", 128, 64, 64, 128, 3},
    {"c256_32x32_k3", 256, 32, 32, 256, 3},
    {"c256_64x64_k1", 256, 64, 64, 128, 1},
};

enum class Impl { Int8ConvVNNI, Int8ConvPortable, OrtConvInteger, OrtQLinearConv, OrtConvFloat };

std::vector<float> input(const Shape& s) {
    std::vector<float> x(s.Cin * s.H * s.W);
    std::mt19937 rng(9);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (auto& v : x) v = d(rng);
    return x;
}

// Scale and zero point of a uint8 range over [lo, hi] widened to hold 0
// (what a calibration pass computes).
std::pair<float, uint8_t> range(const std::vector<float>& v) {
    float lo = 0.0f, hi = 0.0f;
    for (float f : v) lo = std::min(lo, f), hi = std::max(hi, f);
    float scale = (hi - lo) / 255.0f;
    if (!(scale > 0.0f)) scale = 1.0f;
    return {scale, static_cast<uint8_t>(std::clamp(std::nearbyint(-lo / scale), 0.0f, 255.0f))};
}

Ort::Value tensor(std::vector<float>& v, const Shape& s, int64_t channels) {
    return zobench::floatTensor(v, {1, channels, s.H, s.W});
}

// One run of a model's graph over x on one thread.
std::vector<float> runOnce(const std::string& model, const Shape& s, std::vector<float> x) {
    Ort::Session session = zobench::ortSession(model.data(), model.size(), 1);
    std::vector<float> y(s.Cout * s.H * s.W);
    Ort::Value in = tensor(x, s, s.Cin), out = tensor(y, s, s.Cout);
    const char* inName = "X";
    const char* outName = "Y";
    session.Run(Ort::RunOptions{nullptr}, &inName, &in, 1, &outName, &out, 1);
    return y;
}

// The convolution's int8 weights with their per-channel scales and the bias.
struct Weights {
    std::vector<int8_t> w;
    std::vector<float> scales, bias;
};

Weights weights(const Shape& s) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> wd(-128, 127);
    std::uniform_real_distribution<float> sd(0.001f, 0.01f), bd(-0.5f, 0.5f);
    Weights r{std::vector<int8_t>(s.Cout * s.Cin * s.k * s.k), std::vector<float>(s.Cout), std::vector<float>(s.Cout)};
    for (auto& v : r.w) v = static_cast<int8_t>(wd(rng));
    for (auto& v : r.scales) v = sd(rng);
    for (auto& v : r.bias) v = bd(rng);
    return r;
}

std::string model(Impl impl, const Shape& s) {
    using namespace onnxw;
    const int64_t n = s.Cout * s.Cin * s.k * s.k, p = s.k / 2;
    const auto [w, scales, bias] = weights(s);
    const std::vector<Attr> conv = {Attr::list("pads", {p, p, p, p}), Attr::list("strides", {1, 1})};

    Graph g;
    g.inputs.push_back({"X", {1, s.Cin, s.H, s.W}});
    g.outputs.push_back({"Y", {1, s.Cout, s.H, s.W}});
    switch (impl) {
    case Impl::Int8ConvVNNI:
    case Impl::Int8ConvPortable:
        g.opsets = {{"", 17}, {"com.vantorix.int8", 1}};
        g.nodes.push_back({"Int8ConvVNNI", "com.vantorix.int8", {"X", "Wq", "S", "B"}, {"Y"}, conv});
        g.initializers.push_back({"Wq", {s.Cout, s.Cin, s.k, s.k}, {}, {}, w});
        g.initializers.push_back({"S", {s.Cout}, {}, scales});
        g.initializers.push_back({"B", {s.Cout}, {}, bias});
        break;
    case Impl::OrtConvInteger:
        g.opsets = {{"", 17}};
        g.nodes.push_back({"DynamicQuantizeLinear", "", {"X"}, {"Xq", "Xs", "Xz"}});
        g.nodes.push_back({"ConvInteger", "", {"Xq", "Wq", "Xz"}, {"Yi"}, conv});
        g.nodes.push_back({"Cast", "", {"Yi"}, {"Yf"}, {Attr::integer("to", 1)}});
        g.nodes.push_back({"Mul", "", {"Xs", "S"}, {"Sc"}});
        g.nodes.push_back({"Mul", "", {"Yf", "Sc"}, {"Ys"}});
        g.nodes.push_back({"Add", "", {"Ys", "B"}, {"Y"}});
        g.initializers.push_back({"Wq", {s.Cout, s.Cin, s.k, s.k}, {}, {}, w});
        g.initializers.push_back({"S", {s.Cout, 1, 1}, {}, scales});
        g.initializers.push_back({"B", {s.Cout, 1, 1}, {}, bias});
        break;
    case Impl::OrtQLinearConv: {
        g.opsets = {{"", 17}};
        const auto [xs, xz] = range(input(s));
        const auto [ys, yz] = range(runOnce(model(Impl::OrtConvFloat, s), s, input(s)));
        std::vector<int32_t> bq(s.Cout);
        for (int64_t k = 0; k < s.Cout; ++k) bq[k] = static_cast<int32_t>(std::nearbyint(bias[k] / (xs * scales[k])));
        g.nodes.push_back({"QuantizeLinear", "", {"X", "Xs", "Xz"}, {"Xq"}});
        g.nodes.push_back({"QLinearConv", "", {"Xq", "Xs", "Xz", "Wq", "Ws", "Wz", "Ys", "Yz", "Bq"}, {"Yq"}, conv});
        g.nodes.push_back({"DequantizeLinear", "", {"Yq", "Ys", "Yz"}, {"Y"}});
        g.initializers.push_back({"Xs", {}, {}, {xs}});
        g.initializers.push_back({"Xz", {}, {}, {}, {}, {xz}});
        g.initializers.push_back({"Wq", {s.Cout, s.Cin, s.k, s.k}, {}, {}, w});
        g.initializers.push_back({"Ws", {s.Cout}, {}, scales});
        g.initializers.push_back({"Wz", {s.Cout}, {}, {}, std::vector<int8_t>(s.Cout, 0)});
        g.initializers.push_back({"Ys", {}, {}, {ys}});
        g.initializers.push_back({"Yz", {}, {}, {}, {}, {yz}});
        g.initializers.push_back({"Bq", {s.Cout}, {}, {}, {}, {}, bq});
        break;
    }
    case Impl::OrtConvFloat: {
        g.opsets = {{"", 17}};
        std::vector<float> wf(n);
        const int64_t per = n / s.Cout;
        for (int64_t i = 0; i < n; ++i) wf[i] = w[i] * scales[i / per];
        g.nodes.push_back({"Conv", "", {"X", "Wf", "B"}, {"Y"}, conv});
        g.initializers.push_back({"Wf", {s.Cout, s.Cin, s.k, s.k}, {}, wf});
        g.initializers.push_back({"B", {s.Cout}, {}, bias});
        break;
    }
    }
    return modelBytes(g);
}

// ConvInteger's output for the shape (one thread), computed once: the
// reference every row is checked against before it is timed.
const std::vector<float>& convIntegerOutput(const Shape& s) {
    static std::map<std::string, std::vector<float>> cache;
    auto it = cache.find(s.name);
    if (it == cache.end()) it = cache.emplace(s.name, runOnce(model(Impl::OrtConvInteger, s), s, input(s))).first;
    return it->second;
}

// The engine's operator quantises its input as DynamicQuantizeLinear does and
// scales its integer sums as the Cast, Mul, Mul, Add chain does: its output
// is ConvInteger's, value for value. The two yardsticks compute something
// else and are checked against bounds of what they change:
//  - QLinearConv rounds its output to the calibrated uint8 step ys and its
//    bias to the accumulator's step xs * scale: within ys / 2 + max(xs *
//    scale) / 2 of ConvInteger (allowed one whole ys);
//  - the float Conv reads the unquantised input, each input value within
//    xs / 2 of ConvInteger's: output channel k within xs / 2 * sum |w| * scale_k
//    (allowed that bound over the channels, plus 1e-4 for float rounding).
bool sameConv(benchmark::State& state, Impl impl, const Shape& s, const std::vector<float>& y) {
    const std::vector<float>& ref = convIntegerOutput(s);
    const float xs = range(input(s)).first;
    switch (impl) {
    case Impl::Int8ConvVNNI:
    case Impl::Int8ConvPortable:
    case Impl::OrtConvInteger:
        return zobench::sameOutput(state, y.data(), ref.data(), y.size(), "against ConvInteger");
    case Impl::OrtQLinearConv: {
        const float ys = range(runOnce(model(Impl::OrtConvFloat, s), s, input(s))).first;
        return zobench::closeOutput(state, y.data(), ref.data(), y.size(), ys, ys,
                                    "QLinearConv against ConvInteger, one output step");
    }
    case Impl::OrtConvFloat: {
        const Weights w = weights(s);
        const size_t per = w.w.size() / size_t(s.Cout);
        double bound = 0;
        for (int64_t k = 0; k < s.Cout; ++k) {
            double sum = 0;
            for (size_t i = 0; i < per; ++i) sum += std::abs(int(w.w[size_t(k) * per + i]));
            bound = std::max(bound, sum * w.scales[size_t(k)] * xs / 2);
        }
        return zobench::closeOutput(state, y.data(), ref.data(), y.size(), bound + 1e-4, bound + 1e-4,
                                    "float Conv against ConvInteger, input quantisation bound");
    }
    }
    return false;
}

void runInt8(benchmark::State& state, Impl impl, const Shape& s, int threads) {
    const bool ownOp = impl == Impl::Int8ConvVNNI || impl == Impl::Int8ConvPortable;
    const auto int8Domain = [](Ort::SessionOptions& so) { zo::addInt8OpDomain(so); };
    const std::string bytes = model(impl, s);
    if (impl == Impl::Int8ConvPortable) zo::setInt8ConvPath(zo::VnniKind::None);
    Ort::Session session = zobench::ortSession(bytes.data(), bytes.size(), threads, ownOp ? +int8Domain : nullptr);
    zo::setInt8ConvPath(std::nullopt);

    std::vector<float> x = input(s), y(s.Cout * s.H * s.W);
    Ort::Value in = tensor(x, s, s.Cin), out = tensor(y, s, s.Cout);
    const char* inName = "X";
    const char* outName = "Y";
    const auto once = [&] { session.Run(Ort::RunOptions{nullptr}, &inName, &in, 1, &outName, &out, 1); };
    const auto step = [&] {
        if (ownOp && threads == 1)
            zo::pool::parallelFor(2, 1, [&](uint64_t b, uint64_t) {
                if (b == 0) once();
            });
        else
            once();
    };
    step();  // weight preparation and ONNX Runtime's first-run work
    if (!sameConv(state, impl, s, y)) return;
    for (auto _ : state) step();
    benchmark::DoNotOptimize(y.data());
    state.SetLabel(impl == Impl::OrtConvInteger   ? "like-for-like: the same output"
                   : impl == Impl::OrtQLinearConv ? "speed yardstick: fixed scales, requantised output"
                   : impl == Impl::OrtConvFloat   ? "yardstick: float Conv"
                                                  : "engine");
    const double macs = double(s.Cout) * s.Cin * s.k * s.k * s.H * s.W;
    state.counters["GMAC/s"] = benchmark::Counter(macs * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

// The operator's unavoidable traffic for the shape, streamed on `threads`
// workers of the calling thread's pool.
void runStream(benchmark::State& state, const Shape& s, int threads) {
    const std::vector<float> x = input(s);
    const Weights w = weights(s);
    std::vector<float> y(s.Cout * s.H * s.W);
    const size_t xBytes = x.size() * sizeof(float);
    const std::vector<zobench::TrafficPass> passes = {
        {{{x.data(), xBytes}}, {}},
        {{{x.data(), xBytes}, {w.w.data(), w.w.size()}}, {{y.data(), y.size() * sizeof(float)}}},
    };
    zo::pool::setThreadWorkers(threads);
    uint64_t folded = zobench::streamTraffic(passes);
    for (auto _ : state) folded ^= zobench::streamTraffic(passes);
    zo::pool::setThreadWorkers(0);
    benchmark::DoNotOptimize(folded);
    state.SetLabel("roofline: the operator's traffic streamed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * zobench::trafficBytes(passes)));
}

const char* implName(Impl i) {
    switch (i) {
    case Impl::Int8ConvVNNI: return "Int8ConvVNNI";
    case Impl::Int8ConvPortable: return "Int8ConvPortable";
    case Impl::OrtConvInteger: return "OrtConvInteger";
    case Impl::OrtQLinearConv: return "OrtQLinearConv";
    case Impl::OrtConvFloat: return "OrtConvFloat";
    }
    return "";
}

int registerAll() {
    // The operator's thread count is the pool's, fixed for the process: the
    // second row of each shape gives ONNX Runtime the same count.
    std::vector<int> counts{1};
    if (zo::pool::coreThreads() > 1) counts.push_back(zo::pool::coreThreads());
    const auto repeated = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(zobench::repetitions(5))
            ->ReportAggregatesOnly(true)
            ->ComputeStatistics("min", [](const std::vector<double>& v) {
                return *std::min_element(v.begin(), v.end());
            });
    };
    for (const Shape& s : kShapes)
        for (int threads : counts) {
            const std::string stream = std::string("MemoryStream/") + s.name + "/threads:" + std::to_string(threads);
            repeated(benchmark::RegisterBenchmark(
                stream.c_str(), [s, threads](benchmark::State& st) { runStream(st, s, threads); }));
            for (Impl impl : {Impl::Int8ConvVNNI, Impl::Int8ConvPortable, Impl::OrtConvInteger, Impl::OrtQLinearConv,
                              Impl::OrtConvFloat}) {
                if (impl == Impl::Int8ConvVNNI && zo::vnniSupport() == zo::VnniKind::None) continue;
                const std::string name =
                    std::string(implName(impl)) + "/" + s.name + "/threads:" + std::to_string(threads);
                repeated(benchmark::RegisterBenchmark(
                    name.c_str(), [impl, s, threads](benchmark::State& st) { runInt8(st, impl, s, threads); }));
            }
        }
    return 0;
}
const int registered = registerAll();

}  // namespace

BENCHMARK_MAIN();
