// The exported teeth calls of the live session: attach and the three
// getters.
#include <exception>
#include <string>

#include "zo/render/engine.h"
#include "zo/tessera/members.h"
#include "zo/utt/session.h"
#include "zo/utt/teeth_route.h"
#include "zo/utt/teeth_set.h"
#include "zo/zo.h"

using zo::tessera::copyErrorText;
using zo::utt::UttSession;

namespace {

UttSession* S(zo_utt* s) { return reinterpret_cast<UttSession*>(s); }

}  // namespace

extern "C" {

// Returns 0 on success and 1 on failure, with the failure text written to err behind kPrefix. If
// buildTeethSet throws, installTeethSet is never reached, so the armed set, the latch and the
// counters stay as they were.
ZO_API int32_t zo_utt_tessera_attach(zo_utt* s, const uint8_t* bank, int32_t n_donors, const double* cent,
                                     const double* c_canon, const double* aperture, const int32_t* stamp,
                                     const uint8_t* head_pt, int32_t head_pt_len, const char* head_json,
                                     const char* manifest_json, char* err, int32_t err_len) {
    static const char* const kPrefix = "zo_utt_tessera_attach: ";
    if (!s) {
        copyErrorText(std::string(kPrefix) + "null session", err, err_len);
        return 1;
    }
    try {
        UttSession& session = *S(s);
        zo::utt::TeethMembersIn in;
        in.bank = bank;
        in.nDonors = n_donors;
        in.cent = cent;
        in.cCanon = c_canon;
        in.aperture = aperture;
        in.stamp = stamp;
        in.headPt = head_pt;
        in.headPtLen = head_pt_len;
        in.headJson = head_json;
        in.manifestJson = manifest_json;
        zo::utt::TeethSessionFacts facts;
        facts.crop = session.crop;
        facts.nt = session.nt;
        // Passed by pointer; buildTeethSet refuses the attach unless the vector holds exactly nt x
        // 63 floats.
        facts.xsTarget = &session.xsTarget;
        facts.lipTemplateText = session.engine->manifest.lipTemplateText;
        zo::utt::installTeethSet(session, zo::utt::buildTeethSet(in, facts));
        return 0;
    } catch (const std::exception& e) {
        const std::string what = e.what();
        // An exception with an empty what() still gives the caller a readable reason.
        copyErrorText(kPrefix + (what.empty() ? std::string("unknown failure") : what), err, err_len);
    } catch (...) {
        copyErrorText(std::string(kPrefix) + "unknown failure", err, err_len);
    }
    return 1;
}

// Returns 0 when the handle is null or no set is armed, -1 when the armed set has latched, and 1
// otherwise. When a set is armed, the counters and note are read under the session lock, so they
// belong to the same set the return value describes.
ZO_API int32_t zo_utt_tessera_stats(zo_utt* h, int64_t* composed, int64_t* skipped, char* note, int32_t note_len) {
    if (!h) return 0;
    UttSession& s = *S(h);
    std::lock_guard<std::mutex> g(s.lock);
    if (composed) *composed = s.teethComposed;
    if (skipped) *skipped = s.teethSkipped;
    copyErrorText(s.teethNote, note, note_len);
    if (!s.borrow) return 0;
    return s.teethFailed ? -1 : 1;
}

// The mean is the running sum divided by the frame count, for example a sum of 1.5 over 3 frames
// gives 0.5. Returning 0 until at least one frame is counted keeps the division from using zero.
ZO_API int32_t zo_utt_tessera_synth_w(zo_utt* h, double* mean, double* max, int64_t* frames) {
    if (!h) return 0;
    UttSession& s = *S(h);
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.borrow || s.borrow->synthFrames < 1) return 0;
    if (mean) *mean = s.borrow->synthMeanSum / double(s.borrow->synthFrames);
    if (max) *max = s.borrow->synthMax;
    if (frames) *frames = s.borrow->synthFrames;
    return 1;
}

// With no set armed, an empty text is written and 0 is returned. A null buffer or a size below 1
// returns 0 without writing anything.
ZO_API int32_t zo_utt_tessera_geometry(zo_utt* h, char* buf, int32_t size) {
    if (!h || !buf || size < 1) return 0;
    UttSession& s = *S(h);
    std::lock_guard<std::mutex> g(s.lock);
    copyErrorText(s.borrow ? s.teethGeometry : std::string(), buf, size);
    return s.borrow ? 1 : 0;
}

}  // extern "C"
