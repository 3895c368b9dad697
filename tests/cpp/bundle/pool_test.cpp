#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zo/bundle/pool.h"

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

Ranges collect(uint64_t n, uint64_t grain) {
    Ranges out;
    std::mutex mu;
    zo::pool::parallelFor(n, grain, [&](uint64_t b, uint64_t e) {
        std::lock_guard<std::mutex> lock(mu);
        out.emplace_back(b, e);
    });
    std::sort(out.begin(), out.end());
    return out;
}

// The worker count is fixed once per process, so each case runs in a fresh
// process (death tests in the "threadsafe" style re-execute the binary).
void expectCoreThreads(const char* core, const char* paste, int expected) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (core) ::setenv("ZO_CORE_THREADS", core, 1); else ::unsetenv("ZO_CORE_THREADS");
            if (paste) ::setenv("ZO_PASTE_THREADS", paste, 1); else ::unsetenv("ZO_PASTE_THREADS");
            const int first = zo::pool::coreThreads();
            ::setenv("ZO_CORE_THREADS", "3", 1);  // later changes have no effect
            std::_Exit(first == expected && zo::pool::coreThreads() == expected ? 0 : 10 + first);
        },
        ::testing::ExitedWithCode(0), "")
        << "ZO_CORE_THREADS=" << (core ? core : "(unset)") << " ZO_PASTE_THREADS=" << (paste ? paste : "(unset)");
}

}  // namespace

TEST(CoreThreads, FromEnvironmentOncePerProcess) {
    const int hw = static_cast<int>(std::thread::hardware_concurrency());
    ASSERT_GT(hw, 0);
    expectCoreThreads("2", nullptr, std::min(2, hw));
    expectCoreThreads("64", nullptr, hw);
    expectCoreThreads("0", nullptr, 1);
    expectCoreThreads("-3", nullptr, 1);
    expectCoreThreads("many", nullptr, 1);
    expectCoreThreads("", "2", std::min(2, hw));  // empty falls through
    expectCoreThreads("1", "8", 1);
    const std::string justOver = std::to_string(hw + 1), exact = std::to_string(hw);
    expectCoreThreads(nullptr, justOver.c_str(), hw);  // one past the hardware is clamped
    expectCoreThreads(nullptr, exact.c_str(), hw);
    expectCoreThreads(nullptr, nullptr, std::min(4, hw));
}

int chunkCasesWithFourWorkers() {
    ::setenv("ZO_CORE_THREADS", "4", 1);
    using zo::pool::poolChunks;
    const bool ok = poolChunks(100, 0) == 4 && poolChunks(7, 4) == 1 && poolChunks(8, 4) == 2 &&
                    poolChunks(0, 1) == 1 && poolChunks(5, 1) == 4;
    const Ranges expected{{0, 2}, {2, 4}, {4, 5}};
    return ok && collect(5, 1) == expected ? 0 : 1;
}

TEST(PoolChunks, ChunkCountsForWorkerCountFour) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "needs 4 hardware threads";
    EXPECT_EXIT(std::_Exit(chunkCasesWithFourWorkers()), ::testing::ExitedWithCode(0), "");
}

// A thread's cap on its own pool: the chunk count follows it (1 runs inline
// on the caller), and a pool built under a small cap keeps to its own size
// when the cap is lifted, covering the range once.
int cappedPoolCases() {
    ::setenv("ZO_CORE_THREADS", "4", 1);
    using zo::pool::poolChunks;
    bool ok = true;
    std::thread([&] {
        zo::pool::setThreadWorkers(1);
        const std::thread::id caller = std::this_thread::get_id();
        bool inline_ = true;
        zo::pool::parallelFor(100, 1, [&](uint64_t, uint64_t) { inline_ &= std::this_thread::get_id() == caller; });
        ok &= poolChunks(100, 1) == 1 && collect(100, 1) == Ranges{{0, 100}} && inline_;
        zo::pool::setThreadWorkers(2);
        ok &= poolChunks(100, 1) == 2 && collect(100, 1).size() == 2;
        zo::pool::setThreadWorkers(0);
        ok &= poolChunks(100, 1) == 4;
        const Ranges r = collect(100, 1);  // the pool of two: two chunks, all of the range
        ok &= r.size() == 2 && r.front().first == 0 && r.back().second == 100 && r[0].second == r[1].first;
    }).join();
    return ok ? 0 : 1;
}

