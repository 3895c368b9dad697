// Teeth route of the live pipeline. No teeth set can be armed yet: attach
// refuses, the branch declines every frame and the getters report "not
// armed".
#include "zo/utt/teeth_route.h"

#include "zo/tessera/members.h"
#include "zo/utt/session.h"
#include "zo/zo.h"

namespace zo::utt {

bool deliverThroughTeeth(UttSession&, const float*, int32_t, int32_t, int32_t, const float*, double*, int64_t,
                         bool& taken) {
    taken = false;
    return false;
}

void resetInlineTeeth(UttSession&) {}

}  // namespace zo::utt

using zo::tessera::copyErrorText;

extern "C" {

ZO_API int32_t zo_utt_tessera_attach(zo_utt* s, const uint8_t*, int32_t, const double*, const double*, const double*,
                                     const int32_t*, const uint8_t*, int32_t, const char*, const char*, char* err,
                                     int32_t err_len) {
    copyErrorText(s ? "zo_utt_tessera_attach: teeth attach is not available in this build"
                    : "zo_utt_tessera_attach: null session",
                  err, err_len);
    return 1;
}

ZO_API int32_t zo_utt_tessera_stats(zo_utt*, int64_t* composed, int64_t* skipped, char* note, int32_t note_len) {
    if (composed) *composed = 0;
    if (skipped) *skipped = 0;
    copyErrorText("", note, note_len);
    return 0;
}

ZO_API int32_t zo_utt_tessera_synth_w(zo_utt*, double*, double*, int64_t*) { return 0; }

ZO_API int32_t zo_utt_tessera_geometry(zo_utt* s, char* buf, int32_t size) {
    if (!s || !buf || size < 1) return 0;
    copyErrorText("", buf, size);
    return 0;
}

}
