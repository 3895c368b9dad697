/*
 * Implements the playout scheduler and a C handle API over it. The host anchors a sample position
 * with set; pushed and delivered bracket each frame ordinal's trip and feed a smoothed latency;
 * firstDue turns the anchor plus that latency into the earliest ordinal still worth rendering. All
 * mutable state sits behind one mutex, and the C entry points that need a time read the steady
 * clock themselves, so callers never pass times in.
 */
#include "zo/utt/playout.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "zo/zo.h"

namespace zo::utt {

double steadyNowMs() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    // Nanoseconds turned into milliseconds as a double, keeping sub-millisecond precision.
    return static_cast<double>(ns) / 1000000.0;
}

int64_t saturatingFloor(double x) {
    // NaN is the only value unequal to itself, and it maps to 0.
    if (!(x == x)) return 0;
    const double f = std::floor(x);
    // 2^63 is exactly representable as a double, so anything at or above it saturates before a
    // cast that would overflow.
    if (f >= 9223372036854775808.0) return INT64_MAX;  // 2^63
    if (f < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(f);
}

bool playoutSkipFromEnv() {
    const char* v = zo_win_getenv_u8("ZO_PLAYOUT_SKIP");
    if (!v) return true;
    // The value is copied before comparing: unset means skipping stays on, and only exactly "0"
    // turns it off.
    std::string value(v);  // the library's text lasts only while the value is unchanged
    return value != "0";
}

Playout::Playout(int32_t samplesPerFrame, int32_t sampleRate)
    : Playout(samplesPerFrame, sampleRate, playoutSkipFromEnv()) {}

Playout::Playout(int32_t samplesPerFrame, int32_t sampleRate, bool skipEnabled)
    : samplesPerFrame_(samplesPerFrame > 0 ? samplesPerFrame : 640),
      sampleRate_(sampleRate > 0 ? sampleRate : 16000),
      skipEnabled_(skipEnabled) {
    // An ordinal of -1 marks a ring slot with no pending hand-on; real ordinals are never
    // negative.
    std::fill(std::begin(pushedOrdinal_), std::end(pushedOrdinal_), int64_t{-1});
    std::fill(std::begin(pushedAtMs_), std::end(pushedAtMs_), 0.0);
}

void Playout::reset() {
    std::lock_guard<std::mutex> g(lock_);
    anchored_ = false;
    anchorSamples_ = 0;
    anchorMs_ = 0;
    latencyMs_ = -1;
    // skippedTotal_ is left untouched, so the skip count spans resets.
    std::fill(std::begin(pushedOrdinal_), std::end(pushedOrdinal_), int64_t{-1});
}

void Playout::set(int64_t samples, double nowMs) {
    std::lock_guard<std::mutex> g(lock_);
    anchored_ = true;
    anchorSamples_ = samples;
    anchorMs_ = nowMs;
}

void Playout::pushed(int64_t n, double nowMs) {
    if (n < 0) return;
    std::lock_guard<std::mutex> g(lock_);
    // kRing is a power of two, so the mask picks slot n mod 64; ordinals 64 apart share a slot and
    // the later hand-on overwrites the earlier.
    const int s = static_cast<int>(n & (kRing - 1));
    pushedOrdinal_[s] = n;
    pushedAtMs_[s] = nowMs;
}

bool Playout::freshAnchor(double nowMs, double& elapsed) const {
    if (!anchored_) return false;
    elapsed = nowMs - anchorMs_;
    return elapsed >= 0 && elapsed <= kAnchorFreshMs;
}

void Playout::delivered(int64_t n, double nowMs) {
    if (n < 0) return;
    std::lock_guard<std::mutex> g(lock_);
    const int s = static_cast<int>(n & (kRing - 1));
    // A delivery whose slot now holds another ordinal, or was already consumed, is ignored;
    // clearing the slot makes each hand-on yield at most one latency sample.
    if (pushedOrdinal_[s] != n) return;
    pushedOrdinal_[s] = -1;
    const double dt = nowMs - pushedAtMs_[s];
    if (dt < 0) return;
    double e = 0;
    if (freshAnchor(nowMs, e)) {
        // q is the sample estimated to be playing now: anchor sample plus elapsed milliseconds at
        // the sample rate.
        const double q = e * sampleRate_ / 1000.0 + static_cast<double>(anchorSamples_);
        // The frame's first sample lies more than a frame ahead of what is
        // playing: it arrived early, so its time says nothing about lateness.
        if (static_cast<double>(n) * samplesPerFrame_ > q + samplesPerFrame_) {
            // An early frame pulls an existing estimate down by a quarter instead of adding a
            // sample.
            if (latencyMs_ > 0) latencyMs_ *= 0.75;
            return;
        }
    }
    const double d = std::min(dt, kLatencyCapMs);
    // The first sample seeds the estimate; later ones blend a quarter new with three quarters old,
    // each capped at 500 ms. Example: estimate 100, new 200 gives 125.
    latencyMs_ = latencyMs_ < 0 ? d : 0.25 * d + 0.75 * latencyMs_;
}

int64_t Playout::firstDue(int64_t n, double nowMs) {
    // Ordinals below 1, or skipping turned off, are returned unchanged.
    if (n < 1 || !skipEnabled_) return n;
    std::lock_guard<std::mutex> g(lock_);
    double e = 0;
    if (freshAnchor(nowMs, e)) {
        // p is the sample that will be playing once a frame started now has crossed the latency;
        // with no estimate yet the latency counts as 0.
        const double p = (e + std::max(0.0, latencyMs_)) * sampleRate_ / 1000.0 + static_cast<double>(anchorSamples_);
        if (p > 0) {
            // An anchor far out (the host names any position) holds at the
            // range instead of overflowing.
            const int64_t c = saturatingSub(saturatingFloor(p / samplesPerFrame_), 1);
            n = std::max(n, c);
        }
    }
    return n;
}

int64_t Playout::firstDueReady(int64_t n, int64_t ready, double nowMs) {
    // The skip target never passes frames already ready beyond n. Example: n 10, firstDue 52,
    // ready 30 gives 30; ready 5 gives 10.
    return std::min(firstDue(n, nowMs), std::max(n, ready));
}

int64_t Playout::noteSkipped(int64_t k) {
    std::lock_guard<std::mutex> g(lock_);
    // Counts of zero or below are ignored, and the total holds at INT64_MAX rather than wrapping.
    if (k > 0 && __builtin_add_overflow(skippedTotal_, k, &skippedTotal_)) skippedTotal_ = INT64_MAX;
    return skippedTotal_;
}

int64_t Playout::skippedTotal() {
    std::lock_guard<std::mutex> g(lock_);
    return skippedTotal_;
}

double Playout::latencyMs() {
    std::lock_guard<std::mutex> g(lock_);
    return latencyMs_;
}

}  // namespace zo::utt

