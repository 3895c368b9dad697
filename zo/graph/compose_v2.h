// The compose v2 structure of a director member: the `compose_v2` block of
// lip_template.v1.json (reader and strict base64) and the splice that binds
// the structure to the member's bytes by SHA-256 and puts the member's nodes
// in place of the structure's placeholders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zo/graph/onnx_wire.h"

namespace zo {

// 64 bytes of "0".."9" / "a".."f".
bool isLowerHex64(const std::string& s);

// Canonical standard base64: no white space, padding only at the end, zero
// padding bits. `out` is cleared first; on failure `error` says why.
bool decodeBase64Strict(const std::string& text, Bytes& out, std::string& error);

// Reads the member `graphName` of the template's `compose_v2` block. Returns
// 1 with the outputs filled, 0 when there is no structure for the member, -1
// with `error` set when the template or the block is invalid. Never throws
// for a malformed template; every output is cleared first.
int readComposeV2Structure(const std::string& templateText, const std::string& graphName, Bytes& structure,
                           std::string& sourceSha256, std::string& error, std::string* structureSha256 = nullptr);

// One node field of a structure graph.
struct SpliceNode {
    ByteView span;
    bool isPlaceholder = false;  // MemberNode in domain "ai.vantorix.compose_v2"
    bool hasK = false;
    int64_t k = -1;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

SpliceNode readSpliceNode(const ProtoField& field);

// First, last dimension and rank of the graph input `name` (all 0 when the
// graph has no such input; a symbolic dimension reads 0).
void graphInputShape(ByteView graph, const std::string& name, int64_t& firstDim, int64_t& lastDim, int64_t& rank);

// Splices `structure` into the member model `model`. On success `model` holds
// the spliced ModelProto and `canvas` / `firstDim` (when given) the last and
// first dimension of its rank-4 "lip_delivery" input. On failure returns
// false with the reason in `error`, `model` unchanged and both outputs 0.
// Empty `sourceSha256` / `structureSha256` skip the matching check.
bool spliceComposeV2(Bytes& model, const Bytes& structure, std::string& error, const std::string& sourceSha256,
                     int32_t* canvas, int32_t* firstDim, const std::string& structureSha256);

}  // namespace zo
