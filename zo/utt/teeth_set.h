// An armed teeth set of a live session: the stream borrow built from the
// avatar's teeth members, the name of the corpus pi geometry its bank was
// cut with, and what the session's readers may see of the pass.
//
// The session holds its armed set through a shared pointer, and every thread
// that drives the pass takes its own reference for the length of one use, so
// a new attach can replace the set while the old one is still in a push,
// flush or write-back: the old set goes when its last user lets go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zo/tessera/stream_borrow.h"

namespace zo::utt {

struct TeethSet {
    TeethSet(const tessera::BankArrays& bank, const tessera::HeadWeights& head, const tessera::HeadConfig& config,
             const tessera::UnifiedPi& pi, const std::string& lipTemplateText, std::string geometryName);

    tessera::StreamBorrow borrow;
    // "v1", "v2" or "v3".
    const std::string geometry;
    // Distinct for every set the process builds: a route that finds another
    // serial than the one its held crop was pushed under drops that crop.
    const uint64_t serial;
    // The session's interrupt generation when the set was installed (written
    // under the session lock before the set is published).
    int64_t armGen = 0;

    // The pass's synthesis statistics as of its latest push or flush, copied
    // by the driving thread under the session lock for zo_utt_tessera_synth_w.
    int64_t synthFrames = 0;
    double synthMeanSum = 0;
    double synthMax = 0;
};

// What zo_utt_tessera_attach is handed, as pointers into the caller's
// memory (see zo/zo.h).
struct TeethMembersIn {
    const uint8_t* bank = nullptr;
    int32_t nDonors = 0;
    const double* cent = nullptr;
    const double* cCanon = nullptr;
    const double* aperture = nullptr;
    const int32_t* stamp = nullptr;  // 12 values
    const uint8_t* headPt = nullptr;
    int32_t headPtLen = 0;
    const char* headJson = nullptr;
    const char* manifestJson = nullptr;
};

// What the session knows that the set is checked against: its engine's
// render crop and frame count, the bundle's source keypoints (xs_target.bin,
// NT x 63 floats when usable) and the lip template text ("" when none).
struct TeethSessionFacts {
    int32_t crop = 0;
    int32_t nt = 0;
    const std::vector<float>* xsTarget = nullptr;
    std::string lipTemplateText;
};

// The checks and the build of an attach, in order, up to the install: a
// refusal throws std::runtime_error with the text that follows
// "zo_utt_tessera_attach: " (members null, n_donors, the stamp's rules, the
// canvas, the head settings and weights, xs_target.bin, the pi geometry, the
// stream borrow's own refusals).
std::shared_ptr<TeethSet> buildTeethSet(const TeethMembersIn& in, const TeethSessionFacts& facts);

}  // namespace zo::utt
