// Shared steps of the passes that replace single nodes of the director graph:
// counting the nodes a test accepts, and building the new model in which those
// nodes are rebuilt while every other field is copied byte for byte.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "zo/graph/onnx_wire.h"

namespace zo {

// A node's `domain` names the default ONNX domain when empty or "ai.onnx".
inline bool isDefaultDomain(ByteView domain) { return domain.size == 0 || viewIs(domain, "ai.onnx"); }

// Tests or rebuilds one node; `node` is a NodeProto (the payload of a graph's
// `node` field). A rebuild appends the new NodeProto bytes to `out`.
using NodeTest = std::function<bool(ByteView node)>;
using NodeRebuild = std::function<void(ByteView node, Bytes& out)>;

// The number of `node` fields of one GraphProto that `test` accepts.
uint64_t countNodes(ByteView graph, const NodeTest& test);

// The number of accepted nodes over every top-level `graph` field of a model.
uint64_t countModelNodes(ByteView model, const NodeTest& test);

// Writes the new payload of one GraphProto (`graph`: the old payload) to `out`.
using GraphRebuild = std::function<void(ByteView graph, Bytes& out)>;

// The model rebuilt: each top-level `graph` field is replaced by a `graph`
// field holding what `rebuild` writes (into a buffer reserved at the old
// payload's size plus `graphReserve`); every other field is copied as it
// stands, and `tail` is appended after the model's last field.
Bytes rebuildGraphs(ByteView model, const GraphRebuild& rebuild, uint64_t modelReserve, uint64_t graphReserve,
                    ByteView tail = {});

// Whether the model imports the engine's operator domain, and the ModelProto
// `opset_import` field that imports it (its version 1).
bool importsOpDomain(ByteView model);
Bytes opDomainImport();

// Extra room reserved on top of the old sizes while rebuilding.
struct RebuildReserve {
    uint64_t model = 0;    // once, on the new model
    uint64_t perNode = 0;  // per accepted node, on each new graph
    uint64_t node = 0;     // on each rebuilt node
};

// The model rebuilt: in every top-level `graph` field each node that `test`
// accepts is replaced by what `rebuild` writes; every other field of the model
// and of its graphs is copied as it stands. `tail` is appended after the
// model's last field. `count` is the number of accepted nodes (for reserving).
Bytes rebuildNodes(ByteView model, const NodeTest& test, const NodeRebuild& rebuild, uint64_t count,
                   const RebuildReserve& reserve, ByteView tail = {});

// Appends every field of `msg` whose number is not in `drop`, byte for byte and
// in order (whatever its wire type).
void copyFieldsExcept(ByteView msg, std::initializer_list<uint32_t> drop, Bytes& out);

}  // namespace zo
