// The audio-to-expression stream on a 20 s clip, fed live (one frame of audio
// pushed, avail, then one-frame pulls, as the plug-in does), in both audio
// frontends (the 8 s encoder; the short-window trunk and head), against what
// a user would do instead: the bare ONNX Runtime runs of the same models on
// inputs of the same shapes, in the same order, with nothing around them.
// The difference is the engine's own cost (windows, normalisation, half
// rounding, masks, bookkeeping, trimming); real-time factor = time / 20 s.
//
// The generator's encoders are tiny (well under a millisecond a run), which
// puts the engine's fixed work per window in full view; the runs are repeated
// with encoders given the cost of 8 dense layers ("weighted", about 10-30 ms a
// run, still below a real wav2vec-style encoder), where it sits in proportion.
//
// The shared encoders are loaded once per process, with the thread count of
// that load, so each (threads, encoders) pair runs in a process of its own:
// without ZO_A2X_BENCH_THREADS the program runs itself for 1 and 4 threads,
// tiny and weighted (tiny only in a smoke run).
//
// The bare runs get inputs of the right shapes, not the windows the engine
// builds, so there is no output to compare: the engine's own results are
// checked by its tests, and a failed run stops the row with an error.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/check.h"
#include "zo/audio/a2x.h"
#include "zo/audio/shared_w2v.h"
#include "zo/zo_a2x.h"

namespace {

constexpr int kSeconds = 20;
constexpr int kSamples = kSeconds * 16000;
constexpr int kFrames = kSamples / 640;

int threads() {
    const char* t = std::getenv("ZO_A2X_BENCH_THREADS");
    return t ? std::atoi(t) : 1;
}

int weight() {
    const char* w = std::getenv("ZO_A2X_BENCH_WEIGHT");
    return w ? std::atoi(w) : 0;
}

struct Models {
    std::string root, bundle;
};

const Models& models() {
    static const Models m = [] {
        Models r;
        r.root = "/tmp/zo_bench_a2x_" + std::to_string(getpid());
        r.bundle = r.root + "/bundle";
        const std::string gen = "cd '" ZO_SOURCE_DIR "/tools' && '" ZO_PYTHON "' -m ";
        const std::string cmd = gen + "avatargen.audio_encoders '" + r.root + "/enc' --weight " +
                                std::to_string(weight()) + " >/dev/null && " + gen +
                                "avatargen.a2x '" + r.bundle + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot generate the a2x models: " + cmd);
        ::setenv("W2V_ONNX", (r.root + "/enc/audio_encoder.onnx").c_str(), 1);
        return r;
    }();
    return m;
}

std::vector<float> clip() {
    std::vector<float> x(kSamples);
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 0.2f);
    for (int i = 0; i < kSamples; ++i) x[i] = ((i / 3200) % 5 ? 1.0f : 0.0f) * n(rng);
    return x;
}

// Handles of both forms over one process: the short form as opened (the pair
// lies beside the encoder), the 8 s form as a handle opened without the pair
// would stand.
ZoA2x* handle(bool shortForm) {
    static ZoA2x* forms[2] = {};
    ZoA2x*& h = forms[shortForm];
    if (!h) {
        models();
        ::setenv("VANTORIX_ENGINE_QUIET", "1", 1);
        h = zo_a2x_create(models().bundle.c_str(), threads());
        if (!h || !h->shortWindow) throw std::runtime_error(std::string("a2x create: ") + zo_a2x_last_error());
        if (!shortForm) {
            h->shortWindow = 0;
            h->w2vRight = h->shortRight;
            h->shortRight = 12;
            h->w2v8 = zo::loadSharedW2v8(h->w2vPath, h->threads);
        }
    }
    return h;
}

// Wall time per second of audio since t0.
void setRealTimeFactor(benchmark::State& state, std::chrono::steady_clock::time_point t0) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["rtf"] = secs / (double(state.iterations()) * kSeconds);
}

void streamLive(benchmark::State& state, bool shortForm) {
    ZoA2x* h = handle(shortForm);
    const std::vector<float> x = clip();
    int si;
    float xs[63], xd[63];
    int64_t frames = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        zo_a2x_reset(h, 0, 1, 1);
        for (int f = 0; f < kFrames; ++f) {
            zo_a2x_push(h, x.data() + f * 640, 640);
            zo_a2x_avail(h);
            while (zo_a2x_pull(h, &si, xs, xd, 1) == 1) ++frames;
        }
        zo_a2x_finish(h);
        while (zo_a2x_pull(h, &si, xs, xd, 1) == 1) ++frames;
        if (*zo_a2x_last_error()) state.SkipWithError(zo_a2x_last_error());
    }
    state.counters["frames"] = double(frames) / double(state.iterations());
    setRealTimeFactor(state, t0);
}

