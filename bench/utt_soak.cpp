// Soak of the live utterance session on the demo-sized avatar (256 x 256
// frames, 128-pixel crop) beside the serial loop a host would write instead
// with the same exported calls on one thread (model push/avail/pull,
// zo_render_kp_crop, zo_paste_crop per frame). Utterances of 10 s are pushed
// back to back (kept about two seconds ahead of what was pulled) and frames are
// pulled as they come.
//
// Each benchmark (engine threads, pipeline paste on or off) runs rounds of
// four, one after the other so that the machine's load falls on all of them
// alike: the loop; the session as it comes (speech rendered in chunks of 24
// through the steady-chunk director b24_fp32 once an utterance is under way,
// stage A waiting for each reply of the motion worker); the session with the
// steady-chunk director switched off, so that it renders every frame through
// the engine's director as the loop does; and that session with hybrid
// stepping, where stage A does not wait for the motion worker's replies (the
// audio-to-expression model ignores the eager step, so only the waiting
// changes). Reported: the median speech frames per second of each over the
// rounds, each session's speed-up over the loop (x_chunks, x_director,
// x_director_hybrid), the loop's time per frame by step, where each session
// thread spends its time (stage clocks: stage A rendering, delivering,
// waiting for the motion worker's reply or idle; the motion worker busy; the
// paste stage busy, idle or waiting for ring room, as shares of the run's
// wall time, summed over the runs of each kind), and the largest
// resident-memory growth within a session run and a loop run (memory is
// logged when the run starts and after every minute of audio). The session
// also renders the six ramp frames after each utterance; the loop renders
// speech only.
//
// BM_SessionCycles opens and closes sessions (engine and session, one
// utterance each) one after the other in the same process, as a long-lived
// host does, and reports the resident memory after each close: a leak keeps
// growing, a cache stops.
//
// ZO_UTT_SOAK_MINUTES (default 1) sets the audio of one run, ZO_UTT_SOAK_ROUNDS
// (default 3) the rounds, ZO_UTT_SOAK_CYCLES (default 12) the open/close
// cycles; ZO_UTT_SOAK_MINUTES=10 ZO_UTT_SOAK_ROUNDS=1 is the long soak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zo/bundle/fs.h"
#include "zo/utt/session.h"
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
        static const std::string keep = root;
        std::atexit([] { zo::removeTree(keep); });
        const std::string gen = "cd '" ZO_SOURCE_DIR "/tools' && '" ZO_PYTHON "' -m ";
        const std::string cmd = gen + "avatargen.audio_encoders '" + root + "/enc' >/dev/null && " + gen +
                                "avatargen '" + root + "/bundle' --width 256 --height 256 --crop 128 --frames 25 " +
                                "--extra '{\"director_variants\": [\"b24_fp32\"]}' >/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot generate the avatar: " + cmd);
        ::setenv("W2V_ONNX", (root + "/enc/audio_encoder.onnx").c_str(), 1);
        ::setenv("VANTORIX_ENGINE_QUIET", "1", 1);
        ::unsetenv("ZO_UTT_HYBRID");  // each session states its stepping in its options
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

// CPU seconds of every thread of the process so far.
double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Resident memory at the start and after each minute of audio; growth = last - first.
struct MemoryLog {
    std::vector<double> perMinute;
    void note(const char* what, int threads, double minute) {
        perMinute.push_back(rssMiB());
        std::fprintf(stderr, "[soak] %s threads=%d minute %.0f: resident %.1f MiB\n", what, threads, minute,
                     perMinute.back());
    }
    double growth() const { return perMinute.size() < 2 ? 0.0 : perMinute.back() - perMinute.front(); }
};

using zo::utt::StageTime;
constexpr int kStageTimes = int(StageTime::Count);
const char* const kStageNames[kStageTimes] = {"a_render", "a_deliver", "a_reply_wait", "a_idle",    "motion_busy",
                                              "motion_idle", "paste_busy", "paste_idle", "paste_room_wait"};

