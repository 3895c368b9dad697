/*
 * Reads a ZIP archive's end record, optional ZIP64 end record and central directory through a
 * caller-supplied positional reader, then checks one entry's local header against its directory
 * entry. readZipDir finds the end record and takes the directory size and offset from the ZIP64
 * record when its locator is present. It then works out how many prefix bytes precede the archive
 * and returns the entries with their local offsets moved by that shift. checkZipLocalHeader takes
 * that directory and one entry and returns an empty string on agreement, else a one-line reason.
 * Nothing is kept between calls, and malformed data is reported as text, not as an exception.
 */
#include "zip_dir.h"

#include <algorithm>
#include <cstring>

namespace tflhost {
namespace {

// Record signatures of the ZIP format, compared with the first four bytes of each record read
// little-endian.
constexpr uint32_t kEnd = 0x06054B50, kEnd64 = 0x06064B50, kLocator64 = 0x07064B50, kCentral = 0x02014B50,
                   kLocal = 0x04034B50;
// Fixed byte lengths of these records, not counting any trailing name, extra or comment fields.
constexpr size_t kEndSize = 22, kEnd64Size = 56, kLocatorSize = 20, kCentralSize = 46, kLocalSize = 30;

// Little-endian value of `bytes` bytes (up to 8), built from the last byte down; e.g. {0x34, 0x12}
// with bytes 2 gives 0x1234.
uint64_t le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// A short read counts as failure, so callers never parse a partly filled buffer.
bool readAll(const ZipReadAt& read, uint64_t offset, void* out, size_t n) { return read(offset, out, n) == n; }

// The ZIP64 values of an extra field block, for the fields whose 32-bit
// value is saturated, in their fixed order.
bool zip64Extra(const std::string& extra, uint64_t& size, uint64_t& compressed, uint64_t* offset, std::string& why) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    size_t at = 0;
    // Walks the tag/length headers: blocks with other tags are skipped by their length, and fewer
    // than four trailing bytes are ignored.
    while (extra.size() - at >= 4) {
        const uint64_t tag = le(p + at, 2), len = le(p + at + 2, 2);
        // len comes from two bytes, so len + 4 cannot overflow.
        if (len + 4 > extra.size() - at) {
            why = "an extra field runs past its entry";
            return false;
        }
        // A tag-1 block holds 8-byte values only for saturated fields, in the order size,
        // compressed size, local offset; e.g. if only the compressed size is saturated, its value
        // is the block's first 8 bytes.
        if (tag == 1) {
            const unsigned char* d = p + at + 4;
            size_t left = static_cast<size_t>(len);
            auto take = [&](uint64_t& v) {
                if (left < 8) return false;
                v = le(d, 8);
                d += 8;
                left -= 8;
                return true;
            };
            // A size already at UINT64_MAX is treated as saturated too.
            if ((size == 0xFFFFFFFFu || size == UINT64_MAX) && !take(size)) return why = "a ZIP64 field is cut short", false;
            if (compressed == 0xFFFFFFFFu && !take(compressed)) return why = "a ZIP64 field is cut short", false;
            // Local headers pass a null offset because they have no offset field.
            if (offset && *offset == 0xFFFFFFFFu && !take(*offset)) return why = "a ZIP64 field is cut short", false;
        }
        at += static_cast<size_t>(len) + 4;
    }
    return true;
}

}  // namespace

