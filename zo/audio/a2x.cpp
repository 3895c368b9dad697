/*
 * Turns pushed audio into per-frame offsets added to keypoint rows, through three stages that
 * extend runs lazily. The w2v features come either from an 8 s window model run every 100 frames
 * or from a 2 s trunk and head per block. A band-masked encoder then makes h-wide rows, and a
 * recurrent decoder makes one 63-value row per frame, carrying prev and state between frames.
 * audio, feats, encRows with wn, and outRows each hold a suffix of the stream from their origin
 * counter, and trim drops prefixes no later stage reads. open must precede everything else. deltas
 * handles a whole clip without touching the stream buffers.
 */
#include "zo/audio/a2x.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "zo/audio/model_meta.h"
#include "zo/audio/shared_w2v.h"
#include "zo/bundle/half.h"
#include "zo/bundle/imx.h"
#include "zo/bundle/members.h"
#include "zo/bundle/pool.h"
#include "zo/render/last_error.h"
#include "zo/zo.h"

namespace zo {

namespace {

// While the stream is unfinished, usableEnd counts audio only up to multiples of this block
// length.
constexpr int64_t kBlockSamples = int64_t(kA2xFrame) * kA2xBlock;  // 5120
constexpr int kWinSamples = 32000;                                  // short window (2 s)
// Channel count the short-window trunk output must have; its values are laid out channel-major, G
// positions per channel.
constexpr int kTrunkChannels = 640;
// Samples per trunk output position, used to turn a sample offset in the window into a trunk
// position.
constexpr int kTrunkHop = 80;
constexpr int64_t kKeepAudio = 81920;  // audio is trimmed in steps of at least 5.12 s
constexpr int64_t kKeepRows = 128;     // rows are trimmed in steps of at least 128 frames
// Capacity above which clearOrRelease frees a vector instead of keeping its storage.
constexpr size_t kReleaseBytes = size_t(16) << 20;

// Thrown when a stage needs data that trim has already dropped, instead of reading before the
// buffer's start.
[[noreturn]] void behindRetained(const char* tag) {
    throw std::runtime_error(std::string("stream read behind the retained window (") + tag + ")");
}

template <class T>
void clearOrRelease(std::vector<T>& v) {
    // E.g. a feats vector grown past 16 MiB during a long stream is freed on reset, while smaller
    // ones keep their storage for the next stream.
    if (v.capacity() * sizeof(T) > kReleaseBytes)
        std::vector<T>().swap(v);
    else
        v.clear();
}

// Drops `count` leading elements (at most the size).
template <class T>
void dropFront(std::vector<T>& v, size_t count) {
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(count, v.size())));
}

// Remainder in [0, m) for positive m: floorMod(-3, 10) is 7, where % gives -3.
int64_t floorMod(int64_t a, int64_t m) {
    const int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// Any read error yields an empty string, which open treats like a missing file.
std::string whole(const std::string& path) {
    try {
        return readWholeFile(path);
    } catch (const std::exception&) {
        return std::string();
    }
}

// Output `index` of a run, checked to be float32 and to hold at least `need`
// values.
const float* floatOutput(Ort::Value& v, size_t need, const char* what) {
    // Only the element type and count are checked, not the shape.
    auto info = v.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetElementCount() < need)
        throw std::runtime_error(std::string(what) + " output holds " + std::to_string(info.GetElementCount()) +
                                 " values, not the " + std::to_string(need) + " float32 values expected");
    return v.GetTensorData<float>();
}

// Prints once per process however many instances are opened; the numbers printed are literals.
void printCadence(int threads) {
    static std::once_flag once;
    std::call_once(once, [threads] {
        std::fprintf(stderr,
                     "[zo_a2x] live cadence: block-%d (one trunk window per %d frames), push-size invariant, "
                     "threads=%d\n",
                     320, 8, threads);
    });
}

}  // namespace

// Standardises x[0, n) to zero mean and unit variance, treating x[used, n) as zeros whatever it
// holds. E.g. n = 4, used = 2, x = {1, 3}: mean 1, squared deviations 0 + 4 + 1 + 1 = 6, variance
// 1.5, scale about 0.8165, output {0, 1.633, -0.8165, -0.8165}.
void normaliseWindow(float* x, size_t n, size_t used) {
    used = std::min(used, n);
    // Zeros add nothing to the sum (an accumulator that starts at +0 never
    // turns into -0), so the sum may stop where the audio does.
    double sum = 0.0;
    for (size_t i = 0; i < used; ++i) sum += x[i];
    // Divides by n, not used, so the implied zeros count in the mean.
    const double mean = sum / static_cast<double>(n);
    double sq = 0.0;
    for (size_t i = 0; i < used; ++i) {
        const double d = x[i] - mean;
        sq += d * d;
    }
    const double tail = mean * mean;  // (0 - mean)^2
    for (size_t i = used; i < n; ++i) sq += tail;
    const double var = sq / static_cast<double>(n);
    // The 1e-7 keeps an all-zero window finite: a variance of 0 gives a scale of about 3162.
    const float s = 1.0f / std::sqrt(static_cast<float>(var) + 1e-7f);
    const double sd = static_cast<double>(s);
    for (size_t i = 0; i < used; ++i) x[i] = static_cast<float>((x[i] - mean) * sd);
    std::fill(x + used, x + n, static_cast<float>((0.0 - mean) * sd));
}

