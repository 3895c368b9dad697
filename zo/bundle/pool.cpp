#include "zo/bundle/pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zo/zo.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zo::pool {

namespace {

using Job = std::function<void(uint64_t, uint64_t)>;

// How long an idle worker (or a caller waiting for the last chunk) polls,
// one cpuRelax a round, before it sleeps: some tens of microseconds, long
// enough to bridge the gaps between the parallel loops of one frame, short
// enough not to hold a core idle.
constexpr int kSpinRounds = 2048;

// A cheap clock for the workers' idle time.
inline uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count());
#endif
}

// A worker idle this long (a microsecond or two) while the same job is still
// current looks once for chunks nobody has taken yet (their workers asleep or
// off their cores) and runs them beside the caller. A short job is over well
// before that, so the workers' lookups never meet its runners.
constexpr uint64_t kIdleTicks = 4096;

// Every chunk has a slot on its own cache line holding the sequence number of
// the last job that claimed it, times two, plus one once a worker finished it.
// Chunk w is worker w's own: it takes it without meeting anyone else, and the
// caller, after chunk 0, takes whatever the workers have not reached yet (a
// worker asleep or still on its way), so a short job never waits for them.
// In a long job, workers done with their own chunks share the rest with it.
// Sequence numbers only grow, so a runner that looks at a job already over
// finds every slot of it taken and can never claim a chunk of a later one.
struct alignas(64) Slot {
    std::atomic<uint64_t> word{0};
};
constexpr uint64_t takenBy(uint64_t seq) { return seq << 1; }
constexpr uint64_t finishedBy(uint64_t seq) { return (seq << 1) | 1; }

// The job in flight as one word: sequence number above, chunk count in the
// low 16 bits (chunks never exceed the worker count).
constexpr uint64_t jobWord(uint64_t seq, uint32_t chunks) { return (seq << 16) | chunks; }

// The calling thread's cap on its pool (0: none).
thread_local int32_t workerCap = 0;

// Workers of the calling thread's pool, itself included.
int32_t threadWorkers() {
    const int32_t t = coreThreads();
    return workerCap > 0 && workerCap < t ? workerCap : t;
}

class Pool {
public:
    struct State {
        explicit State(int32_t threads) : slots(new Slot[threads > 1 ? threads : 1]) {}

        // Written by the owning thread before it publishes a job; read by a
        // runner only after it claimed a chunk of that job, which keeps the
        // job in flight until the chunk is done.
        const Job* job = nullptr;
        uint64_t count = 0;
        uint64_t per = 0;
        const std::unique_ptr<Slot[]> slots;  // one per chunk
        // What idle workers poll, on its own cache line...
        alignas(64) std::atomic<uint64_t> current{0};  // jobWord of the job in flight
        std::atomic<uint32_t> generation{0};           // low bits of its sequence; bumped once more to stop
        std::atomic<bool> stop{false};
        // ...apart from what a sleeping caller waits on.
        alignas(64) std::atomic<uint32_t> doneWake{0};
        std::atomic<bool> callerWaiting{false};
        alignas(64) std::atomic<int32_t> sleepers{0};  // workers blocked on `generation`
        std::atomic<bool> failed{false};
        std::mutex errorMutex;
        std::exception_ptr error;  // first exception thrown by a worker's chunk of the job
    };

    Pool() : threads(threadWorkers()), state(std::make_shared<State>(threads)) {
        workers.reserve(threads > 1 ? threads - 1 : 0);
        try {
            for (int32_t w = 1; w < threads; ++w) workers.emplace_back(workerLoop, state, w);
        } catch (...) {
            shutdown();
            throw;
        }
    }
    ~Pool() { shutdown(); }

    int32_t size() const { return threads; }

