// The teeth route of the live pipeline: inline on stage A, or on the
// teeth-pass thread between stage A and the paste stage.
#include "zo/utt/teeth_route.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "zo/utt/session.h"
#include "zo/utt/teeth_set.h"

namespace zo::utt {

namespace {

using tessera::FrameResult;

const float kZeroKp[kKpValues] = {};

const char* const kFlushRefusal =
    "flush: the pass held no pending frame while a crop was held \u2014 refusing to deliver it uncomposed";

// The armed set, the route's place and the latch, read together under the
// lock; the reference keeps the set alive for this use.
struct Armed {
    std::shared_ptr<TeethSet> set;
    bool threaded = false;
    bool failed = false;
};

Armed takeArmed(UttSession& s) {
    std::lock_guard<std::mutex> g(s.lock);
    return {s.borrow, s.teethThreaded, s.teethFailed};
}

bool latched(UttSession& s) {
    std::lock_guard<std::mutex> g(s.lock);
    return s.teethFailed;
}

// Route thread only. A crop held under a set that has since been replaced
// was never pushed into the new set's pass: it is dropped, and the new set
// serves the generation it was installed in.
void adoptSet(UttSession& s, const TeethSet& set) {
    if (s.teethSetSerial == set.serial) return;
    s.cropHeld = false;
    s.teethGen = set.armGen;
    s.teethSetSerial = set.serial;
}

// The latch and the counters belong to the armed set: what an older set
// reports after it was replaced is dropped.
void latch(UttSession& s, const TeethSet& set, const std::string& note) {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.borrow.get() != &set) return;
    s.teethFailed = true;
    s.teethNote = note;
}

void noteSkipped(UttSession& s, const TeethSet& set, const std::string& note) {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.borrow.get() != &set) return;
    ++s.teethSkipped;
    s.teethNote = note;
    s.teethFailed = true;
}

void noteComposed(UttSession& s, const TeethSet& set) {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.borrow.get() == &set) ++s.teethComposed;
}

// Publishes the pass's synthesis statistics for zo_utt_tessera_synth_w.
void noteSynthesis(UttSession& s, TeethSet& set) {
    const tessera::TeethPass& pass = set.borrow.teethPass();
    std::lock_guard<std::mutex> g(s.lock);
    set.synthFrames = pass.synthesisFrames();
    set.synthMeanSum = pass.synthesisMeanSum();
    set.synthMax = pass.synthesisMax();
}

std::string textOf(const std::exception& e) { return e.what(); }

// The held frame was handed on later than it was rendered, by the time it
// waited for its teeth: the playout scheduler learns the later moment.
void compensateHandOn(UttSession& s) {
    if (s.heldPushedMs > 0 && s.heldKind == kSpeech && s.positionReported.load())
        s.playout.pushed(s.heldOrdinal, s.heldPushedMs + (steadyNowMs() - s.heldAtMs));
}

double msSince(double t0) { return steadyNowMs() - t0; }

// ---- inline route (stage A) -------------------------------------------------

bool writeBackHeld(UttSession& s, TeethSet& set, const FrameResult& result, double* frameMs) {
    if (!s.cropHeld) return true;
    s.cropHeld = false;
    compensateHandOn(s);
    if (result.skipped) {
        noteSkipped(s, set, result.note);
        return false;
    }
    try {
        tessera::writeBackWindow(s.heldCrop.data(), s.crop, result, set.borrow);
    } catch (const std::exception& e) {
        latch(s, set, textOf(e));
        return false;
    }
    noteComposed(s, set);
    return s.pasteFrame(s.heldCrop.data(), s.heldKind, s.heldSi, s.heldOrdinal, s.heldKp, frameMs, s.heldSamplePos);
}

// Flushes the pass's last held frame into result (emitted tells whether it
// composed one); false when the pass failed and latched.
bool flushPass(UttSession& s, TeethSet& set, FrameResult& result, bool& emitted) {
    try {
        emitted = set.borrow.flush(result);
    } catch (const std::exception& e) {
        latch(s, set, textOf(e));
        return false;
    }
    noteSynthesis(s, set);
    return true;
}

bool flushTeeth(UttSession& s, TeethSet& set, double* frameMs) {
    if (!s.cropHeld) return true;
    FrameResult result;
    bool emitted = false;
    if (!flushPass(s, set, result, emitted)) return false;
    if (emitted) return writeBackHeld(s, set, result, frameMs);
    s.cropHeld = false;
    latch(s, set, kFlushRefusal);
    return false;
}