// The bare runs, sessions of the same files with the same options.
struct Bare {
    Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "zo-bench-a2x"};
    Ort::Session w8{nullptr}, trunk{nullptr}, head{nullptr}, enc{nullptr}, dec{nullptr};
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    explicit Bare(int t) {
        Ort::SessionOptions o;
        o.SetIntraOpNumThreads(t);
        o.SetInterOpNumThreads(1);
        o.AddConfigEntry("session.intra_op.allow_spinning", "0");
        o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
        const std::string enc = models().root + "/enc/";
        w8 = Ort::Session(env, (enc + "audio_encoder.onnx").c_str(), o);
        trunk = Ort::Session(env, (enc + "audio_encoder_fp16_window_trunk.onnx").c_str(), o);
        head = Ort::Session(env, (enc + "audio_encoder_fp16_window_head.onnx").c_str(), o);
        this->enc = Ort::Session(env, (models().bundle + "/a2x_enc_stream.onnx").c_str(), o);
        dec = Ort::Session(env, (models().bundle + "/a2x_dec.onnx").c_str(), o);
    }
    Ort::Value tensor(std::vector<float>& v, std::vector<int64_t> shape) {
        return Ort::Value::CreateTensor<float>(mem, v.data(), v.size(), shape.data(), shape.size());
    }
    void run(Ort::Session& s, std::vector<const char*> in, std::vector<Ort::Value>& values, std::vector<const char*> out) {
        s.Run(Ort::RunOptions{nullptr}, in.data(), values.data(), in.size(), out.data(), out.size());
    }
};

// The stream's run schedule with fed frame by frame: every block of 8 frames
// runs the audio frontend once (the 8 s window over the audio so far, plus
// the next window where one completes, or one trunk and head run), one
// encoder band over the block with its look-back and look-ahead, and the
// decoder for each frame.
void bareRuns(benchmark::State& state, bool shortForm) {
    ZoA2x* h = handle(shortForm);
    static Bare* bare = new Bare(threads());
    const int64_t back = h->lookBack, ahead = h->lookAhead, hh = h->h;
    std::vector<float> w8(128000, 0.1f), win(32000, 0.1f), x(8 * 640, 0.1f);
    std::vector<float> feat(size_t(8 + back + ahead) * 9216, 0.1f), pos(size_t(8 + back + ahead) * hh, 0.1f);
    std::vector<float> attn(size_t((8 + back + ahead) * (8 + back + ahead)), 0.0f);
    std::vector<float> ctx(hh, 0.1f), prev(63, 0.0f), st(hh, 0.0f);
    const char* encOut[2] = {"enc", "wn"};
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int block = 0; block * 8 < kFrames; ++block) {
            std::vector<Ort::Value> v;
            if (shortForm) {
                v.push_back(bare->tensor(win, {1, 32000}));
                bare->run(bare->trunk, {"input_values"}, v, {"hidden"});
                v.clear();
                v.push_back(bare->tensor(x, {8, 640}));
                bare->run(bare->head, {"x"}, v, {"emb"});
            } else {
                const int runs = (block * 8 >= 200 && (block * 8) % 100 < 8) ? 2 : 1;
                for (int r = 0; r < runs; ++r) {
                    v.clear();
                    v.push_back(bare->tensor(w8, {1, 128000}));
                    bare->run(bare->w8, {"input_values"}, v, {"audio_emb"});
                }
            }
            const int64_t n = std::min<int64_t>(8 + back, int64_t(block) * 8 + 8) + ahead;
            v.clear();
            v.push_back(Ort::Value::CreateTensor<float>(bare->mem, feat.data(), size_t(n) * 9216,
                                                        std::vector<int64_t>{1, n, 12, 768}.data(), 4));
            v.push_back(Ort::Value::CreateTensor<float>(bare->mem, pos.data(), size_t(n * hh),
                                                        std::vector<int64_t>{1, n, hh}.data(), 3));
            v.push_back(Ort::Value::CreateTensor<float>(bare->mem, attn.data(), size_t(n * n),
                                                        std::vector<int64_t>{1, 1, n, n}.data(), 4));
            bare->enc.Run(Ort::RunOptions{nullptr}, std::vector<const char*>{"feat", "pos_window", "attn"}.data(),
                          v.data(), 3, encOut, 2);
            for (int f = 0; f < 8; ++f) {
                std::vector<Ort::Value> d;
                d.push_back(bare->tensor(ctx, {1, hh}));
                d.push_back(bare->tensor(prev, {1, 63}));
                d.push_back(bare->tensor(st, {1, 1, hh}));
                bare->run(bare->dec, {"ctx_t", "prev", "h"}, d, {"m", "h_out"});
            }
        }
    }
    setRealTimeFactor(state, t0);
}

// The machine may be shared: the fastest repetition is the one to compare.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void registerAll() {
    const std::string t = std::string(weight() ? "/weighted" : "/tiny") + "/threads:" + std::to_string(threads());
    for (bool shortForm : {false, true}) {
        const std::string form = shortForm ? "short" : "8s";
        for (auto* b : {benchmark::RegisterBenchmark(("A2xStream/" + form + t).c_str(), streamLive, shortForm),
                        benchmark::RegisterBenchmark(("BareOrt/" + form + t).c_str(), bareRuns, shortForm)})
            b->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("ZO_A2X_BENCH_THREADS")) {
        char exe[4096];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return 1;
        exe[n] = 0;
        std::string args;
        for (int i = 1; i < argc; ++i) args += std::string(" '") + argv[i] + "'";
        int status = 0;
        for (const char* w : {"0", "8"})
            for (const char* t : {"1", "4"}) {
                if (zobench::smokeRun() && std::string(w) != "0") continue;
                status |= std::system((std::string("ZO_A2X_BENCH_WEIGHT=") + w + " ZO_A2X_BENCH_THREADS=" + t + " '" +
                                       exe + "'" + args)
                                          .c_str());
            }
        return status ? 1 : 0;
    }
    benchmark::Initialize(&argc, argv);
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string cmd = "rm -rf '" + models().root + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
