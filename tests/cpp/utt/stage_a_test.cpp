// Stage A and the delivery into the ring on the demo avatar, through the
// exported calls: speech frames, chunks, ramps, idle frames, the silence gap,
// hybrid stepping, late frames skipped, interrupts, pulls, the paste stage's
// queue and failures that must not stop the session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "common/fixture.h"
#include "utt/utt_fixture.h"
#include "zo/bundle/identity.h"
#include "zo/bundle/manifest.h"
#include "zo/render/engine.h"
#include "zo/render/renderer.h"
#include "zo/utt/session.h"
#include "zo/zo.h"

using namespace utttest;
using testing::HasSubstr;
using zo::utt::UttSession;

namespace {

UttSession& S(zo_utt* s) { return *reinterpret_cast<UttSession*>(s); }

constexpr int kNtDemo = 8;

int countKind(const std::vector<Frame>& v, uint32_t kind) {
    int n = 0;
    for (const Frame& p : v) n += p.info.kind == kind;
    return n;
}

// True once `speech` speech frames came and an idle frame followed them.
auto idleAfterSpeech(int speech) {
    return [speech](const std::vector<Frame>& v) {
        return countKind(v, 1) >= speech && !v.empty() && v.back().info.kind == 0;
    };
}

void push(Live& live, const std::vector<int16_t>& pcm, bool end = true) {
    ASSERT_EQ(zo_utt_push_audio(live.session, pcm.data(), int32_t(pcm.size())), 1);
    if (end) zo_utt_end_utterance(live.session);
}

// The frames from the first speech frame on.
std::vector<Frame> fromSpeech(const std::vector<Frame>& v) {
    size_t at = 0;
    while (at < v.size() && v[at].info.kind != 1) ++at;
    return {v.begin() + long(at), v.end()};
}

// Parks stage A: in the ramp state with no ramp frame left it takes no
// audio, renders nothing and delivers no idle frame. The ring and the paste
// queue are then drained, so the test is the only one delivering.
void parkStageA(Live& live) {
    UttSession& s = S(live.session);
    s.state = zo::utt::kStateRamping;
    std::vector<uint8_t> buf(live.frameBytes());
    ASSERT_TRUE(eventually([&] {
        while (zo_utt_pull_frame(live.session, buf.data(), buf.size(), nullptr) == 1) {
        }
        std::lock_guard<std::mutex> g(s.lock);
        return s.pasteJobs.empty() && s.ringRead == s.ringWrite;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a composite in flight lands
    while (zo_utt_pull_frame(live.session, buf.data(), buf.size(), nullptr) == 1) {
    }
}

}  // namespace

TEST(UttStageA, SpeechFramesThenRampThenIdle) {
    zotest::ScopedEnv hybrid("ZO_UTT_HYBRID", nullptr);
    const auto& f = fixtures();
    // The audio-to-expression model decodes a block of frames per step; the
    // audio-to-motion model has every frame of a finished utterance ready at
    // once, so its rows come 24 and more at a time and the chunks run.
    for (const std::string& dir : {f.bundle, motionDir(f.bundle)}) {
        SCOPED_TRACE(dir);
        zo_utt_opts o{};
        o.motion_dir = dir.c_str();
        auto live = open(f.bundle, o);
        ASSERT_EQ(waitReady(live->session), 1);
        UttSession& s = S(live->session);
        const int frames = 50;
        push(*live, speech(640 * (frames - 1) + 1));
        const auto all = pullUntil(*live, idleAfterSpeech(frames));
        const auto v = fromSpeech(all);
        ASSERT_GE(v.size(), size_t(frames + 7));
        for (int i = 0; i < frames; ++i) {
            EXPECT_EQ(v[i].info.kind, 1u) << i;
            EXPECT_EQ(v[i].info.ordinal, i);
        }
        const std::vector<float>& target = s.xsTarget;
        int si = v[frames - 1].info.si;
        for (int k = 0; k < 6; ++k) {
            const Frame& r = v[frames + k];
            EXPECT_EQ(r.info.kind, 2u) << "ramp frame " << k;
            EXPECT_EQ(r.info.ordinal, -1);
            si = (si + 1) % kNtDemo;
            EXPECT_EQ(r.info.si, si) << "each ramp frame moves on one source frame";
        }
        const Frame& last = v[frames + 5];
        EXPECT_EQ(0, std::memcmp(last.kp, &target[size_t(last.info.si) * 63], sizeof last.kp))
            << "the last ramp frame is exactly on the drive target";
        EXPECT_NE(0, std::memcmp(v[frames].kp, &target[size_t(v[frames].info.si) * 63], sizeof last.kp));
        EXPECT_EQ(v[frames + 6].info.kind, 0u);
        EXPECT_EQ(v[frames + 6].info.si, (si + 1) % kNtDemo);
        for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].info.seq, all[i - 1].info.seq + 1);

        // The first frame alone through the director, then chunks of 24
        // while 24 rows are ready, the rest singly.
        const int chunks = s.steadyRenderer->runCount() - 1;  // less the warm-up render
        const int singles = reinterpret_cast<zo::Engine*>(live->engine)->directorPtr->runCount() - 1 - 6;
        EXPECT_GE(singles, 1);
        EXPECT_EQ(singles + 24 * chunks, frames) << singles << " single frames, " << chunks << " chunks";
        if (s.a2xMode == 0) {
            EXPECT_GE(chunks, 1);
        }
        zo_utt_stats st{};
        zo_utt_get_stats(live->session, &st);
        EXPECT_EQ(st.utterances, 1);
        EXPECT_EQ(st.speech_frames_pulled, frames);
        EXPECT_GT(st.first_frame_ms, 0);
        EXPECT_GT(st.frame_ms_avg, 0);
        EXPECT_EQ(st.state, 0);
    }
}

TEST(UttStageA, NoRampWithoutTargets) {
    auto live = open(fixtures().bundle);
    ASSERT_EQ(waitReady(live->session), 1);
    S(live->session).xsTarget.clear();  // as a motion directory without xs_target.bin leaves it
    push(*live, speech(640 * 5));
    const auto v = fromSpeech(pullUntil(*live, idleAfterSpeech(5)));
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(countKind(v, 2), 0);
}

TEST(UttStageA, AudioBeforeReadyIsDiscarded) {
    auto live = open(fixtures().bundle);
    UttSession& s = S(live->session);
    push(*live, speech(640 * 10));
    // Stage A decides when it takes the audio, under the session lock: the
    // case holds when the model was still missing once the audio was taken.
    bool early = false;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(s.lock);
        early = s.model == nullptr;
        return s.pendingAudio.empty();
    }));
    ASSERT_EQ(waitReady(live->session), 1);
    if (!early) GTEST_SKIP() << "the model was ready before stage A took the audio";
    const auto v = pullUntil(*live, [](const std::vector<Frame>& f) { return f.size() >= 30; });
    EXPECT_EQ(countKind(v, 1), 0);
    zo_utt_stats st{};
    zo_utt_get_stats(live->session, &st);
    EXPECT_EQ(st.utterances, 0);
}

