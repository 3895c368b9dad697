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

// Chunk claims are one 64-bit word: the job's chunk count (high 32 bits) and
// the next unclaimed chunk (low 32). A runner looks before it claims, so a
// word with nothing left is only ever read; the claim itself is one
// fetch_add, and the word it returns says which chunk (if any) was won, even
// when the job it looked at has been replaced meanwhile. Failed claims push
// `next` past the count by at most one per runner, far from the field's end.
constexpr uint64_t claimWord(uint32_t chunks, uint32_t next) { return (uint64_t(chunks) << 32) | next; }
constexpr bool claimable(uint64_t word) { return uint32_t(word) < uint32_t(word >> 32); }

class Pool {
public:
    struct State {
        // Written by the owning thread before it publishes a job; read by a
        // runner only after it claimed a chunk of that job, which keeps the
        // job in flight until the chunk is done.
        const Job* job = nullptr;
        uint64_t count = 0;
        uint64_t per = 0;
        // What idle workers poll, on its own cache line...
        alignas(64) std::atomic<uint64_t> claim{0};
        std::atomic<uint32_t> generation{0};  // job sequence number; bumped once more to stop
        std::atomic<bool> stop{false};
        // ...apart from what the caller polls: chunks finished by workers,
        // counted on from job to job (wrapping), never reset.
        alignas(64) std::atomic<uint32_t> done{0};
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

    // Runs the job: chunk 0 on the caller, the others on whichever runner
    // claims them first, the caller among them. Returns once every chunk has
    // finished; the caller waits only for the chunks workers actually took.
    void run(uint64_t n, int32_t chunks, const Job& fn) {
        State& st = *state;
        const uint32_t c = static_cast<uint32_t>(chunks);
        const uint64_t per = (n + c - 1) / c;
        // Workers read these lines after every chunk they run; writing only
        // what changed keeps a loop of like jobs from pulling them back here.
        if (st.job != &fn) st.job = &fn;
        if (st.count != n) st.count = n;
        if (st.per != per) st.per = per;
        st.claim.store(claimWord(c, 1), std::memory_order_release);  // chunk 0 stays here
        st.generation.store(++jobSeq, std::memory_order_seq_cst);
        if (st.sleepers.load(std::memory_order_seq_cst) > 0) st.generation.notify_all();

        std::exception_ptr first;
        runChunk(fn, 0, n, per, first);
        uint32_t mine = 1;
        uint32_t chunk;
        while (claimChunk(st, chunk)) {
            runChunk(fn, chunk, n, per, first);
            ++mine;
        }
        workersDone += c - mine;
        if (mine != c) waitDone(st, workersDone);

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

    // Claims the next chunk of the job in flight; false when none is left.
    static bool claimChunk(State& st, uint32_t& chunk) {
        if (!claimable(st.claim.load(std::memory_order_relaxed))) return false;
        const uint64_t word = st.claim.fetch_add(1, std::memory_order_acq_rel);
        if (!claimable(word)) return false;
        chunk = uint32_t(word);
        return true;
    }

    // Waits until the workers' finished-chunk count reaches `target`.
    static void waitDone(State& st, uint32_t target) {
        for (int i = 0; i < kSpinRounds; ++i) {
            if (st.done.load(std::memory_order_acquire) == target) return;
            cpuRelax(i);
        }
        st.callerWaiting.store(true, std::memory_order_seq_cst);
        for (;;) {
            const uint32_t d = st.done.load(std::memory_order_seq_cst);
            if (d == target) break;
            st.done.wait(d, std::memory_order_seq_cst);
        }
        st.callerWaiting.store(false, std::memory_order_relaxed);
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
            while (claimChunk(st, chunk)) {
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
                // Once this chunk is counted the owner may publish the next
                // job: nothing of this one is touched after the increment.
                st.done.fetch_add(1, std::memory_order_seq_cst);
                if (st.callerWaiting.load(std::memory_order_seq_cst)) st.done.notify_one();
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
    uint32_t workersDone = 0;  // the value `done` reaches when the workers' chunks of the last job are in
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
