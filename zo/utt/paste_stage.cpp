// Delivery into the output ring: the driver frame of the crop's source index
// is copied into slot ringWrite and the crop composited into it, on stage A
// (pipeline paste off) or on the paste stage (on). A slot is published by
// advancing ringWrite only after its pixels are complete.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "zo/bundle/pool.h"
#include "zo/render/engine.h"
#include "zo/render/last_error.h"
#include "zo/utt/session.h"
#include "zo/utt/teeth_route.h"

namespace zo::utt {

namespace {

// One bounded wait slice, kQueueWaitMs turned into microseconds: every wait on a full ring or full
// paste queue wakes at least this often to recheck stopping and the generation, even when no
// notify arrives.
constexpr auto kWaitStep = std::chrono::microseconds(int64_t(kQueueWaitMs * 1000));

}  // namespace

// The teeth route gets the frame first and reports through its return value whether it handled it;
// only when it did not does the plain paste run. ADeliver time covers whichever path ran.
bool UttSession::deliver(const float* cropIn, int32_t kind, int32_t si, int32_t ord, const float* kp,
                         double* frameMs, int64_t samplePos) {
    const double t0 = steadyNowMs();
    bool taken = false;
    if (!deliverThroughTeeth(*this, cropIn, kind, si, ord, kp, frameMs, samplePos, taken))
        taken = pasteFrame(cropIn, kind, si, ord, kp, frameMs, samplePos);
    addStageTime(StageTime::ADeliver, t0);
    return taken;
}

// Inline compositing uses the current ackGen and an enqueue time of 0.0, so it never adds a
// delivery-latency sample; that sample is kept only for queued jobs.
bool UttSession::pasteFrame(const float* cropIn, int32_t kind, int32_t si, int32_t ord, const float* kp,
                            double* frameMs, int64_t samplePos) {
    if (pipelinePaste) return queuePasteJob(cropIn, kind, si, ord, kp, frameMs, samplePos);
    return compositeIntoRing(cropIn, kind, si, ord, kp, frameMs, samplePos, false, ackGen, 0.0);
}

// Returns true when the frame was taken, and false when stopping or an interrupt (interruptGen no
// longer equal to gen) abandons it. ringWrite and ringRead only grow; the slot is their value
// modulo kRingSlots.
bool UttSession::compositeIntoRing(const float* cropIn, int32_t kind, int32_t si, int32_t ord, const float* kp,
                                   double* frameMs, int64_t samplePos, bool pasteStage, int64_t gen,
                                   double enqueuedMs) {
    std::unique_lock<std::mutex> g(lock);
    while (!stopping && interruptGen == gen) {
        // The ring is full when the writer is kRingSlots ahead of the reader; the wait is sliced
        // so a stop or interrupt is noticed while blocked.
        if (ringWrite - ringRead >= kRingSlots) {
            const double from = steadyNowMs();
            wake.wait_for(g, kWaitStep);
            if (pasteStage) addStageTime(StageTime::PasteRoom, from);
            continue;
        }
        // The slot reference is taken under the lock, but the pixels are filled without it: the
        // reader cannot see this slot until ringWrite advances.
        OutputSlot& slot = ring[ringWrite % kRingSlots];
        g.unlock();
        const double t0 = steadyNowMs();
        try {
            // Three values per pixel; resizing a slot that already has this size reuses its
            // storage.
            slot.pixels.resize(size_t(width) * size_t(height) * 3);
            engine->driver->copyFrame(si, slot.pixels.data());
            // With no crop the slot holds the bare driver frame, and the identity data for si is
            // prefetched instead of pasted.
            if (cropIn)
                engine->paste->apply(cropIn, 255.0f, engine->identity.pasteMatrix(si), slot.pixels.data(), width,
                                     height);
            else
                engine->identity.prefetch(si);
        } catch (...) {
            // A failed driver copy or composite must not end the host process:
            // the frame is recorded as a fatal paste failure and counted as
            // taken, its slot left unpublished.
            recordStageError("paste", zo::currentExceptionText(), true);
            return true;
        }
        const double dt = steadyNowMs() - t0;
        if (pasteStage) addStageTime(StageTime::PasteBusy, t0);
        // Only the inline path charges composite time to the caller's frame; the paste stage books
        // it as PasteBusy and in stageCMsSum.
        if (frameMs && !pasteStage) *frameMs += dt;
        slot.kind = uint32_t(kind);
        slot.si = si;
        slot.ordinal = ord;
        slot.samplePos = samplePos;
        if (kp) std::memcpy(slot.kp, kp, sizeof(slot.kp));
        else std::memset(slot.kp, 0, sizeof(slot.kp));
        g.lock();
        if (pasteStage) stageCMsSum += dt;
        // Recheck after the unlocked composite: an interrupt during it drops the frame, and since
        // ringWrite did not move the slot is simply overwritten later.
        if (stopping || interruptGen != gen) return false;
        slot.seq = frameSeq++;
        // Sequence number and playout flag are set under the lock before publishing, so a reader
        // never sees a slot without them.
        slot.countsForPlayout = latencyAtEnqueue(kind, ord);
        ++ringWrite;
        const double now = steadyNowMs();
        // Ordinal 0 of a speech run marks an utterance: its time from uttStartMs to publish
        // becomes the first-frame latency.
        if (kind == kSpeech && ord == 0) {
            statFirstFrameMs = now - uttStartMs;
            ++statUtterances;
        }
        if (pasteStage && kind == kSpeech && enqueuedMs > 0) {
            deliverLatMsSum += now - enqueuedMs;
            ++deliveredSpeech;
        }
        return true;
    }
    return false;
}

// The job owns a copy of the crop, taken from the spare-buffer pool when one is free so the copy
// does not allocate; the copy itself runs outside the lock.
bool UttSession::queuePasteJob(const float* cropIn, int32_t kind, int32_t si, int32_t ord, const float* kp,
                               double* frameMs, int64_t samplePos) {
    PasteJob job;
    job.enqueuedMs = steadyNowMs();
    job.gen = ackGen;
    job.kind = kind;
    job.si = si;
    job.ordinal = ord;
    job.samplePos = samplePos;
    if (kp) std::memcpy(job.kp, kp, sizeof(job.kp));
    std::unique_lock<std::mutex> g(lock);
    if (cropIn) {
        if (!spareCrops.empty()) {
            job.crop.swap(spareCrops.back());
            spareCrops.pop_back();
        }
        g.unlock();
        job.crop.assign(cropIn, cropIn + size_t(crop) * size_t(crop) * 3);
        job.hasCrop = true;
        g.lock();
    }
    const double t = steadyNowMs();
    for (;;) {
        // The job is dropped while waiting if the session stops or an interrupt moves interruptGen
        // away from ackGen.
        if (stopping || interruptGen != ackGen) return false;
        // The queue is bounded by pasteQueueMax; time spent blocked here adds to waitMs, and the
        // caller's frame time runs from enqueuedMs, covering the copy and the wait.
        if (pasteJobs.size() < size_t(pasteQueueMax)) {
            waitMs += steadyNowMs() - t;
            const double enqueued = job.enqueuedMs;
            pasteJobs.push_back(std::move(job));
            g.unlock();
            pasteWake.notify_one();
            if (frameMs) *frameMs += steadyNowMs() - enqueued;
            return true;
        }
        // The paste stage signals wake each time it pops a job, which frees room here.
        wake.wait_for(g, kWaitStep);
    }
}

void UttSession::pasteStageMain() {
    // The paste stage composites while stage A renders the next frames with
    // the engine's threads: it takes the cores those leave (at least its
    // own), so that the two do not fight over the same cores and slow down
    // the render the pipeline waits on.
    zo::pool::setThreadWorkers(std::max(1, zo::pool::coreThreads() - engine->threadCount));
    // Example: 8 core threads and an engine using 6 give this stage 2 workers; an engine using 8
    // or more still leaves it 1.
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        const double idleFrom = steadyNowMs();
        pasteWake.wait(g, [&] { return !pasteJobs.empty() || pasteStop || stopping; });
        addStageTime(StageTime::PasteIdle, idleFrom);
        if (pasteStop || stopping) return;  // jobs still queued go with the session
        // Popping frees queue room, so producers blocked in queuePasteJob and the teeth stage are
        // woken at once.
        PasteJob job = std::move(pasteJobs.front());
        pasteJobs.pop_front();
        wake.notify_all();
        teethWake.notify_all();
        // A job queued before the latest interrupt is discarded without compositing;
        // compositeIntoRing checks the generation again after its unlocked work.
        const int64_t gen = interruptGen;
        g.unlock();
        if (job.gen == gen) {
            runPasteJob(job.hasCrop ? job.crop.data() : nullptr, job.kind, job.si, job.ordinal, job.kp, job.gen,
                        job.enqueuedMs, job.samplePos);
            g.lock();
            ++jobsC;
            // The crop buffer goes back to the pool under the lock, ready for the next
            // queuePasteJob.
            keepSpareCrop(job);
            g.unlock();
            wake.notify_all();
            teethWake.notify_all();
        } else {
            wake.notify_all();
        }
        g.lock();
        keepSpareCrop(job);
    }
}

