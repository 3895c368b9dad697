#include "zo/bundle/imx.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "zo/bundle/fs.h"
#include "zo/bundle/members.h"
#include "zo/zo.h"

namespace zo {

namespace {

constexpr unsigned char kMagic[4] = {0x49, 0x4D, 0x58, 0x00};
constexpr uint16_t kVersion = 2;
constexpr const char* kMarkerSuffix = ".imx_unwrapped";
constexpr const char* kMarkerTag = "imx-unwrapped.v2";
constexpr const char* kStagingSuffix = ".unwrap-tmp";
constexpr size_t kCopyBuffer = size_t{8} << 20;
constexpr uint64_t kSyntheticManifestMax = uint64_t{4} << 20;
constexpr const char* kSyntheticMark = "_imx_synthetic_manifest";

bool isSep(char c) { return c == '/' || c == '\\'; }

std::string trimSeps(std::string s) {
    while (s.size() > 1 && isSep(s.back())) s.pop_back();
    return s;
}

uint16_t u16le(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t u64le(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::mutex& unwrapMutex() {
    static std::mutex m;
    return m;
}

// Advisory lock on the unwrap root, so that processes sharing a root take
// turns: one unwraps, the others then find its marker and reuse the result.
// Without a lockable root the process mutex alone serialises.
class RootLock {
public:
    explicit RootLock(const std::string& root) {
        fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~RootLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

private:
    int fd_ = -1;
};

std::string markerLine(const std::string& container, const PathStat& st) {
    return std::string(kMarkerTag) + " " + baseName(container) + " " + std::to_string(st.size) + " " +
           std::to_string(st.mtimeNs) + " " + std::to_string(st.fileIndex);
}

// True when `dest` is a real directory (a link is not reused) and the marker
// beside it holds `expected`, surrounding blanks and line ends aside.
bool markerMatches(const std::string& dest, const std::string& marker, const std::string& expected) {
    PathStat ds;
    if (!statPath(dest, ds, false) || !ds.isDirectory) return false;
    // A link (or anything but a regular file) in the marker's place is no marker.
    uint64_t size = 0;
    OpenStatus status;
    FilePtr f = openRegularFile(marker, size, status, false);
    if (!f) return false;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        text.append(buf, n);
        if (text.size() > 4 * expected.size() + 4096) return false;
    }
    const char* blanks = " \t\n\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return false;
    const size_t last = text.find_last_not_of(blanks);
    return text.compare(first, last - first + 1, expected) == 0;
}

bool readExact(FILE* f, void* dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

// Reads and checks the header and the whole member table. Every name, offset
// and size is checked against the file's real length here, before anything
// is allocated for it or written anywhere.
std::vector<ImxMember> readToc(FILE* f, const std::string& container, uint64_t fileLen) {
    unsigned char head[8];
    if (!readExact(f, head, sizeof head) || std::memcmp(head, kMagic, 4) != 0)
        throw std::runtime_error(container + ": not an IMX\\0 container");
    const uint16_t version = u16le(head + 4);
    if (version != kVersion)
        throw std::runtime_error(container + ": unsupported IMX container version " + std::to_string(version));
    const uint16_t count = u16le(head + 6);

    std::vector<ImxMember> toc;
    toc.reserve(std::min<uint64_t>(count, (fileLen - 8) / 18));
    uint64_t pos = 8;
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char lenBytes[2];
        if (!readExact(f, lenBytes, 2))
            throw std::runtime_error(container + ": truncated TOC at member " + std::to_string(i));
        const uint16_t nameLen = u16le(lenBytes);
        pos += 2;
        if (nameLen > fileLen - pos)
            throw std::runtime_error(container + ": truncated member name at " + std::to_string(i));
        ImxMember m;
        m.name.resize(nameLen);
        if (!readExact(f, m.name.data(), nameLen))
            throw std::runtime_error(container + ": truncated member name at " + std::to_string(i));
        pos += nameLen;
        unsigned char where[16];
        if (!readExact(f, where, sizeof where))
            throw std::runtime_error(container + ": truncated TOC offsets at member " + printableName(m.name));
        pos += sizeof where;
        m.offset = u64le(where);
        m.size = u64le(where + 8);
        toc.push_back(std::move(m));
    }
    for (const ImxMember& m : toc) {
        if (imxMemberNameUnsafe(m.name))
            throw std::runtime_error(container + ": refusing unsafe member name '" + printableName(m.name) + "'");
        if (m.size > fileLen || m.offset > fileLen - m.size)
            throw std::runtime_error(container + ": truncated payload for member " + printableName(m.name));
    }
    return toc;
}

// A "manifest.json" the packer added only to describe the container itself.
bool isSyntheticManifest(FILE* f, const ImxMember& m) {
    if (m.name != "manifest.json" || m.size < 1 || m.size > kSyntheticManifestMax) return false;
    if (::fseeko(f, static_cast<off_t>(m.offset), SEEK_SET) != 0) return false;
    std::string bytes(static_cast<size_t>(m.size), '\0');
    if (!readExact(f, bytes.data(), bytes.size())) return false;
    return bytes.find(kSyntheticMark) != std::string::npos;
}

// Creates the directories of a member name below `base`, one level at a time;
// an existing link at any level is refused (makeDir does not follow links).
// Messages name the directory as it will stand under `shown`.
void makeMemberDirs(const std::string& base, const std::string& shown, const std::string& name) {
    std::string dir = base;
    size_t start = 0;
    for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
        if (slash == start) continue;
        dir += "/" + name.substr(start, slash - start);
        if (!makeDir(dir)) throw std::runtime_error("cannot create " + shown + "/" + printableName(name.substr(0, slash)));
    }
}

// Writes one member into the private staging tree `base` under its own name:
// nothing else lives there, so no staging name can meet a member's name, and
// a later entry of the same name replaces the earlier one. Messages name the
// member's place under `shown` (the destination), not the staging tree.
void extractMember(FILE* f, const std::string& container, const ImxMember& m, const std::string& base,
                   const std::string& shown, char* buf, size_t bufSize) {
    const std::string name = printableName(m.name);
    makeMemberDirs(base, shown, m.name);
    const std::string path = base + "/" + m.name;
    const std::string shownPath = shown + "/" + name;
    if (::fseeko(f, static_cast<off_t>(m.offset), SEEK_SET) != 0)
        throw std::runtime_error(container + ": cannot seek to member " + name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    FilePtr out(fd < 0 ? nullptr : ::fdopen(fd, "wb"));
    if (!out) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot write " + shownPath);
    }
    for (uint64_t left = m.size; left > 0;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, bufSize));
        const size_t got = std::fread(buf, 1, want, f);
        if (got == 0) throw std::runtime_error(container + ": truncated payload for member " + name);
        if (std::fwrite(buf, 1, got, out.get()) != got)
            throw std::runtime_error("short write materialising " + shownPath);
        left -= got;
    }
    // Flushed to disk before the marker can vouch for it.
    const bool flushed = std::fflush(out.get()) == 0 && ::fsync(::fileno(out.get())) == 0;
    if (std::fclose(out.release()) != 0 || !flushed)
        throw std::runtime_error("flush failed materialising " + shownPath);
}

// The members' sizes added up; false when the sum passes 64 bits.
bool totalSize(const std::vector<ImxMember>& toc, uint64_t& total) {
    total = 0;
    for (const ImxMember& m : toc)
        if (__builtin_add_overflow(total, m.size, &total)) return false;
    return true;
}

// A short, stable hash of the container's real path (FNV-1a, 64 bits), so
// that two containers with one stem never share a destination.
std::string pathHash(const std::string& container) {
    std::string real = container;
    if (char* r = ::realpath(container.c_str(), nullptr)) {
        real = r;
        std::free(r);
    }
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : real) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// Puts the complete staging tree at `dest`. An existing destination
// directory is swapped out in one step (readers holding paths into it see
// either the old tree or the new one, never a missing file) and then removed.
bool placeStaging(const std::string& staging, const std::string& dest) {
    PathStat ds;
    if (statPath(dest, ds, false) && ds.isDirectory &&
        ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
        removeTree(staging);  // the old tree, now under the staging name
        return replaceFile(dest, dest);
    }
    removeTree(dest);
    return replaceFile(staging, dest);
}

// Removes a staging directory unless the unwrap put it in place.
struct StagingGuard {
    std::string path;
    bool keep = false;
    ~StagingGuard() {
        if (!keep) removeTree(path);
    }
};

}  // namespace