std::optional<ZipDir> readZipDir(uint64_t length, const ZipReadAt& read, std::string& why) {
    // The end record: at the very end without a comment, else the last
    // signature among the final 64 KiB + 22 bytes.
    if (length < kEndSize) return why = "too short for an end record", std::nullopt;
    unsigned char end[kEndSize];
    uint64_t endAt = length - kEndSize;
    if (!readAll(read, endAt, end, kEndSize)) return why = "the end record cannot be read", std::nullopt;
    // Fast path: a signature in the last 22 bytes with a zero comment length; otherwise the tail
    // is searched.
    if (!(le(end, 4) == kEnd && le(end + 20, 2) == 0)) {
        // The search covers the last 65,536 + 22 bytes, or the whole file if it is shorter, since
        // the comment length field is two bytes.
        const uint64_t from = length > (1u << 16) + kEndSize ? length - (1u << 16) - kEndSize : 0;
        std::string tail(static_cast<size_t>(length - from), '\0');
        if (!readAll(read, from, tail.data(), tail.size())) return why = "the end record cannot be read", std::nullopt;
        // The last occurrence is taken, and a full 22-byte record must follow it.
        const size_t hit = tail.rfind(std::string("PK\x05\x06", 4));
        if (hit == std::string::npos || tail.size() - hit < kEndSize) return why = "no end record", std::nullopt;
        endAt = from + hit;
        std::memcpy(end, tail.data() + hit, kEndSize);
    }
    // The 32-bit directory size and start, from offsets 12 and 16 of the end record; a ZIP64
    // record found below replaces them.
    uint64_t dirSize = le(end + 12, 4), dirOffset = le(end + 16, 4);
    uint64_t recordsBefore = 0;
    // The ZIP64 end record and its locator stand right before the end record.
    unsigned char loc[kLocatorSize], end64[kEnd64Size];
    if (endAt >= kLocatorSize + kEnd64Size && readAll(read, endAt - kLocatorSize, loc, kLocatorSize) &&
        le(loc, 4) == kLocator64) {
        // A nonzero disk number, or a total of more than one disk, in the locator is refused.
        if (le(loc + 4, 4) != 0 || le(loc + 16, 4) > 1) return why = "an archive spanning disks", std::nullopt;
        // With a locator but no readable ZIP64 end record, the 32-bit values stay and
        // recordsBefore stays 0.
        if (readAll(read, endAt - kLocatorSize - kEnd64Size, end64, kEnd64Size) && le(end64, 4) == kEnd64) {
            dirSize = le(end64 + 40, 8);
            dirOffset = le(end64 + 48, 8);
            recordsBefore = kLocatorSize + kEnd64Size;
        }
    }
    // Bytes before the archive (a prefix) shift every offset it records.
    if (endAt < recordsBefore || endAt - recordsBefore < dirSize || endAt - recordsBefore - dirSize < dirOffset)
        return why = "the central directory does not fit before the end record", std::nullopt;
    // The prefix length: e.g. a 100-byte prefix before an archive that records dirOffset 1000 and
    // dirSize 200 puts the end record at 1300, so shift = 1300 - 0 - 200 - 1000 = 100.
    const uint64_t shift = endAt - recordsBefore - dirSize - dirOffset;
    ZipDir dir;
    dir.dirOffset = dirOffset + shift;
    std::string cd(static_cast<size_t>(dirSize), '\0');
    // A directory that runs past the file's end fails here through the short read.
    if (!readAll(read, dir.dirOffset, cd.data(), cd.size())) return why = "the central directory is cut short", std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(cd.data());
    size_t at = 0;
    while (at < cd.size()) {
        if (cd.size() - at < kCentralSize) return why = "a directory entry is cut short", std::nullopt;
        const unsigned char* h = p + at;
        if (le(h, 4) != kCentral) return why = "a directory entry lacks its signature", std::nullopt;
        // Lengths of the entry's name, extra field and comment.
        const size_t n = static_cast<size_t>(le(h + 28, 2)), m = static_cast<size_t>(le(h + 30, 2)),
                     k = static_cast<size_t>(le(h + 32, 2));
        // All three must fit in the remaining directory bytes before any of them is read.
        if (cd.size() - at - kCentralSize < n + m + k) return why = "a directory entry is cut short", std::nullopt;
        ZipDirEntry e;
        e.flags = static_cast<uint16_t>(le(h + 8, 2));
        e.method = static_cast<uint16_t>(le(h + 10, 2));
        e.crc = static_cast<uint32_t>(le(h + 16, 4));
        e.compressed = le(h + 20, 4);
        e.size = le(h + 24, 4);
        e.localOffset = le(h + 42, 4);
        e.name.assign(cd, at + kCentralSize, n);
        // Saturated 32-bit values are replaced from the entry's ZIP64 extra field before the shift
        // is added.
        if (!zip64Extra(cd.substr(at + kCentralSize + n, m), e.size, e.compressed, &e.localOffset, why)) return std::nullopt;
        if (e.localOffset > UINT64_MAX - shift) return why = "a local header offset overflows", std::nullopt;
        e.localOffset += shift;
        dir.entries.push_back(std::move(e));
        at += kCentralSize + n + m + k;
    }
    return dir;
}

std::string checkZipLocalHeader(const ZipDir& dir, const ZipDirEntry& e, const ZipReadAt& read) {
    unsigned char h[kLocalSize];
    // The 30-byte header must fit wholly before the central directory.
    if (e.localOffset > dir.dirOffset || dir.dirOffset - e.localOffset < kLocalSize || !readAll(read, e.localOffset, h, kLocalSize) ||
        le(h, 4) != kLocal)
        return "no local header where the directory points";
    if (le(h + 8, 2) != e.method) return "its local header names another compression method";
    // The local name and extra lengths may differ from the directory's, so the data start is taken
    // from the local ones.
    const uint64_t n = le(h + 26, 2), m = le(h + 28, 2);
    const uint64_t data = e.localOffset + kLocalSize + n + m;
    // Uses the directory's compressed size, so this bound holds even when the local sizes are
    // deferred to a descriptor.
    if (data > dir.dirOffset || e.compressed > dir.dirOffset - data) return "its data runs into the central directory";
    // With flag bit 3 the local CRC and sizes may be zeros, so they are not compared.
    if (e.flags & 8) return "";  // sizes and CRC follow the data
    uint64_t size = le(h + 22, 4), compressed = le(h + 18, 4);
    // Saturated local sizes are replaced from the local ZIP64 extra field before the comparison.
    if (size == 0xFFFFFFFFu || compressed == 0xFFFFFFFFu) {
        std::string extra(static_cast<size_t>(m), '\0'), why;
        if (!readAll(read, e.localOffset + kLocalSize + n, extra.data(), extra.size())) return "its local header is cut short";
        if (!zip64Extra(extra, size, compressed, nullptr, why)) return "its local header: " + why;
    }
    if (le(h + 14, 4) != e.crc || size != e.size || compressed != e.compressed)
        return "its local header declares other sizes or CRC than the directory";
    return "";
}

}  // namespace tflhost
