// Warp fuse: after the warp node rewrite, folds three more pieces of the
// director graph into custom-operator nodes of the engine's domain:
//   grid  - Add(base grid, Transpose(Resize(flow))) moves into a
//           WarpDirectorFused node that upsamples the flow itself;
//   exit  - the identity Slice and the Clip to (0, 1) after the warp become
//           the fused node's clamp;
//   subs  - every Sub(const [1,1,H,W,C], tensor) becomes a SubBcastKHWC node.
// Each stage is matched on its own; what matched is rewritten, the rest stays.
#pragma once

#include <cstdint>
#include <string>

#include "zo/graph/onnx_wire.h"

namespace zo {

struct WarpFuseReport {
    int32_t gridFused = 0;       // 1: the grid chain moved into the warp
    int32_t exitFused = 0;       // 1: the exit Slice and Clip moved into the warp
    int32_t keypointSubs = 0;    // Sub nodes turned into SubBcastKHWC
    uint64_t nodesRemoved = 0;   // 3 for a fused grid outside verify mode, 2 for a fused exit
    std::string gridReason;      // why each stage stopped; empty when it matched
    std::string exitReason;
    std::string subsReason;
};

// Fuses the graph's one WarpDirector node. `verify` keeps the grid chain in
// the graph and hands its grid to the fused node as a fourth input. Returns
// the number of nodes removed plus the Subs converted (at least 1 whenever the
// bytes changed); 0 with `reason` set and the bytes untouched on refusal.
// `report` may be null; it is written at every return but a throw.
uint64_t fuseWarp(Bytes& model, bool verify, WarpFuseReport* report, std::string& reason);

}  // namespace zo