std::string baseName(const std::string& path) {
    if (path.empty()) return {};
    const std::string s = trimSeps(path);
    const size_t at = s.find_last_of("/\\");
    return at == std::string::npos ? s : s.substr(at + 1);
}

std::string dirName(const std::string& path) {
    const std::string s = trimSeps(path);
    const size_t at = s.find_last_of("/\\");
    if (at == std::string::npos) return ".";
    if (at == 0) return "/";
    return s.substr(0, at);
}

bool isImxContainer(const std::string& path) {
    if (path.empty()) return false;
    uint64_t size = 0;
    OpenStatus status;
    FilePtr f = openRegularFile(path, size, status);
    if (!f) return false;
    unsigned char head[8];
    return readExact(f.get(), head, sizeof head) && std::memcmp(head, kMagic, 4) == 0 && u16le(head + 4) == kVersion;
}

bool makeDirs(const std::string& path) {
    if (path.empty() || path == "." || path == "/") return true;
    PathStat st;
    if (statPath(path, st, true) && st.isDirectory) return true;
    const std::string parent = dirName(path);
    if (parent != path && !makeDirs(parent)) return false;
    if (path.size() == 2 && path[1] == ':') return true;
    return makeDir(path);
}

std::string resolveBundleDir(const std::string& path) {
    if (path.empty()) return path;
    PathStat st;
    if (statPath(path, st, true) && st.isDirectory) {
        PathStat marker;
        if (!statPath(trimSeps(path) + kMarkerSuffix, marker, true)) return path;
    }
    if (path.ends_with(".imx") && isImxContainer(path)) return unwrapImx(path);
    const std::string sibling = trimSeps(path) + ".imx";
    if (isImxContainer(sibling)) return unwrapImx(sibling);
    if (isImxContainer(path)) return unwrapImx(path);
    return path;
}

