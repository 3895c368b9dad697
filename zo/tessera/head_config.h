// Retrieval and temporal settings of the teeth pass, read from the teeth
// head's configuration member.
#pragma once

#include <cstdint>
#include <string>

namespace zo::tessera {

struct HeadConfig {
    int32_t kshort = 0;         // donors scored at full resolution
    double aperture_tol = 0;    // relative aperture tolerance of a candidate
    int32_t cut = 0;            // ranked donors examined for candidates
    int32_t K = 0;              // candidates per frame
    int32_t hysteresis = 0;     // donors carried to the next frame
    int32_t lookahead = 0;      // next-frame candidates an emitted frame may use
    double lumaMin = 100.0;     // a teeth pixel's least luma (0..255)
    double tintMax = 25.0;      // a teeth pixel's largest |G - R|
    int32_t minTeethPixels = 32;
    double maskDecay = 0.6;
    bool useLookahead = true;
};

// Parses the configuration text. Serves no defaults: missing blocks or keys
// are refused, and so are counts that do not fit int32 and a kshort below 1
// (retrieval reads the first entry of its shortlist).
HeadConfig readHeadConfig(const std::string& text);

}  // namespace zo::tessera