TEST(UttStageA, AudioDuringARampStartsTheNextUtterance) {
    auto live = open(fixtures().bundle);
    ASSERT_EQ(waitReady(live->session), 1);
    UttSession& s = S(live->session);
    push(*live, speech(640 * 4));
    // Nothing is pulled: the ring takes the 4 speech frames and the first 4
    // ramp frames, and stage A stays in its ramp.
    ASSERT_TRUE(eventually([&] { return s.state == zo::utt::kStateRamping; }));
    push(*live, speech(640 * 3, 7));
    const auto v = fromSpeech(pullUntil(*live, [](const std::vector<Frame>& f) {
        return countKind(f, 1) >= 7 && f.back().info.kind == 0 && countKind(f, 2) >= 12;
    }));
    // The whole ramp comes first, then the new utterance from ordinal 0. When
    // the audio model has not finished the new utterance's first rows by the
    // end of the ramp, idle frames fill the time between.
    ASSERT_GE(v.size(), 13u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(v[k].info.ordinal, k);
    for (int k = 4; k < 10; ++k) EXPECT_EQ(v[k].info.kind, 2u) << k;
    size_t next = 10;
    while (next < v.size() && v[next].info.kind == 0) ++next;
    ASSERT_GE(v.size(), next + 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(v[next + k].info.kind, 1u);
        EXPECT_EQ(v[next + k].info.ordinal, k);
    }
    zo_utt_stats st{};
    zo_utt_get_stats(live->session, &st);
    EXPECT_EQ(st.utterances, 2);
}

TEST(UttStageA, SilenceGapEndsAnUtterance) {
    struct Case {
        double gap;
        bool endsAlone;
    };
    for (const Case& c : {Case{0, true}, Case{-1, false}}) {
        zo_utt_opts o{};
        o.gap_s = c.gap;
        auto live = open(fixtures().bundle, o);
        ASSERT_EQ(waitReady(live->session), 1);
        push(*live, speech(640 * 3), false);
        const auto pushed = std::chrono::steady_clock::now();
        auto v = pullUntil(*live, [&](const std::vector<Frame>& f) {
            return countKind(f, 2) > 0 || std::chrono::steady_clock::now() - pushed > std::chrono::milliseconds(1500);
        });
        if (c.endsAlone) {
            ASSERT_GT(countKind(v, 2), 0);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pushed).count();
            EXPECT_GE(ms, 600.0) << "the ramp waits for the 600 ms gap";
        } else {
            EXPECT_EQ(countKind(v, 2), 0) << "no end without the end call";
            const int early = countKind(v, 1);
            EXPECT_LT(early, 3) << "the model holds the last frames until the end";
            zo_utt_end_utterance(live->session);
            v = pullUntil(*live, [](const std::vector<Frame>& f) { return countKind(f, 2) >= 6; });
            EXPECT_EQ(early + countKind(v, 1), 3);
        }
    }
}