// Source row for stream frame `pulled`, counted from `start` in `direction`. Looping wraps around;
// otherwise the walk bounces between both ends with period 2nt - 2, so nt = 4 gives 0, 1, 2, 3, 2,
// 1, 0, 1 for p = 0..7. With fewer than two rows the result is 0.
int64_t sourceFrameOf(int64_t start, int64_t pulled, int direction, int loop, int nt) {
    if (nt < 2) return 0;
    const int64_t p = start + pulled * direction;
    if (loop) return floorMod(p, nt);
    const int64_t g = 2 * int64_t(nt) - 2;
    const int64_t r = floorMod(p, g);
    return r < nt ? r : g - r;
}

// Creates only the environment, the options and the CPU memory info; open configures and loads the
// rest.
A2x::A2x() {
    env = std::make_unique<Ort::Env>(a2xLogLevel(), "zo_a2x");
    sessionOptions = Ort::SessionOptions();
    memoryInfo = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
}

A2x::~A2x() = default;

void A2x::open(const std::string& dirArg, int threadsArg) {
    const int core = pool::coreThreads();
    // Zero or negative asks for coreThreads; larger requests are capped at it.
    const int t = threadsArg <= 0 ? core : std::min(threadsArg, core);
    printCadence(t);

    sessionOptions.SetIntraOpNumThreads(t);
    sessionOptions.SetInterOpNumThreads(1);
    sessionOptions.AddConfigEntry("session.intra_op.allow_spinning", "0");
    sessionOptions.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    appendA2xCuda(sessionOptions, "enc/dec");

    const std::string dir = resolveBundleDir(dirArg);
    const std::string meta = whole(dir + "/a2x_meta.json");
    if (meta.empty()) throw std::runtime_error("a2x_meta.json missing in " + dir);

    h = metaIntChecked(meta, "h", 256);
    // A default of -1 marks a meta without a streaming window or left, which is refused just
    // below.
    window = metaIntChecked(meta, "window", -1);
    left = metaIntChecked(meta, "left", -1);
    if (window < 0 || left < 0) throw std::runtime_error("meta lacks causal window/left (not a streaming a2x)");
    const int layers = metaIntChecked(meta, "layers", 6);
    // A row width of 0 would divide the position table by zero; negative
    // layers would make bands end before they start.
    if (h <= 0) throw std::runtime_error("meta \"h\" reads " + std::to_string(h) + ", not a positive row width");
    if (layers < 0) throw std::runtime_error("meta \"layers\" reads " + std::to_string(layers) + ", below 0");
    // Total frames the encoder is fed before and after each band; e.g. 6 layers with left 4 give
    // lookBack 24.
    const int64_t back = int64_t(layers) * left, ahead = int64_t(layers) * window;
    // The INT_MAX / 4 cap keeps sums such as e + lookAhead and the int32 fields far from overflow.
    if (back > INT_MAX / 4 || ahead > INT_MAX / 4)
        throw std::runtime_error("meta layers x window/left reaches past any stream");
    lookBack = static_cast<int32_t>(back);
    lookAhead = static_cast<int32_t>(ahead);
    const char* right = zo_win_getenv_u8("ZO_A2X_W2V_RIGHT");
    if (right) {
        const int r = readIntText(right);
        // Environment override of the right context: values below 1 become 0, and larger ones are
        // capped.
        w2vRight = r < 1 ? 0 : std::min(r, INT_MAX / 4);
    } else {
        w2vRight = 12;
    }

    pos = readFloatFile(dir + "/a2x_pos.f32");
    const std::vector<float> norm = readFloatFile(dir + "/a2x_norm.f32");
    xsTarget = readFloatFile(bundleMemberPath(dir, "xs_target.bin"));
    // pos must hold at least two h-wide rows; norm holds the offset row followed by the scale row.
    if (static_cast<int64_t>(pos.size()) < 2 * int64_t(h) || norm.size() < 2 * kA2xRow || xsTarget.empty())
        throw std::runtime_error("pos/norm/xs_target read failed");
    std::copy(norm.begin(), norm.begin() + kA2xRow, normOffset);
    std::copy(norm.begin() + kA2xRow, norm.begin() + 2 * kA2xRow, normScale);
    const size_t rows = xsTarget.size() / kA2xRow;
    // Without one whole row a pull would have no source keypoints to copy.
    if (rows == 0)
        throw std::runtime_error("xs_target.bin holds " + std::to_string(xsTarget.size()) +
                                 " floats, less than one keypoint row of 63");
    // nt, the number of source keypoint rows, is clamped to fit an int.
    nt = static_cast<int32_t>(std::min<size_t>(rows, INT_MAX));

    const char* w2v = zo_win_getenv_u8("W2V_ONNX");
    if (!w2v || !*w2v) throw std::runtime_error("$W2V_ONNX not set");
    w2vPath = w2v;
    threads = t;
    // In short-window mode, shortRight keeps the right context used to place each window, and
    // readyFrames holds back 8 frames more than that.
    if (loadShortWindowPair(t, w2vPath)) {
        shortWindow = 1;
        shortRight = w2vRight;
        w2vRight += 8;
    } else {
        // Otherwise the 8 s model is needed from the start; in short mode ensureW2v8 loads it only
        // on demand.
        w2v8 = loadSharedW2v8(w2vPath, t);
    }

    Ort::AllocatorWithDefaultOptions alloc;
    const std::string encPath = bundleMemberPath(dir, "a2x_enc_stream.onnx");
    encoder = std::make_unique<Ort::Session>(*env, encPath.c_str(), sessionOptions);
    const size_t encOutputs = encoder->GetOutputCount();
    encOut0 = encoder->GetOutputNameAllocated(0, alloc).get();
    // A second encoder output turns on width mode, which fills wn and the wnOut values of
    // pullFrames.
    if (encOutputs >= 2) {
        encOut1 = encoder->GetOutputNameAllocated(1, alloc).get();
        width = 1;
    }
    const int metaWidth = metaFlag(meta, "width");
    // The graph's output count wins over the meta; a mismatch only produces a warning.
    if (metaWidth != width)
        std::fprintf(stderr,
                     "[zo_a2x] WARNING: a2x_meta width=%d but the encoder declares %zu output(s) \xE2\x80\x94 serving "
                     "the GRAPH (width=%d). Repackage this bundle.\n",
                     metaWidth, encOutputs, int(width));

    const std::string decPath = bundleMemberPath(dir, "a2x_dec.onnx");
    decoder = std::make_unique<Ort::Session>(*env, decPath.c_str(), sessionOptions);

    int prime = metaIntChecked(meta, "silence_prime", 0);
    // The environment value replaces the meta's. Priming uses the 8 s model even in short-window
    // mode.
    if (const char* v = zo_win_getenv_u8("ZO_A2X_SILENCE_PRIME")) prime = readIntText(v);
    if (prime > 0) {
        if (!w2v8) w2v8 = loadSharedW2v8(w2vPath, t);
        silencePrime(prime);
    }
}

