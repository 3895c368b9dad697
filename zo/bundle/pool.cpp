#include "zo/bundle/pool.h"

#include <condition_variable>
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

class Pool {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable jobReady;
        std::condition_variable jobDone;
        const Job* job = nullptr;
        uint64_t count = 0;
        int32_t chunks = 1;
        int32_t pending = 0;
        uint64_t generation = 0;
        bool stop = false;
        std::exception_ptr error;  // first exception thrown by a chunk of the job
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

    // Runs the job; returns after every worker acknowledged it.
    void run(uint64_t n, int32_t chunks, const Job& fn) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->job = &fn;
            state->count = n;
            state->chunks = chunks;
            state->pending = static_cast<int32_t>(workers.size());
            state->error = nullptr;
            ++state->generation;
        }
        state->jobReady.notify_all();
        const uint64_t per = (n + chunks - 1) / chunks;
        std::exception_ptr own;
        try {
            fn(0, per < n ? per : n);
        } catch (...) {
            own = std::current_exception();
        }
        std::exception_ptr first;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->jobDone.wait(lock, [&] { return state->pending == 0; });
            state->job = nullptr;
            first = own ? own : state->error;
            state->error = nullptr;
        }
        if (first) std::rethrow_exception(first);
    }

private:
    static void workerLoop(std::shared_ptr<State> st, int32_t w) {
        uint64_t seen = 0;
        for (;;) {
            const Job* job;
            uint64_t count;
            int32_t chunks;
            {
                std::unique_lock<std::mutex> lock(st->mutex);
                st->jobReady.wait(lock, [&] { return st->generation != seen; });
                seen = st->generation;
                if (st->stop) return;
                job = st->job;
                count = st->count;
                chunks = st->chunks;
            }
            std::exception_ptr err;
            if (w < chunks) {
                const uint64_t per = (count + chunks - 1) / chunks;
                const uint64_t begin = static_cast<uint64_t>(w) * per;
                if (begin < count) {
                    try {
                        (*job)(begin, begin + per < count ? begin + per : count);
                    } catch (...) {
                        err = std::current_exception();
                    }
                }
            }
            {
                std::lock_guard<std::mutex> lock(st->mutex);
                if (err && !st->error) st->error = err;
                if (--st->pending == 0) st->jobDone.notify_one();
            }
        }
    }

    void shutdown() {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->stop = true;
            ++state->generation;
        }
        state->jobReady.notify_all();
        for (auto& t : workers) t.detach();
        workers.clear();
    }

    int32_t threads;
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
