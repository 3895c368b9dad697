// One scheduler driven from the threads that share it in a session: the
// host's position calls, stage A's questions and skips, the delivery path.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zo/zo.h"

// Four threads work one handle: host positions with a reset every 500 rounds, hand-ons, deliveries
// with latency reads, and due queries with skip notes. Each check is a bound that holds under any
// interleaving: latency is -1 or within the 500 ms cap, due ordinals are never below n, and the
// ready clamp stays in [n, n + 3].
TEST(PlayoutThreads, SharedHandle) {
    zo_playout* h = zo_playout_create(640, 16000);
    ASSERT_NE(h, nullptr);
    constexpr int kRounds = 2000;
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            zo_playout_set(h, int64_t(i) * 64);
            if (i % 500 == 499) zo_playout_reset(h);
        }
    });
    threads.emplace_back([&] {
        for (int64_t n = 0; n < kRounds; ++n) zo_playout_pushed(h, n);
    });
    threads.emplace_back([&] {
        for (int64_t n = 0; n < kRounds; ++n) {
            zo_playout_delivered(h, n);
            const double l = zo_playout_latency_ms(h);
            if (l != -1.0 && (l < 0 || l > 500)) bad = true;
        }
    });
    threads.emplace_back([&] {
        for (int64_t n = 1; n <= kRounds; ++n) {
            if (zo_playout_first_due(h, n) < n) bad = true;
            const int64_t r = zo_playout_first_due_ready(h, n, n + 3);
            if (r < n || r > n + 3) bad = true;
            zo_playout_note_skipped(h, 1);
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bad);
    // Each of the 2000 query rounds noted one skip and reset keeps the total, so the total must be
    // exactly kRounds.
    EXPECT_EQ(zo_playout_note_skipped(h, 0), kRounds);
    zo_playout_destroy(h);
}
