/*
 * POSIX versions of the path helpers declared in fs.h, plus two C-callable entry points; failures
 * come back through results, never through exceptions. Tree removal works through directory
 * descriptors and never follows a link. replaceFile flushes the data, renames, then flushes the
 * directory. openRegularFile opens without blocking and then checks what it actually opened.
 */
#include "zo/bundle/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "zo/zo.h"

namespace zo {

bool statPath(const std::string& path, PathStat& st, bool followLinks) {
    st = PathStat{};
    if (path.empty()) return false;
    struct stat sb{};
    if ((followLinks ? ::stat(path.c_str(), &sb) : ::lstat(path.c_str(), &sb)) != 0) return false;
    st.exists = true;
    st.isDirectory = S_ISDIR(sb.st_mode);
    st.isRegular = S_ISREG(sb.st_mode);
    st.size = static_cast<uint64_t>(sb.st_size);
    // Example: 2 seconds and 5 nanoseconds give 2000000005.
    st.mtimeNs = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
    st.fileIndex = static_cast<uint64_t>(sb.st_ino);
    return true;
}

bool pathExists(const std::string& path) {
    PathStat st;
    return statPath(path, st, true);
}

bool makeDir(const std::string& path) {
    if (path.empty()) return false;
    // The mode is reduced by the process umask; if mkdir fails, for instance on an existing path,
    // lstat still accepts a real directory there.
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    struct stat sb{};
    return ::lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

namespace {

// Removes the entries of the directory open as `dfd`, then nothing else: the
// caller removes the directory itself. Links are unlinked, never entered.
void removeContents(int dfd) {
    // fdopendir owns dfd on success and the closedir at the end closes it; only on failure is it
    // closed here.
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if ((n[0] == '.' && n[1] == 0) || (n[0] == '.' && n[1] == '.' && n[2] == 0)) continue;
        struct stat sb{};
        // AT_SYMLINK_NOFOLLOW makes a link to a directory look like a link, so it takes the unlink
        // branch and its target is never entered.
        if (::fstatat(::dirfd(d), n, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(sb.st_mode)) {
            int child = ::openat(::dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The recursive call owns and closes the child descriptor; the removal that follows
            // fails quietly if anything inside remained.
            if (child >= 0) removeContents(child);
            ::unlinkat(::dirfd(d), n, AT_REMOVEDIR);
        } else {
            ::unlinkat(::dirfd(d), n, 0);
        }
    }
    ::closedir(d);
}

}  // namespace

void removeTree(const std::string& path) {
    if (path.empty()) return;
    struct stat sb{};
    if (::lstat(path.c_str(), &sb) != 0) return;
    if (!S_ISDIR(sb.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    // O_NOFOLLOW: a directory swapped for a link after the lstat is not entered.
    int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd >= 0) removeContents(dfd);
    ::rmdir(path.c_str());
}

bool removeFile(const std::string& path) {
    return !path.empty() && ::unlink(path.c_str()) == 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return false;
    int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The data is flushed before the rename so the new name never refers to contents not yet on
    // disk; a failed flush renames nothing.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(from.c_str(), to.c_str()) != 0) return false;
    // Make the rename itself durable.
    const size_t slash = to.rfind('/');
    // Example: "/a/b" gives "/a", "/b" gives "/" and "b" gives "."; the directory fsync result is
    // not checked.
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

FilePtr openRegularFile(const std::string& path, uint64_t& size, OpenStatus& status, bool followLinks) {
    size = 0;
    status = OpenStatus::cannotOpen;
    if (path.empty()) return nullptr;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; with followLinks false, a
    // link at the last component fails here and reports cannotOpen.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) return nullptr;
    struct stat sb{};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        status = OpenStatus::notRegular;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    size = static_cast<uint64_t>(sb.st_size);
    status = OpenStatus::opened;
    return FilePtr(f);
}

bool freeBytesAt(const std::string& path, uint64_t& bytes) {
    struct statvfs sv{};
    if (path.empty() || ::statvfs(path.c_str(), &sv) != 0) return false;
    // Example: 1000 available blocks of 4096 bytes give 4096000.
    bytes = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
    return true;
}

}  // namespace zo

extern "C" {

ZO_API FILE* zo_win_fopen_u8(const char* path, const char* mode) {
    if (!path || !mode || !*path || !*mode) return nullptr;
    return std::fopen(path, mode);
}

ZO_API const char* zo_win_getenv_u8(const char* name) {
    if (!name) return nullptr;
    const char* value = std::getenv(name);
    if (!value) return nullptr;
    // Never destroyed: pointers handed out stay usable during shutdown.
    static std::mutex* mu = new std::mutex;
    static auto* cache = new std::map<std::string, std::string>;
    std::lock_guard<std::mutex> lock(*mu);
    // Each name keeps one cached copy, rewritten only when the environment value differs; the
    // pointer returned refers to that copy, not to the environment.
    std::string& entry = (*cache)[name];
    if (entry != value) entry.assign(value);
    return entry.c_str();
}

}  // extern "C"
