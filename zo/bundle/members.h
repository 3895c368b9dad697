// Member names of an avatar bundle. Readers ask for members by their short
// (welded) names; a bundle may store some of them under a longer descriptive
// name instead. bundleMemberPath is the one place that maps a name to a path.
#pragma once

#include <string>

namespace zo {

// dir + "/" + name, or dir + "/" + the member's alternative name when only
// that one opens. Never throws; a member found under neither name yields the
// path of the name asked for, so the caller's own open reports it.
std::string bundleMemberPath(const std::string& dir, const std::string& name);

// Member names read from manifest.json must stay inside the bundle
// directory: a name that is absolute ("/x", "\\x", "C:x") or has a ".."
// component (either separator) is refused: "manifest: \"" + key + "\" names
// \"" + name + "\", a path outside the bundle — a bundle's members live inside
// its directory, refusing".
bool memberNameStaysInBundle(const std::string& name);
void requireMemberNameInBundle(const std::string& key, const std::string& name);

// The alternative spelling of a member name, or empty when it has none.
std::string alternativeMemberName(const std::string& name);

// True when `path` opens for reading (it is opened and closed again).
bool fileOpens(const std::string& path);

// The whole file. Throws "cannot open " + path, or "short read " + path when
// fewer bytes than the file's size could be read; a file larger than this
// process can hold in one string is refused before anything is read.
std::string readWholeFile(const std::string& path);

}  // namespace zo
