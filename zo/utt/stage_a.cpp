// Stage A, the session's render loop: takes pushed audio, hands it to the
// motion worker, renders the keypoint rows that come back (singly through the
// engine's director, or in chunks through the steady-chunk director), skips
// frames whose audio the host has already played, ramps back to the idle
// drive after each utterance and fills an empty ring with idle frames.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "zo/render/engine.h"
#include "zo/render/renderer.h"
#include "zo/render/last_error.h"
#include "zo/utt/session.h"
#include "zo/utt/teeth_route.h"

namespace zo::utt {

namespace {

// Bounds stage A's idle wait at 2000 µs (kQueueWaitMs is 2.0). Without a notify, the loop still
// wakes every 2 ms, so the silence-gap check against lastPushMs can end an utterance.
constexpr auto kIdleWait = std::chrono::microseconds(int64_t(kQueueWaitMs * 1000));
}  // namespace

// Hysteresis keeps the step from flapping. With queued at 24 the step rises to 24 and stays there
// through 23…12; it drops back to 3 only at 11. Outside an utterance eagerHigh is left untouched,
// and startUtterance and handleInterrupt clear it.
int32_t hybridEagerStep(int32_t& eagerHigh, bool uttActive, int64_t queued) {
    constexpr int32_t kStepLow = 3, kStepHigh = 24;
    constexpr int64_t kRiseAt = 24;  // frames queued, ready or pending at which the step rises
    constexpr int64_t kFallAt = 11;  // ... and at or below which it falls back
    if (uttActive) {
        if (!eagerHigh && queued >= kRiseAt) eagerHigh = 1;
        else if (eagerHigh && queued <= kFallAt) eagerHigh = 0;
    }
    return eagerHigh ? kStepHigh : kStepLow;
}

// Each pass copies the shared fields under `lock` and then works without it. The order is:
// acknowledge an interrupt, collect a reply, take audio, detect the utterance end, post a request,
// render, fill an empty ring with idle, and wait only when the pass did nothing.
void UttSession::stageAMain() {
    std::vector<float> taken;
    for (;;) {
        taken.clear();
        bool endTaken = false, stop = false, interrupted = false;
        int64_t startSample = 0, ringCount = 0, pasteQueued = 0;
        double lastPush = 0, firstPush = 0;
        void* m = nullptr;
        {
            std::lock_guard<std::mutex> g(lock);
            // While ramping, or with an unacknowledged interrupt, pushed audio and the end request
            // stay pending and are taken on a later pass.
            interrupted = interruptGen != ackGen;
            if (state != kStateRamping && !interrupted) {
                taken.swap(pendingAudio);
                endTaken = endRequested;
                endRequested = false;
                // This is the sample index of the first taken sample. For example, with
                // samplesPushed 3200 and 640 samples taken, the start is 2560.
                startSample = samplesPushed - int64_t(taken.size());
            }
            // Jobs waiting for the paste stage count toward the idle-fill check below, along with
            // frames already in the ring.
            pasteQueued = pipelinePaste ? int64_t(pasteJobs.size()) : 0;
            stop = stopping;
            lastPush = lastPushMs;
            firstPush = firstPushMs;
            m = model;
            ringCount = ringWrite - ringRead;
        }
        // A stop wins over a pending interrupt.
        if (stop) return;
        if (interrupted) {
            handleInterrupt();
            continue;
        }
        // This picks up a reply to a request posted on an earlier pass, where stage A went on
        // rendering instead of waiting.
        const bool collected = collectReply();

        // Audio taken with no model is cleared at the top of the next pass, so it is lost rather
        // than staged.
        if (!taken.empty() && !m) {
            // No model yet (or never): the audio cannot be spoken.
            std::lock_guard<std::mutex> g(lock);
            audioActive = false;
        } else if (!taken.empty()) {
            // Only the first chunk of an utterance sets its start sample and playout base.
            if (!uttActive) startUtterance(startSample, firstPush);
            stagedAudio.insert(stagedAudio.end(), taken.begin(), taken.end());
        }

        // A negative gapMs turns off the silence end. With gapMs 600, a last push at 1000 ms ends
        // the utterance once the clock reads 1600 ms.
        if (uttActive && !uttEndSeen) {
            if (endTaken) uttEndSeen = true;
            else if (gapMs >= 0 && steadyNowMs() - lastPush >= gapMs) uttEndSeen = true;
        }

        // All rows are in when finish was sent, no request is out, the model has reported a total,
        // and that many rows have arrived.
        auto allDoneNow = [&] {
            return finishSent && !requestInFlight && modelTotal >= 0 && framesReceived >= modelTotal;
        };
        bool allDone = allDoneNow();
        const int32_t step =
            hybrid ? hybridEagerStep(eagerHigh, uttActive, ringCount + available() + modelPending) : eagerStepOption;

        // The steady-chunk batch applies only after this utterance's first speech frame has been
        // delivered, so the opening frames go singly through the director.
        int32_t batch = 0;
        if (speechRendered && steadyRenderer) batch = steadyRenderer->batch();
        const bool steadyOk = batch > 0;
        // canFill means the rows in hand are short of a batch, but the model's pending rows would
        // complete one, so a request is worth posting to fetch them.
        const bool canFill = steadyOk && available() < batch && available() + modelPending >= batch;

        if (m && uttActive && !requestInFlight &&
            (!stagedAudio.empty() || (uttEndSeen && !finishSent) || canFill || (available() < 8 && !allDone))) {
            postRequest(m, step);
            // Without hybrid stepping stage A waits for the reply only when
            // it has no row to render meanwhile: with rows in hand it renders
            // them while the motion worker runs the model, and collects the
            // reply at the top of a later pass (the worker wakes it).
            if (!hybrid && available() == 0) {
                const double t0 = steadyNowMs();
                {
                    // Only mailboxLock is held here; it never nests with `lock`.
                    std::unique_lock<std::mutex> mb(mailboxLock);
                    mailboxWake.wait(mb, [&] { return replyReady || mailboxStop; });
                }
                addStageTime(StageTime::AReply, t0);
                collectReply();
                allDone = allDoneNow();
            }
        }

        bool worked = collected;
        if (state == kStateRamping) {
            // Each ramp frame needs a free ring slot; otherwise the ramp waits for pulls.
            if (rampLeft > 0 && ringCount < kRingSlots) worked = renderRampFrame() || worked;
        } else if (m && uttActive) {
            const int32_t avail = available();
            if (avail > 0 && ringCount < kRingSlots) {
                state = kStateSpeaking;
                // If the reply now in flight can complete a chunk, stage A skips this pass rather
                // than render rows singly. For example, with batch 8, 5 available and 4 pending, 9
                // ≥ 8 and nothing is rendered.
                const bool chunkInFlight =
                    steadyOk && avail < batch && avail + modelPending >= batch && requestInFlight;
                if (!chunkInFlight) worked = renderSpeechFrames(steadyOk && avail >= batch ? batch : 1) || worked;
            } else if (avail == 0 && allDone) {
                completeUtterance();
                worked = true;
            }
        }

        // The idle fill produces one frame at a time and only when neither the ring nor the paste
        // queue holds one. `continue` skips the wait.
        if (state == kStateIdle && ringCount + pasteQueued < 1) {
            if (deliver(nullptr, kIdle, idleSi, -1, nullptr, nullptr, -1)) {
                // The idle walk cycles through the source frames, for example 4→5→…→nt-1→0, and
                // stays at 0 when nt is below 1.
                idleSi = nt >= 1 ? (idleSi + 1) % nt : 0;
                continue;
            }
            // A refused idle frame is no work: fall through to the wait, so a
            // session whose deliveries are refused does not spin a core.
        }

        if (!worked) {
            std::unique_lock<std::mutex> g(lock);
            // The busy test is repeated under `lock`, so a push, end or interrupt arriving after
            // the snapshot is not slept through.
            const bool busy = stopping || interruptGen != ackGen ||
                              (state != kStateRamping && (!pendingAudio.empty() || endRequested));
            if (!busy) {
                const double t0 = steadyNowMs();
                wake.wait_for(g, kIdleWait);
                addStageTime(StageTime::AIdle, t0);
            }
        }
    }
}

// This resets every per-utterance counter. resetPending makes the next request reset the model.
// Only an idle stage moves to Starting, so the state during a ramp is left alone.
void UttSession::startUtterance(int64_t startSample, double firstPush) {
    uttActive = true;
    uttEndSeen = false;
    resetPending = true;
    finishSent = false;
    speechRendered = false;
    ordinal = 0;
    kpConsumed = kpAvailable = 0;
    framesReceived = 0;
    modelPending = 0;
    modelTotal = -1;
    eagerHigh = 0;
    {
        // The paste stage reads the start time for the first-frame statistic.
        std::lock_guard<std::mutex> g(lock);
        uttStartMs = firstPush;
    }
    uttStartSample = startSample;
    uttSkipped = uttRendered = 0;
    setPlayoutBase(startSample);
    if (state == kStateIdle) state = kStateStarting;
}

// The base is set under positionLock so that a host position reported earlier is re-expressed
// relative to the new base. With a host position of 5000 and a base of 2560, the playout sees
// 2440.
void UttSession::setPlayoutBase(int64_t sample) {
    std::lock_guard<std::mutex> p(positionLock);
    playoutBaseSample = sample;
    playout.reset();
    if (hostPositionKnown) playout.set(saturatingSub(hostPosition, sample), hostPositionMs);
}

// The staged audio moves into the mailbox by swap. The request carries the onset frame on reset,
// the finish flag once, and the eager step only when it changed (0 otherwise).
void UttSession::postRequest(void* m, int32_t step) {
    {
        std::lock_guard<std::mutex> mb(mailboxLock);
        reqModel = m;
        reqAudio.swap(stagedAudio);
        reqReset = resetPending;
        if (reqReset && onsetSi >= 0) idleSi = onsetSi;
        reqOnsetSi = idleSi;
        reqDirection = walkDirection;
        reqFinish = uttEndSeen && !finishSent;
        reqEagerStep = step == lastEagerStep ? 0 : step;
        // Free rows count the consumed rows that collectReply can compact away. For example,
        // capacity 32, consumed 10 and available 20 leave room for 22.
        reqRoom = kpCapacity + kpConsumed - kpAvailable;
        requestPosted = true;
        replyReady = false;
    }
    stagedAudio.clear();
    if (uttEndSeen) finishSent = true;
    lastEagerStep = step;
    // The reply is stamped with the current generation, so collectReply drops it if an interrupt
    // arrives meanwhile.
    requestGen = ackGen;
    requestInFlight = true;
    resetPending = false;
    mailboxWake.notify_all();
}

// This returns true whenever a reply was taken, including a dropped one, so the pass counts as
// work.
bool UttSession::collectReply() {
    std::lock_guard<std::mutex> mb(mailboxLock);
    if (!requestInFlight || !replyReady) return false;
    requestInFlight = false;
    replyReady = false;
    if (requestGen != ackGen) return true;  // a reply of an older generation is dropped whole
    if (replyCount > 0) {
        // Compaction slides the unconsumed rows to index 0 of all three arrays, only when the
        // reply would not fit behind them.
        if (kpAvailable + replyCount > kpCapacity && kpConsumed > 0) {
            const int32_t keep = kpAvailable - kpConsumed;
            std::memmove(kpSi.data(), kpSi.data() + kpConsumed, size_t(keep) * sizeof(int32_t));
            std::memmove(kpSource.data(), kpSource.data() + size_t(kpConsumed) * kKpValues,
                         size_t(keep) * kKpValues * sizeof(float));
            std::memmove(kpDriving.data(), kpDriving.data() + size_t(kpConsumed) * kKpValues,
                         size_t(keep) * kKpValues * sizeof(float));
            kpAvailable = keep;
            kpConsumed = 0;
        }
        // No more rows are copied than free space allows. framesReceived still adds the whole
        // replyCount, and that sum is what allDone compares to modelTotal.
        const int32_t n = std::min(replyCount, kpCapacity - kpAvailable);
        std::memcpy(kpSi.data() + kpAvailable, replySi.data(), size_t(n) * sizeof(int32_t));
        std::memcpy(kpSource.data() + size_t(kpAvailable) * kKpValues, replySourceKp.data(),
                    size_t(n) * kKpValues * sizeof(float));
        std::memcpy(kpDriving.data() + size_t(kpAvailable) * kKpValues, replyDrivingKp.data(),
                    size_t(n) * kKpValues * sizeof(float));
        kpAvailable += n;
        framesReceived += replyCount;
    }
    modelPending = replyPending;
    modelTotal = replyTotal;
    return true;
}

bool UttSession::renderSpeechFrames(int32_t n) {
    const int32_t avail = available();
    int32_t c = std::min(avail, n);
    if (c < 1) return false;
    Renderer& director = *engine->directorPtr;
    auto rowValid = [&](int32_t row) { return kpSi[row] >= 0 && kpSi[row] < nt; };

    const float* chunk = nullptr;
    double chunkFrameMs = 0;
    // The chunk takes only the leading run of rows that name a source frame. If that run is a
    // single row, the frame falls back to the single-frame director.
    if (c > 1 && steadyRenderer && steadyRenderer->batch() >= c) {
        // A chunk holds only rows that name a source frame of this avatar.
        int32_t valid = 0;
        while (valid < c && rowValid(kpConsumed + valid)) ++valid;
        if (valid > 1) {
            c = valid;
            const size_t at = size_t(kpConsumed);
            const double t0 = steadyNowMs();
            try {
                chunk = steadyRenderer->render(kpSi.data() + at, kpSource.data() + at * kKpValues,
                                               kpDriving.data() + at * kKpValues, c);
                chunkFrameMs = (addStageTime(StageTime::ARender, t0) - t0) / double(c);
            } catch (...) {
                recordStageError("b24 chunk", zo::currentExceptionText(), false);
                chunk = nullptr;
            }
        }
    }

    // This is the last ordinal already in hand. With ordinal 10 and 4 rows available, ready is 13.
    const int64_t ready = int64_t(ordinal) + avail - 1;
    const bool reported = positionReported;
    const size_t cropValues = size_t(crop) * size_t(crop) * 3;
    bool worked = false;
    for (int32_t i = 0; i < c; ++i) {
        const int32_t row = kpConsumed;
        const int32_t si = kpSi[row];
        const float* xs = kpSource.data() + size_t(row) * kKpValues;
        const float* xd = kpDriving.data() + size_t(row) * kKpValues;
        if (!rowValid(row)) {
            // Never index the identity, the driver or the targets with it.
            recordStageError("render",
                             "keypoint row names source frame " + std::to_string(si) + ", outside [0, " +
                                 std::to_string(nt) + ") \xe2\x80\x94 row dropped",
                             true);
            ++kpConsumed;
            ++ordinal;
            worked = true;
            if (chunk) break;  // cannot happen: a chunk holds valid rows only
            continue;
        }
        const double now = steadyNowMs();
        // Once the host has reported a position, a row is skipped when the playout says a later
        // ready ordinal is already due. The first ordinal is never skipped. A skipped row still
        // updates idleSi and lastKp, so the ramp starts from it.
        if (reported && ordinal > 0 && playout.firstDueReady(ordinal, ready, now) > ordinal) {
            idleSi = lastSi = si;
            std::memcpy(lastKp, xd, sizeof(lastKp));
            ++kpConsumed;
            ++ordinal;
            ++uttSkipped;
            playout.noteSkipped(1);
            worked = true;
            continue;
        }
        pushedMs = 0;
        if (reported) {
            pushedMs = now;
            playout.pushed(ordinal, pushedMs);
        }
        const float* cropPtr = nullptr;
        double frameMs = 0;
        if (chunk) {
            cropPtr = chunk + size_t(i) * cropValues;
            frameMs = chunkFrameMs;
        } else {
            const double t0 = steadyNowMs();
            try {
                cropPtr = director.render(&si, xs, xd, 1);
            } catch (...) {
                addStageTime(StageTime::ARender, t0);
                recordStageError("render", zo::currentExceptionText(), true);
                // The failed row is neither consumed nor counted, so the next pass renders it
                // again.
                return true;  // the row stays and is tried again
            }
            frameMs = addStageTime(StageTime::ARender, t0) - t0;
        }
        idleSi = lastSi = si;
        std::memcpy(lastKp, xd, sizeof(lastKp));
        // Cleared so that stageAWaitMsSum gains only what this frame's delivery leaves in waitMs.
        waitMs = 0;
        if (!deliver(cropPtr, kSpeech, si, ordinal, lastKp, &frameMs,
                     uttStartSample + int64_t(kSamplesPerFrame) * ordinal))
            return worked;  // refused: the row stays
        ++kpConsumed;
        ++ordinal;
        ++uttRendered;
        speechRendered = true;
        worked = true;
        std::lock_guard<std::mutex> g(lock);
        stageAMsSum += frameMs;
        stageAWaitMsSum += waitMs;
        ++stageAFrames;
        // This is an exponential average seeded by the first frame. For example, an average of 20
        // ms and a frame of 30 ms give 21 ms.
        statFrameMsAvg = statFrameMsAvg == 0.0 ? frameMs : 0.1 * frameMs + 0.9 * statFrameMsAvg;
    }
    // The idle walk resumes one frame past the last source frame handled.
    idleSi = nt >= 1 ? (idleSi + 1) % nt : 0;
    return worked;
}

bool UttSession::renderRampFrame() {
    // Without targets there is nothing to ramp toward, so the ramp ends at once.
    if (nt < 1 || xsTarget.empty()) {
        rampLeft = 0;
        state = kStateIdle;
        return true;
    }
    const int32_t si = idleSi;
    // The weight falls linearly to zero. With rampTotal 6, the first frame uses 5/6 of the offset
    // and the sixth uses 0, landing exactly on the target.
    const float w = 1.0f - float(rampTotal - rampLeft + 1) / float(rampTotal);
    const float* target = xsTarget.data() + size_t(si) * kKpValues;
    float k[kKpValues];
    // The driving keypoints are the idle target plus the shrinking offset. The source keypoints
    // are the target itself.
    for (int j = 0; j < kKpValues; ++j) k[j] = w * rampDelta[j] + target[j];
    const float* cropPtr = nullptr;
    std::string why;
    bool failed = false;
    const double t0 = steadyNowMs();
    try {
        cropPtr = engine->directorPtr->render(&si, target, k, 1);
    } catch (...) {
        failed = true;
        why = zo::currentExceptionText();
    }
    addStageTime(StageTime::ARender, t0);
    std::memcpy(lastKp, k, sizeof(lastKp));
    lastSi = si;
    if (!failed) {
        if (!deliver(cropPtr, kRamp, si, -1, k, nullptr, -1)) return false;  // the same ramp frame comes again
    } else {
        recordStageError("ramp", why, true);
    }
    idleSi = (si + 1) % nt;
    // A failed render still uses up a ramp step, while a refused delivery does not.
    if (--rampLeft <= 0) state = kStateIdle;
    return true;
}

void UttSession::writeSkipLine(const char* how) {
    std::fprintf(stderr,
                 "[zo-skip] utterance %s: ordinals=%d rendered=%lld skipped=%lld (late: their audio had gone out) "
                 "latency=%.0f ms total=%lld\n",
                 how, ordinal, (long long)uttRendered, (long long)uttSkipped, playout.latencyMs(),
                 (long long)playout.skippedTotal());
}

void UttSession::completeUtterance() {
    {
        std::lock_guard<std::mutex> g(lock);
        audioActive = false;
    }
    uttActive = false;
    if (uttSkipped > 0) writeSkipLine("complete");
    uttSkipped = uttRendered = 0;
    // The ramp starts from the last driving keypoints against the target of the same source frame.
    // It is skipped when no speech frame was delivered.
    if (speechRendered && !xsTarget.empty() && nt >= 1) {
        const int32_t v = lastSi;
        idleSi = (v + 1) % nt;
        const float* target = xsTarget.data() + size_t(v) * kKpValues;
        for (int j = 0; j < kKpValues; ++j) rampDelta[j] = lastKp[j] - target[j];
        rampTotal = rampLeft = rampFrames;
        state = kStateRamping;
    } else {
        state = kStateIdle;
    }
}

void UttSession::handleInterrupt() {
    bool pulledValid;
    int32_t pulledKind, pulledSi;
    float pulledKp[kKpValues];
    {
        std::lock_guard<std::mutex> g(lock);
        // Acknowledging the generation makes stage A take audio again. Any reply still in flight
        // keeps requestInFlight set and is dropped whole by collectReply's generation check.
        ackGen = interruptGen;
        pulledValid = lastPulledValid;
        pulledKind = lastPulledKind;
        pulledSi = lastPulledSi;
        std::memcpy(pulledKp, lastPulledKp, sizeof(pulledKp));
        audioActive = false;
    }
    resetInlineTeeth(*this);
    if (uttSkipped > 0) writeSkipLine("interrupted");
    uttStartSample = uttSkipped = uttRendered = 0;
    setPlayoutBase(0);
    uttActive = uttEndSeen = resetPending = finishSent = speechRendered = false;
    ordinal = 0;
    kpConsumed = kpAvailable = 0;
    stagedAudio.clear();
    framesReceived = modelPending = 0;
    modelTotal = -1;
    eagerHigh = 0;
    const bool siOk = pulledSi >= 0 && pulledSi < nt;
    // The ramp starts from the frame the host last pulled, not the last one rendered. A pulled
    // idle frame continues the idle walk right after it, with no ramp.
    if (pulledValid && pulledKind != kIdle) {
        if (!xsTarget.empty() && siOk) {
            idleSi = (pulledSi + 1) % nt;
            const float* target = xsTarget.data() + size_t(pulledSi) * kKpValues;
            for (int j = 0; j < kKpValues; ++j) rampDelta[j] = pulledKp[j] - target[j];
            rampTotal = rampLeft = interruptRampFrames;
            state = kStateRamping;
        } else {
            state = kStateIdle;
        }
    } else if (pulledValid) {
        if (siOk) idleSi = (pulledSi + 1) % nt;
        state = kStateIdle;
    } else {
        state = kStateIdle;
    }
}

}  // namespace zo::utt
