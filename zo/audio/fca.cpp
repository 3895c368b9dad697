// The two-model delta estimator and its exported functions.
#include "zo/audio/fca.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "zo/bundle/pool.h"
#include "zo/render/last_error.h"
#include "zo/render/log.h"
#include "zo/zo.h"

namespace zo::fca {

// Keeps a reference to values rather than a copy, so that vector must outlive this object;
// removeRunningMean's energy vector does. Sorting once here lets add and kth run in logarithmic
// time over sorted positions.
PrefixOrderStats::PrefixOrderStats(const std::vector<float>& values)
    : values_(values), order_(values.size()), rank_(values.size()), tree_(values.size() + 1, 0) {
    // Positions and indices are stored as uint32_t, so the count must stay below its maximum.
    if (values.size() >= std::numeric_limits<uint32_t>::max()) throw std::length_error("zo_fca: too many frames");
    for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    // Ascending value, NaN last; equal values keep index order.
    std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
        const float x = values[a], y = values[b];
        const bool nx = std::isnan(x), ny = std::isnan(y);
        // When exactly one is NaN, a sorts first only if b is the NaN.
        if (nx != ny) return ny;
        if (!nx && x != y) return x < y;
        return a < b;
    });
    // rank_ is the inverse of order_: rank_[order_[p]] == p.
    for (uint32_t p = 0; p < order_.size(); ++p) rank_[order_[p]] = p;
    while (uint64_t(top_) * 2 <= order_.size()) top_ *= 2;
}

void PrefixOrderStats::add(size_t i) {
    // Fenwick trees are 1-based, hence rank + 1; p & (~p + 1) is p's lowest set bit, e.g. rank 4
    // updates p = 5, 6, 8, 16. Adding the same index twice counts it twice.
    for (size_t p = rank_[i] + 1; p < tree_.size(); p += p & (~p + 1)) ++tree_[p];
    ++count_;
}

float PrefixOrderStats::kth(uint64_t k) const {
    if (k >= count_) throw std::out_of_range("zo_fca: order statistic past the values added");
    // Descend the Fenwick tree to the first position whose prefix count
    // exceeds k.
    size_t pos = 0;
    uint64_t remaining = k;
    for (size_t step = top_; step > 0; step >>= 1) {
        const size_t next = pos + step;
        if (next < tree_.size() && tree_[next] <= remaining) {
            pos = next;
            remaining -= tree_[next];
        }
    }
    return values_[order_[pos]];
}

float energyThreshold(const PrefixOrderStats& stats, int64_t t) {
    // Frames 0 to 6 get threshold 0, so any of them with positive energy counts as voiced.
    if (t < 7) return 0.0f;
    // Example: t = 12 gives g = 2.4, so kth(2) + 0.4 * (kth(3) - kth(2)). The caller has added t +
    // 1 values, so hi never exceeds the last valid k.
    const double g = 0.2 * static_cast<double>(t);
    const double lo = std::floor(g), hi = std::ceil(g);
    const float a = stats.kth(static_cast<uint64_t>(lo)), b = stats.kth(static_cast<uint64_t>(hi));
    return a + (b - a) * static_cast<float>(g - lo);
}

// rows must hold frames * kWidth floats; each row's energy is its Euclidean norm.
void removeRunningMean(std::vector<float>& rows, int64_t frames) {
    std::vector<float> energy(static_cast<size_t>(frames));
    for (int64_t t = 0; t < frames; ++t) {
        const float* r = rows.data() + t * kWidth;
        double sum = 0.0;
        for (int c = 0; c < kWidth; ++c) sum += static_cast<double>(r[c]) * static_cast<double>(r[c]);
        energy[t] = static_cast<float>(std::sqrt(sum));
    }
    PrefixOrderStats stats(energy);
    std::vector<float> sum(kWidth, 0.0f);
    int64_t count = 0;
    for (int64_t t = 0; t < frames; ++t) {
        // Added before the threshold is computed, so frame t's own energy takes part in its
        // percentile.
        stats.add(static_cast<size_t>(t));
        float* r = rows.data() + t * kWidth;
        // Strict comparison: a frame whose energy equals its threshold adds nothing to the mean.
        if (energy[t] > energyThreshold(stats, t)) {
            for (int c = 0; c < kWidth; ++c) sum[c] += r[c];
            ++count;
        }
        // With no voiced frame yet, sum is all zeros and the row is left unchanged.
        const float inv = 1.0f / static_cast<float>(std::max<int64_t>(count, 1));
        for (int c = 0; c < kWidth; ++c) r[c] = r[c] - inv * sum[c];
    }
}