// Loads the shared 8 s model on first use, with the thread count open chose.
Ort::Session& A2x::ensureW2v8() {
    if (!w2v8) w2v8 = loadSharedW2v8(w2vPath, threads);
    return *w2v8;
}

// Position row for frame k among P rows: k below P maps to itself, and later frames cycle through
// the second half [P/2, P). E.g. P = 10 maps k = 12 to 7 and k = 15 to 5.
int64_t positionRowOf(int64_t k, int64_t P) {
    if (k < P) return k;
    const int64_t c = P / 2;
    return c + (k - P) % (P - c);
}

// Encodes n feature frames starting at stream frame W, giving each its position row. out0 gets n x
// h values and, in width mode, out1 gets one value per frame.
void A2x::runEncoder(const float* feat, int64_t W, int64_t n, std::vector<float>& out0, std::vector<float>& out1) {
    std::vector<float> posWin(static_cast<size_t>(n * h));
    for (int64_t k = 0; k < n; ++k) std::copy_n(posRow(W + k), h, posWin.data() + k * h);
    std::vector<float> attn(static_cast<size_t>(n * n), 0.0f);
    const float ninf = -std::numeric_limits<float>::infinity();
    // Band mask: query q attends to frames q - left through q + window inside this call's window;
    // e.g. left 2 and window 1 let q = 5 see frames 3 to 6.
    for (int64_t q = 0; q < n; ++q)
        for (int64_t j = 0; j < n; ++j)
            if (j > q + window || j < q - left) attn[q * n + j] = ninf;

    const int64_t featShape[4] = {1, n, kW2vLayers, kW2vChannels};
    const int64_t posShape[3] = {1, n, h};
    const int64_t attnShape[4] = {1, 1, n, n};
    Ort::Value inputs[3] = {
        Ort::Value::CreateTensor<float>(memoryInfo, const_cast<float*>(feat), size_t(n) * kW2vFeat, featShape, 4),
        Ort::Value::CreateTensor<float>(memoryInfo, posWin.data(), posWin.size(), posShape, 3),
        Ort::Value::CreateTensor<float>(memoryInfo, attn.data(), attn.size(), attnShape, 4)};
    const char* inNames[3] = {"feat", "pos_window", "attn"};
    const char* outNames[2] = {encOut0.c_str(), encOut1.c_str()};
    // Both outputs are requested only in width mode; otherwise only the first name is passed.
    auto outs = encoder->Run(runOptions, inNames, inputs, 3, outNames, width ? 2 : 1);
    const float* o0 = floatOutput(outs[0], size_t(n) * h, "encoder");
    // Copied out because the output tensors in outs are released when the function returns.
    out0.assign(o0, o0 + n * h);
    if (width) {
        const float* o1 = floatOutput(outs[1], size_t(n), "encoder width");
        out1.assign(o1, o1 + n);
    }
}

