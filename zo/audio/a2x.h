// The audio-to-expression model: a streaming encoder and an autoregressive
// decoder over shared audio-encoder features, turning 16 kHz speech into one
// 63-float keypoint delta a video frame (640 samples).
//
// Three stages, each lagging the one before: w2v features (the shared 8 s
// encoder over 8 s windows, or the short-window trunk/head 8 frames at a
// time), encoder bands (up to 64 frames under a banded attention mask) and
// the decoder (once a frame). Counters are 64-bit: a stream may run for days
// between resets.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zo {

constexpr int kA2xRow = 63;          // floats of a keypoint row (21 x 3)
constexpr int kA2xFrame = 640;       // samples a frame
constexpr int kA2xBlock = 8;         // frames a block (short form)

// The position-table row of absolute frame k with P rows: k below P, else
// frames cycle through the table's second half.
int64_t positionRowOf(int64_t k, int64_t P);

class A2x {
public:
    A2x();
    ~A2x();
    A2x(const A2x&) = delete;
    A2x& operator=(const A2x&) = delete;

    // zo_a2x_create steps 2-12 (step 1 is the constructor, 13 the reset);
    // throws a runtime error carrying the exported function's message.
    void open(const std::string& dir, int threads);
    void reset(int start, int direction, int loop);
    void silencePrime(int count);

    void push(const float* samples, int n);
    void finish() { finished = 1; }
    int avail();                      // one bounded extend step
    int total() const;
    int pullFrames(int* sourceIndex, float* xs, float* xd, float* wn, int n);
    // Whole clip: F on success, 0 for n <= 0, -2 when F > maxFrames. Throws on failure.
    int deltas(const float* samples, int n, float* out, int maxFrames);

    // Derived counts (samples pushed A, usable end A', usable frames D, ready frames R).
    int64_t pushedSamples() const { return audioOrigin + static_cast<int64_t>(audio.size()); }
    int64_t usableEnd() const;
    int64_t usableFrames() const;
    int64_t readyFrames() const;

    // Brings `decoded` up to min(target, R); a failure leaves its text in the
    // a2x last error ("zo_a2x extend: ...") and returns normally.
    void extend(int64_t target);
    Ort::Session& ensureW2v8();

    // Handle fields, in the order of the record.
    std::unique_ptr<Ort::Env> env;
    Ort::SessionOptions sessionOptions{nullptr};
    Ort::Session* w2v8 = nullptr;
    std::string w2vPath;
    int32_t threads = 0;
    std::unique_ptr<Ort::Session> encoder;
    std::unique_ptr<Ort::Session> decoder;
    Ort::MemoryInfo memoryInfo{nullptr};
    Ort::RunOptions runOptions{nullptr};
    int32_t h = 0;
    int32_t window = -1;
    int32_t left = -1;
    int32_t nt = 0;
    int32_t lookBack = 0;
    int32_t lookAhead = 0;
    int32_t w2vRight = 12;
    uint8_t shortWindow = 0;
    int32_t shortRight = 12;
    std::vector<float> pos;
    float normOffset[kA2xRow] = {};
    float normScale[kA2xRow] = {};
    std::vector<float> xsTarget;
    std::string encOut0;
    std::string encOut1;
    uint8_t width = 0;
    std::vector<float> clipWn;
    std::vector<float> audio;
    uint8_t finished = 0;
    int64_t pulled = 0;
    int32_t startFrame = 0;
    int32_t direction = 1;
    int32_t loop = 1;
    int32_t eager = -1;
    std::vector<float> feats;
    int64_t w2vNext = 0;
    int64_t featsDone = 0;
    std::vector<float> encRows;
    std::vector<float> wn;
    int64_t encDone = 0;
    std::vector<float> outRows;
    std::vector<float> prev;
    std::vector<float> state;
    int64_t decoded = 0;
    int64_t audioOrigin = 0;
    int64_t featsOrigin = 0;
    int64_t encOrigin = 0;
    int64_t outOrigin = 0;
    std::vector<float> primedPrev;
    std::vector<float> primedState;

private:
    void w2vStage8s(int64_t until);
    void w2vStageShort(int64_t until);
    void bandStage(int64_t e);
    void decoderStage(int64_t e);
    void trim();
    // Runs the streaming encoder over feature rows [W, ie) given in `feat`
    // (n rows); fills out0 (n x h) and, with a width output, out1 (n).
    void runEncoder(const float* feat, int64_t W, int64_t n, std::vector<float>& out0, std::vector<float>& out1);
    // One decoder step: ctx (h floats), prev and state updated in place; the
    // de-normalised row written to `row`.
    void runDecoder(const float* ctx, std::vector<float>& prevIo, std::vector<float>& stateIo, float* row);
    const float* posRow(int64_t k) const { return pos.data() + positionRowOf(k, posRows()) * h; }
    int64_t posRows() const { return static_cast<int64_t>(pos.size()) / h; }
};

// Window normalisation of the audio frontends: mean and variance over all n
// samples (zeros included), accumulated in double precision in sample order,
// scale 1 / sqrt(var + 1e-7) in single precision; in place. Samples from
// `used` on must be zeros (they are not read).
void normaliseWindow(float* x, size_t n, size_t used);

// The source frame of pulled frame `pulled` on a walk from `start`.
int64_t sourceFrameOf(int64_t start, int64_t pulled, int direction, int loop, int nt);

}  // namespace zo

// The exported handle is the record itself.
struct ZoA2x : zo::A2x {};
