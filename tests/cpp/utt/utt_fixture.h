// Fixtures of the live-session suite: a generated demo avatar with its
// audio-to-expression members, a motion directory and the shared audio
// encoder (made once per generator version and shared by the suite's
// processes), sessions over it, speech of exact lengths and frame pulls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zo/zo.h"

namespace utttest {

struct Fixtures {
    std::string bundle;      // a2x members, the steady-chunk director, NT 8
    std::string noSteady;    // the same avatar without the steady-chunk director
    std::string encoders;    // shared audio encoders (W2V_ONNX points here)
    std::string coneGather;  // directors (and b24_fp32) whose source cone fails on a prior value of 2 or more
};
// Generates the fixtures on first use and sets W2V_ONNX.
const Fixtures& fixtures();

// The motion directory (audio-to-motion model) inside a bundle.
std::string motionDir(const std::string& bundle);

// Speech-like int16 audio: bursts of loud shaped noise between quiet gaps.
std::vector<int16_t> speech(int samples, uint32_t seed = 1);

// An engine over a bundle and a session on it, destroyed in order.
struct Live {
    zo_engine* engine = nullptr;
    zo_utt* session = nullptr;
    Live() = default;
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
    ~Live();
    int width() const { return zo_width(engine); }
    int height() const { return zo_height(engine); }
    size_t frameBytes() const { return size_t(width()) * size_t(height()) * 3; }
};

// Opens the engine (1 thread, CPU) and a session with `opts` (motion_dir
// defaults to the bundle); fails the test when either is refused.
std::unique_ptr<Live> open(const std::string& bundle, zo_utt_opts opts = {});
zo_utt_opts defaultOpts();

// Polls zo_utt_ready until it is not 0 (at most `seconds`); returns the last value.
int waitReady(zo_utt* s, double seconds = 60);

// A pulled frame with the driving keypoints the session remembers for it.
struct Frame {
    zo_utt_frame_info info{};
    float kp[63] = {};
    std::vector<uint8_t> pixels;
};

// Pulls frames as they come until `done` says so (it sees every frame pulled
// so far) or `seconds` pass; returns what was pulled.
std::vector<Frame> pullUntil(Live& live, const std::function<bool(const std::vector<Frame>&)>& done,
                             bool keepPixels = false, double seconds = 90);

// Waits until `cond` holds (polled every millisecond) or `seconds` pass.
bool eventually(const std::function<bool()>& cond, double seconds = 30);

// Threads of this process (the entries of /proc/self/task).
int threadCount();

// Runs `fn` with stderr captured into the returned text.
std::string captureStderr(const std::function<void()>& fn);

}  // namespace utttest
