// Source-cone hoist: the part of the director graph that reads nothing but the
// source image `P_rgb`, initializers and constants (the cone) changes only when
// the source frame changes. The hoist cuts the graph at the cone's tip (the
// output of the one Concat that reads `P_rgb`) into a cone graph (input P_rgb,
// output the tip) and a per-frame graph (the tip as an input in place of P_rgb).
//
// The functions report a refusal by their result and a reason text, which is
// replaced on refusal and left alone on success. Malformed bytes throw the wire
// reader's "onnx: " errors. The director's own bytes are never changed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "zo/graph/onnx_wire.h"

namespace zo {

// Number of Concat nodes (any domain) that read "P_rgb" and have a non-empty
// first output. `tip` receives that output when the count is exactly 1 and is
// empty otherwise.
uint64_t countPrgbConcats(ByteView model, std::string& tip);

// Grows the cone behind `tip` (Constant nodes and initializers stay outside it)
// and checks that it can be cut off: it reads no graph input but P_rgb, and no
// node outside it reads P_rgb or a cone value other than the tip. `inCone`
// receives one byte per node (1: cone member).
bool analyseCone(const std::vector<GraphNode>& nodes, const std::unordered_set<std::string>& initializerNames,
                 const std::unordered_set<std::string>& inputNames, const std::string& tip,
                 std::vector<uint8_t>& inCone, std::string& reason);

// What writeCutModel keeps of the graph and how it declares the boundary.
struct CutOptions {
    const std::vector<uint8_t>* dropNodes = nullptr;  // non-zero byte at a node's position leaves it out
    bool dropPrgbInput = false;                       // leave out the graph input "P_rgb"
    bool onlyPrgbInput = false;                       // keep only the graph input "P_rgb"
    bool dropOutputs = false;                         // leave out every graph output
    const std::string* boundaryName = nullptr;        // null: no value_info filtered, nothing appended
    const int64_t* boundaryDims = nullptr;            // null: every dim symbolic
    uint64_t boundaryRank = 0;
    int32_t boundaryField = 0;                        // 11 (input), 12 (output) or 0 (nothing appended)
};

// A copy of the model with its graph filtered by `opt` and the boundary
// declared as a FLOAT tensor under `boundaryField`. `out` is replaced.
void writeCutModel(ByteView model, const CutOptions& opt, Bytes& out);

// Writes the cone graph: the cone's nodes and every Constant node, P_rgb as the
// only input, the tip as the only output (four symbolic dims).
bool planSourceConeHoist(ByteView model, const std::string& tip, Bytes& cone, std::string& reason);

// Writes the per-frame graph: every node but the cone's, every input but P_rgb
// and the tip as a new last input with the given dims (a dim <= 0 is symbolic).
bool splitSourceCone(ByteView model, const std::string& tip, const int64_t* dims, uint64_t rank, Bytes& perFrame,
                     std::string& reason);

}  // namespace zo
