// Playout scheduler: the clock is passed in, so every case is exact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "zo/utt/playout.h"
#include "zo/zo.h"

using zo::utt::Playout;

namespace {

// Restores ZO_PLAYOUT_SKIP on the way out.
class SkipEnv {
public:
    SkipEnv() {
        if (const char* v = std::getenv("ZO_PLAYOUT_SKIP")) old_ = v;
    }
    ~SkipEnv() {
        if (old_)
            setenv("ZO_PLAYOUT_SKIP", old_->c_str(), 1);
        else
            unsetenv("ZO_PLAYOUT_SKIP");
    }
    void set(const char* v) {
        if (v)
            setenv("ZO_PLAYOUT_SKIP", v, 1);
        else
            unsetenv("ZO_PLAYOUT_SKIP");
    }

private:
    std::optional<std::string> old_;
};

}  // namespace

TEST(Playout, FreshObjectPassesOrdinalsThrough) {
    Playout p(640, 16000, true);
    // With no anchor set, firstDue returns its argument unchanged for every ordinal here, negative
    // ones included; latency reads -1 until a delivery yields a sample.
    for (int64_t n : {-5, 0, 1, 10, 1000}) EXPECT_EQ(p.firstDue(n, 5000.0), n);
    EXPECT_EQ(p.latencyMs(), -1.0);
    EXPECT_EQ(p.skippedTotal(), 0);
}

TEST(Playout, DefaultsForNonPositiveRates) {
    // A non-positive frame size and sample rate fall back to 640 samples per frame and 16000 Hz,
    // while positive values are kept as given. The trailing true turns skipping on, which the
    // anchor cases below rely on.
    Playout p(0, -1, true);
    EXPECT_EQ(p.samplesPerFrame(), 640);
    EXPECT_EQ(p.sampleRate(), 16000);
    Playout q(320, 8000, true);
    EXPECT_EQ(q.samplesPerFrame(), 320);
    EXPECT_EQ(q.sampleRate(), 8000);
}

TEST(Playout, AnchorSkipsPlayedFramesWhileFresh) {
    Playout p(640, 16000, true);
    // Anchors sample position 32000 at time 1000 ms. firstDue projects the position forward at 16
    // samples per ms, divides by 640 and subtracts one. At the anchor time that is 32000 / 640 - 1
    // = 49.
    p.set(32000, 1000.0);
    EXPECT_EQ(p.firstDue(10, 1000.0), 49);  // 32000 / 640 - 1
    EXPECT_EQ(p.firstDue(60, 1000.0), 60);  // never below n
    EXPECT_EQ(p.firstDue(0, 1000.0), 0);    // below 1 passes through
    // Here the projection is 32000 + 640 * 16 = 42240, and 42240 / 640 - 1 = 65.
    EXPECT_EQ(p.firstDue(10, 1640.0), 65);  // 640 ms later: 42240 samples
    // An age of 1000 ms is the inclusive limit: 48000 / 640 - 1 = 74. One millisecond more and the
    // anchor is ignored.
    EXPECT_EQ(p.firstDue(10, 2000.0), 74);  // exactly one second old still counts
    EXPECT_EQ(p.firstDue(10, 2001.0), 10);  // stale
    // A query time before the anchor time also falls back to n, so a negative age does not count
    // as fresh.
    EXPECT_EQ(p.firstDue(10, 999.0), 10);   // anchor in the future
    p.reset();
    EXPECT_EQ(p.firstDue(10, 1000.0), 10);
}

TEST(Playout, FirstDueReadyClampsToReady) {
    Playout p(640, 16000, true);
    p.set(32000, 0.0);
    // firstDueReady takes the smaller of firstDue and ready but never goes below n. Ready 20 gives
    // 20, ready 5 is raised to n = 10, and ready 100 leaves firstDue's 49.
    EXPECT_EQ(p.firstDueReady(10, 20, 0.0), 20);
    EXPECT_EQ(p.firstDueReady(10, 5, 0.0), 10);
    EXPECT_EQ(p.firstDueReady(10, 100, 0.0), 49);
}