// One decoder step. row receives m denormalised as m x scale + offset, while the raw m and h_out
// replace prevIo and stateIo as the next step's inputs.
void A2x::runDecoder(const float* ctx, std::vector<float>& prevIo, std::vector<float>& stateIo, float* row) {
    const int64_t ctxShape[2] = {1, h};
    const int64_t prevShape[2] = {1, kA2xRow};
    const int64_t stateShape[3] = {1, 1, h};
    Ort::Value inputs[3] = {
        Ort::Value::CreateTensor<float>(memoryInfo, const_cast<float*>(ctx), size_t(h), ctxShape, 2),
        Ort::Value::CreateTensor<float>(memoryInfo, prevIo.data(), kA2xRow, prevShape, 2),
        Ort::Value::CreateTensor<float>(memoryInfo, stateIo.data(), size_t(h), stateShape, 3)};
    const char* inNames[3] = {"ctx_t", "prev", "h"};
    const char* outNames[2] = {"m", "h_out"};
    auto outs = decoder->Run(runOptions, inNames, inputs, 3, outNames, 2);
    const float* m = floatOutput(outs[0], kA2xRow, "decoder \"m\"");
    const float* hOut = floatOutput(outs[1], size_t(h), "decoder \"h_out\"");
    for (int k = 0; k < kA2xRow; ++k) {
        const float scaled = m[k] * normScale[k];
        row[k] = scaled + normOffset[k];
    }
    // Overwritten only after Run returns, because prevIo and stateIo back this step's input
    // tensors.
    std::copy_n(m, kA2xRow, prevIo.data());
    std::copy_n(hOut, h, stateIo.data());
}

// Runs the encoder and decoder over up to kW2v8Frames frames of silence features and caches the
// final prev and state, which reset and deltas start from. On any failure the caches are cleared,
// so those calls start from zeros.
void A2x::silencePrime(int count) {
    if (count <= 0) return;
    const int n = std::min(count, kW2v8Frames);
    try {
        SharedW2v& shared = sharedW2v();
        std::vector<float> feat(size_t(n) * kW2vFeat);
        {
            std::lock_guard<std::mutex> lock(shared.silenceMutex);
            // The silence features are computed once and kept in the shared object; its mutex
            // guards both filling and reading them.
            if (shared.silenceFeats.empty()) {
                std::vector<float> zeros(kW2v8Samples, 0.0f);
                Ort::Value emb = runW2v8(ensureW2v8(), zeros.data());
                const float* e = emb.GetTensorData<float>();
                shared.silenceFeats.assign(e, e + size_t(kW2vFeat) * kW2v8Frames);
            }
            // Each layer is rounded through half precision, as stream features are when they are
            // stored.
            for (int t = 0; t < n; ++t)
                for (int l = 0; l < kW2vLayers; ++l)
                    roundThroughHalfRow(shared.silenceFeats.data() + (size_t(l) * kW2v8Frames + t) * kW2vChannels,
                                        feat.data() + size_t(t) * kW2vFeat + size_t(l) * kW2vChannels, kW2vChannels);
        }
        std::vector<float> rows, unused;
        runEncoder(feat.data(), 0, n, rows, unused);
        std::vector<float> p(kA2xRow, 0.0f), s(size_t(h), 0.0f), row(kA2xRow);
        for (int t = 0; t < n; ++t) runDecoder(rows.data() + size_t(t) * h, p, s, row.data());
        primedPrev = std::move(p);
        primedState = std::move(s);
        std::fprintf(stderr, "[zo_a2x] silence-primed AR state cached (%d frames)\n", n);
    } catch (const std::exception& e) {
        primedPrev.clear();
        primedState.clear();
        std::fprintf(stderr, "[zo_a2x] silence-prime failed (%s) -- legacy zero state\n", e.what());
    }
}

// A negative start continues from the source frame the stream has reached, read from the old
// counters before they are cleared.
void A2x::reset(int start, int dir, int loopArg) {
    if (start < 0) start = static_cast<int>(sourceFrameOf(startFrame, pulled, direction, loop, nt));
    clearOrRelease(audio);
    clearOrRelease(feats);
    clearOrRelease(encRows);
    clearOrRelease(outRows);
    clearOrRelease(wn);
    pulled = encDone = w2vNext = featsDone = decoded = 0;
    finished = 0;
    audioOrigin = featsOrigin = encOrigin = outOrigin = 0;
    // The primed values are used only when both are present; otherwise prev and state start at
    // zero.
    if (!primedPrev.empty() && !primedState.empty()) {
        prev = primedPrev;
        state = primedState;
    } else {
        prev.assign(kA2xRow, 0.0f);
        state.assign(size_t(h), 0.0f);
    }
    startFrame = start;
    direction = dir < 0 ? -1 : 1;
    loop = loopArg;
}