TEST(UttStageA, HybridStepping) {
    struct Step {
        bool active;
        int64_t queued;
        int32_t want;
    };
    // 3 at the start, 24 from a sum of 24, still 24 at 12, 3 again at 11.
    const Step steps[] = {{true, 0, 3},   {true, 23, 3},  {true, 24, 24}, {true, 30, 24}, {true, 12, 24},
                          {true, 11, 3},  {true, 23, 3},  {true, 40, 24}, {false, 0, 24}, {false, 50, 24},
                          {true, 5, 3},   {false, 30, 3}};
    int32_t high = 0;
    for (const Step& st : steps)
        EXPECT_EQ(zo::utt::hybridEagerStep(high, st.active, st.queued), st.want) << st.queued << " " << st.active;

    zo_utt_opts o{};
    o.hybrid = -2;
    auto live = open(fixtures().bundle, o);
    ASSERT_EQ(waitReady(live->session), 1);
    push(*live, speech(640 * 40));
    const auto v = fromSpeech(pullUntil(*live, idleAfterSpeech(40)));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(v[i].info.ordinal, i);
}

TEST(UttStageA, LateFramesAreSkippedButNotTheFirstOrTheLast) {
    zotest::ScopedEnv hybrid("ZO_UTT_HYBRID", nullptr);
    auto live = open(fixtures().bundle);
    ASSERT_EQ(waitReady(live->session), 1);
    const int frames = 40;
    std::string err;
    std::vector<Frame> v;
    err = captureStderr([&] {
        push(*live, speech(640 * frames));
        // The host is already 10 frames into the audio and keeps playing.
        const auto t0 = std::chrono::steady_clock::now();
        auto report = [&] {
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            zo_utt_set_playout_position(live->session, 6400 + int64_t(ms * 16));
        };
        report();
        v = pullUntil(*live, [&](const std::vector<Frame>& f) {
            report();
            return !f.empty() && f.back().info.kind == 2;
        });
    });
    std::vector<int> ordinals;
    for (const Frame& p : v)
        if (p.info.kind == 1) ordinals.push_back(p.info.ordinal);
    ASSERT_FALSE(ordinals.empty());
    EXPECT_EQ(ordinals.front(), 0) << "ordinal 0 is never skipped";
    EXPECT_EQ(ordinals.back(), frames - 1) << "the last frame with motion is always rendered";
    const int skipped = frames - int(ordinals.size());
    EXPECT_GE(skipped, 5);
    int64_t total = 0, sample = 0;
    double latency = 0;
    EXPECT_EQ(zo_utt_playout_stats(live->session, &total, &sample, &latency), 1);
    EXPECT_EQ(total, skipped);
    EXPECT_THAT(err, HasSubstr("[zo-skip] utterance complete: ordinals=40 rendered=" +
                               std::to_string(ordinals.size()) + " skipped=" + std::to_string(skipped) +
                               " (late: their audio had gone out) latency="));
    EXPECT_THAT(err, HasSubstr(" ms total=" + std::to_string(skipped) + "\n"));
}