TEST(Playout, LatencyEstimateCapsAndSmooths) {
    Playout p(640, 16000, true);
    p.pushed(1, 0.0);
    // No anchor is set, so no early-frame check applies. The 800 ms between hand-on and delivery
    // is capped at 500, and as the first sample it becomes the estimate directly.
    p.delivered(1, 800.0);
    EXPECT_EQ(p.latencyMs(), 500.0);
    // The first delivery consumed the pending entry, so this call finds nothing to match.
    p.delivered(1, 900.0);  // the same hand-on counts once
    EXPECT_EQ(p.latencyMs(), 500.0);
    p.pushed(2, 1000.0);
    // The second sample, 100 ms, is smoothed in with weight one quarter: 0.25 * 100 + 0.75 * 500 =
    // 400.
    p.delivered(2, 1100.0);
    EXPECT_EQ(p.latencyMs(), 400.0);

    // The estimate moves the first due ordinal: 400 ms = 6400 samples.
    p.set(32000, 2000.0);
    // The estimate is added to the projected position: 32000 + 6400 = 38400, and 38400 / 640 - 1 =
    // 59.
    EXPECT_EQ(p.firstDue(10, 2000.0), 59);
}

TEST(Playout, DeliveryBeforeHandOnIsIgnored) {
    Playout p(640, 16000, true);
    p.pushed(3, 100.0);
    p.delivered(3, 50.0);  // clock went backwards: consumed, no sample
    EXPECT_EQ(p.latencyMs(), -1.0);
    // The backwards delivery already consumed ordinal 3's entry, so this later, plausible time
    // yields no sample either.
    p.delivered(3, 150.0);
    EXPECT_EQ(p.latencyMs(), -1.0);
    // A negative ordinal is not recorded, so its delivery finds nothing.
    p.pushed(-1, 0.0);
    p.delivered(-1, 10.0);
    EXPECT_EQ(p.latencyMs(), -1.0);
}

// Pending hand-ons sit in a ring indexed by ordinal, where 6 and 70 fall in the same slot. A
// delivery counts only when the slot holds that exact ordinal.
TEST(Playout, RingSlotsHoldOneOrdinal) {
    {
        // 70 was never handed on; 6 still is.
        Playout p(640, 16000, true);
        p.pushed(6, 0.0);
        // A delivery for an ordinal not in the slot leaves the slot alone, so 6 still matches
        // afterwards.
        p.delivered(70, 100.0);
        EXPECT_EQ(p.latencyMs(), -1.0);
        p.delivered(6, 100.0);
        EXPECT_EQ(p.latencyMs(), 100.0);
    }
    {
        // 70 shares 6's slot and overwrites it.
        Playout p(640, 16000, true);
        p.pushed(6, 0.0);
        // The later push replaces 6 in the shared slot. After that, 6's delivery misses and 70's
        // yields 100 - 50 = 50 ms.
        p.pushed(70, 50.0);
        p.delivered(6, 100.0);
        EXPECT_EQ(p.latencyMs(), -1.0);
        p.delivered(70, 100.0);
        EXPECT_EQ(p.latencyMs(), 50.0);
    }
}

TEST(Playout, EarlyFrameShrinksEstimate) {
    Playout p(640, 16000, true);
    // Anchoring position 0 at time 0 puts the playing position at 16 * t samples at t ms, and
    // frame k starts at k * 640. A delivery is early when its frame starts more than one frame
    // (640 samples) past the playing position.
    p.set(0, 0.0);
    p.pushed(10, 0.0);
    p.delivered(10, 100.0);  // plays at 1600; frame 10 starts at 6400: early, no estimate yet
    EXPECT_EQ(p.latencyMs(), -1.0);

    p.pushed(0, 100.0);
    p.delivered(0, 200.0);  // on time
    EXPECT_EQ(p.latencyMs(), 100.0);
    p.pushed(20, 200.0);
    p.delivered(20, 300.0);  // 4800 playing, 12800 > 5440: early
    // An early delivery gives no sample, but it scales an existing estimate by three quarters, the
    // same as smoothing in a zero: 0.75 * 100 = 75.
    EXPECT_EQ(p.latencyMs(), 75.0);
    p.pushed(8, 300.0);
    p.delivered(8, 400.0);  // 6400 playing, 5120 <= 7040: a sample
    // Frame 8 is on time, so its 100 ms sample is smoothed in normally: 25 + 56.25 = 81.25.
    EXPECT_EQ(p.latencyMs(), 0.25 * 100 + 0.75 * 75);
}

