// The two-model delta estimator: a whole clip of 16 kHz speech in, one
// 63-float keypoint delta per 640-sample frame out. Model A, an 8 s audio
// encoder, gives per-frame features (the mean of its hidden layers 4 to 9);
// their running mean over voiced frames is removed, and model B decodes the
// frames in order from 7-frame feature windows, its previous output and its
// recurrent state.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zo::fca {

constexpr int kFrameSamples = 640;
constexpr int kWindowSamples = 128000;  // model A's 8 s window
constexpr int kWindowFrames = 200;      // feature frames of one window
constexpr int kWindowStep = 100;        // frames between windows
constexpr int kWidth = 768;
constexpr int kFirstLayer = 4, kLastLayer = 9;
constexpr int kCondFrames = 7;
constexpr int kDeltaLen = 63;
constexpr int kStateLen = 384;

// Order statistics of a growing prefix of a fixed value sequence: after
// add(0), ..., add(t), kth(k) is element k of the ascending sort of values
// 0..t — exactly what sorting them gives (NaN sorts last). O(log n) each.
class PrefixOrderStats {
public:
    explicit PrefixOrderStats(const std::vector<float>& values);
    void add(size_t i);
    float kth(uint64_t k) const;
    uint64_t size() const { return count_; }

private:
    const std::vector<float>& values_;
    std::vector<uint32_t> order_;  // indices by ascending value
    std::vector<uint32_t> rank_;   // position of each index in order_
    std::vector<uint32_t> tree_;   // Fenwick counts over positions
    uint32_t top_ = 1;             // highest power of two <= positions
    uint64_t count_ = 0;
};

// The voicing threshold of frame t: 0 below frame 7, else the 20th
// percentile of energies 0..t interpolated between the neighbouring order
// statistics (g = 0.2 t).
float energyThreshold(const PrefixOrderStats& stats, int64_t t);

// Subtracts from every feature row the running mean of the rows whose energy
// is above the frame's threshold (the frame itself included when it is).
void removeRunningMean(std::vector<float>& rows, int64_t frames);

class Fca {
public:
    Fca(const std::string& modelA, const std::string& modelB, int threads);
    ~Fca();
    Fca(const Fca&) = delete;
    Fca& operator=(const Fca&) = delete;

    // T = ceil(n / 640) deltas into out (T x 63); -1 when T > outFrames, 0
    // when n < 1.
    int deltas(const float* audio, int n, float* out, int outFrames);

private:
    void frameFeatures(const float* audio, int64_t n, int64_t frames, std::vector<float>& rows);

    std::unique_ptr<Ort::Env> env_;
    Ort::SessionOptions sessionOptions_;
    std::unique_ptr<Ort::Session> encoder_, decoder_;
    Ort::MemoryInfo memoryInfo_;
    Ort::RunOptions runOptions_;
};

}  // namespace zo::fca