void UttSession::keepSpareCrop(PasteJob& job) {
    // The pool holds at most pasteQueueMax + 2 buffers, and buffers with no allocation are not
    // worth keeping.
    if (job.crop.capacity() > 0 && spareCrops.size() < size_t(pasteQueueMax) + 2) {
        spareCrops.push_back(std::move(job.crop));
        job.crop = {};
    }
}

void UttSession::runPasteJob(const float* cropIn, int32_t kind, int32_t si, int32_t ord, const float* kp,
                             int64_t gen, double enqueuedMs, int64_t samplePos) {
    // Paste-stage compositing passes no frame-time out and marks itself as the paste stage, so its
    // time goes to PasteBusy and its latency to deliverLatMsSum.
    compositeIntoRing(cropIn, kind, si, ord, kp, nullptr, samplePos, true, gen, enqueuedMs);
}

bool UttSession::latencyAtEnqueue(int32_t kind, int32_t ord) {
    // Decides whether a speech frame counts toward playout latency; non-speech frames, or no
    // reported host position, never count.
    if (kind != kSpeech || !positionReported) return false;
    const double now = steadyNowMs();
    std::unique_lock<std::mutex> p(positionLock);
    if (hostPositionKnown) {
        const double d = now - hostPositionMs;
        // The host position is used only if it was stamped between 0 and 1000 ms ago; older or
        // future stamps fall through and the frame counts.
        if (d >= 0 && d <= 1000.0) {
            // The played estimate adds 16 times the elapsed milliseconds to the host position's
            // offset from playoutBaseSample, that offset held at the int64 range.
            const double played = 16.0 * d + double(saturatingSub(hostPosition, playoutBaseSample));
            // With kSamplesPerFrame = F, ordinal 10 is early when 10F exceeds played + F; the
            // playout scheduler is told it arrived now (which, being early, only decays its
            // estimate) and the frame does not count. The position lock is released first because
            // delivered takes the scheduler's own lock.
            if (double(ord) * kSamplesPerFrame > played + kSamplesPerFrame) {
                p.unlock();
                playout.delivered(ord, now);
                return false;
            }
        }
    }
    return true;
}

}  // namespace zo::utt
