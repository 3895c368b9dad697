// Soak of the live utterance session on the demo-sized avatar (256 x 256
// frames, 128-pixel crop) beside the serial loop a host would write instead
// with the same exported calls on one thread (model push/avail/pull,
// zo_render_kp_crop, zo_paste_crop per frame).
//
// Each benchmark (engine threads, pipeline paste on or off) opens, side by
// side in one process, the loop and three sessions: the session as it comes
// (speech rendered in chunks of 24 through the steady-chunk director b24_fp32
// once an utterance is under way, stage A waiting for each reply of the
// motion worker); the session with the steady-chunk director switched off, so
// that it renders every frame through the engine's director as the loop does;
// and that session with hybrid stepping, where stage A does not wait for the
// motion worker's replies (the audio-to-expression model ignores the eager
// step, so only the waiting changes). They take turns, one 10 s utterance
// each, the order rotating every turn, so that the machine's load falls on
// all four alike. A session's turn pushes its utterance about two seconds
// ahead of what was pulled, pulls frames as they come, and ends with the first
// idle frame after the utterance (its ramp frames and that idle frame are
// charged to it; the loop renders speech only).
//
// Reported: the speech frames per second of each, each session's speed-up
// over the loop (x_chunks, x_director, x_hybrid) beside the most that overlap
// alone can give (x_bound: the loop's frame time over the part of it stage A
// must still do, the render, and the composite with pipeline paste off), the
// cores each kept busy
// (CPU time over wall time, of the whole process during its turns), the
// loop's time per frame by step, where each session thread spends its time
// (stage clocks: stage A rendering, delivering, waiting for the motion
// worker's reply or idle; the motion worker busy; the paste stage busy, idle
// or waiting for ring room, as shares of the session's turns), and the
// process's resident memory, logged after opening and after every minute of
// audio of each (growth_MiB: last - first; growth_late_MiB: last - the first
// minute's, after the buffers were first touched).
//
// BM_SessionCycles opens and closes sessions (engine and session, one
// utterance each) one after the other in the same process, as a long-lived
// host does, and reports the resident memory after each close: a leak keeps
// growing, a cache stops.
//
// ZO_UTT_SOAK_MINUTES (default 1) sets the audio each of the four gets,
// ZO_UTT_SOAK_CYCLES (default 12) the open/close cycles; ZO_UTT_SOAK_MINUTES=10
// is the long soak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
    // Growth after the first minute, once every buffer has been touched.
    double lateGrowth() const { return perMinute.size() < 3 ? 0.0 : perMinute.back() - perMinute[1]; }
};

using zo::utt::StageTime;
constexpr int kStageTimes = int(StageTime::Count);
const char* const kStageNames[kStageTimes] = {"a_render", "a_deliver", "a_reply_wait", "a_idle",    "motion_busy",
                                              "motion_idle", "paste_busy", "paste_idle", "paste_room_wait"};

// Speech frames per second, the cores kept busy (CPU time over wall time),
// wall seconds and stage clocks in seconds of a runner's turns.
struct Run {
    double fps = 0;
    double cores = 0;
    double seconds = 0;
    double stageS[kStageTimes] = {};
};

// Stage clocks summed over turns, reported as shares of their wall time. The
// motion worker's and the paste stage's idle shares are what their other
// clocks leave: a wait that began in another runner's turn ends in this one.
struct StageShares {
    double wallS = 0, stageS[kStageTimes] = {};
    void add(const Run& r) {
        wallS += r.seconds;
        for (int i = 0; i < kStageTimes; ++i) stageS[i] += r.stageS[i];
    }
    double share(int i) const {
        auto pct = [&](StageTime t) { return wallS > 0 ? 100.0 * stageS[int(t)] / wallS : 0.0; };
        if (i == int(StageTime::MotionIdle)) return std::max(0.0, 100.0 - pct(StageTime::MotionBusy));
        if (i == int(StageTime::PasteIdle))
            return std::max(0.0, 100.0 - pct(StageTime::PasteBusy) - pct(StageTime::PasteRoom));
        return pct(StageTime(i));
    }
    std::string line() const {
        std::string s;
        for (int i = 0; i < kStageTimes; ++i) {
            char b[64];
            std::snprintf(b, sizeof b, " %s=%.0f%%", kStageNames[i], share(i));
            s += b;
        }
        return s;
    }
    void report(benchmark::State& state, const char* prefix) const {
        for (int i = 0; i < kStageTimes; ++i) state.counters[std::string(prefix) + kStageNames[i] + "_pct"] = share(i);
    }
};