TEST(UttStageA, LatencyCountsOnlyFramesNotAheadOfThePlayer) {
    auto live = open(fixtures().bundle);
    UttSession& s = S(live->session);
    std::lock_guard<std::mutex> g(s.lock);
    EXPECT_FALSE(s.latencyAtEnqueue(1, 5)) << "no position reported";
    s.positionReported = true;
    {
        std::lock_guard<std::mutex> p(s.positionLock);
        s.hostPositionKnown = true;
        s.hostPosition = 3200 + 640 * 10;  // 5 frames into an utterance that began at sample 6400
        s.playoutBaseSample = 6400;
        s.hostPositionMs = zo::utt::steadyNowMs();
    }
    s.playout.set(3200, zo::utt::steadyNowMs());
    struct Case {
        int32_t kind, ordinal;
        bool want;
    };
    for (const Case& c : {Case{1, 5, true}, Case{1, 6, true}, Case{1, 2, true}, Case{1, 7, false}, Case{0, 2, false},
                          Case{2, -1, false}}) {
        s.playout.pushed(c.ordinal, zo::utt::steadyNowMs() - 100);
        EXPECT_EQ(s.latencyAtEnqueue(c.kind, c.ordinal), c.want) << c.kind << " " << c.ordinal;
    }
    EXPECT_GE(s.playout.latencyMs(), -1.0);
    {
        std::lock_guard<std::mutex> p(s.positionLock);
        s.hostPositionMs = zo::utt::steadyNowMs() - 1500;  // a stale report counts
    }
    EXPECT_TRUE(s.latencyAtEnqueue(1, 30));
}

TEST(UttStageA, InterruptRampsFromTheFrameFrame) {
    auto live = open(fixtures().bundle);
    ASSERT_EQ(waitReady(live->session), 1);
    push(*live, speech(640 * 60));
    const auto before = pullUntil(*live, [](const std::vector<Frame>& f) { return countKind(f, 1) >= 1; });
    const int si = before.back().info.si;
    zo_utt_interrupt(live->session);
    EXPECT_EQ(zo_utt_frames_available(live->session), 0) << "the ring empties at once";
    const auto after = pullUntil(*live, [](const std::vector<Frame>& f) { return f.size() >= 6; });
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(after[k].info.kind, 2u) << k;
        EXPECT_EQ(after[k].info.si, (si + 1 + k) % kNtDemo);
    }
    EXPECT_EQ(after[4].info.kind, 0u);
    EXPECT_EQ(after[4].info.si, (si + 5) % kNtDemo);
    EXPECT_EQ(countKind(after, 1), 0);
    int64_t sample = 0;
    zo_utt_playout_stats(live->session, nullptr, &sample, nullptr);
    EXPECT_EQ(sample, -1);
}

TEST(UttStageA, InterruptBeforeAnyPullGoesIdle) {
    auto live = open(fixtures().bundle);
    ASSERT_EQ(waitReady(live->session), 1);
    UttSession& s = S(live->session);
    push(*live, speech(640 * 30));
    ASSERT_TRUE(eventually([&] { return s.state == zo::utt::kStateSpeaking; }));
    zo_utt_interrupt(live->session);
    EXPECT_EQ(zo_utt_frames_available(live->session), 0);
    const auto after = pullUntil(*live, [](const std::vector<Frame>& f) { return f.size() >= 3; });
    for (const Frame& p : after) EXPECT_EQ(p.info.kind, 0u);
}

TEST(UttPull, ShortBufferKeepsTheFrameAndInfoIsOptional) {
    auto live = open(fixtures().bundle);
    UttSession& s = S(live->session);
    ASSERT_TRUE(eventually([&] { return zo_utt_frames_available(live->session) > 0; }));
    int64_t seq;
    {
        std::lock_guard<std::mutex> g(s.lock);
        seq = s.ring[s.ringRead % 8].seq;
    }
    std::vector<uint8_t> buf(live->frameBytes());
    EXPECT_EQ(zo_utt_pull_frame(live->session, buf.data(), buf.size() - 1, nullptr), 0);
    EXPECT_STREQ(zo_utt_last_error(), "zo_utt_pull_frame: buffer too small");
    zo_utt_frame_info info{};
    info.reserved = 77;
    EXPECT_EQ(zo_utt_pull_frame(live->session, buf.data(), buf.size(), &info), 1);
    EXPECT_EQ(info.seq, seq);
    EXPECT_EQ(info.kind, 0u);
    EXPECT_EQ(info.ordinal, -1);
    EXPECT_EQ(info.reserved, 77) << "the last 4 bytes are not written";
    ASSERT_TRUE(eventually([&] { return zo_utt_frames_available(live->session) > 0; }));
    EXPECT_EQ(zo_utt_pull_frame(live->session, buf.data(), buf.size(), nullptr), 1);
    zo_utt_stats st{};
    zo_utt_get_stats(live->session, &st);
    EXPECT_EQ(st.frames_pulled, 2);
}

