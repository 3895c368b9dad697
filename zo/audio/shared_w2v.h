// The process-wide audio encoders of the audio-to-expression model: the 8 s
// encoder named by $W2V_ONNX and its optional short-window trunk/head pair,
// each loaded once per process under one mutex and never released, shared by
// every handle on any thread.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zo {

struct SharedW2v {
    std::mutex load;                        // serialises every load below
    Ort::Env* env = nullptr;                // log id "zo_a2x_w2v", created by the first load
    Ort::Session* w2v8Session = nullptr;
    Ort::Session* trunk = nullptr;
    Ort::Session* head = nullptr;
    std::string trunkOut;                   // name of the trunk's output 0
    std::atomic<int64_t> trunkFrames{0};    // G: trunk positions a window (0 until known)
    bool pairTried = false;
    std::mutex silenceMutex;
    std::vector<float> silenceFeats;        // 12 x 200 x 768, the 8 s encoder on 8 s of silence
};

SharedW2v& sharedW2v();

// Features a frame: 12 layers of 768.
constexpr int kW2vLayers = 12;
constexpr int kW2vChannels = 768;
constexpr int kW2vFeat = kW2vLayers * kW2vChannels;
constexpr int kW2v8Samples = 128000;
constexpr int kW2v8Frames = 200;

// True when VANTORIX_ENGINE_QUIET is exactly "1" and VANTORIX_DEBUG is not:
// the ONNX Runtime environments then log errors only.
bool a2xQuiet();
OrtLoggingLevel a2xLogLevel();

// Appends the CUDA provider to `options` when ZO_A2X_CUDA is exactly "1" and
// `tag` is exactly "w2v"; a failed append prints its line and leaves the
// options on the CPU provider.
void appendA2xCuda(Ort::SessionOptions& options, const char* tag);

// Session options of a shared-encoder session (threads <= 0: coreThreads).
Ort::SessionOptions sharedW2vOptions(int threads);

// True when the trunk and head sessions exist after the call. Looks for the
// pair once per process; later calls return what the first one found.
bool loadShortWindowPair(int threads, const std::string& w2vPath);

// The shared 8 s session, loaded on the first call (whatever path later calls
// give). Throws ONNX Runtime's error when it cannot be loaded.
Ort::Session* loadSharedW2v8(const std::string& path, int threads);

// Opens a session in the shared environment; a refusal naming "Gelu" and
// "float16" reopens once at the basic optimisation level (the options keep
// that level).
std::unique_ptr<Ort::Session> openW2vSession(const std::string& path, Ort::SessionOptions& options);

// Runs the 8 s encoder on one normalised window of 128000 samples and
// returns "audio_emb", checked to hold at least 12 x 200 x 768 floats.
Ort::Value runW2v8(Ort::Session& session, float* window);

}  // namespace zo