// Clocks of the turns a runner has had: wall and CPU seconds, speech frames,
// stage clocks.
struct Tally {
    double seconds = 0, cpu = 0;
    long speech = 0;
    double stageS[kStageTimes] = {};
    Run run() const {
        Run r;
        r.seconds = seconds;
        r.fps = seconds > 0 ? double(speech) / seconds : 0;
        r.cores = seconds > 0 ? cpu / seconds : 0;
        for (int i = 0; i < kStageTimes; ++i) r.stageS[i] = stageS[i];
        return r;
    }
};

// A live session kept open across turns: steady "" is the session's own
// steady-chunk director, "-" none (every frame through the engine's
// director); hybrid -2 turns hybrid stepping on, 0 leaves it off
// (ZO_UTT_HYBRID is unset at start).
class SessionRunner {
public:
    SessionRunner(int threads, bool pipelinePaste, const char* steady, int32_t hybrid) {
        const std::string& dir = bundle();
        ::setenv("ZO_UTT_PIPELINE_PASTE", pipelinePaste ? "1" : "0", 1);
        e_ = zo_create(dir.c_str(), "render", threads, "");
        zo_utt_opts opts;
        std::memset(&opts, 0, sizeof opts);
        opts.motion_dir = dir.c_str();
        opts.steady_model = steady;
        opts.hybrid = hybrid;
        s_ = e_ ? zo_utt_create(e_, &opts) : nullptr;
        ::unsetenv("ZO_UTT_PIPELINE_PASTE");
        if (!s_) {
            const std::string why = e_ ? zo_utt_last_error() : zo_last_error();
            zo_destroy(e_);
            throw std::runtime_error(why);
        }
        while (zo_utt_ready(s_) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        rgb_.resize(size_t(zo_width(e_)) * size_t(zo_height(e_)) * 3);
    }
    ~SessionRunner() {
        zo_utt_destroy(s_);
        zo_destroy(e_);
    }
    SessionRunner(const SessionRunner&) = delete;
    SessionRunner& operator=(const SessionRunner&) = delete;

    // One utterance, pushed about two seconds ahead of what was pulled, its
    // frames pulled as they come. The clock runs from the first push until
    // the session is at rest again: its ramp frames and the first idle frame
    // after them are charged to this turn, not to the runner whose turn comes
    // next.
    void turn(const std::vector<int16_t>& x, Tally& t) {
        zo_utt_frame_info info;
        while (zo_utt_pull_frame(s_, rgb_.data(), rgb_.size(), &info) == 1) {
        }
        const auto& clocks = reinterpret_cast<zo::utt::UttSession*>(s_)->stageNs;
        int64_t ns0[kStageTimes];
        for (int i = 0; i < kStageTimes; ++i) ns0[i] = clocks[i].load();
        const double t0 = now(), c0 = cpuSeconds();
        const long frames = long(x.size()) / kHop;
        long speech = 0;
        size_t at = 0;
        bool ended = false;
        while (speech < frames) {
            while (at < x.size() && long(at) < (speech + 50) * kHop) {
                zo_utt_push_audio(s_, x.data() + at, kHop);
                at += kHop;
            }
            if (at >= x.size() && !ended) {
                zo_utt_end_utterance(s_);
                ended = true;
            }
            if (zo_utt_pull_frame(s_, rgb_.data(), rgb_.size(), &info) == 1) speech += info.kind == 1;
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Ramp frames, then the first idle frame: stage A is back at rest.
        for (bool idle = false; !idle;) {
            if (zo_utt_pull_frame(s_, rgb_.data(), rgb_.size(), &info) == 1) idle = info.kind == 0;
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        t.seconds += now() - t0;
        t.cpu += cpuSeconds() - c0;
        t.speech += speech;
        for (int i = 0; i < kStageTimes; ++i) t.stageS[i] += 1e-9 * double(clocks[i].load() - ns0[i]);
    }

private:
    zo_engine* e_ = nullptr;
    zo_utt* s_ = nullptr;
    std::vector<uint8_t> rgb_;
};

// The loop's time per frame by step, summed over its turns.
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

// The serial loop a host would write with the same exported calls on one
// thread, kept open across turns.
class LoopRunner {
public:
    explicit LoopRunner(int threads) {
        const std::string& dir = bundle();
        e_ = zo_create(dir.c_str(), "render", threads, "");
        a_ = e_ ? zo_a2x_create(dir.c_str(), threads) : nullptr;
        if (!a_) {
            const std::string why = e_ ? zo_a2x_last_error() : zo_last_error();
            zo_destroy(e_);
            throw std::runtime_error(why);
        }
        rgb_.resize(size_t(zo_width(e_)) * size_t(zo_height(e_)) * 3);
    }
    ~LoopRunner() {
        zo_a2x_destroy(a_);
        zo_destroy(e_);
    }
    LoopRunner(const LoopRunner&) = delete;
    LoopRunner& operator=(const LoopRunner&) = delete;

    void turn(const std::vector<int16_t>& x, Tally& tally, LoopSteps& steps) {
        std::vector<float> f(kHop);
        bool ok = true;
        long frames = 0;
        double t = 0;
        auto drain = [&] {
            int si;
            float xs[63], xd[63];
            for (;;) {
                const int got = ok ? zo_a2x_pull(a_, &si, xs, xd, 1) : 0;
                steps.modelS += lap(t);
                if (got != 1) break;
                const float* crop = zo_render_kp_crop(e_, si, xs, xd);
                steps.renderS += lap(t);
                ok = crop && zo_paste_crop(e_, si, crop, rgb_.data(), rgb_.size()) == 1;
                steps.pasteS += lap(t);
                ++frames;
            }
        };
        const double t0 = now(), c0 = cpuSeconds();
        t = t0;
        zo_a2x_reset(a_, -1, 1, 1);
        for (size_t at = 0; at < x.size() && ok; at += kHop) {
            for (int i = 0; i < kHop; ++i) f[size_t(i)] = float(x[at + size_t(i)]) * (1.0f / 32768.0f);
            zo_a2x_push(a_, f.data(), kHop);
            zo_a2x_avail(a_);
            steps.modelS += lap(t);
            drain();
        }
        zo_a2x_finish(a_);
        while (ok && zo_a2x_avail(a_) > 0) drain();
        drain();
        if (!ok) throw std::runtime_error(zo_last_error());
        tally.seconds += now() - t0;
        tally.cpu += cpuSeconds() - c0;
        tally.speech += frames;
        steps.frames += frames;
    }

private:
    zo_engine* e_ = nullptr;
    ZoA2x* a_ = nullptr;
    std::vector<uint8_t> rgb_;
};

// The loop and the three sessions are open side by side in one process and
// take turns, one utterance each, the order rotating every turn: a change in
// the machine's load falls on all four alike, and each speed-up compares the
// same stretch of time.
void BM_SessionVsLoop(benchmark::State& state) {
    const int threads = int(state.range(0));
    const bool pipelinePaste = state.range(1) != 0;
    struct Variant {
        const char* key;   // counter prefix
        const char* what;  // log name
        const char* steady;
        int32_t hybrid;
    };
    const Variant vs[] = {{"chunks", "chunks", "", 0}, {"director", "director", "-", 0},
                          {"hybrid", "director, hybrid", "-", -2}};
    constexpr int kSessions = 3;
    for (auto _ : state) {
        Tally loopT, sessionT[kSessions];
        LoopSteps steps;
        MemoryLog mem;
        try {
            LoopRunner loop(threads);
            std::unique_ptr<SessionRunner> sessions[kSessions];
            for (int v = 0; v < kSessions; ++v)
                sessions[v] = std::make_unique<SessionRunner>(threads, pipelinePaste, vs[v].steady, vs[v].hybrid);
            mem.note("loop and sessions", threads, 0);
            const int turns = std::max(1, int(std::ceil(minutes() * 60 / kUtteranceSeconds - 1e-9)));
            const int perMinute = 60 / kUtteranceSeconds;
            for (int t = 0; t < turns; ++t) {
                const std::vector<int16_t> x = utterance(uint32_t(t + 1));
                for (int k = 0; k < kSessions + 1; ++k) {
                    const int v = (t + k) % (kSessions + 1);  // v == kSessions: the loop
                    if (v == kSessions) loop.turn(x, loopT, steps);
                    else sessions[v]->turn(x, sessionT[v]);
                }
                if ((t + 1) % perMinute == 0) mem.note("loop and sessions", threads, double(t + 1) / perMinute);
            }
        } catch (const std::exception& ex) {
            state.SkipWithError(ex.what());
            return;
        }
        const Run l = loopT.run();
        std::string line;
        state.counters["loop_fps"] = l.fps;
        state.counters["loop_cores"] = l.cores;
        for (int v = 0; v < kSessions; ++v) {
            const Run r = sessionT[v].run();
            const std::string k = vs[v].key;
            StageShares shares;
            shares.add(r);
            std::fprintf(stderr, "[soak] stages, session (%s):%s\n", vs[v].what, shares.line().c_str());
            state.counters[k + "_fps"] = r.fps;
            state.counters["x_" + k] = r.fps / l.fps;
            state.counters[k + "_cores"] = r.cores;
            shares.report(state, (k + "_").c_str());
            char b[128];
            std::snprintf(b, sizeof b, ", %s %.1f (x%.2f, %.1f cores)", vs[v].what, r.fps, r.fps / l.fps, r.cores);
            line += b;
        }
        std::fprintf(stderr, "[soak] threads=%d paste=%d: loop %.1f fps (%.1f cores)%s\n", threads, int(pipelinePaste),
                     l.fps, l.cores, line.c_str());
        // The loop's time per frame by step: what the session's threads overlap.
        const double n = double(std::max(1L, steps.frames));
        state.counters["loop_model_ms"] = 1e3 * steps.modelS / n;
        state.counters["loop_render_ms"] = 1e3 * steps.renderS / n;
        state.counters["loop_paste_ms"] = 1e3 * steps.pasteS / n;
        // What overlap alone can give: stage A renders every frame the loop
        // renders (and, with pipeline paste off, composites it too), so a
        // pipeline that hid every other step of the loop would run at that
        // time per frame.
        const double loopS = steps.modelS + steps.renderS + steps.pasteS;
        const double stageA = std::max(1e-9, steps.renderS + (pipelinePaste ? 0.0 : steps.pasteS));
        state.counters["x_bound"] = loopS / stageA;
        std::fprintf(stderr, "[soak] threads=%d paste=%d: stage A's share of the loop's frame time is %.0f%%; hiding "
                     "the rest gives at most x%.2f\n", threads, int(pipelinePaste), 100.0 * stageA / std::max(1e-9, loopS),
                     loopS / stageA);
        state.counters["rss_MiB"] = mem.perMinute.back();
        state.counters["growth_MiB"] = mem.growth();
        state.counters["growth_late_MiB"] = mem.lateGrowth();
        state.counters["audio_s"] = double(loopT.speech) * kHop / kRate;
    }
}

// A count from the environment: `fallback` when unset or below `least`.
int countFromEnv(const char* name, int least, int fallback) {
    const char* r = std::getenv(name);
    const int v = r ? std::atoi(r) : fallback;
    return v >= least ? v : fallback;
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
                {
                    SessionRunner session(threads, true, "", 0);
                    Tally t;
                    session.turn(utterance(1), t);
                }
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