TEST(UttDeliver, AFullRingBlocksUntilAPullOrAnInterrupt) {
    zotest::ScopedEnv paste("ZO_UTT_PIPELINE_PASTE", "0");
    auto live = open(fixtures().bundle);
    UttSession& s = S(live->session);
    parkStageA(*live);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(s.deliver(nullptr, 0, i % kNtDemo, -1, nullptr, nullptr, -1));
    auto ninth = std::async(std::launch::async, [&] { return s.deliver(nullptr, 0, 3, -1, nullptr, nullptr, -1); });
    EXPECT_EQ(ninth.wait_for(std::chrono::milliseconds(60)), std::future_status::timeout);
    std::vector<uint8_t> buf(live->frameBytes());
    EXPECT_EQ(zo_utt_pull_frame(live->session, buf.data(), buf.size(), nullptr), 1);
    EXPECT_TRUE(ninth.get());
    EXPECT_EQ(zo_utt_frames_available(live->session), 8);
    auto tenth = std::async(std::launch::async, [&] { return s.deliver(nullptr, 0, 3, -1, nullptr, nullptr, -1); });
    EXPECT_EQ(tenth.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    {
        // An interrupt that stage A has not taken up yet refuses the frame.
        std::lock_guard<std::mutex> g(s.lock);
        ++s.interruptGen;
    }
    EXPECT_FALSE(tenth.get());
    {
        std::lock_guard<std::mutex> g(s.lock);
        --s.interruptGen;
    }
}

TEST(UttDeliver, APasteJobPastTheQueueBoundWaits) {
    // The paste queue holds 8 jobs, or a whole chunk of the steady-chunk
    // director (24 frames) when the avatar has one.
    zotest::ScopedEnv paste("ZO_UTT_PIPELINE_PASTE", "1");
    const struct {
        std::string bundle;
        int32_t bound;
    } cases[] = {{fixtures().noSteady, 8}, {fixtures().bundle, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        auto live = open(c.bundle);
        UttSession& s = S(live->session);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(s.lock);
            return s.model != nullptr;
        })) << "warm-up";
        parkStageA(*live);
        {
            std::lock_guard<std::mutex> g(s.lock);
            ASSERT_EQ(s.pasteQueueMax, c.bound);
        }
        // 8 frames fill the ring, the paste stage holds one more and `bound`
        // wait in its queue: all of them are taken without a pull.
        for (int i = 0; i < 8 + 1 + c.bound; ++i) EXPECT_TRUE(s.deliver(nullptr, 0, 1, -1, nullptr, nullptr, -1)) << i;
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(s.lock);
            return s.pasteJobs.size() == size_t(c.bound) && s.ringWrite - s.ringRead == 8;
        }));
        auto next = std::async(std::launch::async, [&] { return s.deliver(nullptr, 0, 1, -1, nullptr, nullptr, -1); });
        EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "the next job waits";
        std::vector<uint8_t> buf(live->frameBytes());
        EXPECT_EQ(zo_utt_pull_frame(live->session, buf.data(), buf.size(), nullptr), 1);
        EXPECT_TRUE(next.get()) << "a pull makes room all the way back";
    }
}

TEST(UttDeliver, AFailedCompositeIsRecordedAndTheSessionGoesOn) {
    for (const char* paste : {"0", "1"}) {
        zotest::ScopedEnv env("ZO_UTT_PIPELINE_PASTE", paste);
        auto live = open(fixtures().bundle);
        UttSession& s = S(live->session);
        parkStageA(*live);
        // A source index the driver video does not have: the driver copy throws.
        EXPECT_TRUE(s.deliver(nullptr, 0, 1000, -1, nullptr, nullptr, -1)) << "counted as taken";
        char text[256] = {};
        ASSERT_TRUE(eventually([&] { return zo_utt_render_status(live->session, text, sizeof text, nullptr) == -1; }))
            << paste;
        EXPECT_THAT(text, testing::StartsWith("ep=cpu paste: ")) << paste;
        EXPECT_EQ(zo_utt_frames_available(live->session), 0) << "the slot is not published";
        EXPECT_TRUE(s.deliver(nullptr, 0, 2, -1, nullptr, nullptr, -1));
        EXPECT_TRUE(eventually([&] { return zo_utt_frames_available(live->session) == 1; })) << paste;
    }
}

