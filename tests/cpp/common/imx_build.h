// Packed "IMX\0" containers written byte by byte, for tests that need exact
// (also broken) tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zotest {

struct ImxEntry {
    std::string name;
    std::string data;
    std::optional<uint64_t> offset = {};  // unset: where the payload is stored
    std::optional<uint64_t> size = {};    // unset: data.size()
};

inline void putLe(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A container of `entries`, payloads after the table in entry order.
inline std::string imxBytes(const std::vector<ImxEntry>& entries, uint16_t version = 2) {
    size_t pos = 8;
    for (const ImxEntry& e : entries) pos += 2 + e.name.size() + 16;
    std::string out = std::string("IMX\0", 4), payload;
    putLe(out, version, 2);
    putLe(out, entries.size(), 2);
    for (const ImxEntry& e : entries) {
        putLe(out, e.name.size(), 2);
        out += e.name;
        putLe(out, e.offset.value_or(pos), 8);
        putLe(out, e.size.value_or(e.data.size()), 8);
        payload += e.data;
        pos += e.data.size();
    }
    return out + payload;
}

// `count` entries m0, m1, ... that all name one payload of `payload` bytes,
// stored once after the table: a small container standing for a large
// unwrap.
inline std::string imxSharedPayload(int count, uint64_t payload) {
    uint64_t table = 8;
    for (int i = 0; i < count; ++i) table += 2 + ("m" + std::to_string(i)).size() + 16;
    std::vector<ImxEntry> entries;
    for (int i = 0; i < count; ++i) entries.push_back({"m" + std::to_string(i), "", table, payload});
    return imxBytes(entries) + std::string(payload, 'p');
}

}  // namespace zotest
