// The member table of a packed "IMX\0" container as the render host reads
// it: header and entries read sequentially, nothing else checked (version,
// offsets and sizes are the caller's business).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tflhost {

struct ImxTocEntry {
    std::string name;  // raw bytes as stored (the caller decodes them)
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The table in order, or nothing when the file does not open, is shorter
// than its header or table, or does not begin with "IMX\0".
std::optional<std::vector<ImxTocEntry>> readImxToc(const std::string& path);

// The same over bytes already in memory.
std::optional<std::vector<ImxTocEntry>> parseImxToc(const unsigned char* data, size_t size);

}  // namespace tflhost
