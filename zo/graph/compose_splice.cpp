// The compose v2 splice: the structure's graph with every MemberNode
// placeholder replaced by the member node it names and the member
// initializers the result reads carried over. Nodes and initializers move as
// the exact bytes of their whole fields; only the graph field is re-encoded.
#include <algorithm>
#include <exception>
#include <unordered_set>

#include "zo/graph/compose_v2.h"
#include "zo/graph/node_rewrite.h"
#include "zo/graph/sha256.h"

namespace zo {

namespace {

using NameSet = std::unordered_set<std::string>;

// Metadata key whose value is the SHA-256 of the member the structure was built for. It is
// compared both with the template's binding and with the member's actual bytes.
const char* const kOwnBindingKey = "compose_v2.source_sha256";
const char* const kLipDelivery = "lip_delivery";

// Used only in error messages; a string shorter than 12 characters comes back whole.
std::string shortHash(const std::string& h) { return h.substr(0, 12); }

// The whole field (tag, length and payload) is kept so a carried initializer can be appended byte
// for byte.
struct InitializerEntry {
    std::string name;
    ByteView whole;
};

// Requires `p` to point inside `base`, as `f.whole.data` does for any field read by a cursor over
// `base`.
uint64_t offsetIn(ByteView base, const uint8_t* p) { return static_cast<uint64_t>(p - base.data); }

}  // namespace

// Input and output names keep empty entries (optional slots) and their order. The output list is
// later compared element by element with the member node's outputs.
SpliceNode readSpliceNode(const ProtoField& field) {
    SpliceNode n;
    n.span = field.whole;
    std::string opType, domain;
    ProtoCursor c(field.payload);
    ProtoField f;
    while (protoNextField(c, f)) {
        if (f.wireType != kWireBytes) continue;
        switch (f.number) {
            case onnxf::kNodeInput: n.inputs.push_back(f.payload.str()); break;
            case onnxf::kNodeOutput: n.outputs.push_back(f.payload.str()); break;
            case onnxf::kNodeOpType: opType = f.payload.str(); break;
            case onnxf::kNodeDomain: domain = f.payload.str(); break;
            case onnxf::kNodeAttribute: {
                const AttributeFields a = readAttribute(f.payload);
                // An attribute named "k" without an integer value leaves `hasK` false. When "k"
                // appears more than once, the last one wins.
                if (a.hasI && viewIs(a.name, "k")) n.k = static_cast<int64_t>(a.i), n.hasK = true;
                break;
            }
            default: break;
        }
    }
    // Both the last op type and the last domain must match; a MemberNode in any other domain is
    // kept as an ordinary node.
    n.isPlaceholder = opType == "MemberNode" && domain == "ai.vantorix.compose_v2";
    return n;
}

void graphInputShape(ByteView graph, const std::string& name, int64_t& firstDim, int64_t& lastDim, int64_t& rank) {
    firstDim = lastDim = rank = 0;
    // Walks every occurrence of the nested messages in order, which reads the
    // dims as a protobuf parser merging repeated message fields would.
    auto eachBytes = [](ByteView msg, uint32_t number, auto&& fn) {
        ProtoCursor c(msg);
        ProtoField f;
        while (protoNextField(c, f))
            if (f.is(number, kWireBytes)) fn(f.payload);
    };
    ProtoCursor c(graph);
    ProtoField f;
    while (protoNextField(c, f)) {
        if (!f.is(onnxf::kGraphInput, kWireBytes) || protoStringField(f.payload, onnxf::kValueInfoName) != name)
            continue;
        eachBytes(f.payload, onnxf::kValueInfoType, [&](ByteView type) {
            eachBytes(type, onnxf::kTypeTensor, [&](ByteView tensor) {
                eachBytes(tensor, onnxf::kTensorTypeShape, [&](ByteView shape) {
                    eachBytes(shape, onnxf::kShapeDim, [&](ByteView dim) {
                        int64_t v = 0;
                        ProtoCursor d(dim);
                        ProtoField df;
                        while (protoNextField(d, df))
                            if (df.is(onnxf::kDimValue, kWireVarint)) v = static_cast<int64_t>(df.value);
                        // The first dim sets `firstDim` and every dim overwrites `lastDim`. For
                        // dims [1, 3, 256, 256] this gives first 1, last 256 and rank 4.
                        if (rank == 0) firstDim = v;
                        lastDim = v;
                        ++rank;
                    });
                });
            });
        });
        // Only the first input with this name is read; later inputs with the same name are
        // ignored.
        return;
    }
}

bool spliceComposeV2(Bytes& model, const Bytes& structure, std::string& error, const std::string& sourceSha256,
                     int32_t* canvas, int32_t* firstDim, const std::string& structureSha256) {
    error.clear();
    if (canvas) *canvas = 0;
    if (firstDim) *firstDim = 0;

    // Runs before the try block. The structure's own hash is the first binding checked, and an
    // empty expected hash skips it.
    if (!structureSha256.empty()) {
        const std::string got = sha256Hex(structure.data(), structure.size());
        if (got != structureSha256) {
            error = "compose v2 structure bytes hash to " + shortHash(got) + ", not the " + shortHash(structureSha256) +
                    " the template names — refusing a structure whose own bytes moved";
            return false;
        }
    }

    // Used as `return fail(...)`; `canvas` and `firstDim` are already zero at every failure point.
    auto fail = [&](std::string why) {
        error = std::move(why);
        return false;
    };

    try {
        // Top-level fields of the structure: its graph and its own binding.
        const ByteView structView(structure);
        int graphCount = 0;
        ByteView sgraph;
        bool hasOwn = false;
        std::string own;
        {
            ProtoCursor c(structView);
            ProtoField f;
            while (protoNextField(c, f)) {
                if (f.is(onnxf::kModelGraph, kWireBytes)) {
                    // Counted rather than overwritten silently, so a structure with zero or
                    // several graph fields is rejected at 239 instead of being spliced from one of
                    // them.
                    ++graphCount;
                    sgraph = f.payload;
                } else if (f.is(onnxf::kModelMetadataProps, kWireBytes)) {
                    std::string key, value;
                    ProtoCursor e(f.payload);
                    ProtoField ef;
                    while (protoNextField(e, ef)) {
                        if (ef.is(onnxf::kEntryKey, kWireBytes)) key = ef.payload.str();
                        else if (ef.is(onnxf::kEntryValue, kWireBytes)) value = ef.payload.str();
                    }
                    // Within an entry the last key and value fields win. Across entries, the last
                    // entry with the binding key sets `own`.
                    if (key == kOwnBindingKey) own = value, hasOwn = true;
                }
            }
        }
        if (graphCount != 1)
            return fail("compose v2 splice: the structure carries " + std::to_string(graphCount) +
                        " graph fields (one expected)");
        if (!hasOwn)
            return fail(std::string("compose v2 splice: the structure names no source member (") + kOwnBindingKey + ")");
        // Three bindings must agree: the template's source hash (when given), the structure's own
        // key, and the SHA-256 of the member bytes as they stand.
        if (!sourceSha256.empty() && sourceSha256 != own)
            return fail("compose v2 splice: the template says the structure is for member " + shortHash(sourceSha256) +
                        " and the structure itself says " + shortHash(own) +
                        " — refusing a structure whose two bindings disagree");
        const std::string memberHash = sha256Hex(model.data(), model.size());
        if (memberHash != own)
            return fail("compose v2 structure was built for member " + shortHash(own) + ", not " +
                        shortHash(memberHash) + " — refusing to splice a stale structure");

        // The member's graph: its nodes and initializers, nothing else.
        const ByteView mgraph = protoGraphOf(model);
        if (mgraph.absent()) return fail("compose v2 splice: the member carries no graph");
        // Member nodes are kept in field order, and a placeholder's `k` indexes this order.
        std::vector<GraphNode> mnodes;
        std::vector<InitializerEntry> minits;
        {
            ProtoCursor c(mgraph);
            ProtoField f;
            while (protoNextField(c, f)) {
                if (f.is(onnxf::kGraphNode, kWireBytes)) {
                    mnodes.push_back(graphNodeOf(f));
                } else if (f.is(onnxf::kGraphInitializer, kWireBytes)) {
                    minits.push_back({protoStringField(f.payload, onnxf::kTensorName), f.whole});
                }
            }
        }

        // The structure's graph: kept nodes, names, insertion points.
        NameSet consumed, produced, structInits, structInputs;
        // One entry per structure node field, in field order. Each entry is either the structure's
        // own node bytes or the bytes of the member node it names. `spliceGraph` consumes these
        // entries in the same order.
        std::vector<ByteView> kept;
        // Counts every node field, placeholders included, for the self-check after the rebuild.
        size_t expected = 0;
        bool sawInit = false, sawTail = false;
        // `lastInitEnd` is the offset just past the last initializer. `firstTail` is the start of
        // the first field numbered 6 or above.
        uint64_t lastInitEnd = 0, firstTail = 0;
        {
            ProtoCursor c(sgraph);
            ProtoField f;
            while (protoNextField(c, f)) {
                const uint64_t start = offsetIn(sgraph, f.whole.data);
                if (f.is(onnxf::kGraphNode, kWireBytes)) {
                    SpliceNode n = readSpliceNode(f);
                    ++expected;
                    const std::vector<std::string>* ins = &n.inputs;
                    const std::vector<std::string>* outs = &n.outputs;
                    if (!n.isPlaceholder) {
                        kept.push_back(n.span);
                    } else if (!n.hasK) {
                        return fail("compose v2 splice: a MemberNode placeholder carries no `k`");
                    } else {
                        // `k` must be in range, and the member node's outputs must equal the
                        // placeholder's outputs in the same order. The inputs are not compared:
                        // the member's inputs are the ones emitted.
                        if (n.k < 0 || static_cast<uint64_t>(n.k) >= mnodes.size() ||
                            mnodes[static_cast<size_t>(n.k)].outputs != n.outputs)
                            return fail("compose v2 splice: placeholder " + std::to_string(n.k) +
                                        " does not name member node " + std::to_string(n.k));
                        const GraphNode& m = mnodes[static_cast<size_t>(n.k)];
                        kept.push_back(m.span);
                        ins = &m.inputs;
                        outs = &m.outputs;
                    }
                    // For a placeholder, the member node's names are recorded, since those are
                    // what the emitted bytes will read and write.
                    consumed.insert(ins->begin(), ins->end());
                    produced.insert(outs->begin(), outs->end());
                } else if (f.is(onnxf::kGraphInitializer, kWireBytes)) {
                    structInits.insert(protoStringField(f.payload, onnxf::kTensorName));
                    sawInit = true;
                    lastInitEnd = start + f.whole.size;
                } else if (f.number < 6) {
                    // the graph's name, or a low field of another wire type
                } else {
                    if (f.is(onnxf::kGraphInput, kWireBytes))
                        structInputs.insert(protoStringField(f.payload, onnxf::kValueInfoName));
                    if (!sawTail) firstTail = start, sawTail = true;
                }
            }
        }

        // Member initializers that the placed nodes read, unless shadowed.
        NameSet available = structInits;
        std::vector<ByteView> carried;
        for (const auto& init : minits) {
            // A member initializer is carried only when some placed node reads it and the
            // structure has none of that name, so a structure initializer shadows a member one.
            if (consumed.count(init.name) && !structInits.count(init.name)) {
                carried.push_back(init.whole);
                available.insert(init.name);
            }
        }

        std::vector<std::string> unresolved;
        // A read name resolves through an initializer, a structure graph input or any node's
        // output; empty names are optional slots. Node order is not checked.
        for (const auto& name : consumed)
            if (!name.empty() && !available.count(name) && !structInputs.count(name) && !produced.count(name))
                unresolved.push_back(name);
        if (!unresolved.empty()) {
            // Sorting keeps the message the same regardless of set iteration order, and at most
            // three names are quoted.
            std::sort(unresolved.begin(), unresolved.end());
            std::string names;
            for (size_t i = 0; i < unresolved.size() && i < 3; ++i) names += (i ? ", '" : "'") + unresolved[i] + "'";
            return fail("compose v2 splice: " + names + " are read but neither member nor structure carries them");
        }

        // New model: the structure's top-level fields with its one graph
        // rebuilt, the kept nodes in place of the structure's node fields and
        // the carried initializers at the insertion point.
        const uint64_t insertAt = sawInit ? lastInitEnd : sawTail ? firstTail : sgraph.size;
        auto spliceGraph = [&](ByteView structGraph, Bytes& graph) {
            bool inserted = false;
            auto insertCarried = [&] {
                for (ByteView v : carried) appendView(graph, v);
                inserted = true;
            };
            size_t next = 0;
            ProtoCursor c(structGraph);
            ProtoField f;
            while (protoNextField(c, f)) {
                // `insertAt` is always a field start, a field end or the graph size, so the
                // insertion lands on a field boundary.
                if (!inserted && offsetIn(structGraph, f.whole.data) >= insertAt) insertCarried();
                // Needs the same node-field count as the scan at 279, which holds because both
                // passes walk the structure's single graph.
                appendView(graph, f.is(onnxf::kGraphNode, kWireBytes) ? kept[next++] : f.whole);
            }
            // Covers `insertAt == sgraph.size`, where no field starts at or past it.
            if (!inserted) insertCarried();
        };
        Bytes spliced = rebuildGraphs(structView, spliceGraph, mgraph.size + 80, mgraph.size + 64);

        // Self-checks on the result.
        size_t found = 0, placeholders = 0;
        const ByteView newGraph = protoGraphOf(spliced);
        {
            ProtoCursor c(newGraph);
            ProtoField f;
            while (protoNextField(c, f)) {
                if (!f.is(onnxf::kGraphNode, kWireBytes)) continue;
                ++found;
                if (readSpliceNode(f).isPlaceholder) ++placeholders;
            }
        }
        // A member node that is itself a placeholder would survive the splice and fail here.
        if (found != expected || placeholders != 0)
            return fail("compose v2 splice self-check: " + std::to_string(found) + " nodes (" +
                        std::to_string(expected) + " expected), " + std::to_string(placeholders) +
                        " placeholder(s) left");
        int64_t first = 0, last = 0, rank = 0;
        // The shape is read only when the structure declares the input. Otherwise `rank` stays 0
        // and the check below fails.
        if (structInputs.count(kLipDelivery)) graphInputShape(newGraph, kLipDelivery, first, last, rank);
        if (rank != 4)
            return fail(std::string("compose v2 splice self-check: the spliced graph declares no rank-4 ") +
                        kLipDelivery + " input — not a compose v2 graph");

        // `canvas` gets the last dimension and `firstDim` the first, both narrowed to 32 bits.
        if (canvas) *canvas = static_cast<int32_t>(last);
        if (firstDim) *firstDim = static_cast<int32_t>(first);
        model.swap(spliced);
        // After the swap, `spliced` holds the old member bytes; swapping it with a temporary
        // releases that storage now.
        Bytes().swap(spliced);
        return true;
    } catch (const std::exception& e) {
        error = std::string("compose v2 splice: unreadable protobuf (") + e.what() + ")";
        if (canvas) *canvas = 0;
        if (firstDim) *firstDim = 0;
        return false;
    }
}

}  // namespace zo
