// The teeth branch of the live pipeline's delivery, and the session's teeth
// attach. deliver hands every frame here first; while no teeth set is armed
// the branch declines and the frame goes straight to compositing.
#pragma once

#include <cstdint>

namespace zo::utt {

struct UttSession;

// Runs the frame through the armed teeth set. Returns false when no teeth
// set is armed (the caller composites the frame itself); otherwise true with
// `taken` telling whether the frame was accepted.
bool deliverThroughTeeth(UttSession& s, const float* crop, int32_t kind, int32_t si, int32_t ordinal,
                         const float* kp, double* frameMs, int64_t samplePos, bool& taken);

// Stage A's part of an interrupt: an inline teeth pass drops its held crop
// and forgets its pending frame. Does nothing when no inline set is armed.
void resetInlineTeeth(UttSession& s);

}  // namespace zo::utt
