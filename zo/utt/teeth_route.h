// The teeth branch of the live pipeline's delivery, and the session's teeth
// attach. deliver hands every frame here first; while no teeth set is armed
// the branch declines and the frame goes straight to compositing.
//
// The pass works one frame behind: pushing crop n emits crop n - 1's teeth
// window, so the route holds each crop until the next push (or an idle
// frame's flush) emits it, writes the window back into it and composites it.
// It runs on stage A (inline, pipeline paste off) or on the teeth-pass thread
// (pipeline paste on), which hands finished crops to the paste stage. A
// failed or skipped teeth frame latches the route: nothing is delivered until
// the next successful attach.
#pragma once

#include <cstdint>
#include <memory>

namespace zo::utt {

struct UttSession;
struct TeethSet;

// Runs the frame through the armed teeth set. Returns false when no teeth
// set is armed (the caller composites the frame itself); otherwise true with
// `taken` telling whether the frame was accepted.
bool deliverThroughTeeth(UttSession& s, const float* crop, int32_t kind, int32_t si, int32_t ordinal,
                         const float* kp, double* frameMs, int64_t samplePos, bool& taken);

// Stage A's part of an interrupt: an inline teeth pass drops its held crop
// and forgets its pending frame. Does nothing when no inline set is armed.
void resetInlineTeeth(UttSession& s);

// The teeth-pass thread's body (pipeline paste on).
void teethThreadMain(UttSession& s);

// Installs a built set under the session lock: starts the teeth-pass thread
// first when the session pastes on its own stage and the thread is not
// running yet (a failed start throws and leaves everything as it was), then
// replaces the armed set and clears the failure latch and the counters. The
// previous set is let go outside the lock.
void installTeethSet(UttSession& s, std::shared_ptr<TeethSet> set);

}  // namespace zo::utt
