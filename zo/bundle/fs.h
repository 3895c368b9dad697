// UTF-8 path operations of the engine. On POSIX hosts paths are UTF-8 byte
// strings already, so these are thin, non-throwing wrappers over the system
// calls; each reports through its result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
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

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

enum class OpenStatus { opened, cannotOpen, notRegular };

// Opens an existing file for reading in byte mode. The open itself never
// blocks (a FIFO or a device cannot stall it) and the opened descriptor must
// be a regular file, so what is checked is what is read. `size` is that
// file's size. `followLinks` false refuses a symbolic link at the last
// component (cannotOpen).
FilePtr openRegularFile(const std::string& path, uint64_t& size, OpenStatus& status, bool followLinks = true);

// Bytes free for an unprivileged writer on the file system holding `path`;
// false when it cannot be asked.
bool freeBytesAt(const std::string& path, uint64_t& bytes);

}  // namespace zo