// Samples are only appended, and n <= 0 is ignored.
void A2x::push(const float* samples, int n) {
    if (n > 0) audio.insert(audio.end(), samples, samples + n);
}

// While unfinished, the end is rounded up to a block boundary and capped at what was pushed, so
// audio less than one frame short of a boundary counts in full. Once finished, all pushed audio
// counts.
int64_t A2x::usableEnd() const {
    const int64_t a = pushedSamples();
    if (finished) return a;
    return std::min(kBlockSamples * ((a + kA2xFrame - 1) / kBlockSamples), a);
}

// Frames touched by usable audio, including a partial last frame.
int64_t A2x::usableFrames() const { return (usableEnd() + kA2xFrame - 1) / kA2xFrame; }

int64_t A2x::readyFrames() const {
    const int64_t d = usableFrames();
    if (finished) return d;
    // While unfinished, the last max(lookAhead, w2vRight) frames are held back until their right
    // context arrives.
    return std::max<int64_t>(0, d - std::max<int64_t>(lookAhead, w2vRight));
}

// -1 until finished is set, then the final frame count.
int A2x::total() const {
    if (!finished) return -1;
    return static_cast<int>(std::min<int64_t>(usableFrames(), INT_MAX));
}

int A2x::avail() {
    const int64_t r = readyFrames();
    // Decodes at most 8 (short mode) or 64 frames per call, which bounds the work done inside
    // avail.
    if (decoded < r) extend(std::min(r, decoded + (shortWindow ? 8 : 64)));
    return static_cast<int>(std::clamp<int64_t>(decoded - pulled, 0, INT_MAX));
}

// Runs the three stages in order up to frame e. Any exception is recorded with
// setLastErrorFromCurrent and swallowed, so callers see fewer frames rather than an error.
void A2x::extend(int64_t target) {
    try {
        const int64_t e = std::min(target, readyFrames());
        if (e <= decoded) return;
        // Features are needed up to lookAhead frames past e, because the encoder reads that far
        // ahead.
        const int64_t H = std::min(usableFrames(), e + lookAhead);
        if (featsDone < H) {
            if (static_cast<int64_t>(feats.size()) < (H - featsOrigin) * kW2vFeat)
                feats.resize(size_t(H - featsOrigin) * kW2vFeat, 0.0f);
            if (shortWindow)
                w2vStageShort(H);
            else
                w2vStage8s(H);
        }
        if (encDone < e) bandStage(e);
        if (decoded < e) decoderStage(e);
    } catch (...) {
        setLastErrorFromCurrent(ApiFamily::A2x, "zo_a2x extend");
    }
}

// Runs the 8 s model on windows starting at frame w2vNext, 100 frames apart. Each window after the
// first writes only from its own frame 50 on, and frames already done are skipped.
void A2x::w2vStage8s(int64_t until) {
    const int64_t usable = usableEnd(), frames = usableFrames();
    std::vector<float> win(kW2v8Samples);
    while (featsDone < until) {
        const int64_t U = w2vNext;
        std::fill(win.begin(), win.end(), 0.0f);
        const int64_t first = kA2xFrame * U;
        int64_t count = 0;
        if (usable > first) {
            if (first < audioOrigin) behindRetained("8 s window audio");
            count = std::min<int64_t>(usable - first, kW2v8Samples);
            std::copy_n(audio.data() + (first - audioOrigin), count, win.data());
        }
        normaliseWindow(win.data(), win.size(), size_t(count));
        Ort::Value out = runW2v8(ensureW2v8(), win.data());
        const float* emb = out.GetTensorData<float>();
        // While unfinished, a window may write only up to w2vRight frames short of the usable
        // frames.
        const int64_t end = finished ? U + kW2v8Frames
                                     : std::min<int64_t>(U + kW2v8Frames, std::max<int64_t>(0, frames - w2vRight));
        for (int i = U == 0 ? 0 : 50; i < kW2v8Frames; ++i) {
            const int64_t f = U + i;
            if (f < featsDone) continue;
            if (f >= end) break;
            if (f < featsOrigin) behindRetained("feat frame");
            if (static_cast<int64_t>(feats.size()) < (f + 1 - featsOrigin) * kW2vFeat)
                feats.resize(size_t(f + 1 - featsOrigin) * kW2vFeat, 0.0f);
            float* row = feats.data() + size_t(f - featsOrigin) * kW2vFeat;
            for (int l = 0; l < kW2vLayers; ++l)
                roundThroughHalfRow(emb + (size_t(l) * kW2v8Frames + i) * kW2vChannels, row + l * kW2vChannels,
                                    kW2vChannels);
        }
        featsDone = std::max(featsDone, std::min<int64_t>(U + kW2v8Frames, end));
        // A window cut short leaves w2vNext unchanged and stops, so the same window runs again
        // once more audio has arrived.
        if (end >= U + kW2v8Frames || finished)
            w2vNext = U + 100;
        else
            break;
    }
}

