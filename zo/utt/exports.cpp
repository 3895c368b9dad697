// The exported zo_utt_* calls of the live session (the teeth ones live with
// the teeth route).
#include <cstring>
#include <new>

#include "zo/bundle/pool.h"
#include "zo/render/engine.h"
#include "zo/render/last_error.h"
#include "zo/tessera/members.h"
#include "zo/utt/session.h"
#include "zo/zo.h"

using zo::ApiFamily;
using zo::utt::UttSession;

namespace {

// The opaque zo_utt handle is the UttSession pointer that zo_utt_create hands out.
UttSession* S(zo_utt* s) { return reinterpret_cast<UttSession*>(s); }

// Records the text as the Utt family's last error; callers then return their failure value.
void refuse(const char* text) { zo::setLastError(ApiFamily::Utt, text); }

}  // namespace

extern "C" {

ZO_API zo_utt* zo_utt_create(zo_engine* engine, const zo_utt_opts* opts) {
    // Cleared first, so zo_utt_last_error reflects only this call.
    zo::clearLastError(ApiFamily::Utt);
    if (!engine || !opts) {
        refuse("zo_utt_create: NULL ctx/opts");
        return nullptr;
    }
    return zo::guardApi(ApiFamily::Utt, "zo_utt_create", static_cast<zo_utt*>(nullptr), [&] {
        auto& e = *reinterpret_cast<zo::Engine*>(engine);
        // director() is invoked before directorPtr is read; any load note left there is recorded
        // on the new session as a stage error.
        e.director();
        auto session = std::make_unique<UttSession>(e, *opts);
        const std::string note = e.directorPtr ? e.directorPtr->loadNote() : std::string();
        if (!note.empty()) session->recordStageError("director load", note, false);
        // Ownership passes to the caller and ends in zo_utt_destroy, which deletes the session.
        return reinterpret_cast<zo_utt*>(session.release());
    });
}

ZO_API zo_utt* zo_utt_open(zo_engine* engine, const char* motion_dir) {
    zo_utt_opts opts;
    // Every option except motion_dir is zero.
    std::memset(&opts, 0, sizeof(opts));
    opts.motion_dir = motion_dir;
    return zo_utt_create(engine, &opts);
}

ZO_API void zo_utt_destroy(zo_utt* s) {
    if (!s) return;
    delete S(s);
    // Freed pool memory is returned after the session is deleted.
    zo::pool::returnFreedMemory();
}

ZO_API const char* zo_utt_last_error(void) { return zo::lastErrorText(ApiFamily::Utt); }

ZO_API int32_t zo_utt_ready(zo_utt* h) {
    if (!h) return -1;
    UttSession& s = *S(h);
    std::lock_guard<std::mutex> g(s.lock);
    // Returns -1 (with the warm-up error as last error) when warm-up failed, 1 once a model is
    // loaded, and 0 before that.
    if (s.warmFailed) {
        zo::setLastError(ApiFamily::Utt, s.warmError);
        return -1;
    }
    return s.model ? 1 : 0;
}

ZO_API int32_t zo_utt_push_audio(zo_utt* h, const int16_t* samples, int32_t n) {
    if (!h || !samples || n < 0) {
        refuse("zo_utt_push_audio: bad args");
        return 0;
    }
    return zo::guardApi(ApiFamily::Utt, "zo_utt_push_audio", int32_t(0), [&] {
        UttSession& s = *S(h);
        {
            std::lock_guard<std::mutex> g(s.lock);
            // Samples are appended as floats scaled by 1/32768, so -32768 reads -1.0 and 32767
            // about 0.99997. An n of 0 is accepted, still refreshes lastPushMs and can start the
            // active period.
            const size_t at = s.pendingAudio.size();
            s.pendingAudio.resize(at + size_t(n));
            float* dst = s.pendingAudio.data() + at;
            for (int32_t i = 0; i < n; ++i) dst[i] = float(samples[i]) * (1.0f / 32768.0f);
            s.samplesPushed += n;
            const double now = zo::utt::steadyNowMs();
            s.lastPushMs = now;
            if (!s.audioActive) {
                s.audioActive = true;
                s.firstPushMs = now;
            }
        }
        // Both waits are notified after the lock is released.
        s.wake.notify_all();
        s.pasteWake.notify_all();
        return int32_t(1);
    });
}

ZO_API void zo_utt_end_utterance(zo_utt* h) {
    if (!h) return;
    UttSession& s = *S(h);
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.endRequested = true;
    }
    s.wake.notify_all();
}

ZO_API void zo_utt_interrupt(zo_utt* h) {
    if (!h) return;
    UttSession& s = *S(h);
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.pendingAudio.clear();
        s.endRequested = false;
        // Unread frames are dropped by moving ringRead up to ringWrite.
        s.ringRead = s.ringWrite;
        s.pasteJobs.clear();
        ++s.interruptGen;
        s.samplesPushed = 0;
    }
    {
        // The position lock is taken only after lock is released, so the two are not held together
        // here.
        std::lock_guard<std::mutex> g(s.positionLock);
        s.hostPositionKnown = false;
        s.playoutBaseSample = 0;
        s.playout.reset();
    }
    s.wake.notify_all();
    s.pasteWake.notify_all();
    s.teethWake.notify_all();
}

