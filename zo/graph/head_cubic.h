// Load-time rewrite of the director head's bicubic x2 Resize into
// Pad(edge, 2) + depthwise Conv 5x5 + DepthToSpace(2, CRD), the same filter
// in standard operators that every execution provider runs well.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "zo/graph/onnx_wire.h"

namespace zo {

// The attributes of a Resize node that the graph passes judge it by.
struct ResizeAttributes {
    std::string mode;                          // "mode"
    std::string coordinateTransformationMode;  // "coordinate_transformation_mode"
    std::string keepAspectRatioPolicy;         // "keep_aspect_ratio_policy"
    bool hasCubicCoeffA = false;               // "cubic_coeff_a" carried an f
    bool hasAxes = false;                      // "axes" carried ints
    bool excludeOutside = false;               // "exclude_outside" non-zero
    bool antialias = false;                    // "antialias" non-zero
    float cubicCoeffA = -0.75f;                // "cubic_coeff_a"
};

// Reads the attributes of one NodeProto (op type, domain and inputs are not
// looked at). A later attribute of the same name overrides an earlier one; an
// attribute without the value its name needs changes nothing.
ResizeAttributes readResizeAttributes(ByteView node);

// The normalised cubic-convolution weights (coefficient A) of the samples at
// offsets -1, 0, +1 and +2 from the sample at or before a position whose
// fractional part is t.
std::array<double, 4> cubicWeights(double t, double A);

// Rewrites the graph's one cubic half-pixel x2 Resize that feeds a single Conv
// (tensors "rz<j>_pads", "rz<j>_dw_w", "rz<j>_padout", "rz<j>_convout" with j
// the Resize's node index). Returns 1 when it rewrote, else 0 with the bytes
// left as they were (also when it throws) and, in the second form, the
// reason in `reason`. The consuming Conv's group must divide its weight's
// output channels: the new weight is sized from group x weight dim 1.
uint64_t rewriteHeadCubic(Bytes& model);
uint64_t rewriteHeadCubic(Bytes& model, std::string& reason);

}  // namespace zo
