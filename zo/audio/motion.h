// The streaming audio-to-motion model: pushed 16 kHz speech becomes, frame by
// frame (640 samples, 40 ms), a source-frame index and two keypoint sets.
//
// A motion directory holds "meta.json", raw little-endian float32 tables and
// three networks: a student network (log-mel in, 1,024-wide audio features
// out), the lmdm network (80-frame motion windows) and a stitch network
// (source and driving keypoints in, stitched driving keypoints out).
// Feature blocks of 5 frames follow the audio, lmdm windows of 80 frames
// advance by 70, and an eager mode makes provisional frames available before
// their audio context is complete.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zo::motion {

constexpr int kSamplesPerFrame = 640;
constexpr int kRowLen = 265;       // motion row
constexpr int kCondLen = 1103;     // condition row
constexpr int kFeatLen = 1024;     // student feature width
constexpr int kInfoLen = 328;      // xs_info record
constexpr int kKpLen = 63;         // 21 keypoints x (x, y, z)
constexpr int kContextLen = 202;   // motion-row values carried as context and smoothed
constexpr int kMelBands = 80;
constexpr int kMelFrames = 21;
constexpr int kFftSize = 512;
constexpr int kFftBins = kFftSize / 2 + 1;  // 257
constexpr int kBlockSamples = 6480;         // audio window of one feature block
constexpr int kWindowFrames = 80;           // lmdm window
constexpr int kWindowStep = 70;
constexpr int kOverlap = kWindowFrames - kWindowStep;  // 10

// Number of 640-sample frames covering `samples` samples (rounded up).
inline int64_t audioFrames(int64_t samples) { return (samples + kSamplesPerFrame - 1) / kSamplesPerFrame; }

// The number after `key` in a metadata text that is scanned, not parsed: the
// first occurrence of the quoted key anywhere, then the first ':' after it,
// then the longest decimal number after optional blanks (0 when none).
// Missing: the default, or "meta.json: missing <key>" when required; no ':'
// after the key: "meta.json: bad <key>".
double readMetaNumber(const std::string& text, const std::string& key, double def, bool required);

// A meta count truncated toward zero; outside the 32-bit range (or not a
// number) it is refused: "meta.json: <key> out of range".
int32_t metaCount(double v, const std::string& key);

// A headerless little-endian float32 file of exactly `count` values (0: any
// count). Trailing bytes beyond a multiple of 4 are ignored.
std::vector<float> readFloatsExact(const std::string& path, size_t count);

// The CoreML compute units an execution-provider text selects: nullopt for
// the empty text (the CPU provider), "ALL", "CPUOnly", "CPUAndGPU" or
// "CPUAndNeuralEngine" for "coreml" forms; any other text is refused with
// "zo_motion: unknown ep '<ep>'".
std::optional<std::string> coremlComputeUnits(const std::string& ep);

// The eager step in frames: `eager` when above 0, else one frame per 40 ms
// of measured step time, rounded up, within [1, 8].
int eagerStepFrames(int32_t eager, double eagerMs);

// 512-point transform of real input: n/2 twiddles exp(-2 pi i k / n).
struct FftPlan {
    FftPlan();
    std::vector<float> cosT, sinT;  // 256 each
};

// Mel weights (257 bins x 80 bands, bin-major) with each band's span of
// nonzero bins [first, end).
struct MelBank {
    explicit MelBank(const float* binmat);
    std::vector<float> weights;
    std::vector<int> first, end;
};

// Log-mel spectrogram of one feature block: 21 frames (hop 320) of the
// reflect-padded 6,480-sample window, each windowed by `stftWindow` (512),
// transformed, and its 257 magnitudes weighted into 80 bands by the mel
// weights; out[21 * m + t] = ln(sum + 1e-8). Scratch is per thread.
void logMelBlock(const float* window, const float* stftWindow, const MelBank& bank, const FftPlan& plan,
                 float* out);
// The same block eight frames at a time (AVX2), and sixteen at a time
// (AVX-512; only on a processor that has it). All three give the same bits;
// logMelBlock takes the sixteen-lane form where the processor has AVX-512.
void logMelBlock8(const float* window, const float* stftWindow, const MelBank& bank, const FftPlan& plan,
                  float* out);
void logMelBlock16(const float* window, const float* stftWindow, const MelBank& bank, const FftPlan& plan,
                   float* out);

