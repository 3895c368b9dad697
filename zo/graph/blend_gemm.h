// Load-time rewrite of the student blend's MatMul node ("/s2/blend") into a
// Gemm with the same inputs, outputs and name.
#pragma once

#include <cstdint>

#include "zo/graph/onnx_wire.h"

namespace zo {

// Whether one NodeProto is the blend MatMul: op type "MatMul" named exactly
// "/s2/blend", default domain (empty or "ai.onnx"), no attribute and exactly
// two inputs.
bool isBlendMatMul(ByteView node);

// Turns every blend MatMul of the top-level graphs into a Gemm (domain
// dropped, op type written last). Returns the number of nodes rewritten; on 0,
// or when it throws, the bytes are left as they were.
uint64_t rewriteBlendToGemm(Bytes& model);

}  // namespace zo
