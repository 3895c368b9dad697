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

// The table in order, or nothing when the file does not open, is no
// regular file, is shorter than its header or table, or does not begin
// with "IMX\0".
std::optional<std::vector<ImxTocEntry>> readImxToc(const std::string& path);

// The same over an open descriptor, read from offset 0 (the descriptor's
// own position is left alone).
std::optional<std::vector<ImxTocEntry>> readImxTocAt(int fd);

// Up to n bytes of fd at offset into out (the descriptor's position is
// left alone); fewer only at the end of the file or on an error.
size_t readAt(int fd, uint64_t offset, void* out, size_t n);

// Opens path for reading only when it is a regular file (symbolic links
// followed): the type is checked before the open and again on the open
// descriptor, which is opened non-blocking so that a FIFO swapped in
// between cannot block; the descriptor is blocking again when returned.
// -1 with errno set when the path cannot be opened, or with *notRegular
// set (errno EINVAL) when it names a FIFO, device, socket or directory.
int openRegularFile(const char* path, bool* notRegular);

// The same over bytes already in memory.
std::optional<std::vector<ImxTocEntry>> parseImxToc(const unsigned char* data, size_t size);

}  // namespace tflhost
