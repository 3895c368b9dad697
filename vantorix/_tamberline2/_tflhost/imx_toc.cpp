#include "imx_toc.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace tflhost {
namespace {

// A byte source: a file read sequentially or a memory span.
struct Reader {
    FILE* file = nullptr;
    const unsigned char* data = nullptr;
    size_t size = 0, pos = 0;

    // Reads up to n bytes into out; returns how many came.
    size_t read(void* out, size_t n) {
        if (file) return std::fread(out, 1, n, file);
        const size_t take = n < size - pos ? n : size - pos;
        std::memcpy(out, data + pos, take);
        pos += take;
        return take;
    }
};

uint64_t le(const unsigned char* b, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

std::optional<std::vector<ImxTocEntry>> parse(Reader& r) {
    unsigned char head[8];
    if (r.read(head, 8) != 8 || std::memcmp(head, "IMX\0", 4) != 0) return std::nullopt;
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
        if (r.read(pair, 16) != 16) return std::nullopt;
        e.offset = le(pair, 8);
        e.size = le(pair + 8, 8);
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace

std::optional<std::vector<ImxTocEntry>> readImxToc(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return std::nullopt;
    Reader r;
    r.file = f.get();
    return parse(r);
}

std::optional<std::vector<ImxTocEntry>> parseImxToc(const unsigned char* data, size_t size) {
    Reader r;
    r.data = data;
    r.size = size;
    return parse(r);
}

}  // namespace tflhost
