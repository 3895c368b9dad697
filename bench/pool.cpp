// parallelFor dispatch cost against starting std::threads per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zo/bundle/pool.h"

static void BM_PoolDispatch(benchmark::State& state) {
    std::atomic<uint64_t> sink{0};
    for (auto _ : state)
        zo::pool::parallelFor(4096, 1, [&](uint64_t b, uint64_t e) { sink += e - b; });
    benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(BM_PoolDispatch);

static void BM_ThreadsPerCall(benchmark::State& state) {
    std::atomic<uint64_t> sink{0};
    const int t = zo::pool::coreThreads();
    for (auto _ : state) {
        std::vector<std::thread> ts;
        for (int i = 1; i < t; ++i) ts.emplace_back([&] { sink += 1; });
        sink += 1;
        for (auto& th : ts) th.join();
    }
    benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(BM_ThreadsPerCall);

BENCHMARK_MAIN();
