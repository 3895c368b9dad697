// Packed avatar container "IMX\0" version 2 and its unwrapping to disk.
//
// Layout (little-endian, no padding): magic "IMX\0", u16 version (2), u16
// count, then `count` entries {u16 name_len, name bytes, u64 offset, u64
// size}; a member's content is the `size` bytes at absolute `offset`.
//
// A container unwraps to <root>/<stem>-<hash>.zobundle, where <hash> is 16
// hex digits of a hash of the container's real path (two containers with
// one stem never share a destination), with a marker file beside it
// (<dest>.imx_unwrapped) recording the container's name, size,
// modification time and file identity (of the file a link names); the
// directory is reused while the marker matches. <root> is
// $ZO_IMX_UNWRAP_ROOT, else the container's folder. Unwrapping refuses
// member names holding control bytes, a container whose members add up to
// more than it may unpack to (imxUnpackLimit) and one whose members would
// not fit in the root's free space.
#pragma once

#include <cstdint>
#include <string>

#include "zo/bundle/imx_rules.h"

namespace zo {

// A regular file that starts with the magic and version 2. Never throws.
bool isImxContainer(const std::string& path);

// The bundle directory for a path a caller names as an avatar: a directory
// is used in place (unless an unwrap marker sits beside it), a container (or
// "x" with "x.imx" beside it) is unwrapped on demand; anything else comes
// back unchanged. Throws the errors of unwrapImx.
std::string resolveBundleDir(const std::string& path);

// Where `container` unwraps to.
std::string unwrapDestination(const std::string& container);

// Unwraps `container` (or reuses its fresh earlier unwrap) and returns the
// directory. Throws a runtime error naming the problem.
std::string unwrapImx(const std::string& container);

// Creates a directory and its missing parents; true when it exists after.
bool makeDirs(const std::string& path);

// Text operations on '/' and '\' separators.
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);

}  // namespace zo