// One run's speech frames per second, the cores it kept busy (CPU time over
// wall time), its memory log and, for a session, its stage clocks in seconds.
struct Run {
    double fps = 0;
    double cores = 0;
    double growth = 0;
    double rss = 0;
    double seconds = 0;
    double stageS[kStageTimes] = {};
};

// Stage clocks summed over runs, reported as shares of their wall time.
struct StageShares {
    double wallS = 0, stageS[kStageTimes] = {};
    void add(const Run& r) {
        wallS += r.seconds;
        for (int i = 0; i < kStageTimes; ++i) stageS[i] += r.stageS[i];
    }
    std::string line() const {
        std::string s;
        for (int i = 0; i < kStageTimes; ++i) {
            char b[64];
            std::snprintf(b, sizeof b, " %s=%.0f%%", kStageNames[i], wallS > 0 ? 100.0 * stageS[i] / wallS : 0.0);
            s += b;
        }
        return s;
    }
    void report(benchmark::State& state, const char* prefix) const {
        for (int i = 0; i < kStageTimes; ++i)
            state.counters[std::string(prefix) + kStageNames[i] + "_pct"] =
                wallS > 0 ? 100.0 * stageS[i] / wallS : 0.0;
    }
};

// The live session: steady "" is the session's own steady-chunk director,
// "-" none (every frame through the engine's director); hybrid -2 turns
// hybrid stepping on, 0 leaves it off (ZO_UTT_HYBRID is unset at start).
Run liveSession(int threads, bool pipelinePaste, const char* steady, int32_t hybrid, const char* what,
               double seconds = minutes() * 60) {
    const std::string& dir = bundle();
    const long total = long(seconds * kRate);
    ::setenv("ZO_UTT_PIPELINE_PASTE", pipelinePaste ? "1" : "0", 1);
    zo_engine* e = zo_create(dir.c_str(), "render", threads, "");
    zo_utt_opts opts;
    std::memset(&opts, 0, sizeof opts);
    opts.motion_dir = dir.c_str();
    opts.steady_model = steady;
    opts.hybrid = hybrid;
    zo_utt* s = e ? zo_utt_create(e, &opts) : nullptr;
    ::unsetenv("ZO_UTT_PIPELINE_PASTE");
    if (!s) {
        const std::string why = e ? zo_utt_last_error() : zo_last_error();
        zo_destroy(e);
        throw std::runtime_error(why);
    }
    while (zo_utt_ready(s) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::vector<uint8_t> rgb(size_t(zo_width(e)) * size_t(zo_height(e)) * 3);
    MemoryLog mem;
    mem.note(what, threads, 0);
    long pushed = 0, speech = 0, nextMinute = 60L * kRate;
    uint32_t seed = 1;
    const auto& clocks = reinterpret_cast<zo::utt::UttSession*>(s)->stageNs;
    int64_t ns0[kStageTimes];
    for (int i = 0; i < kStageTimes; ++i) ns0[i] = clocks[i].load();
    const double t0 = now(), c0 = cpuSeconds();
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
            if (zo_utt_pull_frame(s, rgb.data(), rgb.size(), &info) == 1) speech += info.kind == 1;
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        pushed += long(x.size());
        if (pushed >= nextMinute) {
            mem.note(what, threads, double(nextMinute) / (60.0 * kRate));
            nextMinute += 60L * kRate;
        }
    }
    Run r;
    r.seconds = now() - t0;
    r.cores = (cpuSeconds() - c0) / r.seconds;
    r.fps = double(speech) / r.seconds;
    for (int i = 0; i < kStageTimes; ++i) r.stageS[i] = 1e-9 * double(clocks[i].load() - ns0[i]);
    r.growth = mem.growth();
    r.rss = mem.perMinute.back();
    zo_utt_destroy(s);
    zo_destroy(e);
    return r;
}

// The loop's time per frame by step, summed over its runs.
struct LoopSteps {
    double modelS = 0, renderS = 0, pasteS = 0;
    long frames = 0;
};

// Seconds since t, and t moved to now.
double lap(double& t) {
    const double n = now(), s = n - t;
    t = n;
    return s;
}

