#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "frames_fixture.h"
#include "zo/bundle/cursor.h"

namespace {

using frames::errorOf;
using zotest::FakeSource;
using zo::driver::DriverCursor;

constexpr int32_t kFrames = 8;
constexpr int32_t kBytes = 64;

struct Fake {
    std::shared_ptr<FakeSource::Counters> counters = std::make_shared<FakeSource::Counters>();
    FakeSource* source = nullptr;  // owned by the cursor
    std::unique_ptr<DriverCursor> cursor;

    explicit Fake(int32_t lookAhead = 2, int32_t history = 3, int32_t frames = kFrames,
                  void (*configure)(FakeSource&) = nullptr) {
        auto s = std::make_unique<FakeSource>(frames, counters, kBytes);
        if (configure) configure(*s);
        source = s.get();
        cursor = std::make_unique<DriverCursor>(std::move(s), lookAhead, history);
    }

    // Reads frame si and checks its bytes.
    void expectFrame(int32_t si) {
        std::vector<uint8_t> buf(kBytes);
        ASSERT_EQ(cursor->copyFrame(si, buf.data()), si);
        for (int64_t i = 0; i < kBytes; ++i) ASSERT_EQ(buf[i], zotest::fakeByte(si, i)) << "frame " << si;
    }
    int seeks() const { return counters->seeks.load(); }
};

TEST(DriverCursor, SequentialAndLoopingReadsNeverSeek) {
    Fake f;
    EXPECT_EQ(f.cursor->frameCount(), kFrames);
    EXPECT_EQ(f.cursor->frameBytes(), kBytes);
    EXPECT_EQ(f.cursor->describe(), "fake");
    for (int32_t k = 0; k < 3 * kFrames; ++k) {
        f.expectFrame(k % kFrames);
        if (k % kFrames == kFrames - 1) {
            EXPECT_EQ(f.cursor->nextIndex(), 0);
        }
    }
    EXPECT_EQ(f.seeks(), 0);
    EXPECT_GE(f.counters->rewinds.load(), 2);  // the loop comes from rewinding the source
}

TEST(DriverCursor, RepeatsAndBackStepsWithinHistoryComeFromTheRing) {
    Fake f(2, 3);  // keeps the yielded frame and 3 before it
    for (int32_t k = 0; k <= 6; ++k) f.expectFrame(k);
    f.expectFrame(6);  // the frame just yielded
    f.expectFrame(3);  // history + 1 back from the read position
    f.expectFrame(4);
    f.expectFrame(5);
    f.expectFrame(6);
    f.expectFrame(7);
    EXPECT_EQ(f.seeks(), 0);
    EXPECT_EQ(f.cursor->nextIndex(), 0);
}

TEST(DriverCursor, JumpsSeekTheSourceOnce) {
    Fake f(2, 1, 40);
    for (int32_t k = 0; k <= 10; ++k) f.expectFrame(k);
    f.expectFrame(5);  // more than history + 1 back
    EXPECT_EQ(f.seeks(), 1);
    f.expectFrame(6);
    f.expectFrame(7);
    EXPECT_EQ(f.seeks(), 1);
    f.expectFrame(30);  // far ahead of the decoded look-ahead
    EXPECT_EQ(f.seeks(), 2);
    f.expectFrame(31);
    f.expectFrame(12);
    EXPECT_EQ(f.seeks(), 3);
    EXPECT_EQ(f.cursor->nextIndex(), 13);
}

TEST(DriverCursor, FrameBeingProducedSkipsTheLookAheadWithoutSeeking) {
    Fake f(2, 3, kFrames, [](FakeSource& s) { s.holdAt = 2; });
    f.expectFrame(0);
    // Frame 1 is decoded ahead; the thread is inside the source's next() for
    // frame 2, held there until the request for frame 2 has been decided.
    zotest::waitForCount(f.counters->nexts, 3);
    std::thread opener([&] {
        while (f.cursor->nextIndex() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        f.counters->release();
    });
    f.expectFrame(2);
    opener.join();
    f.expectFrame(1);  // still in the ring, behind the read position now
    EXPECT_EQ(f.seeks(), 0);
}

TEST(DriverCursor, FramePointerAndTheIndexItYields) {
    Fake f;
    int32_t got = -1;
    const uint8_t* p = f.cursor->frame(4, got);
    EXPECT_EQ(got, 4);
    EXPECT_EQ(p[1], zotest::fakeByte(4, 1));
    EXPECT_EQ(f.cursor->nextIndex(), 5);
}

TEST(DriverCursor, IndexOutsideTheFramesIsRefusedAndChangesNothing) {
    Fake f;
    f.expectFrame(0);
    std::vector<uint8_t> buf(kBytes);
    EXPECT_EQ(errorOf([&] { f.cursor->copyFrame(-1, buf.data()); }), "zo_driver: seek(-1) outside [0,8)");
    EXPECT_EQ(errorOf([&] { f.cursor->copyFrame(kFrames, buf.data()); }), "zo_driver: seek(8) outside [0,8)");
    int32_t got = 0;
    EXPECT_EQ(errorOf([&] { f.cursor->frame(9, got); }), "zo_driver: seek(9) outside [0,8)");
    EXPECT_EQ(f.cursor->nextIndex(), 1);
    f.expectFrame(1);
    EXPECT_EQ(f.seeks(), 0);
}

TEST(DriverCursor, ShortSourceFailsEveryLaterCallWithItsText) {
    Fake f(2, 3, kFrames, [](FakeSource& s) { s.stopAfter = 5; });
    // Frames 0..3 are served before the thread can reach the end; frame 4
    // races with the failure, which wins over frames still in the ring.
    for (int32_t k = 0; k < 4; ++k) f.expectFrame(k);
    const std::string want =
        "zo_driver: fake ended after 5 frames, the manifest says NT=8 \u2014 a short driver is a session that "
        "stops part way through the loop, refusing";
    std::vector<uint8_t> buf(kBytes);
    int32_t got = 0;
    const std::string at4 = errorOf([&] { f.cursor->copyFrame(4, buf.data()); });
    EXPECT_TRUE(at4 == "(no throw)" || at4 == want) << at4;
    EXPECT_EQ(errorOf([&] { f.cursor->copyFrame(5, buf.data()); }), want);
    EXPECT_EQ(errorOf([&] { f.cursor->copyFrame(0, buf.data()); }), want);  // even a frame still in the ring
    EXPECT_EQ(errorOf([&] { f.cursor->frame(3, got); }), want);
    EXPECT_EQ(errorOf([&] { f.cursor->copyFrame(4, buf.data()); }), want);
}

TEST(DriverCursor, SourceFailuresAreStoredWithTheLayerPrefix) {
    {
        Fake f(2, 3, kFrames, [](FakeSource& s) {
            s.throwAt = 2;
            s.throwText = "zo_driver: bad frame";
        });
        f.expectFrame(0);
        std::vector<uint8_t> buf(kBytes);
        EXPECT_EQ(errorOf([&] { f.cursor->copyFrame(2, buf.data()); }), "zo_driver: zo_driver: bad frame");
        EXPECT_EQ(errorOf([&] { f.cursor->copyFrame(1, buf.data()); }), "zo_driver: zo_driver: bad frame");
    }
    {
        Fake f(2, 0, kFrames, [](FakeSource& s) { s.seekThrows = true; });
        std::vector<uint8_t> buf(kBytes);
        EXPECT_EQ(errorOf([&] { f.cursor->copyFrame(6, buf.data()); }), "zo_driver: seek failed: cannot seek");
        EXPECT_EQ(errorOf([&] { f.cursor->copyFrame(0, buf.data()); }), "zo_driver: seek failed: cannot seek");
    }
    {
        Fake f(2, 3, 0);  // an empty source fails at once
        std::vector<uint8_t> buf(kBytes);
        EXPECT_EQ(errorOf([&] { f.cursor->copyFrame(0, buf.data()); }), "zo_driver: seek(0) outside [0,0)");
    }
}

TEST(DriverCursor, LookAheadAndHistoryAreClamped) {
    // Look-ahead 0 acts as 1 and history -4 as 0: the ring holds two frames.
    Fake f(0, -4);
    for (int32_t k = 0; k < 5; ++k) f.expectFrame(k);
    zotest::waitForCount(f.counters->nexts, 6);                  // frame 5 is decoded ahead
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a thread that runs further
    EXPECT_EQ(f.counters->nexts.load(), 6);                      // never more than one frame ahead
    f.expectFrame(4);                          // the frame just yielded
    EXPECT_EQ(f.seeks(), 0);
    f.expectFrame(2);
    EXPECT_EQ(f.seeks(), 1);
}

TEST(DriverCursor, DestructionIsPromptWhetherIdleSlowOrFailed) {
    using clock = std::chrono::steady_clock;
    auto timeDestroy = [](Fake& f) {
        const auto t0 = clock::now();
        f.cursor.reset();
        return clock::now() - t0;
    };
    {
        Fake f;  // the thread waits for room in the ring
        zotest::waitForCount(f.counters->nexts, 2);
        EXPECT_LT(timeDestroy(f), std::chrono::milliseconds(500));
        EXPECT_TRUE(f.counters->destroyed.load());
    }
    {
        Fake f(2, 3, kFrames, [](FakeSource& s) { s.delay = std::chrono::milliseconds(200); });
        zotest::waitForCount(f.counters->nexts, 1);                  // mid-decode
        EXPECT_LT(timeDestroy(f), std::chrono::milliseconds(1500));  // finishes that one decode only
        EXPECT_LE(f.counters->nexts.load(), 2);
    }
    {
        Fake f(2, 3, kFrames, [](FakeSource& s) { s.throwAt = 0; });
        std::vector<uint8_t> buf(kBytes);
        EXPECT_EQ(errorOf([&] { f.cursor->copyFrame(0, buf.data()); }), "zo_driver: boom");
        EXPECT_LT(timeDestroy(f), std::chrono::milliseconds(500));
    }
}

TEST(DriverCursor, ConsumersOnSeveralThreads) {
    Fake f(2, 11, 30);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::vector<uint8_t> buf(kBytes);
            for (int32_t k = 0; k < 200; ++k) {
                const int32_t si = (k * (t + 1) + (t == 3 ? k % 7 : 0)) % 30;
                f.cursor->copyFrame(si, buf.data());
                if (buf[5] != zotest::fakeByte(si, 5)) ++bad;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
