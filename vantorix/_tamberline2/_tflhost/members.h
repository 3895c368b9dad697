// Reading bundle members within bounds: a member is first located (its
// declared size read from the directory entry, the container's table or the
// archive's central directory, nothing of its content), then read or copied
// in bounded blocks against a limit the caller knows, with the byte count
// checked against the declared one. Only regular files are ever read: a
// FIFO, device or socket is refused before any read, without blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "tflhost.h"

namespace tflhost {

// A member that must not be read: not a regular file, larger than its
// reader accepts, inconsistent with its archive, or not as long as it
// declared. Raised to Python as OSError.
struct MemberRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the bundle path names.
enum class BundleKind { Directory, Container, Zip, None };

struct Member {
    py::object wanted;      // the name asked for, as the caller gave it
    BundleKind kind = BundleKind::None;
    std::string path;       // the member's own file (directory) or the bundle file
    py::object zipName;     // the full stored name (ZIP archive)
    uint64_t offset = 0;    // payload offset (packed container)
    uint64_t size = 0;      // declared size of the content
    uint64_t stored = 0;    // bytes it occupies in the bundle file (compressed size in a ZIP archive)
};

// Limits of the readers: a JSON member; a model member (a TFLite flatbuffer
// cannot exceed 2 GiB) and, for one compressed in a ZIP archive, the most it
// may inflate to beyond an allowance: honest model weights shrink by a small
// factor, a bomb by a thousand.
inline constexpr uint64_t kJsonLimit = 4u << 20;
inline constexpr uint64_t kModelLimit = (2ull << 30) - 1;
inline constexpr uint64_t kModelInflateAllowance = 64u << 20;
inline constexpr uint64_t kModelInflateRatio = 16;

// The most a model member may hold, from what it occupies in the bundle.
uint64_t modelLimit(const Member& m);

// The first of names present in the bundle, or nothing. Reads the
// directory entry, table or central directory only; refuses (MemberRefused)
// a member that is no regular file or whose declared sizes do not fit its
// archive.
std::optional<Member> locateMember(const py::object& bundle, const py::object& names);

// The member's content, refused before any read when it declares more than
// limit bytes.
py::bytes readMember(const Member& m, uint64_t limit);

// Streams the member into the open binary file out (a Python file object),
// in blocks; refused before any write when it declares more than limit.
void copyMember(const Member& m, const py::object& out, uint64_t limit);

// A path from which the model member can be opened: a member of a
// directory bundle where it lies, any other streamed to a staged copy
// (recorded in _STAGED) of at most modelLimit(m) bytes.
py::str stageMember(const py::object& bundle, const Member& m);

// The whole of a regular file of at most limit bytes (refused otherwise,
// without blocking on a FIFO or reading a device).
py::bytes readRegularFile(const py::object& path, uint64_t limit);

}  // namespace tflhost