bool deliverInline(UttSession& s, TeethSet& set, bool failed, const float* crop, int32_t kind, int32_t si,
                   int32_t ordinal, const float* kp, double* frameMs, int64_t samplePos) {
    adoptSet(s, set);
    if (failed) return false;
    if (!crop) {
        if (!flushTeeth(s, set, frameMs)) return false;
        return s.pasteFrame(nullptr, kind, si, ordinal, kp, frameMs, -1);
    }
    const float* keypoints = kp ? kp : kZeroKp;
    FrameResult result;
    bool emitted = false;
    try {
        emitted = set.borrow.push(crop, keypoints, result);
    } catch (const std::exception& e) {
        latch(s, set, textOf(e));
        return false;
    }
    noteSynthesis(s, set);
    const bool taken = emitted ? writeBackHeld(s, set, result, frameMs) : true;
    // The new crop waits for the next push whatever became of the previous one.
    s.heldCrop.assign(crop, crop + size_t(3) * s.crop * s.crop);
    s.heldKind = kind;
    s.heldSi = si;
    s.heldOrdinal = ordinal;
    s.heldSamplePos = samplePos;
    s.heldPushedMs = kind == kSpeech ? s.pushedMs : 0;
    s.heldAtMs = steadyNowMs();
    std::memcpy(s.heldKp, keypoints, sizeof(s.heldKp));
    s.cropHeld = true;
    return taken;
}

// ---- threaded route ---------------------------------------------------------

PasteJob makeJob(const float* crop, int32_t cropValues, int32_t kind, int32_t si, int32_t ordinal, const float* kp,
                 int64_t gen, double enqueuedMs, int64_t samplePos) {
    PasteJob job;
    job.enqueuedMs = enqueuedMs;
    job.gen = gen;
    job.kind = kind;
    job.si = si;
    job.ordinal = ordinal;
    job.samplePos = samplePos;
    if (kp) std::memcpy(job.kp, kp, sizeof(job.kp));
    if (crop) {
        job.crop.assign(crop, crop + cropValues);
        job.hasCrop = true;
    }
    return job;
}

int32_t cropValues(const UttSession& s) { return 3 * s.crop * s.crop; }

// Stage A: one job for the teeth-pass thread, at most two waiting.
bool queueTeethJob(UttSession& s, const float* crop, int32_t kind, int32_t si, int32_t ordinal, const float* kp,
                   double* frameMs, int64_t samplePos) {
    const double enqueuedMs = steadyNowMs();
    PasteJob job = makeJob(crop, cropValues(s), kind, si, ordinal, kp, s.ackGen, enqueuedMs, samplePos);
    job.pushedMs = kind == kSpeech ? s.pushedMs : 0;
    std::unique_lock<std::mutex> lk(s.lock);
    const double t = steadyNowMs();
    for (;;) {
        if (s.stopping || s.interruptGen != s.ackGen) return false;
        if (s.teethJobs.size() < size_t(kTeethQueueMax)) break;
        s.wake.wait_for(lk, std::chrono::duration<double, std::milli>(kQueueWaitMs));
    }
    s.waitMs += steadyNowMs() - t;
    s.teethJobs.push_back(std::move(job));
    lk.unlock();
    s.teethWake.notify_one();
    if (frameMs) *frameMs += steadyNowMs() - enqueuedMs;
    return true;
}

// Teeth-pass thread: a finished crop (or an idle frame) for the paste stage,
// at most two waiting; dropped when its generation has passed.
bool handToPaste(UttSession& s, const float* crop, int32_t kind, int32_t si, int32_t ordinal, const float* kp,
                 int64_t gen, double enqueuedMs, int64_t samplePos) {
    PasteJob job = makeJob(crop, cropValues(s), kind, si, ordinal, kp, gen, enqueuedMs, samplePos);
    std::unique_lock<std::mutex> lk(s.lock);
    for (;;) {
        if (s.interruptGen != gen || s.stopping) return false;
        if (s.pasteJobs.size() < size_t(kTeethQueueMax)) break;
        s.teethWake.wait_for(lk, std::chrono::duration<double, std::milli>(kQueueWaitMs));
    }
    s.pasteJobs.push_back(std::move(job));
    lk.unlock();
    s.pasteWake.notify_one();
    return true;
}

bool handHeldToPaste(UttSession& s) {
    return handToPaste(s, s.heldCrop.data(), s.heldKind, s.heldSi, s.heldOrdinal, s.heldKp, s.heldGen,
                       s.heldEnqueuedMs, s.heldSamplePos);
}

bool writeBackHeldThreaded(UttSession& s, TeethSet& set, const FrameResult& result) {
    if (!s.cropHeld) return true;
    s.cropHeld = false;
    compensateHandOn(s);
    if (result.skipped) {
        noteSkipped(s, set, result.note);
        return false;
    }
    const double t0 = steadyNowMs();
    try {
        tessera::writeBackWindow(s.heldCrop.data(), s.crop, result, set.borrow);
    } catch (const std::exception& e) {
        s.stageBMsSum += msSince(t0);
        latch(s, set, textOf(e));
        return false;
    }
    s.stageBMsSum += msSince(t0);
    noteComposed(s, set);
    handHeldToPaste(s);
    return true;
}

