// File-system pieces of the avatar cache. Paths are byte strings; nothing
// here follows a symbolic link below the path it is given, and nothing
// raises: failures are answered in the result or skipped.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace vantorix_open {

// Total size of the non-directories under `path` (their own lstat sizes;
// links to directories count nothing). A missing path or an unlistable
// directory counts 0.
uint64_t treeBytes(const std::string& path);

// Removes `path`: a directory with everything under it, anything else by
// unlinking the name itself. Goes on past errors.
void removeTree(const std::string& path);

// Creates `path` and its missing parents; an existing directory is fine.
bool makeDirs(const std::string& path);

// `a` joined with `b` as os.path.join joins two components.
std::string joinPath(const std::string& a, const std::string& b);

// Seconds since the modification time of `st` (wall clock).
double idleSeconds(const struct stat& st, double now);
double wallNow();

// True when descriptor `fd` and `path` (links followed) are one regular file.
bool sameFile(int fd, const std::string& path);

}  // namespace vantorix_open