// Block t of kA2xBlock frames waits until the audio reaches u, which lies shortRight frames past
// the block. The 2 s window ends at u, the trunk output is resampled to one row per frame, and the
// head turns those rows into features.
void A2x::w2vStageShort(int64_t until) {
    SharedW2v& shared = sharedW2v();
    const int64_t usable = usableEnd();
    std::vector<float> win(kWinSamples);
    std::vector<float> x(size_t(kA2xBlock) * kTrunkChannels);
    while (featsDone < until) {
        const int64_t t = w2vNext;
        const int64_t u = kA2xFrame * (t + kA2xBlock + shortRight);
        // Waits for more audio unless the stream is finished, in which case the missing tail is
        // zeros.
        if (usable < u && !finished) break;
        const int64_t ws = u - kWinSamples;
        std::fill(win.begin(), win.end(), 0.0f);
        const int64_t from = std::max<int64_t>(0, ws), to = std::min(u, usable);
        if (to > from) {
            if (from < audioOrigin) behindRetained("w2v window audio");
            std::copy(audio.begin() + (from - audioOrigin), audio.begin() + (to - audioOrigin),
                      win.begin() + (from - ws));
        }
        // Zeros lead the window near the start of the stream and may trail it
        // once the stream is finished; only the trailing ones may be skipped.
        normaliseWindow(win.data(), win.size(), size_t(std::max(to, from) - ws));

        const int64_t inShape[2] = {1, kWinSamples};
        Ort::Value input = Ort::Value::CreateTensor<float>(memoryInfo, win.data(), win.size(), inShape, 2);
        const char* inName = "input_values";
        const char* outName = shared.trunkOut.c_str();
        auto outs = shared.trunk->Run(runOptions, &inName, &input, 1, &outName, 1);
        auto info = outs[0].GetTensorTypeAndShapeInfo();
        const auto shape = info.GetShape();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 || shape.size() != 3 || shape[0] != 1 ||
            shape[1] != kTrunkChannels || shape[2] <= 0)
            throw std::runtime_error("w2v_win: trunk output \"" + shared.trunkOut +
                                     "\" is not float16 [1, 640, positions]");
        // The first run through the shared object fixes the trunk's position count; the
        // compare-exchange lets only one value win, and every later run must match it.
        int64_t G = shared.trunkFrames.load();
        if (G == 0) {
            int64_t expected = 0;
            shared.trunkFrames.compare_exchange_strong(expected, shape[2]);
            G = shared.trunkFrames.load();
        }
        if (shape[2] != G)
            throw std::runtime_error("w2v_win: trunk output has " + std::to_string(shape[2]) + " positions, not " +
                                     std::to_string(G));
        const uint16_t* trunk = outs[0].GetTensorData<uint16_t>();

        for (int i = 0; i < kA2xBlock; ++i) {
            const int64_t I = t + i;
            // Anchor frame J is 0 below frame 200, else the hundred below the frame's own hundred;
            // e.g. I = 250 gives J = 100.
            const int64_t J = I < 200 ? 0 : 100 * (I / 100) - 100;
            // The trunk position of J comes from its sample offset in the window, plus 1598/199
            // positions per frame after J. The value is interpolated linearly between its floor
            // and the next position, capped at G - 1.
            const double posd = static_cast<double>(kA2xFrame * J - ws) / kTrunkHop +
                                (1598.0 / 199.0) * static_cast<double>(I - J);
            const double fl = std::floor(posd);
            if (fl < 0.0 || fl >= static_cast<double>(G)) throw std::runtime_error("w2v_win: trunk pos out of range");
            const int64_t p = static_cast<int64_t>(fl);
            const double frac = posd - fl;
            const int64_t q = std::min(p + 1, G - 1);
            float* xi = x.data() + size_t(i) * kTrunkChannels;
            for (int c = 0; c < kTrunkChannels; ++c) {
                const double a = _cvtsh_ss(trunk[c * G + p]);
                const double b = _cvtsh_ss(trunk[c * G + q]);
                xi[c] = static_cast<float>((1.0 - frac) * a + frac * b);
            }
        }
        // The interpolated rows are rounded through half precision, in place, before the head
        // runs.
        roundThroughHalfRow(x.data(), x.data(), x.size());

        const int64_t xShape[2] = {kA2xBlock, kTrunkChannels};
        Ort::Value xin = Ort::Value::CreateTensor<float>(memoryInfo, x.data(), x.size(), xShape, 2);
        const char* headIn = "x";
        const char* headOut = "emb";
        auto embOut = shared.head->Run(runOptions, &headIn, &xin, 1, &headOut, 1);
        const float* emb = floatOutput(embOut[0], size_t(kA2xBlock) * kW2vFeat, "short-window head \"emb\"");

        if (t < featsOrigin) behindRetained("feat block");
        if (static_cast<int64_t>(feats.size()) < (t + kA2xBlock - featsOrigin) * kW2vFeat)
            feats.resize(size_t(t + kA2xBlock - featsOrigin) * kW2vFeat, 0.0f);
        roundThroughHalfRow(emb, feats.data() + size_t(t - featsOrigin) * kW2vFeat, size_t(kA2xBlock) * kW2vFeat);
        featsDone = w2vNext = t + kA2xBlock;
    }
}