TEST(PoolChunks, ThreadCapOnItsOwnPool) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "needs 4 hardware threads";
    EXPECT_EXIT(std::_Exit(cappedPoolCases()), ::testing::ExitedWithCode(0), "");
}

TEST(ParallelFor, CoversRangeExactlyOnce) {
    for (uint64_t n : {0ull, 1ull, 2ull, 3ull, 17ull, 1000ull, 1001ull}) {
        for (uint64_t grain : {0ull, 1ull, 7ull, 2000ull}) {
            std::vector<std::atomic<int>> hits(n);
            size_t calls = 0;
            std::mutex mu;
            zo::pool::parallelFor(n, grain, [&](uint64_t b, uint64_t e) {
                {
                    std::lock_guard<std::mutex> lock(mu);
                    ++calls;
                }
                for (uint64_t i = b; i < e; ++i) hits[i]++;
            });
            for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
            EXPECT_LE(calls, static_cast<size_t>(std::max(1, zo::pool::coreThreads())));
            if (n == 0) {
                EXPECT_EQ(calls, 1u);  // called once even for no items
            }
        }
    }
}

// The caller may run several chunks (it claims what the workers have not yet
// taken); a parallelFor issued from any of them is one inline call.
TEST(ParallelFor, NestedCallOnCallerRunsInline) {
    const auto caller = std::this_thread::get_id();
    std::atomic<int> nestedLoops{0};
    std::atomic<int> nestedCalls{0};
    std::atomic<bool> nestedWholeRangeHere{true};
    zo::pool::parallelFor(100, 1, [&](uint64_t, uint64_t) {
        if (std::this_thread::get_id() != caller) return;
        ++nestedLoops;
        zo::pool::parallelFor(50, 1, [&](uint64_t nb, uint64_t ne) {
            ++nestedCalls;
            if (nb != 0 || ne != 50 || std::this_thread::get_id() != caller) nestedWholeRangeHere = false;
        });
    });
    EXPECT_GE(nestedLoops.load(), 1);  // chunk 0 always runs on the caller
    EXPECT_EQ(nestedCalls.load(), nestedLoops.load());
    EXPECT_TRUE(nestedWholeRangeHere.load());
}

// Runs in a child with two workers, so a pool exists whatever the host's
// default: 0 when every check held, else the number of the failed check.
int rethrowCasesWithTwoWorkers() {
    ::setenv("ZO_CORE_THREADS", "2", 1);
    if (zo::pool::coreThreads() != 2) return 1;
    std::atomic<int> finished{0};
    std::atomic<int> started{0};
    bool threw = false;
    try {
        zo::pool::parallelFor(1000, 1, [&](uint64_t b, uint64_t) {
            ++started;
            if (b == 0) throw std::runtime_error("chunk 0 failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++finished;
        });
    } catch (const std::runtime_error&) {
        threw = true;
    }
    if (!threw) return 2;
    // No chunk may still run once parallelFor has unwound.
    if (finished.load() != started.load() - 1) return 3;

    // A worker's exception reaches the caller too, and the pool stays usable.
    try {
        zo::pool::parallelFor(1000, 1, [&](uint64_t b, uint64_t) {
            if (b != 0) throw std::logic_error("worker failed");
        });
        return 4;
    } catch (const std::logic_error& e) {
        if (std::string(e.what()) != "worker failed") return 5;
    }
    return collect(8, 1).size() == 2 ? 0 : 6;
}

TEST(ParallelFor, ExceptionRethrownOnlyAfterEveryChunkFinished) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs 2 hardware threads";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(rethrowCasesWithTwoWorkers()), ::testing::ExitedWithCode(0), "");
}

