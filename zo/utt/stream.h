// Offline stream renderer: a whole speech clip rendered at once, without the
// live pipeline. The delta estimator turns the clip into one keypoint delta a
// frame; each delta, scaled, is added to the target keypoints of the frame's
// source index; a render thread renders the crops in order into a ring of
// four slots while the calling thread pastes each crop into its driver frame
// and hands the frame to the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "zo/zo.h"

namespace zo::utt {

struct Stream {
    Stream() = default;
    ~Stream();  // the delta estimator, then the engine
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    zo_engine* engine = nullptr;  // opened with model key "render"
    zo_fca* fca = nullptr;        // the 8 s encoder and the bundle's fca_stream.onnx
    std::vector<float> xsTarget;  // NT x 63: row si is source frame si's target keypoints
    int32_t nt = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t crop = 0;
    int32_t leadFrames = 0;  // estimated but not rendered at the start of every clip
    float deltaScale = 1.0f;
};

// Frames of a clip of n samples: ceil(n / 640), 0 for n below 1.
int32_t streamClipFrames(int32_t n);

// The frames a clip renders: every estimated frame f from leadFrames on
// becomes output frame f - leadFrames with source index f modulo NT (0 when
// NT is 1 or less), source keypoints the target row of that index and
// driving keypoints the target row plus deltaScale times delta row f.
struct StreamPlan {
    std::vector<int32_t> si;
    std::vector<float> xs;  // 63 a frame
    std::vector<float> xd;  // 63 a frame
    int32_t count() const { return static_cast<int32_t>(si.size()); }
};

// `deltas` holds `frames` rows of 63 floats.
StreamPlan planStream(const Stream& s, const float* deltas, int32_t frames);

}  // namespace zo::utt
