// Output checks the benchmarks run before they time anything: ours and the
// reference must produce the same output (the same bytes, or values within
// a tolerance the benchmark states and explains). A mismatch stops the row
// with an error whose message starts "output differs" (tools/bench.sh fails
// on it) and is printed to stderr as well, so a run by hand shows it too.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace zobench {

// Repetitions of a row: n, or 1 in a smoke run (ZO_BENCH_SMOKE set and not
// "0"), which only shows that every benchmark still runs and checks.
inline bool smokeRun() {
    const char* v = std::getenv("ZO_BENCH_SMOKE");
    return v && *v && std::string(v) != "0";
}
inline int repetitions(int n) { return smokeRun() ? 1 : n; }

// CPU seconds the whole process has used, every thread's: where two sides
// run on different numbers of threads, their CPU time is reported beside
// their wall time.
inline double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// How far two outputs of n values lie apart.
struct Diff {
    double maxAbs = 0, meanAbs = 0;
    size_t differing = 0, firstAt = 0;  // firstAt: index of the first differing value
};

template <class A, class B>
Diff diff(const A* a, const B* b, size_t n) {
    Diff d;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = double(a[i]), y = double(b[i]);
        if (x == y || (x != x && y != y)) continue;
        const double e = std::fabs(x - y);
        if (d.differing++ == 0) d.firstAt = i;
        const double big = e == e ? e : INFINITY;  // NaN against a number
        d.maxAbs = std::max(d.maxAbs, big);
        sum += big;
    }
    d.meanAbs = n ? sum / double(n) : 0.0;
    return d;
}

// Stops the row with `what` and the difference found.
inline void fail(benchmark::State& state, const std::string& what, const Diff& d) {
    const std::string msg = "output differs: " + what + " (" + std::to_string(d.differing) +
                            " values differ, first at " + std::to_string(d.firstAt) +
                            ", max |diff| " + std::to_string(d.maxAbs) + ", mean " + std::to_string(d.meanAbs) + ")";
    std::fprintf(stderr, "%s\n", msg.c_str());
    state.SkipWithError(msg.c_str());
}

inline void record(benchmark::State& state, const Diff& d) {
    state.counters["max_abs_diff"] = d.maxAbs;
    state.counters["mean_abs_diff"] = d.meanAbs;
}

// True when the n values of a and b are equal (NaN matches NaN); otherwise
// the row stops with an error.
template <class A, class B>
bool sameOutput(benchmark::State& state, const A* a, const B* b, size_t n, const std::string& what) {
    const Diff d = diff(a, b, n);
    record(state, d);
    if (d.differing) fail(state, what + ", expected identical output", d);
    return d.differing == 0;
}

// True when no value of a lies further than maxAbs from b's and the mean
// distance is at most meanAbs; otherwise the row stops with an error.
template <class A, class B>
bool closeOutput(benchmark::State& state, const A* a, const B* b, size_t n, double maxAbs, double meanAbs,
                 const std::string& what) {
    const Diff d = diff(a, b, n);
    record(state, d);
    const bool ok = d.maxAbs <= maxAbs && d.meanAbs <= meanAbs;
    if (!ok)
        fail(state, what + ", tolerance max " + std::to_string(maxAbs) + " mean " + std::to_string(meanAbs), d);
    return ok;
}

}  // namespace zobench
