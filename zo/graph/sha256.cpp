/*
 * Computes SHA-256 digests by folding 64-byte blocks into an eight-word state, either with
 * portable rounds or, on x86 CPUs that report the SHA extensions, with the dedicated round
 * instructions. Sha256 keeps a partial block in buf_ between update calls and passes whole blocks
 * to the blocks() dispatcher. hexDigest pads the tail with 0x80, zeros and the big-endian bit
 * length, then folds the final one or two blocks. The hardware choice is fixed at construction
 * from a process-wide cached CPU check, so both paths must leave the same state for the same
 * blocks.
 */
#include "zo/graph/sha256.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZO_SHA256_X86 1
#endif

namespace zo {

namespace {

// Round constants: the portable loop adds one per round, and the hardware path loads four at a
// time from kRound + 4 * i.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Starting state that each hasher copies in its constructor.
constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Every call passes n between 2 and 25, so the shift by 32 - n stays below 32.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

void sha256Block(uint32_t state[8], const uint8_t* block) {
    uint32_t w[64];
    // Reads the block as sixteen big-endian words: the bytes 01 02 03 04 become 0x01020304.
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) | (uint32_t{block[4 * i + 2]} << 8) |
               uint32_t{block[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // Working copies, so the state is only updated by the feed-forward additions after all 64
    // rounds.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding, not replacing, chains this block onto every earlier one.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

namespace {

#ifdef ZO_SHA256_X86
// The x86 SHA extensions: the state is kept as the ABEF and CDGH halves the
// round instruction works on; four rounds per message-schedule vector.
__attribute__((target("sha,sse4.1"))) void blocksSha(uint32_t state[8], const uint8_t* p, uint64_t blocks) {
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);  // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xF0);       // CDGH
    for (; blocks; --blocks, p += 64) {
        const __m128i abef = s0, cdgh = s1;
        __m128i m[4];
#pragma GCC unroll 16
        // Each iteration covers four rounds. The first four load message words; later ones derive
        // the next four words from the previous vectors in m, a ring of four indexed by i & 3.
        for (int i = 0; i < 16; ++i) {
            __m128i& w = m[i & 3];
            if (i < 4) {
                w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), mask);
            } else {
                const __m128i prev = m[(i + 3) & 3];
                w = _mm_sha256msg1_epu32(w, m[(i + 1) & 3]);
                w = _mm_add_epi32(w, _mm_alignr_epi8(prev, m[(i + 2) & 3], 4));
                w = _mm_sha256msg2_epu32(w, prev);
            }
            __m128i k = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
            // Each rnds2 call performs two rounds, so this pair consumes the four round inputs in
            // k.
            s1 = _mm_sha256rnds2_epu32(s1, s0, k);
            s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(k, 0x0E));
        }
        // Per-block feed-forward, matching the state additions in sha256Block.
        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }
    // Restores the plain word order, so the state stays interchangeable with the portable path
    // between calls.
    tmp = _mm_shuffle_epi32(s0, 0x1B);             // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xB1);              // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xF0);           // DCBA
    s1 = _mm_alignr_epi8(s1, tmp, 8);              // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

bool detectSha() {
    unsigned a, b, c, d;
    // SSE4.1 and SSSE3 are checked as well, because blocksSha also uses blend and byte-shuffle
    // instructions.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3)) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & (1u << 29)) != 0;  // SHA
}
#endif

void blocks(uint32_t state[8], const uint8_t* p, uint64_t n, bool hw) {
#ifdef ZO_SHA256_X86
    if (hw) return blocksSha(state, p, n);
#endif
    for (; n; --n, p += 64) sha256Block(state, p);
}

}  // namespace

bool sha256_detail::hardwareAvailable() {
#ifdef ZO_SHA256_X86
    // A function-local static: detection runs once per process, on first use.
    static const bool has = detectSha();
    return has;
#else
    return false;
#endif
}

std::string sha256Hex(const void* bytes, uint64_t length) {
    return sha256_detail::hex(bytes, length, sha256_detail::hardwareAvailable());
}

std::string sha256_detail::hex(const void* bytes, uint64_t length, bool useHardware) {
    Sha256 h(useHardware);
    h.update(bytes, length);
    return h.hexDigest();
}

// hw_ is set only when asked for and the CPU has the extensions, so Sha256(true) elsewhere uses
// the portable rounds.
Sha256::Sha256(bool useHardware) : hw_(useHardware && sha256_detail::hardwareAvailable()) { std::memcpy(state_, kInit, sizeof state_); }

void Sha256::update(const void* bytes, uint64_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    // Bytes from earlier calls still waiting in buf_. For example, after 70 bytes in total, used
    // is 6.
    size_t used = static_cast<size_t>(total_ % 64);
    total_ += length;
    if (used) {
        // Tops up the buffered block first. With used 6 and length 100: take is 58, one block is
        // folded, then 42 bytes remain; no whole block is left, and those 42 bytes go to the start
        // of buf_.
        const size_t take = length < 64 - used ? static_cast<size_t>(length) : 64 - used;
        std::memcpy(buf_ + used, p, take);
        p += take;
        length -= take;
        used += take;
        if (used < 64) return;
        blocks(state_, buf_, 1, hw_);
    }
    blocks(state_, p, length / 64, hw_);
    p += length / 64 * 64;
    if (length % 64) std::memcpy(buf_, p, static_cast<size_t>(length % 64));
}

std::string Sha256::hexDigest() {
    size_t n = static_cast<size_t>(total_ % 64);
    // If the 0x80 marker leaves more than 56 bytes used, the length no longer fits. For example, a
    // total of 60 gives n = 61, so this block is folded and a block of zeros plus the length
    // follows.
    buf_[n++] = 0x80;
    if (n > 56) {
        std::memset(buf_ + n, 0, 64 - n);
        blocks(state_, buf_, 1, hw_);
        n = 0;
    }
    std::memset(buf_ + n, 0, 56 - n);
    const uint64_t bits = total_ * 8;
    // The bit count is stored big-endian in the last eight bytes of the block.
    for (int i = 0; i < 8; ++i) buf_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    blocks(state_, buf_, 1, hw_);

    static const char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) out[8 * i + j] = kHex[(state_[i] >> (28 - 4 * j)) & 0xF];
    return out;
}

}  // namespace zo