TEST(Playout, ResetKeepsSkippedTotal) {
    Playout p(640, 16000, true);
    // noteSkipped adds only positive counts and returns the running total, so 0 and -3 leave it at
    // 3.
    EXPECT_EQ(p.noteSkipped(3), 3);
    EXPECT_EQ(p.noteSkipped(0), 3);
    EXPECT_EQ(p.noteSkipped(-3), 3);
    p.pushed(1, 0.0);
    p.delivered(1, 10.0);
    p.pushed(2, 10.0);
    // reset clears the anchor, the estimate and the pending hand-ons, but the skip total survives.
    p.reset();
    EXPECT_EQ(p.skippedTotal(), 3);
    EXPECT_EQ(p.latencyMs(), -1.0);
    p.delivered(2, 20.0);  // the pending hand-on was forgotten
    EXPECT_EQ(p.latencyMs(), -1.0);
}

TEST(Playout, SkipSwitchFromEnvironment) {
    struct Case {
        const char* value;
        bool skip;
    };
    // Only the exact string 0 turns skipping off. The strings 00, an empty string, other text and
    // an unset variable all leave it on.
    const Case cases[] = {{"0", false}, {"00", true}, {"", true}, {"off", true}, {nullptr, true}};
    SkipEnv env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::string("'") + c.value + "'" : std::string("unset"));
        env.set(c.value);
        // The two-argument constructor takes the switch from ZO_PLAYOUT_SKIP instead of from an
        // explicit flag.
        Playout p(640, 16000);
        EXPECT_EQ(p.skipEnabled(), c.skip);
        p.set(32000, 0.0);
        // With skipping on, the 32000 anchor gives 49 as in the anchor test. With it off, n passes
        // through.
        EXPECT_EQ(p.firstDue(10, 0.0), c.skip ? 49 : 10);
        // The switch is read once: changing the variable later changes nothing.
        env.set(c.skip ? "0" : "1");
        EXPECT_EQ(p.firstDue(10, 0.0), c.skip ? 49 : 10);
    }
}

TEST(PlayoutExports, NullHandles) {
    // Every exported call accepts a null handle. Void calls do nothing, both due queries return n
    // (first_due_ready ignores its ready argument here), note_skipped reports 0 and latency
    // reports -1.
    zo_playout_destroy(nullptr);
    zo_playout_reset(nullptr);
    zo_playout_set(nullptr, 5);
    zo_playout_pushed(nullptr, 5);
    zo_playout_delivered(nullptr, 5);
    EXPECT_EQ(zo_playout_first_due(nullptr, 17), 17);
    EXPECT_EQ(zo_playout_first_due_ready(nullptr, 17, 3), 17);
    EXPECT_EQ(zo_playout_note_skipped(nullptr, 4), 0);
    EXPECT_EQ(zo_playout_latency_ms(nullptr), -1.0);
}

TEST(PlayoutExports, ReadTheClockThemselves) {
    SkipEnv env;
    env.set(nullptr);
    // The exported calls read the real clock, so the checks below rely on running well within a
    // second. Passing 0, 0 asks for the default 640 samples at 16000 Hz, and with the variable
    // unset, skipping is on.
    zo_playout* h = zo_playout_create(0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zo_playout_first_due(h, 10), 10);
    zo_playout_set(h, 32000);
    // Well inside the 40 ms before sample 32640 plays.
    EXPECT_EQ(zo_playout_first_due(h, 10), 49);
    EXPECT_EQ(zo_playout_first_due_ready(h, 10, 20), 20);
    zo_playout_pushed(h, 100);
    zo_playout_delivered(h, 100);  // far ahead of the playing position: early
    EXPECT_EQ(zo_playout_latency_ms(h), -1.0);
    zo_playout_pushed(h, 1);
    // Frame 1 starts at sample 640, behind the playing position, so this delivery yields a sample
    // of the few milliseconds just elapsed.
    zo_playout_delivered(h, 1);
    EXPECT_GE(zo_playout_latency_ms(h), 0.0);
    EXPECT_LT(zo_playout_latency_ms(h), 500.0);
    EXPECT_EQ(zo_playout_note_skipped(h, 2), 2);
    zo_playout_reset(h);
    EXPECT_EQ(zo_playout_latency_ms(h), -1.0);
    // A zero count reads the total without changing it; the 2 survived the reset.
    EXPECT_EQ(zo_playout_note_skipped(h, 0), 2);
    zo_playout_destroy(h);
}