// Encodes frames encDone to e in bands of up to 64. Each band is fed features from lookBack before
// to lookAhead after it, limited by the usable frames. A band starting below P ends at P and is
// fed nothing at or past P.
void A2x::bandStage(int64_t e) {
    const int64_t frames = usableFrames();
    encRows.resize(size_t(e - encOrigin) * h, 0.0f);
    if (width) wn.resize(size_t(e - encOrigin), 0.0f);
    const int64_t P = posRows();
    std::vector<float> out0, out1;
    for (int64_t t = encDone; t < e;) {
        int64_t oe = std::min(t + 64, e);
        const int64_t W = std::max<int64_t>(0, t - lookBack);
        int64_t ie = std::min(frames, oe + lookAhead);
        if (t < P) {
            oe = std::min(oe, P);
            ie = std::min(ie, P);
        }
        if (W < featsOrigin || t < encOrigin) behindRetained("encoder band");
        // feats is grown with zeros when a band's context reaches past what the feature stage
        // wrote.
        if (static_cast<int64_t>(feats.size()) < (ie - featsOrigin) * kW2vFeat)
            feats.resize(size_t(ie - featsOrigin) * kW2vFeat, 0.0f);
        const int64_t n = ie - W;
        runEncoder(feats.data() + size_t(W - featsOrigin) * kW2vFeat, W, n, out0, out1);
        // Only the band's own rows, t to oe, are kept from the window's output.
        std::copy(out0.begin() + (t - W) * h, out0.begin() + (oe - W) * h, encRows.begin() + (t - encOrigin) * h);
        if (width) std::copy(out1.begin() + (t - W), out1.begin() + (oe - W), wn.begin() + (t - encOrigin));
        t = oe;
    }
    encDone = e;
}

void A2x::decoderStage(int64_t e) {
    // Needs encoder rows and output room from `decoded` onward.
    if (decoded < encOrigin || decoded < outOrigin) behindRetained("decoder frame");
    outRows.resize(size_t(e - outOrigin) * kA2xRow, 0.0f);
    // Each frame's row, prev, state and `decoded` are committed together, so a
    // run failing part-way leaves the stream where the failure happened and a
    // retry continues from the decoder state of the last frame that completed.
    for (int64_t i = decoded; i < e; ++i) {
        runDecoder(encRows.data() + size_t(i - encOrigin) * h, prev, state,
                   outRows.data() + size_t(i - outOrigin) * kA2xRow);
        decoded = i + 1;
    }
}

// Copies up to n decoded frames: xs gets the source keypoint row, xd that row plus the decoded
// delta, and wnOut the width value, or 0 when not in width mode or already trimmed. Returns how
// many frames were copied.
int A2x::pullFrames(int* sourceIndex, float* xs, float* xd, float* wnOut, int n) {
    // Decoding is extended only when no decoded frame is waiting, and then by at most n frames.
    if (pulled >= decoded) extend(std::min(readyFrames(), pulled + std::max(n, 0)));
    const int64_t c = std::min(readyFrames(), decoded);
    if (n <= 0 || pulled >= c) return 0;
    int i = 0;
    for (; i < n && pulled < c; ++i, ++pulled) {
        const int64_t s = sourceFrameOf(startFrame, pulled, direction, loop, nt);
        sourceIndex[i] = static_cast<int>(s);
        const float* src = xsTarget.data() + size_t(s) * kA2xRow;
        const float* delta = outRows.data() + size_t(pulled - outOrigin) * kA2xRow;
        for (int k = 0; k < kA2xRow; ++k) {
            xs[size_t(i) * kA2xRow + k] = src[k];
            xd[size_t(i) * kA2xRow + k] = src[k] + delta[k];
        }
        if (wnOut) {
            const bool held = width && pulled >= encOrigin && pulled < encOrigin + static_cast<int64_t>(wn.size());
            wnOut[i] = held ? wn[size_t(pulled - encOrigin)] : 0.0f;
        }
    }
    trim();
    return i;
}

