/*
 * Reads the member table of an "IMX\0" container, either from a descriptor or from memory, through
 * one Reader so that both parse alike. The header is 8 bytes: the magic, then a little-endian
 * 16-bit entry count in bytes 6–7. Each entry is a 2-byte name length, the name bytes, then
 * little-endian 64-bit offset and size. Descriptor reads use pread, so the descriptor's own
 * position is never moved.
 */
#include "imx_toc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tflhost {
namespace {

// A byte source: a descriptor read sequentially from offset 0, or a memory
// span.
struct Reader {
    int fd = -1;
    const unsigned char* data = nullptr;
    size_t size = 0, pos = 0;

    // Reads up to n bytes into out; returns how many came.
    size_t read(void* out, size_t n) {
        if (fd >= 0) {
            const size_t got = readAt(fd, pos, out, n);
            pos += got;
            return got;
        }
        // The memory source is clamped to what remains, so a read at the end returns 0.
        const size_t take = n < size - pos ? n : size - pos;
        std::memcpy(out, data + pos, take);
        pos += take;
        return take;
    }
};

uint64_t le(const unsigned char* b, int bytes) {
    uint64_t v = 0;
    // Little-endian: the bytes {0x34, 0x12} give 0x1234.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

std::optional<std::vector<ImxTocEntry>> parse(Reader& r) {
    unsigned char head[8];
    if (r.read(head, 8) != 8 || std::memcmp(head, "IMX\0", 4) != 0) return std::nullopt;
    // Bytes 4 and 5 are not read; the count ranges from 0 to 65535.
    const unsigned count = static_cast<unsigned>(le(head + 6, 2));
    std::vector<ImxTocEntry> entries;
    for (unsigned i = 0; i < count; ++i) {
        unsigned char len[2];
        if (r.read(len, 2) != 2) return std::nullopt;
        ImxTocEntry e;
        e.name.resize(static_cast<size_t>(le(len, 2)));
        // A name cut by the end of the file is taken as far as it goes; the
        // offset and size that should follow are then missing.
        e.name.resize(r.read(e.name.data(), e.name.size()));
        unsigned char pair[16];
        // A missing or short offset/size pair makes the whole table nothing.
        if (r.read(pair, 16) != 16) return std::nullopt;
        e.offset = le(pair, 8);
        e.size = le(pair + 8, 8);
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace

size_t readAt(int fd, uint64_t offset, void* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, static_cast<char*>(out) + got, n - got, static_cast<off_t>(offset + got));
        // An interrupted pread is retried.
        if (r < 0 && errno == EINTR) continue;
        // Zero (end of file) or any other error stops the loop with the bytes gathered so far.
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

int openRegularFile(const char* path, bool* notRegular) {
    *notRegular = false;
    struct stat st {};
    if (::stat(path, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        *notRegular = true;
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // Rechecked on the descriptor itself, in case the path changed between the stat and the open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *notRegular = true;
        errno = EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // errno is saved across close so that the caller sees the fcntl failure.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

std::optional<std::vector<ImxTocEntry>> readImxTocAt(int fd) {
    Reader r;
    r.fd = fd;
    return parse(r);
}

std::optional<std::vector<ImxTocEntry>> readImxToc(const std::string& path) {
    bool notRegular = false;
    const int fd = openRegularFile(path.c_str(), &notRegular);
    if (fd < 0) return std::nullopt;
    auto toc = readImxTocAt(fd);
    ::close(fd);
    return toc;
}

std::optional<std::vector<ImxTocEntry>> parseImxToc(const unsigned char* data, size_t size) {
    Reader r;
    r.data = data;
    r.size = size;
    return parse(r);
}

}  // namespace tflhost