TEST(UttDeliver, PipelinePasteOnAndOffGiveTheSamePixels) {
    zotest::ScopedEnv onset("ZO_UTT_ONSET_SI", "0");
    zotest::ScopedEnv hybrid("ZO_UTT_HYBRID", nullptr);
    const auto pcm = speech(640 * 30);
    std::vector<std::vector<Frame>> runs;
    for (const char* paste : {"0", "1"}) {
        zotest::ScopedEnv env("ZO_UTT_PIPELINE_PASTE", paste);
        auto live = open(fixtures().bundle);
        ASSERT_EQ(waitReady(live->session), 1);
        EXPECT_EQ(S(live->session).pipelinePaste, paste[0] == '1');
        push(*live, pcm);
        runs.push_back(fromSpeech(pullUntil(*live, idleAfterSpeech(30), true)));
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t i = 0; i < runs[0].size(); ++i) {
        EXPECT_EQ(runs[0][i].info.kind, runs[1][i].info.kind) << i;
        EXPECT_EQ(runs[0][i].info.si, runs[1][i].info.si) << i;
        EXPECT_TRUE(runs[0][i].pixels == runs[1][i].pixels) << "frame " << i;
    }
    // Speech moves the mouth: the speech frames are not all alike.
    int differing = 0;
    for (int i = 1; i < 30; ++i) differing += runs[0][i].pixels != runs[0][i - 1].pixels;
    EXPECT_GT(differing, 20);
}

TEST(UttStageA, RowsNamingNoSourceFrameAreDropped) {
    // A motion model over 12 source frames on an avatar of 8: its walk leaves
    // the avatar's frames.
    zotest::TempDir dir;
    zotest::runAvatarGen("'" + dir.path() + "/m' --opts '{\"nt\": 12}'", "avatargen.motion");
    zotest::ScopedEnv onset("ZO_UTT_ONSET_SI", "6");
    const std::string m = dir.path() + "/m";
    zo_utt_opts o{};
    o.motion_dir = m.c_str();
    auto live = open(fixtures().bundle, o);
    ASSERT_EQ(waitReady(live->session), 1);
    push(*live, speech(640 * 12));
    const auto v = pullUntil(*live, [](const std::vector<Frame>& f) {
        return countKind(f, 1) >= 1 && f.back().info.kind == 0 && f.size() > 12;
    });
    for (const Frame& p : v) EXPECT_LT(p.info.si, kNtDemo);
    char text[256] = {};
    int64_t count = 0;
    EXPECT_EQ(zo_utt_render_status(live->session, text, sizeof text, &count), -1);
    EXPECT_GE(count, 1);
    EXPECT_THAT(text, testing::MatchesRegex("ep=cpu render: keypoint row names source frame [0-9]+, outside \\[0, 8\\) .* "
                                            "row dropped"));
    EXPECT_LT(countKind(v, 1), 12);
}

TEST(UttStageA, IdleFramesOnlyIntoAnEmptyRingAndQueue) {
    // Inline, an idle frame is made only into an empty ring. With the paste
    // stage, a job the stage has taken is in neither the ring nor the queue,
    // so one more idle frame may be made while it is composited.
    for (const char* paste : {"0", "1"}) {
        zotest::ScopedEnv env("ZO_UTT_PIPELINE_PASTE", paste);
        auto live = open(fixtures().bundle);
        UttSession& s = S(live->session);
        const int most = paste[0] == '1' ? 2 : 1;
        int64_t seq = 0;
        int32_t si = 0;
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(eventually([&] { return zo_utt_frames_available(live->session) >= 1; })) << paste;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int waiting = zo_utt_frames_available(live->session);
            EXPECT_GE(waiting, 1);
            EXPECT_LE(waiting, most) << paste;
            {
                std::lock_guard<std::mutex> g(s.lock);
                EXPECT_TRUE(s.pasteJobs.empty());
            }
            std::vector<uint8_t> buf(live->frameBytes());
            zo_utt_frame_info info{};
            while (zo_utt_pull_frame(live->session, buf.data(), buf.size(), &info) == 1) {
                EXPECT_EQ(info.kind, 0u);
                EXPECT_EQ(info.seq, seq++);
                EXPECT_EQ(info.si, si) << "the idle walk moves on one frame per idle frame";
                si = (si + 1) % kNtDemo;
            }
        }
    }
}