bool flushTeethThreaded(UttSession& s, TeethSet& set) {
    if (!s.cropHeld) return true;
    FrameResult result;
    bool emitted = false;
    if (!flushPass(s, set, result, emitted)) return false;
    if (emitted) return writeBackHeldThreaded(s, set, result);
    // Unlike the inline route, a held crop the pass no longer holds goes on
    // to compositing without teeth.
    s.cropHeld = false;
    handHeldToPaste(s);
    return true;
}

void runTeethJob(UttSession& s, TeethSet& set, PasteJob& job) {
    adoptSet(s, set);
    if (job.gen != s.teethGen) {
        // A new generation: the held crop is dropped and the pass forgets
        // the frame it was holding.
        s.cropHeld = false;
        FrameResult discard;
        try {
            set.borrow.flush(discard);
        } catch (const std::exception&) {
        }
        s.teethGen = job.gen;
    }
    if (latched(s)) return;
    if (!job.hasCrop) {
        if (flushTeethThreaded(s, set))
            handToPaste(s, nullptr, job.kind, job.si, job.ordinal, job.kp, job.gen, job.enqueuedMs, job.samplePos);
        return;
    }
    FrameResult result;
    bool emitted = false;
    const double t0 = steadyNowMs();
    try {
        emitted = set.borrow.push(job.crop.data(), job.kp, result);
    } catch (const std::exception& e) {
        s.stageBMsSum += msSince(t0);
        latch(s, set, textOf(e));
        return;
    }
    s.stageBMsSum += msSince(t0);
    noteSynthesis(s, set);
    if (emitted && !writeBackHeldThreaded(s, set, result)) return;
    s.heldCrop = std::move(job.crop);
    s.heldKind = job.kind;
    s.heldSi = job.si;
    s.heldOrdinal = job.ordinal;
    std::memcpy(s.heldKp, job.kp, sizeof(s.heldKp));
    s.heldSamplePos = job.samplePos;
    s.heldPushedMs = job.pushedMs;
    s.heldGen = job.gen;
    s.heldEnqueuedMs = job.enqueuedMs;
    s.heldAtMs = steadyNowMs();
    s.cropHeld = true;
}

}  // namespace

bool deliverThroughTeeth(UttSession& s, const float* crop, int32_t kind, int32_t si, int32_t ordinal,
                         const float* kp, double* frameMs, int64_t samplePos, bool& taken) {
    const Armed a = takeArmed(s);
    if (!a.set) {
        taken = false;
        return false;
    }
    if (a.threaded)
        taken = !a.failed && queueTeethJob(s, crop, kind, si, ordinal, kp, frameMs, samplePos);
    else
        taken = deliverInline(s, *a.set, a.failed, crop, kind, si, ordinal, kp, frameMs, samplePos);
    return true;
}

void resetInlineTeeth(UttSession& s) {
    const Armed a = takeArmed(s);
    if (!a.set || a.threaded) return;
    adoptSet(s, *a.set);
    s.cropHeld = false;
    FrameResult discard;
    try {
        a.set->borrow.flush(discard);
    } catch (const std::exception&) {
    }
}

void teethThreadMain(UttSession& s) {
    for (;;) {
        std::unique_lock<std::mutex> lk(s.lock);
        s.teethWake.wait(lk, [&] { return !s.teethJobs.empty() || s.teethStop || s.stopping; });
        if (s.teethStop || s.stopping) return;
        PasteJob job = std::move(s.teethJobs.front());
        s.teethJobs.pop_front();
        s.wake.notify_all();
        const int64_t gen = s.interruptGen;
        const std::shared_ptr<TeethSet> set = s.borrow;
        lk.unlock();
        if (job.gen != gen || !set) continue;
        runTeethJob(s, *set, job);
        ++s.jobsB;
    }
}

void installTeethSet(UttSession& s, std::shared_ptr<TeethSet> set) {
    std::shared_ptr<TeethSet> previous;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.pipelinePaste && !s.teethThread.joinable()) {
            s.teethThread = startSessionThread(SessionThread::Teeth, [&s] { teethThreadMain(s); });
        }
        set->armGen = s.interruptGen;
        previous = std::exchange(s.borrow, std::move(set));
        s.teethThreaded = s.pipelinePaste;
        s.teethGeometry = s.borrow->geometry;
        s.teethFailed = false;
        s.teethNote.clear();
        s.teethComposed = 0;
        s.teethSkipped = 0;
    }
    // The previous set goes here, or with the last route use still holding it.
}

}  // namespace zo::utt