TEST(ParallelFor, ThreadsOwnTheirPoolsAndExitPromptly) {
    std::vector<std::thread> ts;
    std::atomic<uint64_t> sum{0};
    for (int t = 0; t < 6; ++t)
        ts.emplace_back([&] {
            for (int rep = 0; rep < 50; ++rep)
                zo::pool::parallelFor(64, 1, [&](uint64_t b, uint64_t e) {
                    for (uint64_t i = b; i < e; ++i) sum += i;
                });
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(sum.load(), 6ull * 50ull * (63ull * 64ull / 2));
}

// Back-to-back jobs of different sizes: a worker that is late for one job
// must never run a chunk of the next with the old job's bounds or function.
TEST(ParallelFor, RapidJobsEachCoverTheirOwnRange) {
    std::vector<std::atomic<uint32_t>> hits(258);
    for (uint32_t rep = 1; rep <= 1000; ++rep) {
        const uint64_t n = 2 + rep % 256;
        zo::pool::parallelFor(n, 1, [&](uint64_t b, uint64_t e) {
            for (uint64_t i = b; i < e; ++i) hits[i].fetch_add(rep, std::memory_order_relaxed);
        });
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(hits[i].exchange(0, std::memory_order_relaxed), rep) << "job " << rep << " item " << i;
        }
        ASSERT_EQ(hits[n].load(std::memory_order_relaxed), 0u) << "job " << rep;
    }
}

// Every chunk of a job waits (bounded) until all chunks have started, so the
// job completes early only when as many threads as chunks run it at once:
// workers that went to sleep between jobs must wake and take their chunks.
TEST(ParallelFor, SleepingWorkersWakeForTheNextJob) {
    const uint32_t chunks = zo::pool::poolChunks(1000, 1);
    if (chunks < 2) GTEST_SKIP() << "one worker";
    for (int rep = 0; rep < 4; ++rep) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well past the workers' polling
        std::atomic<uint32_t> started{0};
        std::atomic<uint32_t> metAll{0};
        zo::pool::parallelFor(1000, 1, [&](uint64_t, uint64_t) {
            started.fetch_add(1);
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (started.load() < chunks && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
            if (started.load() == chunks) metAll.fetch_add(1);
        });
        ASSERT_EQ(started.load(), chunks) << "rep " << rep;
        ASSERT_EQ(metAll.load(), chunks) << "rep " << rep;
    }
}

// Jobs whose caller chunk runs a while, after pauses of varying length, so
// that some workers are still polling and others asleep or slow to wake when
// the caller finishes: whoever ends up running a late chunk, every item is
// covered exactly once with the job's own bounds.
TEST(ParallelFor, LongJobsWithLateWorkersCoverTheirRangeOnce) {
    const auto caller = std::this_thread::get_id();
    std::vector<std::atomic<uint32_t>> hits(64);
    const int pausesUs[] = {0, 30, 150, 400, 1500};
    for (uint32_t rep = 1; rep <= 100; ++rep) {
        std::this_thread::sleep_for(std::chrono::microseconds(pausesUs[rep % 5]));
        const uint64_t n = 16 + rep % 48;
        zo::pool::parallelFor(n, 1, [&](uint64_t b, uint64_t e) {
            if (std::this_thread::get_id() == caller) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            for (uint64_t i = b; i < e; ++i) hits[i].fetch_add(rep, std::memory_order_relaxed);
        });
        for (uint64_t i = 0; i < hits.size(); ++i)
            ASSERT_EQ(hits[i].exchange(0, std::memory_order_relaxed), i < n ? rep : 0u) << "job " << rep << " item " << i;
    }
}
