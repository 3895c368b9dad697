// Rules every reader of the packed "IMX\0" container applies the same way:
// the engine's unwrap and the plug-in's private unwrap both use these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zo {

// One entry of a container's member table.
struct ImxMember {
    std::string name;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// True for a member name no unwrap may write: empty, starting with '/' or
// '\', holding ".." anywhere, or holding a control byte (below 0x20, 0x7f).
bool imxMemberNameUnsafe(std::string_view name);

// The most bytes the members of a container of `containerBytes` bytes may
// add up to: twice its size plus 64 MiB. Members may share payload bytes,
// so without this a small container could stand for an unbounded output.
uint64_t imxUnpackLimit(uint64_t containerBytes);

// Empty when the members' sizes add up to no more than imxUnpackLimit;
// otherwise the refusal "container: its members add up to N bytes, more
// than a container of M bytes may unpack to (L bytes) — refusing".
std::string imxUnpackRefusal(const std::vector<ImxMember>& members, uint64_t containerBytes);

}  // namespace zo
