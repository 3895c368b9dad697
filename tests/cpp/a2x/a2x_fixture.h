// Fixtures of the a2x suite: generated model folders (shared by every test
// process of one generator version), audio, handles, and child processes for
// behaviour that is decided once per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zo/audio/a2x.h"
#include "zo/zo_a2x.h"

namespace a2xtest {

struct Fixtures {
    std::string enc;         // 8 s encoder with the short-window pair beside it
    std::string enc8;        // 8 s encoder alone
    std::string encLegacy;   // pair under its legacy names
    std::string encGelu;     // legacy names; the trunk is refused naming Gelu and float16
    std::string encW8Short;  // 8 s encoder whose output has 100 positions, alone
    std::string encTrunkT;   // trunk writing [1, 400, 640]
    std::string bundle;      // a2x members over 8 identity frames
    std::string bundleNoWidth;
    std::string bundleP10;   // 10 position rows
    std::string bundleTrap;  // decoder fails when ctx_t[0] > 1e30
    std::string bundleNt5;   // 5 identity frames
};
const Fixtures& fixtures();

std::string w2vIn(const std::string& encDir);  // encDir + "/audio_encoder.onnx"

enum class Form { Short, EightSecond };

// True when this process serves `form` (W2V_ONNX is then set to match).
// Otherwise the shared encoder was decided the other way by an earlier test
// of this process: the current test runs again in a fresh process, must
// pass there, and false is returned.
bool inForm(Form form);

bool isChild();
std::string currentTest();
// Runs this test program on `filter` in a child process with extra
// environment ("K=V K2=V2", shell-quoted by the caller), in `cwd` when given.
int runSelf(const std::string& filter, const std::string& env, std::string* output, const std::string& cwd = "");
size_t countOf(const std::string& text, const std::string& what);

// The window normalisation written plainly: every sample in order, zeros
// included (the reference the engine's version must match bit for bit).
void plainNormalise(std::vector<float>& x);

// Speech-like audio: bursts of shaped noise ("syllables") between pauses.
std::vector<float> speech(int samples, uint32_t seed = 1);

ZoA2x* open(const std::string& dir, int threads = 1);  // fails the test with the last error on NULL

struct Frames {
    std::vector<int> si;
    std::vector<float> xs, xd, wn;
    int count() const { return static_cast<int>(si.size()); }
};
// Pulls until nothing more comes (at most `limit` frames), n frames a call.
Frames pullAll(ZoA2x* h, int limit, int n = 1);

}  // namespace a2xtest