namespace {

OrtLoggingLevel fcaLogLevel() { return engineQuiet() ? ORT_LOGGING_LEVEL_ERROR : ORT_LOGGING_LEVEL_WARNING; }

// Values of an output tensor, refusing one smaller than what is read.
const float* outputValues(Ort::Value& v, const char* name, size_t need) {
    const auto info = v.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error(std::string("zo_fca: output \"") + name + "\" is not float32");
    const size_t count = info.GetElementCount();
    // need covers every value the caller reads, so a short tensor fails here instead of being read
    // past its end.
    if (count < need)
        throw std::runtime_error(std::string("zo_fca: output \"") + name + "\" holds " + std::to_string(count) +
                                 " values, needs " + std::to_string(need));
    return v.GetTensorData<float>();
}

}  // namespace

Fca::Fca(const std::string& modelA, const std::string& modelB, int threads)
    : memoryInfo_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {
    env_ = std::make_unique<Ort::Env>(fcaLogLevel(), "zo_fca");
    // threads below 1 take the pool's core thread count.
    sessionOptions_.SetIntraOpNumThreads(threads < 1 ? zo::pool::coreThreads() : threads);
    sessionOptions_.SetInterOpNumThreads(1);
    sessionOptions_.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    encoder_ = std::make_unique<Ort::Session>(*env_, modelA.c_str(), sessionOptions_);
    decoder_ = std::make_unique<Ort::Session>(*env_, modelB.c_str(), sessionOptions_);
}

Fca::~Fca() {
    decoder_.reset();
    encoder_.reset();
}

void Fca::frameFeatures(const float* audio, int64_t n, int64_t frames, std::vector<float>& rows) {
    std::vector<float> window(kWindowSamples);
    std::vector<char> filled(static_cast<size_t>(frames), 0);
    const int64_t shape[] = {1, kWindowSamples};
    const char* inName = "input_values";
    const char* outName = "audio_emb";
    // Windows start every 100 frames (64,000 samples). Window 0 fills frames 0 to 199 and each
    // later window only frames s + 100 to s + 199, so each frame has one source window.
    for (int64_t k = 0; kWindowStep * k < frames; ++k) {
        const int64_t s = kWindowStep * k;
        const int64_t first = kFrameSamples * s;
        // s < frames = ceil(n / 640) gives first < n, so take is at least 1; a short final window
        // is zero-padded.
        const int64_t take = std::min<int64_t>(n - first, kWindowSamples);
        std::copy(audio + first, audio + first + take, window.begin());
        std::fill(window.begin() + take, window.end(), 0.0f);

        // Normalises the window, padding included, to zero mean and unit variance; the 1e-7 keeps
        // a silent window finite.
        double sum = 0.0;
        for (float x : window) sum += x;
        const double mean = sum / kWindowSamples;
        double sq = 0.0;
        for (float x : window) sq += (x - mean) * (x - mean);
        const double var = sq / kWindowSamples;
        const float inv = 1.0f / std::sqrt(static_cast<float>(var) + 1e-7f);
        for (float& x : window) x = static_cast<float>((static_cast<double>(x) - mean) * inv);

        Ort::Value in = Ort::Value::CreateTensor<float>(memoryInfo_, window.data(), window.size(), shape, 2);
        auto out = encoder_->Run(runOptions_, &inName, &in, 1, &outName, 1);
        const auto dims = out[0].GetTensorTypeAndShapeInfo().GetShape();
        // Only the last two dimensions are checked here; the layer count is covered by the element
        // count needed below.
        if (dims.size() >= 2 && (dims[dims.size() - 2] != kWindowFrames || dims.back() != kWidth))
            throw std::runtime_error("zo_fca: model A output \"audio_emb\" is not layers x 200 x 768");
        const float* emb = outputValues(out[0], "audio_emb", size_t(kLastLayer + 1) * kWindowFrames * kWidth);
        for (int64_t j = (k == 0 ? 0 : kWindowFrames - kWindowStep); j < kWindowFrames && s + j < frames; ++j) {
            if (filled[s + j]) continue;
            float* row = rows.data() + (s + j) * kWidth;
            for (int c = 0; c < kWidth; ++c) {
                float acc = 0.0f;
                for (int layer = kFirstLayer; layer <= kLastLayer; ++layer)
                    acc += emb[(size_t(layer) * kWindowFrames + j) * kWidth + c];
                // Layers 4 to 9 inclusive are six, so this is their mean.
                row[c] = acc / 6.0f;
            }
            filled[s + j] = 1;
        }
    }
}