ZO_API int32_t zo_utt_frames_available(zo_utt* h) {
    if (!h) return 0;
    UttSession& s = *S(h);
    std::lock_guard<std::mutex> g(s.lock);
    // ringRead and ringWrite only grow, so their difference is the number of waiting frames.
    return int32_t(s.ringWrite - s.ringRead);
}

ZO_API int32_t zo_utt_pull_frame(zo_utt* h, uint8_t* out, uint64_t out_bytes, zo_utt_frame_info* info) {
    if (!h || !out) {
        refuse("zo_utt_pull_frame: bad args");
        return 0;
    }
    UttSession& s = *S(h);
    {
        std::lock_guard<std::mutex> g(s.lock);
        // An empty ring returns 0 without setting an error, the same value a bad buffer returns.
        if (s.ringRead == s.ringWrite) return 0;
        // The growing counters index the ring modulo kRingSlots.
        zo::utt::OutputSlot& slot = s.ring[s.ringRead % zo::utt::kRingSlots];
        // Frames take 3 bytes per pixel, so 512 x 512 needs 786432 bytes; a smaller buffer leaves
        // the frame in the ring.
        const uint64_t bytes = uint64_t(s.width) * uint64_t(s.height) * 3;
        if (bytes > out_bytes) {
            refuse("zo_utt_pull_frame: buffer too small");
            return 0;
        }
        std::memcpy(out, slot.pixels.data(), bytes);
        if (info) {
            info->seq = slot.seq;
            info->kind = slot.kind;
            info->si = slot.si;
            info->ordinal = slot.ordinal;
        }
        s.lastPulledValid = true;
        s.lastPulledKind = int32_t(slot.kind);
        s.lastPulledSi = slot.si;
        std::memcpy(s.lastPulledKp, slot.kp, sizeof(s.lastPulledKp));
        // The sample position is kept only for speech frames; other kinds record -1.
        s.lastPulledSample = slot.kind == zo::utt::kSpeech ? slot.samplePos : -1;
        if (slot.countsForPlayout) s.playout.delivered(slot.ordinal, zo::utt::steadyNowMs());
        ++s.ringRead;
        ++s.statFramesPulled;
        if (slot.kind == zo::utt::kSpeech) ++s.statSpeechPulled;
    }
    // Waiters on wake are notified once a slot has been freed.
    s.wake.notify_all();
    return 1;
}

ZO_API int32_t zo_utt_set_playout_position(zo_utt* h, int64_t position) {
    if (!h) return -1;
    UttSession& s = *S(h);
    {
        std::lock_guard<std::mutex> g(s.positionLock);
        const double now = zo::utt::steadyNowMs();
        s.hostPosition = position;
        s.hostPositionMs = now;
        s.hostPositionKnown = true;
        // The host position is stored relative to playoutBaseSample by saturating subtraction.
        s.playout.set(zo::utt::saturatingSub(position, s.playoutBaseSample), now);
    }
    s.positionReported = true;
    return 0;
}

ZO_API void zo_utt_get_stats(zo_utt* h, zo_utt_stats* out) {
    if (!h || !out) return;
    UttSession& s = *S(h);
    std::lock_guard<std::mutex> g(s.lock);
    out->frames_pulled = s.statFramesPulled;
    out->speech_frames_pulled = s.statSpeechPulled;
    out->utterances = s.statUtterances;
    out->first_frame_ms = s.statFirstFrameMs;
    out->frame_ms_avg = s.statFrameMsAvg;
    out->state = s.state;
}

ZO_API int32_t zo_utt_render_status(zo_utt* h, char* buf, int32_t size, int64_t* count) {
    if (!h) return 0;
    UttSession& s = *S(h);
    std::lock_guard<std::mutex> g(s.lock);
    // count, when given, receives stageErrorCount, and the status text is copied into buf.
    if (count) *count = s.stageErrorCount;
    zo::tessera::copyErrorText(s.renderStatus, buf, size);
    // Returns -1 once rendering has failed, else 0.
    return s.renderFailed ? -1 : 0;
}

ZO_API int32_t zo_utt_playout_stats(zo_utt* h, int64_t* skipped, int64_t* last_pulled_sample, double* latency_ms) {
    if (!h) return -1;
    UttSession& s = *S(h);
    if (skipped) *skipped = s.playout.skippedTotal();
    if (latency_ms) *latency_ms = s.playout.latencyMs();
    if (last_pulled_sample) {
        std::lock_guard<std::mutex> g(s.lock);
        *last_pulled_sample = s.lastPulledSample;
    }
    // Returns 1 once the host has reported a playout position, else 0.
    return s.positionReported ? 1 : 0;
}

}  // extern "C"
