/*
 * Unpacks version-2 IMX containers into a folder, along with folder helpers. imxReadToc opens the
 * file, checks the header and reads the member table, bounding every member inside the file.
 * imxUnwrapAll then refuses unsafe names and anything the engine's rules refuse, creates each
 * member's folder and copies the payloads through an 8 MiB buffer. Functions returning int use 0
 * for success, 1 for missing or unopenable input and 2 for a bad container or a write failure,
 * with the reason in why.
 */
#include "plugin/unwrap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "plugin/platform.h"
#include "zo/bundle/fs.h"
#include "zo/bundle/members.h"

namespace plugin {
namespace {

// 8 << 20 = 8388608 bytes.
constexpr size_t kCopyBuffer = 8u << 20;

bool isSep(char c) { return c == '/' || c == '\\'; }

// Little-endian: the bytes 34 12 give 0x1234.
bool readU16(FILE* f, uint16_t& v) {
    unsigned char b[2];
    if (std::fread(b, 1, 2, f) != 2) return false;
    v = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
}

bool readU64(FILE* f, uint64_t& v) {
    unsigned char b[8];
    if (std::fread(b, 1, 8, f) != 8) return false;
    v = 0;
    // Starting from b[7] makes it the most significant byte, which is little-endian order.
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return true;
}

// The engine's rule, and no drive prefix ("C:x") either.
bool memberNameSafe(const std::string& name) {
    // Any name whose second character is ':' is refused, including "a:b".
    return !zo::imxMemberNameUnsafe(name) && !(name.size() > 1 && name[1] == ':');
}

// Opens an existing regular file for reading without blocking on a FIFO or
// a device (the engine's open); null for anything else.
FILE* openRegular(const std::string& path, uint64_t& size) {
    zo::OpenStatus status;
    // release hands the open FILE to the caller, who must fclose it.
    return zo::openRegularFile(path, size, status).release();
}

void say(std::string* why, const std::string& text) {
    if (why) *why = text;
}

std::string tempFolder() {
    const char* t = getenvU8Cached("TMPDIR");
    std::string dir = (t && *t) ? t : "/tmp";
    for (char& c : dir)
        if (c == '\\') c = '/';
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

bool imxIsContainer(const std::string& path) {
    if (path.empty()) return false;
    uint64_t size = 0;
    FILE* f = openRegular(path, size);
    if (!f) return false;
    unsigned char h[8];
    // Bytes 4 and 5 hold the little-endian version 2; the member count in bytes 6-7 is not checked
    // here.
    const bool ok = std::fread(h, 1, 8, f) == 8 && std::memcmp(h, "IMX\0", 4) == 0 && h[4] == 2 && h[5] == 0;
    std::fclose(f);
    return ok;
}

bool createPrivateDir(const std::string& path) {
    // mkdir fails on an existing path, so success means this call created the directory.
    if (path.empty() || ::mkdir(path.c_str(), 0700) != 0) return false;
    // mkdir's mode passes through the umask, which may take the owner's bits.
    ::chmod(path.c_str(), 0700);
    return true;
}

std::string makeTempDir(const std::string& prefix) {
    const std::string folder = tempFolder();
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint32_t rnd = 0;
        if (::getrandom(&rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) rnd = 0;
        char suffix[64];
        // The names look like "<prefix>-4242-00001a2b" for pid 4242 and random 0x1a2b; a failed
        // getrandom leaves 0.
        formatToBuffer(suffix, sizeof suffix, "-%lu-%08x", static_cast<unsigned long>(::getpid()), rnd);
        const std::string path = folder + "/" + prefix + suffix;
        if (fileAttributes(path) == -1 && createPrivateDir(path)) return path;
    }
    return {};
}

// The layout is "IMX\0", u16 version, u16 count, then per member a u16 name length, the name, a
// u64 offset and a u64 size, all little-endian. The outputs are reset first; on 0 the caller owns
// file and must close it.
int imxReadToc(const std::string& path, FILE*& file, uint64_t& fileSize, std::vector<ImxMember>& members,
               std::string* why) {
    file = nullptr;
    fileSize = 0;
    members.clear();
    if (path.empty()) {
        say(why, "no container path given");
        return 1;
    }
    const int attrs = fileAttributes(path);
    if (attrs != -1 && (attrs & kAttrDirectory)) {
        say(why, path + ": a folder, not a container");
        return 1;
    }
    uint64_t ignored = 0;
    FILE* f = openRegular(path, ignored);
    if (!f) {
        say(why, path + ": cannot open it as a regular file");
        return 1;
    }
    // Every failure after opening closes the file and leaves members empty.
    auto fail = [&](const std::string& text) {
        members.clear();
        std::fclose(f);
        say(why, path + ": " + text);
        return 2;
    };
    if (::fseeko(f, 0, SEEK_END) != 0) return fail("cannot seek");
    const off_t end = ::ftello(f);
    // A file shorter than 8 bytes cannot hold the header.
    if (end < 8 || ::fseeko(f, 0, SEEK_SET) != 0) return fail("not an IMX\\0 container");
    const uint64_t size = static_cast<uint64_t>(end);
    unsigned char magic[4];
    uint16_t version = 0, count = 0;
    if (std::fread(magic, 1, 4, f) != 4 || std::memcmp(magic, "IMX\0", 4) != 0) return fail("not an IMX\\0 container");
    if (!readU16(f, version) || !readU16(f, count)) return fail("not an IMX\\0 container");
    if (version != 2) return fail("unsupported IMX container version " + std::to_string(version));
    members.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        ImxMember m;
        uint16_t len = 0;
        if (!readU16(f, len)) return fail("truncated TOC at member " + std::to_string(i));
        m.name.resize(len);
        if (len && std::fread(m.name.data(), 1, len, f) != len)
            return fail("truncated member name at " + std::to_string(i));
        if (!readU64(f, m.offset) || !readU64(f, m.size))
            return fail("truncated TOC offsets at member " + zo::printableName(m.name));
        // Written so that offset + size is never computed and cannot wrap. For example, in a
        // 100-byte file, offset 90 with size 20 fails because 20 > 10.
        if (m.offset > size || m.size > size - m.offset)
            return fail("truncated payload for member " + zo::printableName(m.name));
        members.push_back(std::move(m));
    }
    file = f;
    fileSize = size;
    return 0;
}

int imxUnwrapAll(const std::string& containerPath, const std::string& targetDir, std::string* why) {
    if (containerPath.empty() || targetDir.empty()) {
        say(why, "no container path or target folder given");
        return 1;
    }
    FILE* f = nullptr;
    uint64_t fileSize = 0;
    std::vector<ImxMember> members;
    if (const int st = imxReadToc(containerPath, f, fileSize, members, why); st != 0) return st;
    // From here the container is closed on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> in(f, &std::fclose);
    for (const ImxMember& m : members)
        if (!memberNameSafe(m.name)) {
            say(why, containerPath + ": refusing unsafe member name '" + zo::printableName(m.name) + "'");
            return 2;
        }
    // A non-empty string from the engine is its reason for refusing the member set as a whole.
    if (const std::string refusal = zo::imxUnpackRefusal(members, fileSize); !refusal.empty()) {
        say(why, containerPath + ": " + refusal);
        return 2;
    }
    if (!makeDirTree(targetDir)) {
        say(why, "cannot create " + targetDir);
        return 2;
    }
    std::string target = targetDir;
    // One trailing separator is removed, so "out/" and "out" give the same member paths.
    if (isSep(target.back())) target.pop_back();

    std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyBuffer]);
    if (!buf) {
        say(why, "no memory for the copy buffer");
        return 2;
    }
    for (const ImxMember& m : members) {
        // A member "a\\b.bin" lands at "<target>/a/b.bin". Members are written in table order, so
        // a repeated name is overwritten by its later entry.
        std::string out = target + "/" + m.name;
        for (char& c : out)
            if (c == '\\') c = '/';
        const std::string name = zo::printableName(m.name);
        const size_t slash = out.rfind('/');
        // The slash that was just appended always exists, so rfind never fails here.
        if (!makeDirTree(out.substr(0, slash))) {
            say(why, "cannot create the folder of member " + name);
            return 2;
        }
        if (::fseeko(in.get(), static_cast<off_t>(m.offset), SEEK_SET) != 0) {
            say(why, containerPath + ": cannot seek to member " + name);
            return 2;
        }
        // "wb" truncates any file already at that path.
        std::unique_ptr<FILE, int (*)(FILE*)> o(fopenU8(out.c_str(), "wb"), &std::fclose);
        if (!o) {
            say(why, "cannot write member " + name);
            return 2;
        }
        for (uint64_t left = m.size; left > 0;) {
            // For example, a 20 MiB member copies as 8, 8 and then 4 MiB.
            const size_t chunk = static_cast<size_t>(left < kCopyBuffer ? left : kCopyBuffer);
            if (std::fread(buf.get(), 1, chunk, in.get()) != chunk) {
                say(why, containerPath + ": truncated payload for member " + name);
                return 2;
            }
            if (std::fwrite(buf.get(), 1, chunk, o.get()) != chunk) {
                say(why, "short write materialising member " + name);
                return 2;
            }
            left -= chunk;
        }
        // release prevents a second close, and fclose's result catches buffered write errors that
        // appear only on flush.
        if (std::fclose(o.release()) != 0) {
            say(why, "short write materialising member " + name);
            return 2;
        }
    }
    return 0;
}

// Creates each prefix ending at a separator, then the whole path. For example, "/a/b" steps
// through "", "/a" and "/a/b", and the empty first prefix is skipped.
bool makeDirTree(const std::string& path) {
    std::string prefix;
    auto step = [&]() {
        // Empty, "." and drive prefixes such as "C:" are passed over rather than created.
        if (prefix.empty() || prefix == "." || (prefix.size() == 2 && prefix[1] == ':')) return true;
        const int attrs = fileAttributes(prefix);
        if (attrs != -1 && (attrs & kAttrDirectory)) return true;
        // EEXIST counts as success, for example when another process creates the folder between
        // the check and mkdir. The 0777 mode is reduced by the umask.
        return ::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST;
    };
    for (char c : path) {
        if (isSep(c)) {
            if (!step()) return false;
            prefix.push_back('/');
        } else {
            prefix.push_back(c);
        }
    }
    return step();
}

void removeDirTree(const std::string& path) { zo::removeTree(path); }

// Returns bare names without "." and "..", in readdir order; a folder that cannot be opened gives
// an empty list.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

}  // namespace plugin