int Fca::deltas(const float* audio, int n, float* out, int outFrames) {
    if (n <= 0) return 0;
    // Example: n = 1000 gives 2 frames, the second covering samples 640 to 999.
    const int64_t frames = (static_cast<int64_t>(n) + kFrameSamples - 1) / kFrameSamples;
    // Rejected before either model runs; out must hold outFrames * 63 floats.
    if (frames > outFrames) return -1;
    std::vector<float> rows(static_cast<size_t>(frames) * kWidth, 0.0f);
    frameFeatures(audio, n, frames, rows);
    removeRunningMean(rows, frames);

    std::vector<float> cond(kCondFrames * kWidth), prev(kDeltaLen, 0.0f), h(kStateLen, 0.0f);
    const int64_t condShape[] = {1, kCondFrames * kWidth}, prevShape[] = {1, kDeltaLen}, hShape[] = {1, 1, kStateLen};
    const char* inNames[] = {"cond", "prev", "h"};
    const char* outNames[] = {"m", "hn"};
    for (int64_t t = 0; t < frames; ++t) {
        for (int j = 0; j < kCondFrames; ++j) {
            // The window spans frames t - 1 to t + 5, clamped at both ends; e.g. t = 0 uses frames
            // 0, 0, 1, 2, 3, 4, 5.
            const int64_t src = std::clamp<int64_t>(t - 1 + j, 0, frames - 1);
            std::copy(rows.begin() + src * kWidth, rows.begin() + (src + 1) * kWidth, cond.begin() + j * kWidth);
        }
        Ort::Value in[] = {
            Ort::Value::CreateTensor<float>(memoryInfo_, cond.data(), cond.size(), condShape, 2),
            Ort::Value::CreateTensor<float>(memoryInfo_, prev.data(), prev.size(), prevShape, 2),
            Ort::Value::CreateTensor<float>(memoryInfo_, h.data(), h.size(), hShape, 3)};
        auto res = decoder_->Run(runOptions_, inNames, in, 3, outNames, 2);
        const float* m = outputValues(res[0], "m", kDeltaLen);
        const float* hn = outputValues(res[1], "hn", kStateLen);
        std::copy(m, m + kDeltaLen, out + t * kDeltaLen);
        // prev and h start at zero and carry each step's outputs forward, so frames must be
        // decoded strictly in order.
        std::copy(m, m + kDeltaLen, prev.begin());
        std::copy(hn, hn + kStateLen, h.begin());
    }
    return static_cast<int>(frames);
}

}  // namespace zo::fca

using zo::ApiFamily;

extern "C" {

ZO_API zo_fca* zo_fca_create(const char* model_a, const char* model_b, int threads) {
    return zo::guardApi<zo_fca*>(ApiFamily::Fca, "zo_fca_create", nullptr, [&] {
        // Null model paths are passed on as empty strings; any failure goes through guardApi,
        // whose fallback value is nullptr.
        return reinterpret_cast<zo_fca*>(new zo::fca::Fca(model_a ? model_a : "", model_b ? model_b : "", threads));
    });
}

ZO_API int zo_fca_deltas(zo_fca* handle, const float* audio, int n, float* out, int out_frames) {
    if (!handle) {
        zo::setLastError(ApiFamily::Fca, "zo_fca_deltas: NULL handle");
        return -1;
    }
    // With n <= 0 null buffers are accepted, since deltas returns 0 without touching them.
    if (n > 0 && (!audio || !out)) {
        zo::setLastError(ApiFamily::Fca, audio ? "zo_fca_deltas: NULL out" : "zo_fca_deltas: NULL audio");
        return -1;
    }
    return zo::guardApi<int>(ApiFamily::Fca, "zo_fca_deltas", -1, [&] {
        return reinterpret_cast<zo::fca::Fca*>(handle)->deltas(audio, n, out, out_frames);
    });
}

// Deleting a null handle does nothing.
ZO_API void zo_fca_destroy(zo_fca* handle) { delete reinterpret_cast<zo::fca::Fca*>(handle); }

ZO_API const char* zo_fca_last_error(void) { return zo::lastErrorText(ApiFamily::Fca); }

}  // extern "C"
