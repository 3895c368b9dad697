// The director runner: one avatar's director model opened in ONNX Runtime,
// with every input and the output bound once to buffers of their own, and,
// when the source cone is hoisted, the cone's own session, a two-slot ring of
// cone results and the worker thread that prefetches the next source frame's
// cone while the current frame renders.
//
// Renderer::load builds one (the only way to get one); render() fills the
// bound buffers for up to `batch` frames and runs the graph.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zo/bundle/manifest.h"

namespace zo {

class Identity;
class LipMap;

// The walk state the cone prefetch predicts from.
struct SiWalk {
    int32_t lastSi = -1;
    int32_t step = 1;
    bool wrapped = false;
};

// One slot of the cone ring: the boundary tensor of source frame `si`
// (-1 while empty or being filled).
struct ConeSlot {
    int32_t si = -1;
    std::vector<float> buffer;  // coneBoundaryElems floats
    Ort::Value tensor{nullptr};  // {batch, C, crop, crop} over `buffer`
};

class Renderer {
public:
    // An empty renderer; only Renderer::load makes one.
    Renderer();
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Builds a renderer for the bundle's member "model_<modelKey>.onnx" into
    // `out` (which holds it from the start and is reset when the load fails).
    // threads < 1 uses the engine's worker count; ep "" is ONNX Runtime's CPU
    // provider. Throws on every refusal; nothing is left running.
    static void load(std::unique_ptr<Renderer>& out, const Manifest& manifest, Identity& identity,
                     const std::string& modelKey, int threads, const std::string& ep);

    // Renders n frames (1 <= n <= batch): source indices si[k], source and
    // driving keypoints xs/xd (63 floats a frame). Frame k of the result is
    // at k * crop * crop * 3 (three planes); valid until the next render.
    const float* render(const int32_t* si, const float* xs, const float* xd, int n);

    int batch() const { return batch_; }
    const std::string& epName() const { return epName_; }
    const std::string& loadNote() const { return loadNote_; }

    // The graph's crop side and whether the source cone runs in its own session.
    int32_t crop() const { return crop_; }
    bool coneHoisted() const { return static_cast<bool>(coneSession); }
    // Milliseconds spent in the director's Run and the number of Runs.
    double runMsTotal() const { return runMsTotal_; }
    int32_t runCount() const { return runCount_; }

    // ---- the load's steps, open for the tests ---------------------------
    // Opens the director session (options, provider, domains, rewrites).
    void openDirector(int& threads, const Manifest& manifest, const std::string& modelKey, const std::string& ep);
    // Rewrites the member's bytes and decides the hoist; true when the cone
    // was hoisted (session and coneSession open). Otherwise the rewritten
    // bytes are left in `rewritten` for openDirector.
    bool rewriteDirector(const Manifest& manifest, const std::string& modelKey, bool coreml,
                         const std::string& unitText, bool gsRewriteOff, std::vector<uint8_t>& rewritten);

private:
    int32_t acquireConeSlot(int32_t si);
    void releaseConeSlot(int32_t next);
    void sourceConeJob(int32_t si, int32_t slot, std::unique_lock<std::mutex>& lock);
    void sourceConeWorker();
    void widenPrior(int32_t si, float* dst);
    friend struct RendererProbe;

    std::string epName_;
    Ort::Env env{nullptr};
    Ort::SessionOptions sessionOptions{nullptr};
    std::unique_ptr<Ort::Session> session;
    std::unique_ptr<Ort::IoBinding> binding;
    Ort::RunOptions runOptions{nullptr};
    bool profiling = false;
    double runMsTotal_ = 0;
    int32_t runCount_ = 0;
    Identity* identity = nullptr;
    int32_t batch_ = 0;
    int32_t crop_ = 0;
    uint64_t pooledPerFrame = 0;
    uint64_t rgbPerFrame = 0;
    uint64_t fsRedPerFrame = 0;
    bool featSynth = false;
    std::vector<float> pooledIn;
    std::vector<float> pRgbIn;
    std::vector<float> fsRedIn;
    std::vector<float> kpDrivingIn;
    std::vector<float> kpSourceIn;
    std::vector<float> rgbOut;
    std::vector<Ort::Value> boundValues;
    std::unique_ptr<LipMap> lipMap;
    std::vector<float> lipDeliveryIn;
    bool hasLipDelivery = false;
    std::string loadNote_;
    std::unique_ptr<Ort::Session> coneSession;
    std::unique_ptr<Ort::IoBinding> coneBinding;
    Ort::Value conePrgbValue{nullptr};
    std::string coneBoundaryName;
    uint64_t coneBoundaryElems = 0;
    ConeSlot coneRing[2];
    std::thread coneWorker;
    std::mutex coneMutex;
    std::condition_variable coneCv;
    int32_t coneRequestSi = -1;
    int32_t coneRequestSlot = -1;
    int32_t coneSlotInUse = -1;
    bool coneStop = false;
    std::string coneError;
    SiWalk walk;  // lastSi -1, step +1, not wrapped
    int32_t coneCallerJobs = 0;  // cone jobs the rendering thread ran itself
    // Scratch for a warp-prior frame copied out of the prior video's cursor.
    std::vector<uint16_t> priorScratch;
};

// The member "model_" + variant + ".onnx" of the bundle. A variant holding
// "/", "\" or ".." would name a file outside the bundle and is refused with
// a "Renderer: " runtime error.
std::string directorMemberPath(const Manifest& manifest, const std::string& variant);

// dir + "/.coreml_cache/ort" + the loaded ONNX Runtime's version ("unknown"
// when it reports none). Builds the text only.
std::string coremlCacheDir(const std::string& dir);

// Writes "[zo] ERROR: <message>" to stderr and throws "Renderer: <message>",
// the refusal of a bundle published before compose v2.
[[noreturn]] void refuseLegacyCompose(const Manifest& manifest, const std::string& modelKey,
                                      const std::string& reason);

// The CoreML "MLComputeUnits" value of a unit text: "cpu" CPUOnly, "gpu"
// CPUAndGPU, "ane" CPUAndNeuralEngine, anything else "ALL".
const char* coremlComputeUnits(const std::string& unitText);

// Records si in the walk and returns the source index to prefetch next
// (nt = the identity's frame count).
int32_t predictNextSourceIndex(SiWalk& walk, int32_t si, int32_t nt);

}  // namespace zo
