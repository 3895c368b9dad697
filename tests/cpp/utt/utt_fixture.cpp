/*
 * Builds once per process a cache of generated avatar bundles and an audio encoder under the temp
 * directory, and gives live utt tests helpers around it. fixtures() memoizes build(), and open()
 * calls it before making an engine, so W2V_ONNX is set before any session starts. Live owns an
 * engine and its session and destroys the session first. The other helpers make synthetic speech,
 * pull frames with the keypoints they were drawn from, poll conditions, count threads and capture
 * stderr.
 */
#include "utt/utt_fixture.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "common/fixture.h"
#include "zo/bundle/fs.h"
#include "zo/bundle/imx.h"
#include "zo/utt/session.h"

namespace utttest {

namespace {

// Hashes a fixed label plus the text of each listed generator source; editing any of them gives a
// new folder name, so stale fixtures are never reused.
std::string generatorKey() {
    std::string text = "bundle no_steady enc cone_gather+b24";  // what build() writes
    for (const char* f : {"__init__.py", "a2x.py", "audio_encoders.py", "graphs.py", "identity.py", "director.py",
                          "realdirector.py", "warpgraph.py", "driver.py", "motion.py", "lips.py", "manifest.py",
                          "pastemask.py", "teeth.py"})
        text += zotest::readFile(zotest::sourceDir() + "/tools/avatargen/" + f);
    return std::to_string(std::hash<std::string>{}(text));
}

Fixtures build() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when set and non-empty, otherwise /tmp.
    const std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/zo-utt-fixtures-" + generatorKey();
    Fixtures f{root + "/bundle", root + "/no_steady", root + "/enc", root + "/cone_gather"};
    if (!zo::pathExists(root)) {
        // Written beside the final folder and renamed into place, so
        // concurrent test processes see all of it or make their own.
        const std::string work = root + ".tmp-" + std::to_string(::getpid());
        // Clears any folder left by an earlier process that had the same pid.
        zo::removeTree(work);
        zo::makeDirs(work);
        const std::string shape = " --width 64 --height 64 --crop 32 --frames 8 --drive-face";
        zotest::runAvatarGen("'" + work + "/enc'", "avatargen.audio_encoders");
        zotest::runAvatarGen("'" + work + "/bundle'" + shape + " --extra '{\"director_variants\": [\"b24_fp32\"]}'");
        zotest::runAvatarGen("'" + work + "/no_steady'" + shape);
        zotest::runAvatarGen("'" + work + "/cone_gather'" + shape + " --extra '{\"director\": {\"cone_gather\": true}, "
                             "\"director_variants\": [\"b24_fp32\"]}'");
        // A failed rename means the folder is not ours; typically another process put its folder
        // there first, and ours is thrown away.
        if (std::rename(work.c_str(), root.c_str()) != 0) zo::removeTree(work);
    }
    ::setenv("W2V_ONNX", (f.encoders + "/audio_encoder.onnx").c_str(), 1);
    return f;
}

}  // namespace

const Fixtures& fixtures() {
    // A function-local static is built once even when several threads call this at the same time.
    static const Fixtures f = build();
    return f;
}

std::string motionDir(const std::string& bundle) { return bundle + "/motion"; }

std::vector<int16_t> speech(int samples, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    // A negative count gives an empty vector.
    std::vector<int16_t> x(size_t(std::max(samples, 0)));
    for (size_t i = 0; i < x.size(); ++i) {
        // 0.2 s syllables: loud for 0.14 s, nearly silent for 0.06 s.
        const size_t phase = i % 3200;
        // For example, phase 1120 is halfway through the loud part, so env = sin(pi/2) = 1 and the
        // sample is 9000 times a unit normal draw, clamped to the int16 range. The same seed
        // always gives the same samples.
        const float env = phase < 2240 ? std::sin(float(M_PI) * float(phase) / 2240.0f) : 0.02f;
        const float v = 9000.0f * env * noise(rng);
        x[i] = int16_t(std::max(-32768.0f, std::min(32767.0f, v)));
    }
    return x;
}

Live::~Live() {
    // The session goes first, since it was created on the engine.
    zo_utt_destroy(session);
    zo_destroy(engine);
}

zo_utt_opts defaultOpts() {
    zo_utt_opts o{};
    return o;
}

std::unique_ptr<Live> open(const std::string& bundle, zo_utt_opts opts) {
    fixtures();
    auto live = std::make_unique<Live>();
    live->engine = zo_create(bundle.c_str(), "render", 1, "");
    EXPECT_NE(live->engine, nullptr) << zo_last_error();
    if (!live->engine) return live;
    // `opts` is a copy, so filling in motion_dir never touches the caller's options; the pointer
    // stays valid while `bundle` lives.
    if (!opts.motion_dir) opts.motion_dir = bundle.c_str();
    live->session = zo_utt_create(live->engine, &opts);
    EXPECT_NE(live->session, nullptr) << zo_utt_last_error();
    return live;
}

int waitReady(zo_utt* s, double seconds) {
    int r = 0;
    eventually([&] { return (r = zo_utt_ready(s)) != 0; }, seconds);
    return r;
}

// Polls every 300 µs until `done` accepts the frames. After each frame it copies the session's
// last-pulled keypoints under the session lock, and it keeps the pixels only when asked. On
// timeout it records a failure and returns what it has.
std::vector<Frame> pullUntil(Live& live, const std::function<bool(const std::vector<Frame>&)>& done, bool keepPixels,
                             double seconds) {
    std::vector<Frame> got;
    std::vector<uint8_t> buf(live.frameBytes());
    auto& s = *reinterpret_cast<zo::utt::UttSession*>(live.session);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done(got)) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "pullUntil: gave up after " << got.size() << " frames";
            break;
        }
        Frame f;
        if (zo_utt_pull_frame(live.session, buf.data(), buf.size(), &f.info) != 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            continue;
        }
        {
            std::lock_guard<std::mutex> g(s.lock);
            std::memcpy(f.kp, s.lastPulledKp, sizeof f.kp);
        }
        if (keepPixels) f.pixels = buf;
        got.push_back(std::move(f));
    }
    return got;
}

bool eventually(const std::function<bool()>& cond, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is checked before any sleep, so one that already holds returns at once.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int threadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

std::string captureStderr(const std::function<void()>& fn) {
    // Flushes before redirecting so text buffered earlier does not land in the file, and again
    // after fn so fn's buffered text does.
    std::fflush(stderr);
    char path[] = "/tmp/zo-utt-stderr-XXXXXX";
    const int fd = ::mkstemp(path);
    const int saved = ::dup(2);
    ::dup2(fd, 2);
    fn();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    std::string text = zotest::readFile(path);
    ::unlink(path);
    return text;
}

}  // namespace utttest
