// The directory of a ZIP archive read without Python: the end record (with
// its ZIP64 form), the central directory's entries, and each entry's local
// header, found the way the interpreter's ZIP reader finds them, so that the
// render host can hold what that reader will inflate to the sizes the
// archive declares in both headers before it inflates anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tflhost {

struct ZipDirEntry {
    std::string name;  // raw bytes as stored
    uint16_t flags = 0, method = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0, size = 0;
    uint64_t localOffset = 0;  // of the local header in the file (any prefix before the archive counted)
};

struct ZipDir {
    uint64_t dirOffset = 0;  // where the central directory starts in the file
    std::vector<ZipDirEntry> entries;
};

// Reads up to n bytes at offset into out; returns how many came.
using ZipReadAt = std::function<size_t(uint64_t offset, void* out, size_t n)>;

// The central directory of a file of `length` bytes, or nothing with the
// reason in why.
std::optional<ZipDir> readZipDir(uint64_t length, const ZipReadAt& read, std::string& why);

// Whether e's local header agrees with its directory entry: the header's
// signature and method, its sizes and CRC (unless they follow the data in a
// descriptor), and the compressed data lying before the central directory.
// Empty when it does, else why not.
std::string checkZipLocalHeader(const ZipDir& dir, const ZipDirEntry& e, const ZipReadAt& read);

}  // namespace tflhost
