// The audio-to-motion front end and models: the log-mel of one feature block
// (21 frames) against NumPy computing the same formula, timed in the same
// run; the streaming motion model and the delta estimator as real-time
// factors on the generated models at 1 and 4 threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zo/audio/motion.h"
#include "zo/zo.h"
#include "bench/check.h"
#include "bench/shell.h"

namespace {

using zobench::run;

// The generated motion directory, the 8 s encoder and the frame decoder.
struct Models {
    std::string root;
    Models() {
        char tmpl[] = "/tmp/zo-bench-motion-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        const std::string py = "cd '" ZO_SOURCE_DIR "/tools' && '" ZO_PYTHON "' -m ";
        run(py + "avatargen.motion '" + root + "/m' --fca-stream '" + root + "/fca_stream.onnx'");
        run(py + "avatargen.audio_encoders '" + root + "/enc' --pair none");
    }
    ~Models() { std::system(("rm -rf '" + root + "'").c_str()); }
    std::string dir() const { return root + "/m"; }
};

const Models& models() {
    static Models m;
    return m;
}

std::vector<float> readFloats(const std::string& path) { return zo::motion::readFloatsExact(path, 0); }

std::vector<float> speech(size_t n) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> a(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / 16000.0;
        a[i] = float(0.3 * std::max(0.0, std::sin(2 * M_PI * 3.1 * t)) * std::sin(2 * M_PI * 150 * t)) + noise(rng);
    }
    return a;
}

// NumPy's time per block (its own timeit run) and its log-mel of speech(6480).
struct NumpyLogMel {
    double us = 0;
    std::vector<float> out;
};

const NumpyLogMel& numpyLogMel() {
    static const NumpyLogMel r = [] {
        const std::vector<float> block = speech(6480);
        const std::string in = models().root + "/block.f32", out = models().root + "/logmel.f32";
        FILE* f = std::fopen(in.c_str(), "wb");
        if (!f || std::fwrite(block.data(), 4, block.size(), f) != block.size()) throw std::runtime_error(in);
        std::fclose(f);
        NumpyLogMel n;
        n.us = std::stod(run("'" ZO_PYTHON "' '" ZO_SOURCE_DIR "/bench/logmel_numpy.py' '" + models().dir() +
                             "/hubert_stft_window.bin' '" + models().dir() + "/hubert_stft_binmat.bin' '" + in +
                             "' '" + out + "'"));
        n.out = readFloats(out);
        return n;
    }();
    return r;
}
double numpyMicros() { return numpyLogMel().us; }

// Checked before timing: the engine's log-mel of the block against NumPy's
// (the same formula; NumPy's FFT and matrix product round in their own
// order: measured within 1e-5): allowed 1e-4 on log values.
bool sameLogMel(benchmark::State& state, const std::vector<float>& ours) {
    const std::vector<float>& theirs = numpyLogMel().out;
    if (theirs.size() != ours.size()) {
        state.SkipWithError("output differs: NumPy's log-mel has another size");
        return false;
    }
    return zobench::closeOutput(state, ours.data(), theirs.data(), ours.size(), 1e-4, 1e-5, "log-mel against NumPy's");
}

void BM_LogMelBlock(benchmark::State& state) {
    const std::vector<float> window = readFloats(models().dir() + "/hubert_stft_window.bin");
    const std::vector<float> binmat = readFloats(models().dir() + "/hubert_stft_binmat.bin");
    const zo::motion::FftPlan plan;
    const zo::motion::MelBank bank(binmat.data());
    const std::vector<float> block = speech(6480);
    std::vector<float> out(1680);
    zo::motion::logMelBlock(block.data(), window.data(), bank, plan, out.data());
    if (!sameLogMel(state, out)) return;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        zo::motion::logMelBlock(block.data(), window.data(), bank, plan, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / state.iterations();
    state.counters["numpy_us"] = numpyMicros();
    state.counters["x_vs_numpy"] = numpyMicros() / us;
}

// The NumPy side of the comparison, as its own line (timed by timeit).
void BM_LogMelBlockNumpy(benchmark::State& state) {
    const double s = numpyMicros() * 1e-6;
    for (auto _ : state) state.SetIterationTime(s);
}

constexpr double kClipSeconds = 10.0;

// Seconds of audio handled per second of wall time since t0.
void setRealtime(benchmark::State& state, std::chrono::steady_clock::time_point t0) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["x_realtime"] = kClipSeconds * double(state.iterations()) / s;
}

// One 10 s utterance through the streaming model as a live caller drives it:
// 40 ms pushes, avail and pull after each, then finish and the rest.
void BM_MotionStream(benchmark::State& state) {
    const int threads = int(state.range(0));
    const int eager = int(state.range(1));
    zo_motion* h = zo_motion_create(models().dir().c_str(), threads, nullptr);
    if (!h) {
        state.SkipWithError(zo_motion_last_error());
        return;
    }
    zo_motion_set_eager(h, eager);
    const std::vector<float> audio = speech(size_t(kClipSeconds * 16000));
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int> si(256);
    std::vector<float> xs(63 * 256), xd(63 * 256);
    for (auto _ : state) {
        zo_motion_reset(h, 0, 1, 1);
        int pulled = 0;
        for (size_t at = 0; at < audio.size(); at += 640) {
            zo_motion_push(h, audio.data() + at, 640);
            if (zo_motion_avail(h) > 0) pulled += zo_motion_pull(h, si.data(), xs.data(), xd.data(), 256);
        }
        zo_motion_finish(h);
        while (int n = zo_motion_pull(h, si.data(), xs.data(), xd.data(), 256)) pulled += n;
        if (pulled != 250) state.SkipWithError("wrong frame count");
    }
    setRealtime(state, t0);
    zo_motion_destroy(h);
}

void BM_FcaDeltas(benchmark::State& state) {
    zo_fca* h = zo_fca_create((models().root + "/enc/audio_encoder.onnx").c_str(),
                            (models().root + "/fca_stream.onnx").c_str(), int(state.range(0)));
    if (!h) {
        state.SkipWithError(zo_fca_last_error());
        return;
    }
    const std::vector<float> audio = speech(size_t(kClipSeconds * 16000));
    std::vector<float> out(63 * 250);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (zo_fca_deltas(h, audio.data(), int(audio.size()), out.data(), 250) != 250)
            state.SkipWithError(zo_fca_last_error());
    }
    setRealtime(state, t0);
    zo_fca_destroy(h);
}

}  // namespace

BENCHMARK(BM_LogMelBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogMelBlockNumpy)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MotionStream)->ArgsProduct({{1, 4}, {0, 3}})->ArgNames({"threads", "eager"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FcaDeltas)->Arg(1)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
