// Fixtures of the plug-in suite: generated avatars and encoders (shared by
// every test process of one generator version), fresh child processes for
// opens whose environment writes persist, captured stderr, int16 speech,
// and engine tables that watch or replace libzo_core.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plugin/backend.h"
#include "plugin/engine_api.h"

namespace plugintest {

// The 8 s encoder's file name in `encoders`: one the plug-in's search knows.
inline constexpr const char* kEncoderName = "audio_encoder_fp32.onnx";

struct Fixtures {
    std::string avatar;   // 64 x 64 frames, crop 32, 10 frames (D = 10), directors "render" and "b1_fp32"
    std::string packed;   // the same avatar packed into a container
    std::string noAudio;  // the avatar without its audio-to-expression members
    std::string encoders; // the 8 s encoder (kEncoderName) and the short-window pair
};
const Fixtures& fixtures();

// The built plug-in library.
std::string pluginPath();

// Runs `body` in a fresh copy of this test program (this test only); the
// test fails when the body fails there. A body that ends the child with
// kSkipExit has found nothing to test: the result is then false.
inline constexpr int kSkipExit = 77;
bool inFreshProcess(const std::function<void()>& body);

// What `fn` wrote to stderr.
std::string captureStderr(const std::function<void()>& fn);

// Speech-like int16 PCM at 16 kHz.
std::vector<int16_t> speechPcm(int samples, uint32_t seed = 1);

// Points the encoder search at the generated encoders only (clears the
// variables the plug-in would otherwise take as set).
void useFixtureEncoders();

// libzo_core as bound by the plug-in's code (fails the test when it cannot be).
const plugin::EngineApi& realApi();

// libzo_core with the calls of opening recorded.
struct Spy {
    std::vector<std::string> resolved;  // member names asked of zo_bundle_resolve_member
    std::string bundle, variant, ep;
    int threads = 0, a2xThreads = 0, creates = 0, a2xCreates = 0, uttCreates = 0;
    zo_utt_opts uttOpts{};
    std::string uttMotionDir, uttEp, uttSteady;
};
Spy& spy();
// Installs the watching table (fresh counters) for the object's lifetime.
class SpyScope {
public:
    SpyScope();
    ~SpyScope();
};

// Opens a session over the plug-in's own code; null when be_open refused
// (its status in `status`).
BackendSession* openSession(const std::string& path, const OpenOptions* options = nullptr, int32_t* status = nullptr);

// Frame pixels of a session.
std::vector<uint8_t> frameBuffer(const BackendSession* s);

}  // namespace plugintest