using zo::utt::Playout;
using zo::utt::steadyNowMs;

namespace {
// The C handle is the Playout object itself behind an opaque type.
Playout* asPlayout(zo_playout* h) { return reinterpret_cast<Playout*>(h); }
}  // namespace

extern "C" {

ZO_API zo_playout* zo_playout_create(int32_t samples_per_frame, int32_t sample_rate) {
    try {
        // Any exception from construction becomes a null handle, so none crosses the C boundary.
        return reinterpret_cast<zo_playout*>(new Playout(samples_per_frame, sample_rate));
    } catch (...) {
        return nullptr;
    }
}

ZO_API void zo_playout_destroy(zo_playout* h) { delete asPlayout(h); }

ZO_API void zo_playout_reset(zo_playout* h) {
    if (h) asPlayout(h)->reset();
}

ZO_API void zo_playout_set(zo_playout* h, int64_t samples) {
    if (!h) return;
    const double now = steadyNowMs();
    asPlayout(h)->set(samples, now);
}

ZO_API void zo_playout_pushed(zo_playout* h, int64_t ordinal) {
    if (!h) return;
    const double now = steadyNowMs();
    asPlayout(h)->pushed(ordinal, now);
}

ZO_API void zo_playout_delivered(zo_playout* h, int64_t ordinal) {
    if (!h) return;
    const double now = steadyNowMs();
    asPlayout(h)->delivered(ordinal, now);
}

ZO_API int64_t zo_playout_first_due(zo_playout* h, int64_t ordinal) {
    // A null handle skips nothing: the asked ordinal comes back as is.
    if (!h) return ordinal;
    const double now = steadyNowMs();
    return asPlayout(h)->firstDue(ordinal, now);
}

ZO_API int64_t zo_playout_first_due_ready(zo_playout* h, int64_t ordinal, int64_t ready) {
    if (!h) return ordinal;
    const double now = steadyNowMs();
    return asPlayout(h)->firstDueReady(ordinal, ready, now);
}

ZO_API int64_t zo_playout_note_skipped(zo_playout* h, int64_t count) {
    return h ? asPlayout(h)->noteSkipped(count) : 0;
}

// A null handle reports -1, the same as having no estimate.
ZO_API double zo_playout_latency_ms(zo_playout* h) { return h ? asPlayout(h)->latencyMs() : -1.0; }

}  // extern "C"