    // Runs the job: chunk 0 on the caller, chunk w on worker w unless the
    // caller gets to it first. Returns once every chunk has finished; the
    // caller waits only for the chunks workers took.
    void run(uint64_t n, int32_t chunks, const Job& fn) {
        State& st = *state;
        const uint32_t c = static_cast<uint32_t>(chunks);
        const uint64_t per = (n + c - 1) / c;
        const uint64_t seq = ++jobSeq;
        // Workers read these lines after every chunk they run; writing only
        // what changed keeps a loop of like jobs from pulling them back here.
        if (st.job != &fn) st.job = &fn;
        if (st.count != n) st.count = n;
        if (st.per != per) st.per = per;
        st.current.store(jobWord(seq, c), std::memory_order_release);
        st.generation.store(static_cast<uint32_t>(seq), std::memory_order_seq_cst);
        if (st.sleepers.load(std::memory_order_seq_cst) > 0) st.generation.notify_all();

        std::exception_ptr first;
        runChunk(fn, 0, n, per, first);
        // What is still free is ours; marked finished at once, since only
        // this thread waits on the marks and it runs the chunk before that.
        for (uint32_t i = 1; i < c; ++i)
            if (claim(st.slots[i], seq, finishedBy(seq))) runChunk(fn, i, n, per, first);
        waitFinished(st, seq, c);

        if (st.failed.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(st.errorMutex);
            if (!first) first = st.error;
            st.error = nullptr;
            st.failed.store(false, std::memory_order_relaxed);
        }
        if (first) std::rethrow_exception(first);
    }

private:
    // Runs chunk `chunk` of the job (nothing when it starts past the end);
    // keeps the first exception in `first`.
    static void runChunk(const Job& fn, uint32_t chunk, uint64_t n, uint64_t per, std::exception_ptr& first) {
        const uint64_t begin = uint64_t(chunk) * per;
        if (begin >= n) return;
        try {
            fn(begin, begin + per < n ? begin + per : n);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }

    // Claims a chunk for job `seq` unless a runner of that job (or of a later
    // one) already has it; the slot then holds `mark`.
    static bool claim(Slot& slot, uint64_t seq, uint64_t mark) {
        uint64_t w = slot.word.load(std::memory_order_relaxed);
        while ((w >> 1) < seq)
            if (slot.word.compare_exchange_weak(w, mark, std::memory_order_acq_rel, std::memory_order_relaxed))
                return true;
        return false;
    }

    // Index of the first chunk in [from, chunks) whose worker has not finished it.
    static uint32_t firstUnfinished(State& st, uint64_t seq, uint32_t from, uint32_t chunks,
                                    std::memory_order order) {
        while (from < chunks && st.slots[from].word.load(order) == finishedBy(seq)) ++from;
        return from;
    }

    static void waitFinished(State& st, uint64_t seq, uint32_t chunks) {
        uint32_t i = 1;
        for (int round = 0; round < kSpinRounds; ++round) {
            i = firstUnfinished(st, seq, i, chunks, std::memory_order_acquire);
            if (i == chunks) return;
            cpuRelax(round);
        }
        st.callerWaiting.store(true, std::memory_order_seq_cst);
        for (;;) {
            const uint32_t wake = st.doneWake.load(std::memory_order_seq_cst);
            i = firstUnfinished(st, seq, i, chunks, std::memory_order_seq_cst);
            if (i == chunks) break;
            st.doneWake.wait(wake, std::memory_order_seq_cst);
        }
        st.callerWaiting.store(false, std::memory_order_relaxed);
    }

    // Waits for a generation other than `seen`; spins first, then sleeps.
    // A while into the spin it takes late chunks of the job still current.
    static uint32_t awaitGeneration(State& st, uint32_t seen, uint32_t own) {
        // The clock is first read some rounds in, so that a worker back from
        // its chunk polls at once.
        uint64_t idleSince = 0;
        bool looked = false;
        for (int i = 0; i < kSpinRounds; ++i) {
            const uint32_t g = st.generation.load(std::memory_order_acquire);
            if (g != seen) return g;
            if (!looked && i % 8 == 7) {
                const uint64_t now = ticks();
                if (i == 7) {
                    idleSince = now;
                } else if (now - idleSince > kIdleTicks) {
                    looked = true;
                    takeLateChunks(st, own);
                }
            }
            cpuRelax(i);
        }
        st.sleepers.fetch_add(1, std::memory_order_seq_cst);
        uint32_t g;
        while ((g = st.generation.load(std::memory_order_seq_cst)) == seen)
            st.generation.wait(seen, std::memory_order_seq_cst);
        st.sleepers.fetch_sub(1, std::memory_order_relaxed);
        return g;
    }

    // Claims and runs whatever chunks of the current job nobody has taken,
    // starting after its own index so that helpers spread over them. A job
    // already over has every slot taken, so this claims nothing of it.
    static void takeLateChunks(State& st, uint32_t own) {
        const uint64_t job = st.current.load(std::memory_order_acquire);
        const uint64_t seq = job >> 16;
        const uint32_t chunks = uint32_t(job & 0xffff);
        for (uint32_t k = 0; k + 1 < chunks; ++k) {
            const uint32_t i = 1 + (own + k) % (chunks - 1);
            if (claim(st.slots[i], seq, takenBy(seq))) runClaimed(st, i, seq);
        }
    }

    // Runs a chunk this worker claimed for job `seq`, then marks it finished.
    static void runClaimed(State& st, uint32_t chunk, uint64_t seq) {
        const uint64_t count = st.count;
        const uint64_t per = st.per;
        const uint64_t begin = uint64_t(chunk) * per;
        if (begin < count) {
            try {
                (*st.job)(begin, begin + per < count ? begin + per : count);
            } catch (...) {
                std::lock_guard<std::mutex> lock(st.errorMutex);
                if (!st.error) st.error = std::current_exception();
                st.failed.store(true, std::memory_order_release);
            }
        }
        // Once the last chunk is marked the owner may publish the next job:
        // nothing of this one is touched after the mark.
        st.slots[chunk].word.store(finishedBy(seq), std::memory_order_seq_cst);
        if (st.callerWaiting.load(std::memory_order_seq_cst)) {
            st.doneWake.fetch_add(1, std::memory_order_seq_cst);
            st.doneWake.notify_one();
        }
    }

    static void workerLoop(std::shared_ptr<State> shared, int32_t w) {
        State& st = *shared;
        const uint32_t own = static_cast<uint32_t>(w);
        uint32_t seen = 0;
        for (;;) {
            seen = awaitGeneration(st, seen, own);
            if (st.stop.load(std::memory_order_acquire)) return;
            const uint64_t job = st.current.load(std::memory_order_acquire);
            const uint64_t seq = job >> 16;
            const uint32_t chunks = uint32_t(job & 0xffff);
            // Only its own chunk for now: a worker that looked at the other
            // slots at once would pull their lines away from the runners
            // marking them.
            if (own < chunks && claim(st.slots[own], seq, takenBy(seq))) runClaimed(st, own, seq);
        }
    }

    void shutdown() {
        state->stop.store(true, std::memory_order_release);
        state->generation.fetch_add(1, std::memory_order_seq_cst);
        state->generation.notify_all();
        for (auto& t : workers) t.detach();
        workers.clear();
    }

    int32_t threads;
    uint64_t jobSeq = 0;
    std::shared_ptr<State> state;
    std::vector<std::thread> workers;
};

thread_local bool inParallelFor = false;

Pool& threadPool() {
    thread_local Pool pool;
    return pool;
}

}  // namespace