// Trims each buffer to what later calls still read. Audio is kept from 2 s before the next feature
// window, features from lookBack before encDone, encoder rows from the lower of decoded and
// pulled, and output rows from pulled. E.g. featsDone 500, encDone 400, lookBack 24 and
// featsOrigin 200 keep from 376, dropping 176 rows, which reaches kKeepRows.
void A2x::trim() {
    const int64_t keepAudio = std::max<int64_t>(int64_t(kA2xFrame) * w2vNext, kWinSamples) - kWinSamples;
    if (keepAudio - audioOrigin >= kKeepAudio) {
        const size_t drop = std::min(audio.size(), size_t(keepAudio - audioOrigin));
        dropFront(audio, drop);
        audioOrigin += static_cast<int64_t>(drop);
    }
    const int64_t keepFeats = std::max<int64_t>(0, std::min(featsDone, encDone - lookBack));
    if (keepFeats - featsOrigin >= kKeepRows) {
        const size_t rows = std::min(feats.size() / kW2vFeat, size_t(keepFeats - featsOrigin));
        dropFront(feats, rows * kW2vFeat);
        featsOrigin += static_cast<int64_t>(rows);
    }
    const int64_t keepEnc = std::min(decoded, pulled);
    if (keepEnc - encOrigin >= kKeepRows) {
        const size_t rows = std::min(encRows.size() / size_t(h), size_t(keepEnc - encOrigin));
        dropFront(encRows, rows * size_t(h));
        dropFront(wn, rows);
        encOrigin += static_cast<int64_t>(rows);
    }
    if (pulled - outOrigin >= kKeepRows) {
        const size_t rows = std::min(outRows.size() / kA2xRow, size_t(pulled - outOrigin));
        dropFront(outRows, rows * kA2xRow);
        outOrigin += static_cast<int64_t>(rows);
    }
}

// One-shot deltas for a whole clip of n samples, written into out as F rows; returns F, 0 for no
// samples, or -2 when F exceeds maxFrames. Uses the 8 s model, encoder bands of 24 frames and the
// primed decoder start, and leaves the stream's buffers and counters alone; width values go to
// clipWn.
int A2x::deltas(const float* samples, int n, float* out, int maxFrames) {
    if (n <= 0) return 0;
    const int64_t F = (int64_t(n) + kA2xFrame - 1) / kA2xFrame;
    if (F > maxFrames) return -2;
    Ort::Session& w8 = ensureW2v8();

    std::vector<float> feat(size_t(F) * kW2vFeat);
    std::vector<uint8_t> filled(size_t(F), 0);
    std::vector<float> win(kW2v8Samples);
    for (int64_t U = 0; U < F; U += 100) {
        std::fill(win.begin(), win.end(), 0.0f);
        const int64_t first = kA2xFrame * U;
        const int64_t count = n > first ? std::min<int64_t>(n - first, kW2v8Samples) : 0;
        std::copy_n(samples + first, count, win.data());
        normaliseWindow(win.data(), win.size(), size_t(count));
        Ort::Value emb = runW2v8(w8, win.data());
        const float* e = emb.GetTensorData<float>();
        for (int i = U == 0 ? 0 : 50; i < kW2v8Frames; ++i) {
            const int64_t f = U + i;
            if (f >= F) break;
            // A frame written by an earlier window is kept, so each frame comes from the first
            // window that reaches it past that window's skipped lead.
            if (filled[f]) continue;
            float* row = feat.data() + size_t(f) * kW2vFeat;
            for (int l = 0; l < kW2vLayers; ++l)
                roundThroughHalfRow(e + (size_t(l) * kW2v8Frames + i) * kW2vChannels, row + l * kW2vChannels,
                                    kW2vChannels);
            filled[f] = 1;
        }
    }

    if (width) clipWn.assign(size_t(F), 0.0f);
    std::vector<float> rows(size_t(F) * h), out0, out1;
    for (int64_t t = 0; t < F; t += 24) {
        const int64_t oe = std::min<int64_t>(t + 24, F);
        const int64_t W = std::max<int64_t>(0, t - lookBack);
        // Context is clipped at the clip's end; unlike the stream, nothing waits for readiness.
        const int64_t ie = std::min<int64_t>(oe + lookAhead, F);
        runEncoder(feat.data() + size_t(W) * kW2vFeat, W, ie - W, out0, out1);
        std::copy(out0.begin() + (t - W) * h, out0.begin() + (oe - W) * h, rows.begin() + t * h);
        if (width) std::copy(out1.begin() + (t - W), out1.begin() + (oe - W), clipWn.begin() + t);
    }

    std::vector<float> p = primedPrev.empty() ? std::vector<float>(kA2xRow, 0.0f) : primedPrev;
    std::vector<float> s = primedState.empty() ? std::vector<float>(size_t(h), 0.0f) : primedState;
    for (int64_t i = 0; i < F; ++i) runDecoder(rows.data() + size_t(i) * h, p, s, out + size_t(i) * kA2xRow);
    return static_cast<int>(F);
}

}  // namespace zo
