// Load-time rewrite of the director's standard GridSample nodes (bilinear,
// border padding, align_corners 0) into the engine's GridSampleFast operator.
#pragma once

#include <cstdint>

#include "zo/graph/onnx_wire.h"

namespace zo {

// Whether one NodeProto is a GridSample that GridSampleFast can stand in for:
// op type "GridSample" in the default domain (empty or "ai.onnx"), "mode"
// "bilinear" or "linear", "padding_mode" "border", align_corners absent or 0.
// Both string attributes must be present.
bool matchStdGridSample(ByteView node);

// Whether a model already carries a GridSampleFast node of the engine's domain.
bool hasBakedGridSampleFast(ByteView model);

// Replaces every matching node of the top-level graphs by an attribute-less
// GridSampleFast node (inputs, outputs and name kept) and adds the domain's
// opset import when the model lacks it. Returns the number of nodes replaced;
// on 0, or when it throws, the bytes are left as they were.
uint64_t rewriteGridSampleFast(Bytes& model);

}  // namespace zo
