#include "zo/bundle/pool.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zo/zo.h"

namespace zo::pool {

namespace {

using Job = std::function<void(uint64_t, uint64_t)>;

// How long an idle worker (or a caller waiting for the last chunk) polls
// before it sleeps: some tens of microseconds, long enough to bridge the gaps
// between the parallel loops of one frame, short enough not to hold a core
// idle. Every kYieldEvery rounds the poller offers its core to other runnable
// threads, so a busy machine does not lose the time slices the chunks need.
constexpr int kSpinRounds = 2048;
constexpr int kYieldEvery = 128;

inline void cpuRelax(int round) {
    if ((round + 1) % kYieldEvery == 0) {
        std::this_thread::yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Chunk claims are one 64-bit word: the job's sequence number (high 32 bits),
// its chunk count (next 16) and the next unclaimed chunk (low 16). A runner
// that lost track of the job in flight can never claim a chunk of a later one.
constexpr uint64_t claimWord(uint32_t seq, uint32_t chunks, uint32_t next) {
    return (uint64_t(seq) << 32) | (uint64_t(chunks) << 16) | next;
}

class Pool {
public:
    struct State {
        // Published by the owning thread before it bumps `generation`; read by
        // a runner only after it claimed a chunk of that job, which keeps the
        // job in flight until the chunk is done.
        const Job* job = nullptr;
        uint64_t count = 0;
        uint64_t per = 0;
        // What the workers poll, on its own cache line...
        alignas(64) std::atomic<uint64_t> claim{0};
        std::atomic<uint32_t> generation{0};  // job sequence number; bumped once more to stop
        std::atomic<bool> stop{false};
        // ...apart from what the caller polls.
        alignas(64) std::atomic<uint32_t> done{0};  // chunks of the current job finished
        std::atomic<bool> callerWaiting{false};
        alignas(64) std::atomic<int32_t> sleepers{0};  // workers blocked on `generation`
        std::atomic<bool> failed{false};
        std::mutex errorMutex;
        std::exception_ptr error;  // first exception thrown by a worker's chunk of the job
    };

    Pool() : threads(coreThreads()), state(std::make_shared<State>()) {
        workers.reserve(threads > 1 ? threads - 1 : 0);
        try {
            for (int32_t w = 1; w < threads; ++w) workers.emplace_back(workerLoop, state, w);
        } catch (...) {
            shutdown();
            throw;
        }
    }
    ~Pool() { shutdown(); }

    // Runs the job: chunk 0 on the caller, the others on whichever workers
    // claim them first. Returns once every chunk has finished.
    void run(uint64_t n, int32_t chunks, const Job& fn) {
        State& st = *state;
        const uint32_t c = static_cast<uint32_t>(chunks);
        const uint32_t seq = ++jobSeq;
        st.job = &fn;
        st.count = n;
        st.per = (n + c - 1) / c;
        st.done.store(0, std::memory_order_relaxed);
        st.callerWaiting.store(false, std::memory_order_relaxed);
        st.claim.store(claimWord(seq, c, 1), std::memory_order_release);  // chunk 0 stays here
        st.generation.store(seq, std::memory_order_seq_cst);
        if (st.sleepers.load(std::memory_order_seq_cst) > 0) st.generation.notify_all();

        std::exception_ptr own;
        try {
            fn(0, st.per < n ? st.per : n);
        } catch (...) {
            own = std::current_exception();
        }
        if (st.done.fetch_add(1, std::memory_order_acq_rel) + 1 != c) waitDone(st, c);

        std::exception_ptr first = own;
        if (st.failed.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(st.errorMutex);
            if (!first) first = st.error;
            st.error = nullptr;
            st.failed.store(false, std::memory_order_relaxed);
        }
        st.job = nullptr;
        if (first) std::rethrow_exception(first);
    }

private:
    // Claims the next chunk of job `seq`; false when none is left or the job
    // is no longer the one in flight.
    static bool claimChunk(State& st, uint32_t seq, uint32_t& chunk) {
        uint64_t word = st.claim.load(std::memory_order_acquire);
        for (;;) {
            const uint32_t chunks = uint32_t(word >> 16) & 0xffff;
            const uint32_t next = uint32_t(word) & 0xffff;
            if (uint32_t(word >> 32) != seq || next >= chunks) return false;
            if (st.claim.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
                chunk = next;
                return true;
            }
        }
    }

    static void waitDone(State& st, uint32_t chunks) {
        for (int i = 0; i < kSpinRounds; ++i) {
            if (st.done.load(std::memory_order_acquire) == chunks) return;
            cpuRelax(i);
        }
        st.callerWaiting.store(true, std::memory_order_seq_cst);
        for (;;) {
            const uint32_t d = st.done.load(std::memory_order_seq_cst);
            if (d == chunks) return;
            st.done.wait(d, std::memory_order_seq_cst);
        }
    }

    // Waits for a generation other than `seen`; spins first, then sleeps.
    static uint32_t awaitGeneration(State& st, uint32_t seen) {
        for (int i = 0; i < kSpinRounds; ++i) {
            const uint32_t g = st.generation.load(std::memory_order_acquire);
            if (g != seen) return g;
            cpuRelax(i);
        }
        st.sleepers.fetch_add(1, std::memory_order_seq_cst);
        uint32_t g;
        while ((g = st.generation.load(std::memory_order_seq_cst)) == seen)
            st.generation.wait(seen, std::memory_order_seq_cst);
        st.sleepers.fetch_sub(1, std::memory_order_relaxed);
        return g;
    }

    static void workerLoop(std::shared_ptr<State> shared, int32_t) {
        State& st = *shared;
        uint32_t seen = 0;
        for (;;) {
            seen = awaitGeneration(st, seen);
            if (st.stop.load(std::memory_order_acquire)) return;
            uint32_t chunk;
            while (claimChunk(st, seen, chunk)) {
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
                const uint32_t chunks = uint32_t(st.claim.load(std::memory_order_relaxed) >> 16) & 0xffff;
                // The chunk count is read before `done` is bumped: once the
                // last chunk is counted the owner may publish the next job.
                if (st.done.fetch_add(1, std::memory_order_seq_cst) + 1 == chunks &&
                    st.callerWaiting.load(std::memory_order_seq_cst))
                    st.done.notify_one();
            }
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
    uint32_t jobSeq = 0;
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

uint32_t poolChunks(uint64_t n, uint64_t grain) {
    const int32_t t = coreThreads();
    if (t < 2) return 1;
    const uint64_t q = n / (grain ? grain : 1);
    if (q < 2) return 1;
    return static_cast<uint32_t>(q < static_cast<uint64_t>(t) ? q : t);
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
        pool.run(n, static_cast<int32_t>(chunks), fn);
    } catch (...) {
        inParallelFor = false;
        throw;
    }
    inParallelFor = false;
}

}  // namespace zo::pool
