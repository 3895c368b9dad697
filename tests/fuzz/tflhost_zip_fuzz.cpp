// The render host's ZIP directory reader over any bytes taken as a whole
// file: the end record, the central directory and every entry's local
// header are read or refused, never out of bounds, and what is accepted
// lies inside the file.
#include <cstdint>
#include <cstring>
#include <string>

#include "vantorix/_tamberline2/_tflhost/zip_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const tflhost::ZipReadAt read = [&](uint64_t offset, void* out, size_t n) -> size_t {
        if (offset >= size) return 0;
        const size_t take = n < size - offset ? n : static_cast<size_t>(size - offset);
        std::memcpy(out, data + offset, take);
        return take;
    };
    std::string why;
    const auto dir = tflhost::readZipDir(size, read, why);
    if (!dir) {
        if (why.empty()) __builtin_trap();
        return 0;
    }
    if (dir->dirOffset > size) __builtin_trap();
    for (const tflhost::ZipDirEntry& e : dir->entries)
        if (tflhost::checkZipLocalHeader(*dir, e, read).empty() && (e.localOffset >= dir->dirOffset || e.compressed > size))
            __builtin_trap();
    return 0;
}
