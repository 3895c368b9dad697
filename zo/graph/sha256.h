// SHA-256 (FIPS 180-4) of a byte string held whole in memory, as 64 lowercase
// hex digits. Self-contained: depends on nothing else of the engine, so other
// native modules may compile sha256.cpp into themselves.
#pragma once

#include <cstdint>
#include <string>

namespace zo {

// Folds one 64-byte block into the eight-word state.
void sha256Block(uint32_t state[8], const uint8_t* block);

std::string sha256Hex(const void* bytes, uint64_t length);

// The same digest over bytes fed in pieces (a file read block by block).
class Sha256 {
public:
    // useHardware false keeps to the portable rounds (for comparisons).
    explicit Sha256(bool useHardware = true);
    void update(const void* bytes, uint64_t length);
    // The 64 lowercase hex digits; the hasher is spent afterwards.
    std::string hexDigest();

private:
    uint32_t state_[8];
    uint8_t buf_[64];
    uint64_t total_ = 0;
    bool hw_;
};

// The same digest with the x86 SHA extensions chosen explicitly (when the
// CPU has them) or never; sha256Hex picks them whenever available.
namespace sha256_detail {
bool hardwareAvailable();
std::string hex(const void* bytes, uint64_t length, bool useHardware);
}  // namespace sha256_detail

}  // namespace zo
