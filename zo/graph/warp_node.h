// Warp node rewrite: the director's hand-built warp (the source cone, the
// GridSample that samples the cone's tip, the Slices that cut the sampled
// stack apart and the Mul/Sub/Add recombination) becomes one WarpDirector
// node of the engine's domain, reading P_rgb and the sampling grid. Nodes that
// afterwards feed nothing are removed with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zo/graph/onnx_wire.h"

namespace zo {

// One GraphProto `node` field. The views borrow the model bytes.
struct NodeEntry {
    ByteView payload;  // the NodeProto bytes
    ByteView whole;    // the whole encoded field: tag, length and payload
    std::string opType;
    std::vector<std::string> inputs;   // empty names kept
    std::vector<std::string> outputs;  // empty names kept
};

// Appends one entry per `node` field of a GraphProto, in graph order.
void listNodeEntries(ByteView graph, std::vector<NodeEntry>& out);

struct WarpMatch {
    std::string tip;    // the Concat output the GridSample samples
    std::string grid;   // the GridSample's second input
    std::string exit;   // the one value through which the recombination's result leaves it
    uint64_t nodeCount = 0;  // the GridSample, the Slices and the recombination
};

// Finds the warp; returns its node count, or 0 with `reason` set.
uint64_t matchWarpCone(ByteView model, WarpMatch& match, std::string& reason);

// Replaces the warp by one WarpDirector node; returns the number of nodes
// removed, or 0 with `reason` set and the bytes left as they were.
uint64_t rewriteWarpNode(Bytes& model, std::string& reason);

// Appends a GraphProto `node` field of the engine's domain: inputs, one output,
// name, op type, the already-encoded attribute fields, then the domain.
void writeCustomDomainNode(Bytes& graph, const char* opType, const std::vector<std::string>& inputs,
                           const std::string& output, const std::string& name, ByteView attributes = {});

}  // namespace zo
