// Soak of the live utterance session on the demo-sized avatar (256 x 256
// frames, 128-pixel crop, the steady-chunk director b24_fp32): utterances of
// 10 s pushed back to back (kept about two seconds ahead of what was pulled),
// frames pulled as they come, on 1 and 4 engine threads; beside it the serial
// loop a host would write instead with the same calls on one thread (model
// push/avail/pull, zo_render_kp_crop, zo_paste_crop per frame).
//
// Reported per run: speech frames per second and the resident memory after
// every minute of audio, and its growth after the first minute. The audio
// length defaults to 1 minute a run; ZO_UTT_SOAK_MINUTES=10 gives the long
// soak.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zo/zo.h"
#include "zo/zo_a2x.h"

namespace {

constexpr int kUtteranceSeconds = 10;
constexpr int kRate = 16000;
constexpr int kHop = 640;

double minutes() {
    const char* m = std::getenv("ZO_UTT_SOAK_MINUTES");
    const double v = m ? std::atof(m) : 1.0;
    return v > 0 ? v : 1.0;
}

const std::string& bundle() {
    static const std::string dir = [] {
        const std::string root = "/tmp/zo_bench_utt_" + std::to_string(getpid());
        const std::string gen = "cd '" ZO_SOURCE_DIR "/tools' && '" ZO_PYTHON "' -m ";
        const std::string cmd = gen + "avatargen.audio_encoders '" + root + "/enc' >/dev/null && " + gen +
                                "avatargen '" + root + "/bundle' --width 256 --height 256 --crop 128 --frames 25 " +
                                "--extra '{\"director_variants\": [\"b24_fp32\"]}' >/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot generate the avatar: " + cmd);
        ::setenv("W2V_ONNX", (root + "/enc/audio_encoder.onnx").c_str(), 1);
        ::setenv("VANTORIX_ENGINE_QUIET", "1", 1);
        return root + "/bundle";
    }();
    return dir;
}

std::vector<int16_t> utterance(uint32_t seed) {
    std::vector<int16_t> x(size_t(kUtteranceSeconds) * kRate);
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 6000.0f);
    for (size_t i = 0; i < x.size(); ++i) {
        const float env = (i / 3200) % 5 ? 1.0f : 0.05f;  // syllables and short pauses
        x[i] = int16_t(std::max(-32768.0f, std::min(32767.0f, env * n(rng))));
    }
    return x;
}

double rssMiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Resident memory after each minute of audio; growth = last - first.
struct MemoryLog {
    std::vector<double> perMinute;
    void note(const char* what, int threads, double minute) {
        perMinute.push_back(rssMiB());
        std::fprintf(stderr, "[soak] %s threads=%d minute %.0f: resident %.1f MiB\n", what, threads, minute,
                     perMinute.back());
    }
    double growth() const { return perMinute.size() < 2 ? 0.0 : perMinute.back() - perMinute.front(); }
};

void BM_LiveSession(benchmark::State& state) {
    const int threads = int(state.range(0));
    const std::string& dir = bundle();
    const long total = long(minutes() * 60 * kRate);
    for (auto _ : state) {
        zo_engine* e = zo_create(dir.c_str(), "render", threads, "");
        zo_utt* s = e ? zo_utt_open(e, dir.c_str()) : nullptr;
        if (!s) {
            state.SkipWithError(e ? zo_utt_last_error() : zo_last_error());
            zo_destroy(e);
            return;
        }
        while (zo_utt_ready(s) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::vector<uint8_t> rgb(size_t(zo_width(e)) * size_t(zo_height(e)) * 3);
        MemoryLog mem;
        long pushed = 0, speech = 0, nextMinute = 60L * kRate;
        uint32_t seed = 1;
        const double t0 = now();
        while (pushed < total) {
            const std::vector<int16_t> x = utterance(seed++);
            const long first = speech;
            const long frames = long(x.size()) / kHop;
            size_t at = 0;
            bool ended = false;
            zo_utt_frame_info info;
            while (speech - first < frames) {
                while (at < x.size() && long(at) < (speech - first + 50) * kHop) {
                    zo_utt_push_audio(s, x.data() + at, kHop);
                    at += kHop;
                }
                if (at >= x.size() && !ended) {
                    zo_utt_end_utterance(s);
                    ended = true;
                }
                if (zo_utt_pull_frame(s, rgb.data(), rgb.size(), &info) == 1) {
                    speech += info.kind == 1;
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            pushed += long(x.size());
            if (pushed >= nextMinute) {
                mem.note("session", threads, double(nextMinute) / (60.0 * kRate));
                nextMinute += 60L * kRate;
            }
        }
        const double secs = now() - t0;
        state.counters["fps"] = double(speech) / secs;
        state.counters["audio_s"] = double(pushed) / kRate;
        state.counters["rss_MiB"] = mem.perMinute.empty() ? rssMiB() : mem.perMinute.back();
        state.counters["rss_growth_MiB"] = mem.growth();
        zo_utt_destroy(s);
        zo_destroy(e);
    }
}

void BM_SerialLoop(benchmark::State& state) {
    const int threads = int(state.range(0));
    const std::string& dir = bundle();
    const long total = long(minutes() * 60 * kRate);
    for (auto _ : state) {
        zo_engine* e = zo_create(dir.c_str(), "render", threads, "");
        ZoA2x* a = e ? zo_a2x_create(dir.c_str(), threads) : nullptr;
        if (!a) {
            state.SkipWithError(e ? zo_a2x_last_error() : zo_last_error());
            zo_destroy(e);
            return;
        }
        std::vector<uint8_t> rgb(size_t(zo_width(e)) * size_t(zo_height(e)) * 3);
        std::vector<float> f(kHop);
        MemoryLog mem;
        long pushed = 0, frames = 0, nextMinute = 60L * kRate;
        uint32_t seed = 1;
        bool ok = true;
        auto drain = [&] {
            int si;
            float xs[63], xd[63];
            while (ok && zo_a2x_pull(a, &si, xs, xd, 1) == 1) {
                const float* crop = zo_render_kp_crop(e, si, xs, xd);
                ok = crop && zo_paste_crop(e, si, crop, rgb.data(), rgb.size()) == 1;
                ++frames;
            }
        };
        const double t0 = now();
        while (ok && pushed < total) {
            const std::vector<int16_t> x = utterance(seed++);
            zo_a2x_reset(a, -1, 1, 1);
            for (size_t at = 0; at < x.size() && ok; at += kHop) {
                for (int i = 0; i < kHop; ++i) f[size_t(i)] = float(x[at + size_t(i)]) * (1.0f / 32768.0f);
                zo_a2x_push(a, f.data(), kHop);
                zo_a2x_avail(a);
                drain();
            }
            zo_a2x_finish(a);
            while (ok && zo_a2x_avail(a) > 0) drain();
            drain();
            pushed += long(x.size());
            if (pushed >= nextMinute) {
                mem.note("serial", threads, double(nextMinute) / (60.0 * kRate));
                nextMinute += 60L * kRate;
            }
        }
        if (!ok) state.SkipWithError(zo_last_error());
        const double secs = now() - t0;
        state.counters["fps"] = double(frames) / secs;
        state.counters["audio_s"] = double(pushed) / kRate;
        state.counters["rss_MiB"] = mem.perMinute.empty() ? rssMiB() : mem.perMinute.back();
        state.counters["rss_growth_MiB"] = mem.growth();
        zo_a2x_destroy(a);
        zo_destroy(e);
    }
}

BENCHMARK(BM_LiveSession)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SerialLoop)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
