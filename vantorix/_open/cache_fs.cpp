/*
 * Measures, deletes and creates directory trees by byte-string path for the avatar cache, along
 * with path joining and wall-clock idle times. treeBytes and removeTree open the root once, then
 * recurse through bytesUnder and removeUnder, which look up each child relative to its parent's
 * descriptor with fstatat and openat. Subdirectories are opened with O_NOFOLLOW, so a symbolic
 * link is never descended into. listNames reads names from a duplicate descriptor, so the caller
 * can keep using the parent descriptor for the lookups that follow.
 */
#include "vantorix/_open/cache_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace vantorix_open {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The names in the open directory `fd` (not "." or ".."); `fd` stays open.
std::vector<std::string> listNames(int fd) {
    std::vector<std::string> names;
    // closedir closes the descriptor handed to fdopendir, so a duplicate is used and the caller's
    // fd stays open for fstatat, openat and unlinkat.
    const int dupFd = ::dup(fd);
    if (dupFd < 0) return names;
    DIR* d = ::fdopendir(dupFd);
    if (!d) {
        ::close(dupFd);
        return names;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
}

uint64_t bytesUnder(int dirFd) {
    uint64_t total = 0;
    for (const std::string& name : listNames(dirFd)) {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the name became a link after fstatat; that subtree
            // is then skipped, not followed.
            const int sub = ::openat(dirFd, name.c_str(), kDirFlags | O_NOFOLLOW);
            if (sub < 0) continue;
            total += bytesUnder(sub);
            ::close(sub);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat target;
            // A link to a directory counts nothing; a link to a file or a dangling link adds its
            // own lstat size, the length of the link itself.
            if (::fstatat(dirFd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) continue;
        }
        total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

void removeUnder(int dirFd) {
    for (const std::string& name : listNames(dirFd)) {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dirFd, name.c_str(), kDirFlags | O_NOFOLLOW);
            if (sub >= 0) {
                // The contents go first because AT_REMOVEDIR only removes an empty directory;
                // failures at either step are ignored.
                removeUnder(sub);
                ::close(sub);
            }
            ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dirFd, name.c_str(), 0);
        }
    }
}

}  // namespace

uint64_t treeBytes(const std::string& path) {
    const int fd = ::open(path.c_str(), kDirFlags);
    if (fd < 0) return 0;
    const uint64_t total = bytesUnder(fd);
    ::close(fd);
    return total;
}

void removeTree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    const int fd = ::open(path.c_str(), kDirFlags | O_NOFOLLOW);
    if (fd >= 0) {
        removeUnder(fd);
        ::close(fd);
    }
    ::rmdir(path.c_str());
}

bool makeDirs(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // The search starts before the last character, so a trailing slash is not taken as the
    // separator: "a/b/" finds the slash at 1, giving the parent "a". slash > 0 keeps "/x" from
    // recursing on an empty parent.
    const size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = path.substr(0, slash);
        if (!makeDirs(parent)) return false;
    }
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // EEXIST counts as success only when the name now exists as a directory, as it does when
    // another process creates it at the same moment.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joinPath(const std::string& a, const std::string& b) {
    // An absolute `b` discards `a`, as os.path.join does.
    if (!b.empty() && b[0] == '/') return b;
    if (a.empty() || a.back() == '/') return a + b;
    return a + "/" + b;
}

double wallNow() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double idleSeconds(const struct stat& st, double now) {
    return now - (double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9);
}

bool sameFile(int fd, const std::string& path) {
    struct stat a, b;
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    // Device and inode identify the file, so a manifest renamed over the path fails the test even
    // if the name is unchanged.
    return S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace vantorix_open