// ln of 8 positive, finite, normal values as the front end computes it
// (within 1 ulp of the correctly rounded logarithm).
void logLanes(const float* x, float* y);

// One ONNX Runtime session with its input and output names in model order and
// each input's declared shape (dynamic dimensions taken as 1).
class NetSession {
public:
    void open(Ort::Env& env, const std::string& path, int threads, const std::string& ep, const std::string& cacheDir);
    // Runs with every input (pointer, value count) wrapped over the caller's
    // buffer, writing the first output straight into `out` of shape `outShape`.
    void run(const std::vector<std::pair<const float*, size_t>>& inputs, float* out, size_t outCount,
             const std::vector<int64_t>& outShape);
    size_t inputCount() const { return inputNames_.size(); }

private:
    std::unique_ptr<Ort::Session> session_;
    std::vector<std::string> inputNames_, outputNames_;
    std::vector<std::vector<int64_t>> inputShapes_;
};

class Motion {
public:
    Motion(const std::string& motionDir, int threads, const std::string& ep);
    ~Motion();
    Motion(const Motion&) = delete;
    Motion& operator=(const Motion&) = delete;

    void reset(int32_t startFrame, int32_t direction, int32_t loop);
    void setEager(int32_t eager) { eager_ = eager; }
    int32_t nt() const { return nt_; }

    void push(const float* samples, int n);
    void finish();
    int avail();
    int pull(int32_t* sourceIndices, float* xs, float* xd, int n);
    int total() const { return finished_ ? total_ : -1; }
    bool finished() const { return finished_; }

    // Read-only views for tests and tools.
    float scaleRatio() const { return scaleRatio_; }
    const std::vector<float>& initRow() const { return initRow_; }
    float deltaPitch() const { return deltaPitch_; }
    float sBridge() const { return sBridge_; }
    int32_t nEmo() const { return nEmo_; }
    double eagerMs() const { return eagerMs_; }

private:
    void stepFeatures();
    void stepWindows();
    void stepEager();
    void featureBlock(int64_t frame);
    void runWindow(int64_t start, int64_t limit, std::vector<float>& context);
    void smoothRows(int64_t first, int64_t end);
    void finalPass();
    void eagerFeatures(int64_t c);
    void eagerWindows(int64_t c);
    void restoreRealRows();
    void dropProvisionalCond();
    int64_t framesAvailable() const;
    void composeKeypoints(const float* row, int32_t src, float* xs, float* xd);
    void dump(const char* name, const float* data, size_t count, bool append) const;

    std::string motionDir_;
    std::string dumpDir_;
    int32_t nt_ = 0, nSrc_ = 0, nEmo_ = 0;
    float sBridge_ = 1.0f, deltaPitch_ = 0.0f;
    float scaleRatio_ = 1.0f;
    std::vector<float> stftWindow_, binmat_, fmean_, fstd_, emo_, chInfo_, chSc_, chEyeOpen_, chEyeBall_, vMin_, vMax_,
        srcInfo_, xsTarget_;
    std::vector<float> initRow_;
    std::unique_ptr<Ort::Env> env_;
    NetSession student_, lmdm_, stitch_;
    FftPlan fft_;
    std::unique_ptr<MelBank> mel_;

    // Streaming state (see reset).
    std::vector<float> audio_;
    bool finished_ = false;
    int64_t total_ = -1;
    int64_t featCursor_ = 0;
    std::vector<float> condRows_;
    int64_t condCount_ = 0;
    int64_t provisionalCond_ = 0;
    std::vector<float> rows_;
    int64_t rowCount_ = 0;
    int64_t windows_ = 0;
    std::vector<float> context_;
    bool finalDone_ = false;
    std::vector<float> finalRows_;
    int64_t pulled_ = 0;
    bool haveFirst_ = false;
    std::vector<float> firstExp_;
    int32_t srcFrame_ = 0, direction_ = 1, loop_ = 0;
    bool provisionalMotion_ = false;
    int64_t savedRowCount_ = 0;
    std::vector<float> savedTail_;
    int64_t eagerFrames_ = 0;
    int64_t eagerMax_ = 0;
    bool realSinceEager_ = false;

    int32_t eager_ = 0;
    double eagerMs_ = 0.0;

    // Working buffers the networks read and write in place.
    std::vector<float> audioWin_, logMel_, studentOut_, lmdmOut_, lmdmAud_;
};

}  // namespace zo::motion
