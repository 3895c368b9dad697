// Member names of an avatar bundle. Readers ask for members by their short
// (welded) names; a bundle may store some of them under a longer descriptive
// name instead. bundleMemberPath is the one place that maps a name to a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zo/bundle/fs.h"

namespace zo {

// dir + "/" + name, or dir + "/" + the member's alternative name when only
// that one opens. Never throws; a member found under neither name yields the
// path of the name asked for, so the caller's own open reports it.
std::string bundleMemberPath(const std::string& dir, const std::string& name);

// Member names read from manifest.json must stay inside the bundle
// directory: a name that is absolute ("/x", "\\x", "C:x") or has a ".."
// component (either separator) is refused: "manifest: \"" + key + "\" names
// \"" + name + "\", a path outside the bundle — a bundle's members live inside
// its directory, refusing". A name holding a control byte is refused too.
bool memberNameStaysInBundle(const std::string& name);
void requireMemberNameInBundle(const std::string& key, const std::string& name);

// The alternative spelling of a member name, or empty when it has none.
std::string alternativeMemberName(const std::string& name);

// True for the bytes below 0x20 and 0x7f: a name holding one could forge or
// break the log lines that quote it.
bool hasControlByte(std::string_view name);

// `name` as it may appear in a message: every control byte written as
// "\xNN" (two lower-case hex digits), everything else unchanged.
std::string printableName(std::string_view name);

// True when `path` opens for reading (it is opened without blocking and
// closed again; what it is, is for the reader to judge).
bool fileOpens(const std::string& path);

// A member opened for reading: openRegularFile, with "cannot open " + path
// thrown when it does not open and "cannot open " + path + " (not a regular
// file)" for a folder, device, FIFO or socket.
FilePtr openMember(const std::string& path, uint64_t& size);

// Text members (manifest.json, lip_template.v1.json) are refused above this.
constexpr uint64_t kMaxTextMemberBytes = uint64_t{64} << 20;

// The whole file. Throws the errors of openMember, "short read " + path when
// fewer bytes than the file's size could be read, and "file too large to read
// whole " + path for a file over `maxBytes` (checked before anything is
// allocated or read).
std::string readWholeFile(const std::string& path, uint64_t maxBytes = UINT64_MAX);

}  // namespace zo