Run serialLoop(int threads, LoopSteps& steps) {
    const std::string& dir = bundle();
    const long total = long(minutes() * 60 * kRate);
    zo_engine* e = zo_create(dir.c_str(), "render", threads, "");
    ZoA2x* a = e ? zo_a2x_create(dir.c_str(), threads) : nullptr;
    if (!a) {
        const std::string why = e ? zo_a2x_last_error() : zo_last_error();
        zo_destroy(e);
        throw std::runtime_error(why);
    }
    std::vector<uint8_t> rgb(size_t(zo_width(e)) * size_t(zo_height(e)) * 3);
    std::vector<float> f(kHop);
    MemoryLog mem;
    mem.note("serial", threads, 0);
    long pushed = 0, frames = 0, nextMinute = 60L * kRate;
    uint32_t seed = 1;
    bool ok = true;
    double t = 0;
    auto drain = [&] {
        int si;
        float xs[63], xd[63];
        for (;;) {
            const int got = ok ? zo_a2x_pull(a, &si, xs, xd, 1) : 0;
            steps.modelS += lap(t);
            if (got != 1) break;
            const float* crop = zo_render_kp_crop(e, si, xs, xd);
            steps.renderS += lap(t);
            ok = crop && zo_paste_crop(e, si, crop, rgb.data(), rgb.size()) == 1;
            steps.pasteS += lap(t);
            ++frames;
        }
    };
    const double t0 = now(), c0 = cpuSeconds();
    while (ok && pushed < total) {
        const std::vector<int16_t> x = utterance(seed++);
        t = now();
        zo_a2x_reset(a, -1, 1, 1);
        for (size_t at = 0; at < x.size() && ok; at += kHop) {
            for (int i = 0; i < kHop; ++i) f[size_t(i)] = float(x[at + size_t(i)]) * (1.0f / 32768.0f);
            zo_a2x_push(a, f.data(), kHop);
            zo_a2x_avail(a);
            steps.modelS += lap(t);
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
    const double secs = now() - t0, cpu = cpuSeconds() - c0;
    const std::string why = ok ? "" : zo_last_error();
    zo_a2x_destroy(a);
    zo_destroy(e);
    if (!ok) throw std::runtime_error(why);
    steps.frames += frames;
    Run r;
    r.fps = double(frames) / secs;
    r.cores = cpu / secs;
    r.growth = mem.growth();
    r.rss = mem.perMinute.back();
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// A count from the environment: `fallback` when unset or below `least`.
int countFromEnv(const char* name, int least, int fallback) {
    const char* r = std::getenv(name);
    const int v = r ? std::atoi(r) : fallback;
    return v >= least ? v : fallback;
}

int rounds() { return countFromEnv("ZO_UTT_SOAK_ROUNDS", 1, 3); }

void BM_SessionVsLoop(benchmark::State& state) {
    const int threads = int(state.range(0));
    const bool pipelinePaste = state.range(1) != 0;
    // The three sessions of a round, each against the loop of the same round.
    struct Variant {
        const char* key;   // counter prefix
        const char* what;  // log name
        const char* steady;
        int32_t hybrid;
        std::vector<double> fps, ratio, cores;
        StageShares stages;
    };
    for (auto _ : state) {
        Variant vs[] = {{"chunks", "chunks", "", 0, {}, {}, {}, {}},
                        {"director", "director", "-", 0, {}, {}, {}, {}},
                        {"hybrid", "director, hybrid", "-", -2, {}, {}, {}, {}}};
        std::vector<double> loop, loopCores;
        double loopGrowth = 0, sessionGrowth = 0, rssChunks = 0, rssDirector = 0;
        LoopSteps steps;
        try {
            for (int r = 0; r < rounds(); ++r) {
                const Run l = serialLoop(threads, steps);
                loop.push_back(l.fps);
                loopCores.push_back(l.cores);
                loopGrowth = std::max(loopGrowth, l.growth);
                std::string line;
                for (Variant& v : vs) {
                    const Run run = liveSession(threads, pipelinePaste, v.steady, v.hybrid,
                                                (std::string("session (") + v.what + ")").c_str());
                    v.fps.push_back(run.fps);
                    v.ratio.push_back(run.fps / l.fps);
                    v.cores.push_back(run.cores);
                    v.stages.add(run);
                    StageShares one;
                    one.add(run);
                    std::fprintf(stderr, "[soak] stages, session (%s):%s\n", v.what, one.line().c_str());
                    sessionGrowth = std::max(sessionGrowth, run.growth);
                    (v.steady[0] ? rssDirector : rssChunks) = std::max(v.steady[0] ? rssDirector : rssChunks, run.rss);
                    char b[128];
                    std::snprintf(b, sizeof b, ", %s %.1f (x%.2f, %.1f cores)", v.what, run.fps, run.fps / l.fps,
                                  run.cores);
                    line += b;
                }
                std::fprintf(stderr, "[soak] threads=%d paste=%d round %d: loop %.1f fps (%.1f cores)%s\n", threads,
                             int(pipelinePaste), r + 1, l.fps, l.cores, line.c_str());
            }
        } catch (const std::exception& ex) {
            state.SkipWithError(ex.what());
            return;
        }
        // Each session's speed-up is the median of its rounds' ratios to the
        // loop run just before it, so a load change between rounds falls on
        // both sides of a ratio.
        state.counters["loop_fps"] = median(loop);
        state.counters["loop_cores"] = median(loopCores);
        for (const Variant& v : vs) {
            const std::string k = v.key;
            state.counters[k + "_fps"] = median(v.fps);
            state.counters["x_" + k] = median(v.ratio);
            state.counters[k + "_cores"] = median(v.cores);
            v.stages.report(state, (k + "_").c_str());
        }
        // The loop's time per frame by step: what the session's threads overlap.
        const double n = double(std::max(1L, steps.frames));
        state.counters["loop_model_ms"] = 1e3 * steps.modelS / n;
        state.counters["loop_render_ms"] = 1e3 * steps.renderS / n;
        state.counters["loop_paste_ms"] = 1e3 * steps.pasteS / n;
        state.counters["rss_chunks_MiB"] = rssChunks;
        state.counters["rss_director_MiB"] = rssDirector;
        state.counters["growth_session_MiB"] = sessionGrowth;
        state.counters["growth_loop_MiB"] = loopGrowth;
        state.counters["audio_s"] = minutes() * 60;
    }
}

int cycles() { return countFromEnv("ZO_UTT_SOAK_CYCLES", 2, 12); }

// Sessions opened and closed in one process: resident memory after each
// close. growth_MiB is last - first, growth_late_MiB the growth over the
// second half of the cycles (about 0 for memory that a cache keeps and
// reuses, as large as the first half's for a leak).
void BM_SessionCycles(benchmark::State& state) {
    const int threads = int(state.range(0));
    for (auto _ : state) {
        std::vector<double> rss;
        try {
            for (int c = 0; c < cycles(); ++c) {
                liveSession(threads, true, "", 0, "cycle", kUtteranceSeconds);
                rss.push_back(rssMiB());
                std::fprintf(stderr, "[soak] threads=%d cycle %d: resident after close %.1f MiB\n", threads, c + 1,
                             rss.back());
            }
        } catch (const std::exception& ex) {
            state.SkipWithError(ex.what());
            return;
        }
        const size_t half = rss.size() / 2;
        state.counters["rss_first_MiB"] = rss.front();
        state.counters["rss_last_MiB"] = rss.back();
        state.counters["growth_MiB"] = rss.back() - rss.front();
        state.counters["growth_late_MiB"] = rss.back() - rss[half - 1];
        state.counters["cycles"] = double(rss.size());
    }
}

BENCHMARK(BM_SessionCycles)->ArgName("threads")->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_SessionVsLoop)->ArgNames({"threads", "paste"})->ArgsProduct({{1, 4}, {1, 0}})->Iterations(1)
    ->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
