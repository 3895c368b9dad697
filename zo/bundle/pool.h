// The engine's worker pool: parallelFor over [0, n) in equal chunks on a pool
// owned by the calling thread (so independent engine threads never share
// workers), and the process-wide worker count.
#pragma once

#include <cstdint>
#include <functional>

namespace zo::pool {

// Worker count, fixed at first use: ZO_CORE_THREADS when set and non-empty,
// else ZO_PASTE_THREADS, clamped to [1, hardware threads]; unset: min(4, hw).
int32_t coreThreads();

// The computation behind coreThreads(), reading the environment each time.
int32_t readCoreThreads();

// Caps the workers of the calling thread's own pool, itself included, at n
// (1: its parallelFor calls run inline; 0 or less: no cap, coreThreads()).
// Takes effect before the thread's first parallelFor; a pool already built
// keeps its size but uses no more than n chunks.
void setThreadWorkers(int32_t n);

// Number of chunks parallelFor(n, grain, ...) uses when it is not nested.
uint32_t poolChunks(uint64_t n, uint64_t grain);

// Calls fn(begin, end) over disjoint chunks covering [0, n); chunk 0 runs on
// the caller. Returns only when every chunk has finished; if chunks threw,
// the first exception is rethrown on the caller after all of them ended.
// A parallelFor issued from inside the caller's own chunk runs inline.
void parallelFor(uint64_t n, uint64_t grain, const std::function<void(uint64_t, uint64_t)>& fn);

// Hands back to the system the memory the allocator keeps free after a
// session's or an engine's threads and buffers are gone. Every thread that
// allocates gets a heap of its own (up to eight per core), and what is freed
// into those heaps stays resident for later reuse: a host that opens and
// closes sessions in one process would otherwise grow by a session's worth
// of buffers for each new heap it meets. No-op where the allocator has no
// such call.
void returnFreedMemory();

// One round of a busy wait: a pause for the processor, and every 128th round
// the core offered to other runnable threads, so a busy machine does not lose
// the time slices the awaited work needs.
void cpuRelax(int round);

}  // namespace zo::pool
