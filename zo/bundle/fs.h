// UTF-8 path operations of the engine. On POSIX hosts paths are UTF-8 byte
// strings already, so these are thin, non-throwing wrappers over the system
// calls; each reports through its result.
#pragma once

#include <cstdint>
#include <string>

namespace zo {

struct PathStat {
    bool exists = false;       // the path could be opened and described
    bool isDirectory = false;  // a real directory (not a link to one)
    bool isRegular = false;    // a regular file (not a link to one)
    uint64_t size = 0;         // bytes
    int64_t mtimeNs = 0;       // last write, ns since 1970-01-01 UTC
    uint64_t fileIndex = 0;    // inode number
};

// Fills `st` (zeroed first); followLinks=false describes a symbolic link
// itself (exists, neither directory nor regular).
bool statPath(const std::string& path, PathStat& st, bool followLinks);

// True when statPath(path, ..., true) describes something.
bool pathExists(const std::string& path);

// Creates one directory; true when it was created or already is a real
// directory (a symbolic link to one counts as failure).
bool makeDir(const std::string& path);

// Removes a file, or a directory and everything below it. Never follows a
// symbolic link: a link is removed as a link and its target is untouched.
void removeTree(const std::string& path);

bool removeFile(const std::string& path);

// Atomically moves `from` to `to`, replacing `to`: the data of `from` is
// flushed to disk first and the directory entry after the rename.
bool replaceFile(const std::string& from, const std::string& to);

}  // namespace zo