std::string unwrapDestination(const std::string& container) {
    // <stem>-<hash of the container's real path>.zobundle
    std::string stem = baseName(container);
    if (stem.ends_with(".imx")) stem.resize(stem.size() - 4);
    if (stem.size() > 9 && stem.ends_with(".zobundle")) stem.resize(stem.size() - 9);
    const char* envRoot = zo_win_getenv_u8("ZO_IMX_UNWRAP_ROOT");
    const std::string root = trimSeps(envRoot && *envRoot ? std::string(envRoot) : dirName(container));
    return root + "/" + stem + "-" + pathHash(container) + ".zobundle";
}

std::string unwrapImx(const std::string& container) {
    const std::string dest = unwrapDestination(container);
    const std::string root = dirName(dest);
    const std::string marker = dest + kMarkerSuffix;

    std::lock_guard<std::mutex> guard(unwrapMutex());
    // Freshness follows a link to the file it names: a replaced target is a
    // changed container.
    PathStat cs;
    if (!statPath(container, cs, true)) throw std::runtime_error("cannot stat container " + container);
    const std::string expected = markerLine(container, cs);

    if (!makeDirs(root)) throw std::runtime_error("cannot create unwrap dir " + dest);
    RootLock lock(root);
    if (markerMatches(dest, marker, expected)) return dest;

    uint64_t fileLen = 0;
    OpenStatus status;
    FilePtr f = openRegularFile(container, fileLen, status);
    if (!f) throw std::runtime_error("cannot open container " + container);
    const std::vector<ImxMember> toc = readToc(f.get(), container, fileLen);
    if (const std::string refusal = imxUnpackRefusal(toc, fileLen); !refusal.empty())
        throw std::runtime_error(container + ": " + refusal);

    // Within that bound the output may still not fit where it goes.
    uint64_t total = 0, avail = 0;
    const bool summed = totalSize(toc, total);
    if (!summed || (freeBytesAt(root, avail) && total > avail)) {
        freeBytesAt(root, avail);
        throw std::runtime_error(container + ": its members add up to " +
                                 (summed ? std::to_string(total) : std::string("more than 2^64")) +
                                 " bytes, more than the " + std::to_string(avail) + " bytes free at " + root +
                                 " \u2014 refusing");
    }

    // Members go to a private staging directory that replaces `dest` only
    // once it is complete: a refused or failed unwrap leaves no half bundle.
    StagingGuard staging{dest + kStagingSuffix};
    removeTree(staging.path);
    if (::mkdir(staging.path.c_str(), 0777) != 0) throw std::runtime_error("cannot create unwrap dir " + dest);
    {
        // One copy buffer for every member: 8 MiB, or the largest member when smaller.
        uint64_t largest = 1;
        for (const ImxMember& m : toc) largest = std::max(largest, m.size);
        const size_t bufSize = static_cast<size_t>(std::min<uint64_t>(largest, kCopyBuffer));
        std::unique_ptr<char[]> buf(new char[bufSize]);
        for (const ImxMember& m : toc)
            if (!isSyntheticManifest(f.get(), m)) extractMember(f.get(), container, m, staging.path, dest, buf.get(), bufSize);
    }
    f.reset();

    removeFile(marker);
    if (!placeStaging(staging.path, dest)) throw std::runtime_error("cannot create unwrap dir " + dest);
    staging.keep = true;

    // The old marker was unlinked above; "x" refuses anything that appeared since.
    FilePtr mf(zo_win_fopen_u8(marker.c_str(), "wbx"));
    if (!mf) throw std::runtime_error("cannot write unwrap marker " + marker);
    const bool written = std::fwrite(expected.data(), 1, expected.size(), mf.get()) == expected.size();
    const bool flushed = std::fflush(mf.get()) == 0;
    if (std::fclose(mf.release()) != 0 || !written || !flushed)
        throw std::runtime_error("short write on unwrap marker " + marker);

    std::fprintf(stderr, "[zo] unwrapped %s -> %s\n", container.c_str(), dest.c_str());
    return dest;
}

}  // namespace zo
