/*
 * Reads the torch head archive without outside libraries. readArchiveMembers finds the ZIP
 * end-of-central-directory record by scanning backwards, then walks each central entry and locates
 * its data through the local header. loadHeadPt finds data.pkl, parses the state dict with
 * readStateDict, and binds six cand tensors. It binds the four syn tensors only when the dict
 * names any of them. Each binding goes through bindHeadTensors, which checks that the name is
 * unique, checks the shape and the storage bounds, and then copies the floats.
 */
#include "zo/tessera/head_weights.h"

#include <cstring>
#include <stdexcept>

namespace zo::tessera {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error("teeth: " + text); }

// The value is assembled byte by byte in little-endian order, so unaligned offsets are fine.
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

bool endsWith(const std::string& s, const std::string& tail) { return s.ends_with(tail); }

}  // namespace

std::vector<ArchiveMember> readArchiveMembers(const uint8_t* begin, const uint8_t* end) {
    const uint64_t size = static_cast<uint64_t>(end - begin);
    // 22 bytes is the fixed size of the end-of-central-directory record, so a smaller buffer
    // cannot hold one.
    if (size < 22) fail("head .pt is not a zip");
    uint64_t eocd = size - 22;
    // The scan starts at the last position where a record fits and moves toward the start. This
    // steps over any trailing archive comment, and the match nearest the end wins. Offset 0 is
    // tested before the loop gives up.
    for (;; --eocd) {
        if (le32(begin + eocd) == 0x06054B50u) break;
        if (eocd == 0) fail("head .pt has no zip EOCD");
    }
    // The record's total entry count is at offset 10, and the central directory's start offset is
    // at offset 16.
    const uint32_t entries = le16(begin + eocd + 10);
    uint64_t at = le32(begin + eocd + 16);
    std::vector<ArchiveMember> members;
    for (uint32_t e = 0; e < entries; ++e) {
        // All sums below are of 32- and 16-bit fields in 64 bits: no wrap.
        if (at > size || size - at < 46 || le32(begin + at) != 0x02014B50u)
            fail("head .pt central directory is malformed");
        const uint8_t* h = begin + at;
        const uint64_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
        if (size - at - 46 < nameLen) fail("head .pt central directory is malformed");
        // A compression method of 0 means stored. Any other method is refused.
        if (le16(h + 10) != 0)
            fail("head .pt entry is DEFLATEd; torch writes ZIP_STORED \u2014 refusing to guess at a compressed member");
        const uint64_t local = le32(h + 42);
        if (local + 30 > size) fail("head .pt local header out of range");
        // The data starts after the local header's 30 bytes plus its own name and extra lengths,
        // which may differ from the central copies.
        const uint64_t dataAt = local + 30 + le16(begin + local + 26) + le16(begin + local + 28);
        uint64_t dataSize = le32(h + 24);
        // The size at offset 24 is used, or the one at offset 20 when that reads zero. For stored
        // members both fields hold the data length.
        if (dataSize == 0) dataSize = le32(h + 20);
        // The bound is written as a subtraction, so dataAt + dataSize is never formed and cannot
        // wrap.
        if (dataAt > size || size - dataAt < dataSize) fail("head .pt entry out of range");
        members.push_back({std::string(reinterpret_cast<const char*>(h + 46), nameLen), dataAt, dataSize});
        at += 46 + nameLen + extraLen + commentLen;
    }
    return members;
}

void bindHeadTensors(const std::vector<StateDictEntry>& entries, const std::vector<ArchiveMember>& members,
                     const uint8_t* archive, const std::string& name, std::vector<float>& dst,
                     const std::vector<int64_t>& shape) {
    const StateDictEntry* found = nullptr;
    size_t count = 0;
    // Every match is counted, not just the first, so a name that appears twice is refused instead
    // of silently binding one copy.
    for (const StateDictEntry& e : entries)
        if (e.name == name) {
            if (!found) found = &e;
            ++count;
        }
    if (count > 1) fail("head .pt names '" + name + "' " + std::to_string(count) + " times \u2014 ambiguous");
    if (!found) fail("head .pt lacks '" + name + "'");
    const PickleValue& t = found->tensor;
    if (t.shape != shape) {
        std::string sizes;
        for (int64_t s : t.shape) sizes += std::to_string(s) + ",";
        fail("head '" + name + "' has shape [" + sizes + "] \u2014 not the BlendHead(16) arch");
    }
    uint64_t count64 = 1;
    // count64 is the product of the expected dimensions. For example, {16,7,3,3} gives 1008
    // floats.
    for (int64_t s : shape) count64 *= uint64_t(s);
    // The storage member is found by the suffix "/data/<key>", and the first match is used.
    const std::string tail = "/data/" + t.storageKey;
    const ArchiveMember* storage = nullptr;
    for (const ArchiveMember& m : members)
        if (endsWith(m.name, tail)) {
            storage = &m;
            break;
        }
    if (!storage) fail("head storage " + t.storageKey + " missing");
    // (offset + count) * 4 <= size, checked without overflow: the member's
    // size is below 2^32 and the shapes bound here are a few thousand.
    const uint64_t floats = storage->size / 4;
    // storageOffset counts floats, not bytes. A 4032-byte member holds 1008 floats, so offset 0
    // with 1008 elements just fits.
    if (t.storageOffset < 0 || uint64_t(t.storageOffset) > floats || floats - uint64_t(t.storageOffset) < count64)
        fail("head storage " + t.storageKey + " too small");
    dst.resize(count64);
    // The bytes are copied as they are stored into host floats, starting storageOffset floats into
    // the member.
    std::memcpy(dst.data(), archive + storage->offset + uint64_t(t.storageOffset) * 4, count64 * 4);
}

HeadWeights loadHeadPt(const uint8_t* begin, const uint8_t* end) {
    const std::vector<ArchiveMember> members = readArchiveMembers(begin, end);
    const ArchiveMember* pkl = nullptr;
    for (const ArchiveMember& m : members)
        if (endsWith(m.name, "/data.pkl")) pkl = &m;
    if (!pkl) fail("head .pt has no data.pkl");
    const std::vector<StateDictEntry> entries =
        readStateDict(std::string(reinterpret_cast<const char*>(begin + pkl->offset), pkl->size));

    HeadWeights w;
    auto bind = [&](const char* name, std::vector<float>& dst, std::vector<int64_t> shape) {
        bindHeadTensors(entries, members, begin, name, dst, shape);
    };
    bind("cand.0.weight", w.cand0Weight, {16, 7, 3, 3});
    bind("cand.0.bias", w.cand0Bias, {16});
    bind("cand.2.weight", w.cand2Weight, {16, 16, 3, 3});
    bind("cand.2.bias", w.cand2Bias, {16});
    bind("cand.4.weight", w.cand4Weight, {1, 16, 3, 3});
    bind("cand.4.bias", w.cand4Bias, {1});
    // Any single syn key triggers binding all four. A partial set then fails in bindHeadTensors
    // with "lacks".
    bool synthesis = false;
    for (const StateDictEntry& e : entries)
        synthesis = synthesis || e.name == "syn.0.weight" || e.name == "syn.0.bias" || e.name == "syn.2.weight" ||
                    e.name == "syn.2.bias";
    if (synthesis) {
        bind("syn.0.weight", w.syn0Weight, {16, 3, 3, 3});
        bind("syn.0.bias", w.syn0Bias, {16});
        bind("syn.2.weight", w.syn2Weight, {1, 16, 3, 3});
        bind("syn.2.bias", w.syn2Bias, {1});
    }
    return w;
}

}  // namespace zo::tessera