int32_t readCoreThreads() {
    const char* text = zo_win_getenv_u8("ZO_CORE_THREADS");
    if (!text || !*text) text = zo_win_getenv_u8("ZO_PASTE_THREADS");
    const int v = (text && *text) ? std::atoi(text) : 4;
    const int h = static_cast<int>(std::thread::hardware_concurrency());
    int32_t r = v >= 2 ? v : 1;
    if (h > 0 && v > h) r = h;
    return r;
}

int32_t coreThreads() {
    static const int32_t n = readCoreThreads();
    return n;
}

void returnFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void setThreadWorkers(int32_t n) { workerCap = n > 0 ? n : 0; }

uint32_t poolChunks(uint64_t n, uint64_t grain) {
    const int32_t t = threadWorkers();
    if (t < 2) return 1;
    const uint64_t q = n / (grain ? grain : 1);
    if (q < 2) return 1;
    return static_cast<uint32_t>(q < static_cast<uint64_t>(t) ? q : t);
}

void cpuRelax(int round) {
    if ((round + 1) % 128 == 0) {
        std::this_thread::yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void parallelFor(uint64_t n, uint64_t grain, const std::function<void(uint64_t, uint64_t)>& fn) {
    if (inParallelFor) {
        fn(0, n);
        return;
    }
    const uint32_t chunks = poolChunks(n, grain);
    if (chunks <= 1) {
        fn(0, n);
        return;
    }
    Pool& pool = threadPool();
    inParallelFor = true;
    try {
        // A pool built under a smaller cap has no slots for more chunks.
        pool.run(n, static_cast<int32_t>(std::min<uint32_t>(chunks, uint32_t(pool.size()))), fn);
    } catch (...) {
        inParallelFor = false;
        throw;
    }
    inParallelFor = false;
}

}  // namespace zo::pool
