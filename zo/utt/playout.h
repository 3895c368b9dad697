// Playout scheduler: keeps the live pipeline in step with the audio the host
// is playing. The host anchors a sample position to a moment; the pipeline
// records when each frame ordinal was handed on and when it reached the host.
// From that it keeps a smoothed hand-on-to-delivery latency and answers which
// frame ordinal is the first one still worth rendering.
//
// Frame ordinal n covers audio samples [n * samplesPerFrame,
// (n + 1) * samplesPerFrame). Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace zo::utt {

// The one clock of the live pipeline: the steady clock in milliseconds.
double steadyNowMs();

// a - b, held at the int64 range instead of wrapping: sample positions come
// from the host and may be anything.
inline int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t d;
    if (!__builtin_sub_overflow(a, b, &d)) return d;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

// floor(x) as an int64, held at the int64 range (NaN gives 0).
int64_t saturatingFloor(double x);

class Playout {
public:
    static constexpr int kRing = 64;
    // An anchor is trusted for this long after it was set.
    static constexpr double kAnchorFreshMs = 1000.0;
    // A single latency sample never counts for more than this.
    static constexpr double kLatencyCapMs = 500.0;

    // 0 or less gives 640 samples a frame and 16000 Hz. Skipping is off only
    // when ZO_PLAYOUT_SKIP is exactly "0".
    Playout(int32_t samplesPerFrame, int32_t sampleRate);
    // The same with the skip switch given directly.
    Playout(int32_t samplesPerFrame, int32_t sampleRate, bool skipEnabled);

    Playout(const Playout&) = delete;
    Playout& operator=(const Playout&) = delete;

    // Forgets the anchor, the latency estimate and every pending hand-on; the
    // skipped total stays.
    void reset();
    // The host states that sample `samples` is being played at nowMs.
    void set(int64_t samples, double nowMs);
    // Ordinal n was handed on at nowMs (negative ordinals are ignored).
    void pushed(int64_t n, double nowMs);
    // Ordinal n reached the host at nowMs: updates the latency estimate once
    // per hand-on.
    void delivered(int64_t n, double nowMs);
    // The first ordinal not below n whose frame, started now, can still be
    // delivered before its audio plays.
    int64_t firstDue(int64_t n, double nowMs);
    // min(firstDue(n), max(n, ready)).
    int64_t firstDueReady(int64_t n, int64_t ready, double nowMs);
    // Adds k > 0 to the skipped total; returns the total.
    int64_t noteSkipped(int64_t k);
    int64_t skippedTotal();
    // -1 while there is no estimate.
    double latencyMs();

    int32_t samplesPerFrame() const { return samplesPerFrame_; }
    int32_t sampleRate() const { return sampleRate_; }
    bool skipEnabled() const { return skipEnabled_; }

private:
    // Elapsed time since a fresh anchor, or a negative value when there is no
    // anchor to trust at nowMs. Called with the lock held.
    bool freshAnchor(double nowMs, double& elapsed) const;

    const int32_t samplesPerFrame_;
    const int32_t sampleRate_;
    const bool skipEnabled_;

    std::mutex lock_;
    bool anchored_ = false;
    int64_t anchorSamples_ = 0;
    double anchorMs_ = 0;
    double latencyMs_ = -1;
    int64_t pushedOrdinal_[kRing];
    double pushedAtMs_[kRing];
    int64_t skippedTotal_ = 0;
};

// ZO_PLAYOUT_SKIP as read at creation: false only for the exact value "0".
bool playoutSkipFromEnv();

}  // namespace zo::utt