TEST(UttStageA, AFailingRenderIsRetriedAndReported) {
    const auto& f = fixtures();
    auto live = std::make_unique<Live>();
    live->engine = zo_create(f.coneGather.c_str(), "render", 1, "");
    ASSERT_NE(live->engine, nullptr) << zo_last_error();
    // Every source frame's prior holds 4.0: the director's cone fails on it.
    zo::Identity& id = reinterpret_cast<zo::Engine*>(live->engine)->identity;
    ASSERT_TRUE(id.hasRawPrior());
    std::fill(id.rawPrior.data.get(), id.rawPrior.data.get() + id.rawPrior.bytes / 2, uint16_t(0x4400));
    live->session = zo_utt_open(live->engine, f.coneGather.c_str());
    ASSERT_NE(live->session, nullptr) << zo_utt_last_error();
    ASSERT_EQ(waitReady(live->session), 1) << "a failed warm-up render is not a failed warm-up";
    char text[512] = {};
    int64_t first = 0, later = 0;
    EXPECT_EQ(zo_utt_render_status(live->session, text, sizeof text, &first), 0);
    EXPECT_THAT(text, testing::StartsWith("ep=cpu warm-up: Renderer: the hoisted source cone failed in ORT"));
    push(*live, speech(640 * 5));
    ASSERT_TRUE(eventually([&] { return zo_utt_render_status(live->session, text, sizeof text, &first) == -1; }));
    EXPECT_THAT(text, testing::StartsWith("ep=cpu render: Renderer: the hoisted source cone failed in ORT"));
    ASSERT_TRUE(eventually([&] {
        zo_utt_render_status(live->session, nullptr, 0, &later);
        return later > first + 3;
    })) << "the same frame is tried again and again";
    std::vector<uint8_t> buf(live->frameBytes());
    zo_utt_frame_info info{};
    while (zo_utt_pull_frame(live->session, buf.data(), buf.size(), &info) == 1) EXPECT_NE(info.kind, 1u);
    // An interrupt abandons the utterance: idle frames come again.
    zo_utt_interrupt(live->session);
    const auto v = pullUntil(*live, [](const std::vector<Frame>& got) { return got.size() >= 3; });
    for (const Frame& fr : v) EXPECT_EQ(fr.info.kind, 0u);
}

TEST(UttStageA, AFailingChunkIsRenderedFrameByFrame) {
    const auto& f = fixtures();
    const std::string motion = motionDir(f.bundle);
    zo_utt_opts o{};
    o.motion_dir = motion.c_str();
    auto live = open(f.bundle, o);
    ASSERT_EQ(waitReady(live->session), 1);
    UttSession& s = S(live->session);
    // A steady-chunk director whose every run fails: the same graph with a
    // cone that fails on this identity's prior values of 4.0.
    zo::Manifest manifest;
    zo::loadManifest(manifest, f.coneGather, 0);
    zo::Identity identity(manifest);
    std::fill(identity.rawPrior.data.get(), identity.rawPrior.data.get() + identity.rawPrior.bytes / 2,
              uint16_t(0x4400));
    zo::Renderer::load(s.steadyRenderer, manifest, identity, "b24_fp32", 1, "");
    ASSERT_EQ(s.steadyRenderer->batch(), 24);
    push(*live, speech(640 * 50));
    const auto v = fromSpeech(pullUntil(*live, idleAfterSpeech(50)));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(v[i].info.ordinal, i) << "every frame still comes, singly";
    char text[512] = {};
    int64_t count = 0;
    EXPECT_EQ(zo_utt_render_status(live->session, text, sizeof text, &count), 0) << "not fatal";
    EXPECT_GE(count, 1);
    EXPECT_THAT(text, testing::StartsWith("ep=cpu b24 chunk: "));
    live.reset();  // the session and its steady-chunk director go before the identity they read
}
