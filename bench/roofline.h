// The memory-traffic reference of a parallel kernel: the bytes the kernel
// cannot avoid reading and writing, streamed by a plain parallel loop on the
// same worker pool. Timed at 1 thread and at the pool's worker count beside
// the kernel, it shows how far that traffic alone scales on this machine, so
// that a kernel's own scaling can be read against what the hardware allows
// (its share of the stream's bandwidth: stream time / kernel time).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "zo/bundle/pool.h"

namespace zobench {

// One pass of a kernel's traffic: buffers read whole and buffers written
// whole. A kernel that must read its input twice (a range scan before the
// work) is two passes.
struct TrafficPass {
    std::vector<std::pair<const void*, size_t>> reads;
    std::vector<std::pair<void*, size_t>> writes;
};

inline size_t trafficBytes(const std::vector<TrafficPass>& passes) {
    size_t n = 0;
    for (const auto& p : passes) {
        for (const auto& r : p.reads) n += r.second;
        for (const auto& w : p.writes) n += w.second;
    }
    return n;
}

namespace detail {

// Folds bytes [b, e) of p into acc, 64 bytes a load (the tail byte by byte).
__attribute__((target("avx2"))) inline void readRange(const uint8_t* p, size_t b, size_t e, __m256i& acc) {
    size_t i = b;
    for (; i + 64 <= e; i += 64) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        acc = _mm256_xor_si256(acc, _mm256_or_si256(x0, x1));
    }
    uint8_t t = 0;
    for (; i < e; ++i) t ^= p[i];
    acc = _mm256_xor_si256(acc, _mm256_set1_epi8(static_cast<char>(t)));
}

// Writes `fill` over bytes [b, e) of p.
__attribute__((target("avx2"))) inline void writeRange(uint8_t* p, size_t b, size_t e, __m256i fill) {
    size_t i = b;
    for (; i + 64 <= e; i += 64) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i), fill);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i + 32), fill);
    }
    for (; i < e; ++i) p[i] = static_cast<uint8_t>(_mm256_extract_epi8(fill, 0));
}

}  // namespace detail

// Streams every pass once, one parallel loop per pass on the calling
// thread's worker pool (as many chunks as it has workers; 1 under
// pool::setThreadWorkers(1)). Each chunk reads and writes its own slice of
// every buffer of the pass, 64-byte aligned, as a row-parallel kernel does.
// The written bytes are a fold of what the chunk read, so nothing is dead.
// Returns the fold of everything read.
__attribute__((target("avx2"))) inline uint64_t streamTraffic(const std::vector<TrafficPass>& passes) {
    constexpr uint64_t kUnits = 4096;  // slices of every buffer handed out in chunks
    uint64_t folded = 0;
    for (const TrafficPass& pass : passes) {
        std::vector<uint64_t> sums(kUnits, 0);
        zo::pool::parallelFor(kUnits, 1, [&](uint64_t ub, uint64_t ue) {
            const auto at = [&](size_t size, uint64_t u) { return u >= kUnits ? size : (size * u / kUnits) & ~size_t{63}; };
            __m256i acc = _mm256_setzero_si256();
            for (const auto& r : pass.reads)
                detail::readRange(static_cast<const uint8_t*>(r.first), at(r.second, ub), at(r.second, ue), acc);
            for (const auto& w : pass.writes)
                detail::writeRange(static_cast<uint8_t*>(w.first), at(w.second, ub), at(w.second, ue), acc);
            alignas(32) uint64_t lanes[4];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
            sums[ub] = lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3];
        });
        for (uint64_t s : sums) folded ^= s;
    }
    return folded;
}

}  // namespace zobench
