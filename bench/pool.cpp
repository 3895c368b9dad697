// parallelFor dispatch cost beside oneTBB's parallel_for on the same work, at
// 2, 4 and 8 workers: an empty loop (pure dispatch) and a small one (64 items
// of about 1 us each). The worker count is fixed once per process, so the
// program runs itself once per count with ZO_CORE_THREADS set; TBB gets an
// arena of the same size and the same equal chunks (one per worker), plus a
// row of the small loop chunked TBB's own way. Rows report medians over
// repetitions.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "zo/bundle/pool.h"

namespace {

constexpr uint64_t kSmallItems = 64;

// About 1 us of work that the compiler cannot drop.
inline void workItem() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
    while (std::chrono::steady_clock::now() < end) {
    }
}

std::string label() { return "workers:" + std::to_string(zo::pool::coreThreads()); }

void BM_PoolEmpty(benchmark::State& state) {
    std::atomic<uint64_t> sink{0};
    for (auto _ : state)
        zo::pool::parallelFor(4096, 1, [&](uint64_t b, uint64_t e) { sink.fetch_add(e - b, std::memory_order_relaxed); });
    benchmark::DoNotOptimize(sink.load());
    state.SetLabel(label());
}

void BM_TbbEmpty(benchmark::State& state) {
    tbb::task_arena arena(zo::pool::coreThreads());
    std::atomic<uint64_t> sink{0};
    arena.execute([&] {
        for (auto _ : state)
            tbb::parallel_for(
                tbb::blocked_range<uint64_t>(0, 4096, 4096 / zo::pool::coreThreads()),
                [&](const tbb::blocked_range<uint64_t>& r) { sink.fetch_add(r.size(), std::memory_order_relaxed); },
                tbb::simple_partitioner());
    });
    benchmark::DoNotOptimize(sink.load());
    state.SetLabel(label());
}

void BM_PoolSmall(benchmark::State& state) {
    for (auto _ : state)
        zo::pool::parallelFor(kSmallItems, 1, [](uint64_t b, uint64_t e) {
            for (uint64_t i = b; i < e; ++i) workItem();
        });
    state.SetLabel(label());
}

// The same equal chunks as ours (one per worker)...
void BM_TbbSmall(benchmark::State& state) {
    tbb::task_arena arena(zo::pool::coreThreads());
    arena.execute([&] {
        for (auto _ : state)
            tbb::parallel_for(
                tbb::blocked_range<uint64_t>(0, kSmallItems, kSmallItems / zo::pool::coreThreads()),
                [](const tbb::blocked_range<uint64_t>& r) {
                    for (uint64_t i = r.begin(); i < r.end(); ++i) workItem();
                },
                tbb::simple_partitioner());
    });
    state.SetLabel(label());
}

// ...and as a TBB user would write it: grain 1, TBB's own partitioning.
void BM_TbbSmallAuto(benchmark::State& state) {
    tbb::task_arena arena(zo::pool::coreThreads());
    arena.execute([&] {
        for (auto _ : state)
            tbb::parallel_for(tbb::blocked_range<uint64_t>(0, kSmallItems, 1), [](const tbb::blocked_range<uint64_t>& r) {
                for (uint64_t i = r.begin(); i < r.end(); ++i) workItem();
            });
    });
    state.SetLabel(label());
}

void BM_SmallOneThread(benchmark::State& state) {
    for (auto _ : state)
        for (uint64_t i = 0; i < kSmallItems; ++i) workItem();
}

// Both sides interleaved, repeated; medians reported.
void registerAll() {
    for (auto* b : {benchmark::RegisterBenchmark("BM_PoolEmpty", BM_PoolEmpty),
                    benchmark::RegisterBenchmark("BM_TbbEmpty", BM_TbbEmpty),
                    benchmark::RegisterBenchmark("BM_PoolSmall", BM_PoolSmall),
                    benchmark::RegisterBenchmark("BM_TbbSmall", BM_TbbSmall),
                    benchmark::RegisterBenchmark("BM_TbbSmallAuto", BM_TbbSmallAuto)})
        b->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("ZO_POOL_BENCH_CHILD")) {
        // Parent: the single-thread reference once, then one child per worker
        // count, each given the command line as it came (Initialize takes the
        // benchmark flags out of argv).
        std::vector<char*> childArgv(argv, argv + argc + 1);
        benchmark::Initialize(&argc, argv);
        benchmark::RegisterBenchmark("BM_SmallOneThread", BM_SmallOneThread)
            ->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
        benchmark::RunSpecifiedBenchmarks();
        std::fflush(stdout);
        const unsigned hw = std::thread::hardware_concurrency();
        for (int workers : {2, 4, 8}) {
            if (hw && static_cast<unsigned>(workers) > hw) continue;
            const pid_t pid = fork();
            if (pid == 0) {
                setenv("ZO_CORE_THREADS", std::to_string(workers).c_str(), 1);
                setenv("ZO_POOL_BENCH_CHILD", "1", 1);
                execv("/proc/self/exe", childArgv.data());
                _exit(127);
            }
            int status = 0;
            if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