// Positions and counts at the ends of the int64 range hold at the range
// (this suite also runs under UBSan, which reports any overflow).
TEST(Playout, ExtremePositionsAndCountsSaturate) {
    // With one sample per frame, the due ordinal is the projected position minus one, so
    // saturation shows directly. A position pinned at INT64_MAX gives INT64_MAX - 1, and a
    // negative position gives n.
    struct Case {
        int32_t samplesPerFrame;
        int64_t anchor;
        int64_t n;
        int64_t due;
    };
    const Case cases[] = {
        {1, INT64_MAX, 10, INT64_MAX - 1},
        {1, INT64_MAX - 5, 10, INT64_MAX - 1},  // the double rounds up to 2^63
        {1, INT64_MIN, 10, 10},
        {1, -1, 10, 10},
        {1, 1 << 20, 10, (1 << 20) - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samplesPerFrame) + " " + std::to_string(c.anchor));
        Playout p(c.samplesPerFrame, 16000, true);
        p.set(c.anchor, 1000.0);
        EXPECT_EQ(p.firstDue(c.n, 1000.0), c.due);
        // With ready at INT64_MAX the clamp never bites, so the result equals firstDue.
        EXPECT_EQ(p.firstDueReady(c.n, INT64_MAX, 1000.0), c.due);
        // Drives the hand-on ring and the early-frame arithmetic with the largest ordinal. No
        // value is checked; only an overflow report would fail here.
        p.pushed(INT64_MAX, 1000.0);
        p.delivered(INT64_MAX, 1001.0);
    }
    Playout p(640, 16000, true);
    // The skip total saturates, so adding INT64_MAX to INT64_MAX stays at INT64_MAX.
    EXPECT_EQ(p.noteSkipped(INT64_MAX), INT64_MAX);
    EXPECT_EQ(p.noteSkipped(INT64_MAX), INT64_MAX);

    // Through the exported handle, as a host would drive it.
    zo_playout* h = zo_playout_create(1, 16000);
    ASSERT_NE(h, nullptr);
    zo_playout_set(h, INT64_MAX);
    // Elapsed real time is projected onto the pinned position. The bound only asks that the result
    // stay near the top of the range.
    EXPECT_GE(zo_playout_first_due(h, 10), INT64_MAX - 16000);
    zo_playout_set(h, INT64_MIN);
    EXPECT_EQ(zo_playout_first_due(h, 10), 10);
    EXPECT_EQ(zo_playout_note_skipped(h, INT64_MAX), INT64_MAX);
    EXPECT_EQ(zo_playout_note_skipped(h, 1), INT64_MAX);
    zo_playout_destroy(h);
}

TEST(Playout, SaturatingHelpers) {
    using zo::utt::saturatingFloor;
    using zo::utt::saturatingSub;
    EXPECT_EQ(saturatingSub(5, 3), 2);
    // saturatingSub clamps at both ends of the range.
    EXPECT_EQ(saturatingSub(INT64_MIN, 1), INT64_MIN);
    EXPECT_EQ(saturatingSub(INT64_MAX, -1), INT64_MAX);
    // 0 - INT64_MIN is 2^63, one past the range, so it clamps to INT64_MAX.
    EXPECT_EQ(saturatingSub(0, INT64_MIN), INT64_MAX);
    // -1 - INT64_MIN is exactly INT64_MAX, the largest difference that needs no clamping.
    EXPECT_EQ(saturatingSub(-1, INT64_MIN), INT64_MAX - 0);
    EXPECT_EQ(saturatingFloor(2.5), 2);
    // saturatingFloor rounds toward negative infinity, so -2.5 gives -3.
    EXPECT_EQ(saturatingFloor(-2.5), -3);
    EXPECT_EQ(saturatingFloor(1e300), INT64_MAX);
    EXPECT_EQ(saturatingFloor(-1e300), INT64_MIN);
    // 2^63 as a double is one past INT64_MAX and clamps, while -2^63 is exactly INT64_MIN.
    EXPECT_EQ(saturatingFloor(9223372036854775808.0), INT64_MAX);
    EXPECT_EQ(saturatingFloor(-9223372036854775808.0), INT64_MIN);
    // NaN maps to 0.
    EXPECT_EQ(saturatingFloor(std::nan("")), 0);
}
