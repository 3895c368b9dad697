// The teeth borrow in live sessions of the demo avatar: attach refusals,
// the inline and threaded routes frame by frame, the failure latch and
// re-attaching while the session speaks.
//
// Frame-by-frame cases hand crops to the session's delivery directly while
// stage A is quiet: with no audio and at least one frame waiting in the ring
// stage A delivers nothing, so the test thread is the only producer.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fixture.h"
#include "utt/teeth_fixture.h"
#include "zo/render/engine.h"
#include "zo/utt/session.h"
#include "zo/utt/teeth_route.h"
#include "zo/utt/teeth_set.h"
#include "zo/zo.h"

namespace {

using namespace teethlive;
using zo::utt::UttSession;

const std::string kPrefix = "zo_utt_tessera_attach: ";
constexpr int32_t kMarkSi = 24;

UttSession& S(zo_utt* s) { return *reinterpret_cast<UttSession*>(s); }

bool waitFor(const std::function<bool()>& cond, double seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Frame {
    zo_utt_frame_info info{};
    std::vector<uint8_t> rgb;
};

// One rendered crop with the driving keypoints it was rendered from.
struct Crop {
    int32_t si = 0;
    std::vector<float> planes;
    std::vector<float> kp;
};

class TeethLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new zotest::TempDir;
        bundle_ = *dir_ / "demo";
        zotest::runAvatarGen("'" + bundle_ + "'" + kDemoArgs);
        zotest::runAvatarGen("'" + *dir_ / "encoders" + "'", "avatargen.audio_encoders");
        ::setenv("W2V_ONNX", (*dir_ / "encoders/audio_encoder.onnx").c_str(), 1);
        ::setenv("VANTORIX_ENGINE_QUIET", "1", 1);  // one borrow line per attach
        members_ = new Members(bundle_);
        // One thread: ONNX Runtime starts no pool of its own (its threads are
        // not instrumented for ThreadSanitizer).
        engine_ = zo_create(bundle_.c_str(), "render", 1, nullptr);
        ASSERT_NE(engine_, nullptr) << zo_last_error();
        renderCrops();
    }
    static void TearDownTestSuite() {
        zo_destroy(engine_);
        delete members_;
        delete dir_;
    }

    // Crops of frames 0..5 with the mouth opening and closing, rendered by
    // the engine's director before any session uses it.
    static void renderCrops() {
        zo::Engine& e = *reinterpret_cast<zo::Engine*>(engine_);
        const int32_t nt = e.manifest.nt, side = e.manifest.crop;
        const std::string xsBytes = zotest::readFile(bundle_ + "/xs_target.bin");
        ASSERT_EQ(xsBytes.size(), size_t(nt) * 63 * 4);
        const float* xs = reinterpret_cast<const float*>(xsBytes.data());
        for (int k = 0; k < 6; ++k) {
            Crop c;
            c.si = k % nt;
            c.kp.assign(xs + 63 * size_t(c.si), xs + 63 * size_t(c.si + 1));
            const float open = 0.02f * float(k % 3);
            for (int row = 15; row < 18; ++row) c.kp[3 * row + 1] -= open / 2;
            for (int row = 18; row < 21; ++row) c.kp[3 * row + 1] += open;
            const float* out = e.director().render(&c.si, xs + 63 * size_t(c.si), c.kp.data(), 1);
            c.planes.assign(out, out + size_t(3) * side * side);
            crops_.push_back(std::move(c));
        }
    }

    struct Live {
        zo_utt* s = nullptr;
        Live(bool pipelinePaste, bool teeth, const std::string& motionDir = bundle_) {
            zotest::ScopedEnv pipe("ZO_UTT_PIPELINE_PASTE", pipelinePaste ? "1" : "0");
            s = zo_utt_open(engine_, motionDir.c_str());
            if (!s) throw std::runtime_error(zo_utt_last_error());
            // Stage A puts an idle frame (or two) into the empty ring and then
            // waits while it holds any.
            if (!waitFor([&] { return zo_utt_frames_available(s) >= 1; }))
                throw std::runtime_error("no idle frame");
            settle();
            if (teeth) {
                const std::string err = Attach(*members_).run(s);
                if (!err.empty()) throw std::runtime_error(err);
            }
        }
        ~Live() { zo_utt_destroy(s); }
        UttSession& session() const { return S(s); }
        // Waits until no job is on its way to the ring and the ring holds
        // the same frames twice in a row.
        void settle() {
            int64_t last = -1;
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::lock_guard<std::mutex> g(session().lock);
                const int64_t n = session().ringWrite - session().ringRead;
                if (session().pasteJobs.empty() && session().teethJobs.empty() && n == last) return;
                last = n;
            }
        }
        int64_t composed() const { return statsOf(s).composed; }
        bool deliverCrop(const Crop& c, int32_t ordinal, const float* kp = nullptr) {
            return session().deliver(c.planes.data(), zo::utt::kSpeech, c.si, ordinal, kp ? kp : c.kp.data(),
                                     nullptr, 640 * int64_t(ordinal));
        }
        bool deliverIdle(int32_t si) { return session().deliver(nullptr, zo::utt::kIdle, si, -1, nullptr, nullptr, -1); }
        bool waitFrames(int n) {
            return waitFor([&] { return zo_utt_frames_available(s) >= n; });
        }
        // The next n frames, waiting for each.
        std::vector<Frame> pull(size_t n) {
            std::vector<Frame> out;
            while (out.size() < n) {
                Frame f;
                f.rgb.resize(size_t(session().width) * session().height * 3);
                if (!waitFor([&] { return zo_utt_pull_frame(s, f.rgb.data(), f.rgb.size(), &f.info) == 1; }))
                    break;
                out.push_back(std::move(f));
            }
            return out;
        }
        // Frames until n of ours came out: speech frames and idle frames of
        // source frame kMarkSi, which stage A's own idle frames (source
        // frames 0, 1, 2, ... one after the other) do not reach in a test.
        std::vector<Frame> ours(size_t n) {
            std::vector<Frame> out;
            while (out.size() < n) {
                std::vector<Frame> one = pull(1);
                if (one.empty()) break;
                if (one[0].info.kind == zo::utt::kSpeech || one[0].info.si == kMarkSi) out.push_back(std::move(one[0]));
            }
            return out;
        }
    };

    static inline zotest::TempDir* dir_ = nullptr;
    static inline std::string bundle_;
    static inline Members* members_ = nullptr;
    static inline zo_engine* engine_ = nullptr;
    static inline std::vector<Crop> crops_;
};

// ---- attach -----------------------------------------------------------------

TEST_F(TeethLive, AttachRefusalsInOrder) {
    Live live(false, false);
    const Attach good(*members_);
    int32_t incoherent[12];
    std::memcpy(incoherent, good.stamp, sizeof incoherent);
    incoherent[4] = 1000;  // a window wider than the canvas
    const int32_t smallCanvas[12] = {64, 64, 20, 36, 24, 16, 4, 4, 12, 4, 20, 2};
    const double farCanon[2] = {good.cCanon[0], good.cCanon[1] - 48};
    const std::string nullMember = kPrefix + "a required member is null \u2014 this ABI has no partial-attach state";
    struct Case {
        const char* name;
        std::function<void(Attach&)> edit;
        std::string want;
        bool prefixOnly;
    };
    const Case cases[] = {
        {"bank", [](Attach& a) { a.bank = nullptr; }, nullMember, false},
        {"cent", [](Attach& a) { a.cent = nullptr; }, nullMember, false},
        {"c_canon", [](Attach& a) { a.cCanon = nullptr; }, nullMember, false},
        {"aperture", [](Attach& a) { a.aperture = nullptr; }, nullMember, false},
        {"stamp", [](Attach& a) { a.stamp = nullptr; }, nullMember, false},
        {"head_pt", [](Attach& a) { a.headPt = nullptr; }, nullMember, false},
        {"head_json", [](Attach& a) { a.headJson = nullptr; }, nullMember, false},
        {"manifest_json", [](Attach& a) { a.manifestJson = nullptr; }, nullMember, false},
        {"no donors before the stamp",
         [&](Attach& a) {
             a.nDonors = 0;
             a.stamp = incoherent;
         },
         kPrefix + "n_donors <= 0", false},
        {"incoherent stamp", [&](Attach& a) { a.stamp = incoherent; },
         kPrefix + "teeth: GeometryStamp incoherent: ", true},
        {"canvas other than the crop", [&](Attach& a) { a.stamp = smallCanvas; },
         kPrefix + "bank canvas 64x64 != this bundle's render crop 128", false},
        {"head settings", [](Attach& a) { a.headJson = "{}"; }, kPrefix + "teeth: ", true},
        {"negative head length", [](Attach& a) { a.headPtLen = -1; },
         kPrefix + "cannot create std::vector larger than max_size()", false},
        {"no corpus geometry matches", [&](Attach& a) { a.cCanon = farCanon; },
         kPrefix + "teeth-pi: no corpus pi geometry matches this bank's c_canon", true},
    };
    auto refuseAll = [&](const Stats& before, const std::string& geometry,
                         const std::shared_ptr<zo::utt::TeethSet>& armed) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Attach a = good;
            c.edit(a);
            const std::string err = a.run(live.s);
            if (c.prefixOnly)
                EXPECT_EQ(err.rfind(c.want, 0), 0u) << err;
            else
                EXPECT_EQ(err, c.want);
            // Nothing buffered for a null buffer or a size below 1.
            EXPECT_EQ(a(live.s, nullptr, 64), 1);
            char untouched[4] = {'x', 'x', 'x', 'x'};
            EXPECT_EQ(a(live.s, untouched, 0), 1);
            EXPECT_EQ(std::string(untouched, 4), "xxxx");
            EXPECT_EQ(statsOf(live.s), before);
            EXPECT_EQ(geometryOf(live.s), geometry);
            std::lock_guard<std::mutex> g(live.session().lock);
            EXPECT_EQ(live.session().borrow, armed);
        }
    };
    EXPECT_EQ(good.run(nullptr), kPrefix + "null session");
    refuseAll(Stats{0, 0, 0, ""}, "", nullptr);
    ASSERT_EQ(good.run(live.s), "");
    std::shared_ptr<zo::utt::TeethSet> armed;
    {
        std::lock_guard<std::mutex> g(live.session().lock);
        armed = live.session().borrow;
    }
    refuseAll(Stats{1, 0, 0, ""}, "v1", armed);
    // The demo avatar has no steady-chunk model: the pass has counted no
    // synthesis yet.
    double mean = -1;
    EXPECT_EQ(zo_utt_tessera_synth_w(live.s, &mean, nullptr, nullptr), 0);
    EXPECT_EQ(mean, -1);
}

TEST_F(TeethLive, AttachNeedsXsTarget) {
    // The motion directory without xs_target.bin: every other member there.
    const std::string motion = *dir_ / "motion-no-xs";
    std::filesystem::create_directories(motion);
    for (const auto& entry : std::filesystem::directory_iterator(bundle_))
        if (entry.path().filename() != "xs_target.bin")
            std::filesystem::create_symlink(entry.path(), motion + "/" + entry.path().filename().string());
    Live live(false, false, motion);
    EXPECT_EQ(Attach(*members_).run(live.s),
              kPrefix +
                  "xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame cannot be identified "
                  "\u2014 refusing to arm the borrow against the manifest's compose-field geometry");
    EXPECT_EQ(statsOf(live.s), (Stats{0, 0, 0, ""}));
}

TEST_F(TeethLive, TwoAttachesStartOneThread) {
    Live live(true, true);
    UttSession& s = live.session();
    const std::thread::id first = s.teethThread.get_id();
    EXPECT_NE(first, std::thread::id());
    ASSERT_EQ(Attach(*members_).run(live.s), "");
    EXPECT_EQ(s.teethThread.get_id(), first);
    EXPECT_EQ(geometryOf(live.s), "v1");
    // Inline sessions start none.
    Live inlineLive(false, true);
    EXPECT_EQ(inlineLive.session().teethThread.get_id(), std::thread::id());
}

TEST_F(TeethLive, FailedThreadStartUndoesTheInstall) {
    Live live(true, false);
    zo::utt::plantThreadStartFault(int(zo::utt::SessionThread::Teeth));
    const std::string err = Attach(*members_).run(live.s);
    zo::utt::plantThreadStartFault(-1);
    EXPECT_EQ(err.rfind(kPrefix, 0), 0u) << err;
    EXPECT_GT(err.size(), kPrefix.size());
    EXPECT_EQ(statsOf(live.s), (Stats{0, 0, 0, ""}));
    EXPECT_EQ(geometryOf(live.s), "");
    EXPECT_EQ(live.session().teethThread.get_id(), std::thread::id());
    // The next attach starts it and arms the set.
    ASSERT_EQ(Attach(*members_).run(live.s), "");
    EXPECT_NE(live.session().teethThread.get_id(), std::thread::id());
    EXPECT_EQ(statsOf(live.s), (Stats{1, 0, 0, ""}));
}

// ---- the routes, frame by frame ---------------------------------------------

// The frame box where crop pixels inside the teeth window (grown by the
// sharpening kernel's reach) land after paste into frame si, grown by the
// resampling filter's reach.
struct Box {
    int32_t x0, y0, x1, y1;
    bool contains(int32_t x, int32_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

Box windowBoxInFrame(zo_engine* engine, const int32_t* stamp, int32_t si) {
    const zo::Engine& e = *reinterpret_cast<zo::Engine*>(engine);
    const float* m = e.identity.pasteMatrix(si);
    const double reach = e.paste->ksize() / 2 + 1;
    const double xs[2] = {stamp[2] - reach, stamp[2] + stamp[4] + reach};
    const double ys[2] = {stamp[3] - reach, stamp[3] + stamp[5] + reach};
    double lx = 1e9, ly = 1e9, hx = -1e9, hy = -1e9;
    for (double x : xs)
        for (double y : ys) {
            const double X = m[0] * x + m[1] * y + m[2], Y = m[3] * x + m[4] * y + m[5];
            lx = std::min(lx, X), hx = std::max(hx, X), ly = std::min(ly, Y), hy = std::max(hy, Y);
        }
    const double grow = 10;
    return {int32_t(std::floor(lx - grow)), int32_t(std::floor(ly - grow)), int32_t(std::ceil(hx + grow)),
            int32_t(std::ceil(hy + grow))};
}

// Pixels that differ between two frames of the same source frame; each must
// lie inside `box`.
int64_t differingPixels(const Frame& a, const Frame& b, const Box& box, int32_t width) {
    int64_t n = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3) {
        if (std::memcmp(&a.rgb[i], &b.rgb[i], 3) == 0) continue;
        ++n;
        const int32_t x = int32_t(i / 3 % width), y = int32_t(i / 3 / width);
        EXPECT_TRUE(box.contains(x, y)) << "pixel (" << x << ", " << y << ") differs outside the window box";
        if (!box.contains(x, y)) break;
    }
    return n;
}

std::vector<std::pair<uint32_t, int32_t>> kindsOf(const std::vector<Frame>& frames) {
    std::vector<std::pair<uint32_t, int32_t>> out;
    for (const Frame& f : frames) out.emplace_back(f.info.kind, f.info.ordinal);
    return out;
}

TEST_F(TeethLive, RoutesHoldOneCropAndFlushBeforeAnIdleFrame) {
    struct Mode {
        const char* name;
        bool pipelinePaste, teeth;
    };
    const Mode modes[] = {{"no teeth", false, false}, {"inline", false, true}, {"threaded", true, true}};
    std::vector<std::vector<Frame>> runs;
    int32_t width = 0;
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        Live live(mode.pipelinePaste, mode.teeth);
        width = live.session().width;
        const int32_t idle = zo_utt_frames_available(live.s);
        ASSERT_TRUE(live.deliverCrop(crops_[0], 0));
        if (mode.teeth && !mode.pipelinePaste) {
            EXPECT_EQ(zo_utt_frames_available(live.s), idle);  // held
        }
        ASSERT_TRUE(live.deliverCrop(crops_[1], 1));
        if (mode.teeth) {
            // Crop 1's push lets crop 0 out with its teeth; crop 1 waits for
            // the next push.
            ASSERT_TRUE(waitFor([&] { return live.composed() == 1; }));
            ASSERT_TRUE(live.waitFrames(idle + 1));
            live.settle();
            EXPECT_EQ(zo_utt_frames_available(live.s), idle + 1);
            EXPECT_EQ(statsOf(live.s), (Stats{1, 1, 0, ""}));
        }
        ASSERT_TRUE(live.deliverCrop(crops_[2], 2));
        // The idle frame flushes the held crop out ahead of itself.
        ASSERT_TRUE(live.deliverIdle(kMarkSi));
        std::vector<Frame> frames = live.ours(4);
        const std::vector<std::pair<uint32_t, int32_t>> want = {{1, 0}, {1, 1}, {1, 2}, {0, -1}};
        EXPECT_EQ(kindsOf(frames), want);
        ASSERT_EQ(frames.size(), 4u);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(frames[k].info.si, crops_[k].si);
        if (mode.teeth) {
            EXPECT_EQ(statsOf(live.s), (Stats{1, 3, 0, ""}));
            double mean = -1, max = -1;
            int64_t counted = -1;
            if (zo_utt_tessera_synth_w(live.s, &mean, &max, &counted) == 1) {
                EXPECT_GE(counted, 1);
                EXPECT_LE(mean, max);
            }
        }
        runs.push_back(std::move(frames));
    }
    const int32_t* stamp = zo_tessera_members_stamp(members_->h);
    int64_t changed = 0;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // Both routes deliver the same frames.
        EXPECT_TRUE(runs[1][k].rgb == runs[2][k].rgb);
        EXPECT_FALSE(runs[0][k].rgb == runs[1][k].rgb);
        // Teeth change a frame only where the window lands.
        const Box box = windowBoxInFrame(engine_, stamp, runs[0][k].info.si);
        changed += differingPixels(runs[0][k], runs[1][k], box, width);
    }
    EXPECT_GT(changed, 0);
    EXPECT_TRUE(runs[0][3].rgb == runs[1][3].rgb);  // the idle frame
    EXPECT_TRUE(runs[1][3].rgb == runs[2][3].rgb);
}

// CPU time of a thread, in milliseconds.
double threadCpuMs(std::thread& t) {
    clockid_t id;
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return -1;
    timespec ts{};
    clock_gettime(id, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

TEST_F(TeethLive, SkippedFrameLatchesUntilTheNextAttach) {
    for (bool pipelinePaste : {false, true}) {
        SCOPED_TRACE(pipelinePaste ? "threaded" : "inline");
        Live live(pipelinePaste, true);
        // Crop 1's mouth drawn 12 px to the right: its shift exceeds the
        // stamp's pad of 8.
        std::vector<float> moved = crops_[1].kp;
        for (int row = 13; row < 21; ++row) moved[3 * row] += 12.0f * 2.0f / 127.0f;
        ASSERT_TRUE(live.deliverCrop(crops_[0], 0));
        ASSERT_TRUE(live.deliverCrop(crops_[1], 1, moved.data()));
        // The push of crop 2 emits crop 1 as skipped.
        EXPECT_EQ(live.deliverCrop(crops_[2], 2), pipelinePaste);
        ASSERT_TRUE(waitFor([&] { return statsOf(live.s).state == -1; }));
        const Stats latched{-1, 1, 1, "shift-out-of-range"};
        EXPECT_EQ(statsOf(live.s), latched);
        EXPECT_FALSE(live.deliverCrop(crops_[3], 3));
        EXPECT_FALSE(live.deliverIdle(0));
        Attach refused(*members_);
        refused.nDonors = 0;
        EXPECT_EQ(refused.run(live.s), kPrefix + "n_donors <= 0");
        EXPECT_EQ(statsOf(live.s), latched);

        // With the ring emptied stage A offers idle frames, which the latch
        // refuses; it waits between offers instead of spinning.
        EXPECT_EQ(kindsOf(live.ours(1)), (std::vector<std::pair<uint32_t, int32_t>>{{1, 0}}));
        while (zo_utt_frames_available(live.s) > 0) live.pull(1);
        const double cpu0 = threadCpuMs(live.session().stageAThread);
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double cpu = threadCpuMs(live.session().stageAThread) - cpu0;
        const double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
        EXPECT_LT(cpu, 0.3 * wall) << "stage A spent " << cpu << " ms of CPU in " << wall << " ms while latched";
        EXPECT_EQ(zo_utt_frames_available(live.s), 0);
        EXPECT_EQ(statsOf(live.s), latched);

        // A new attach resumes delivery: stage A's idle frame first, then ours.
        ASSERT_EQ(Attach(*members_).run(live.s), "");
        EXPECT_EQ(statsOf(live.s), (Stats{1, 0, 0, ""}));
        ASSERT_TRUE(live.waitFrames(1));
        ASSERT_TRUE(live.deliverCrop(crops_[3], 0));
        ASSERT_TRUE(live.deliverCrop(crops_[4], 1));
        ASSERT_TRUE(live.deliverIdle(kMarkSi));
        EXPECT_EQ(kindsOf(live.ours(3)), (std::vector<std::pair<uint32_t, int32_t>>{{1, 0}, {1, 1}, {0, -1}}));
        EXPECT_EQ(statsOf(live.s), (Stats{1, 2, 0, ""}));
    }
}

TEST_F(TeethLive, InterruptDropsTheHeldCrop) {
    for (bool pipelinePaste : {false, true}) {
        SCOPED_TRACE(pipelinePaste ? "threaded" : "inline");
        Live live(pipelinePaste, true);
        ASSERT_TRUE(live.deliverCrop(crops_[0], 0));
        ASSERT_TRUE(live.deliverCrop(crops_[1], 1));
        ASSERT_TRUE(waitFor([&] { return live.composed() == 1; }));  // crop 0 out, crop 1 held
        zo_utt_interrupt(live.s);
        // Stage A takes the interrupt and puts an idle frame into the emptied
        // ring; the held crop goes with the old generation.
        UttSession& s = live.session();
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> g(s.lock);
            return s.ackGen == s.interruptGen && s.ringWrite - s.ringRead >= 1;
        }));
        ASSERT_TRUE(live.deliverCrop(crops_[2], 0));
        ASSERT_TRUE(live.deliverIdle(kMarkSi));
        // Crop 0 from before the interrupt was dropped with the ring; crop 1
        // never comes out.
        const std::vector<Frame> frames = live.ours(2);
        EXPECT_EQ(kindsOf(frames), (std::vector<std::pair<uint32_t, int32_t>>{{1, 0}, {0, -1}}));
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].info.si, crops_[2].si);
        EXPECT_EQ(statsOf(live.s), (Stats{1, 2, 0, ""}));
    }
}

TEST_F(TeethLive, HeldSpeechFrameIsHandedOnLater) {
    // A speech frame handed on at P and held for about 300 ms (the time
    // between the two pushes, less the first push's own time on the teeth
    // thread) reaches the playout scheduler as handed on that much later:
    // delivered at P + 480 it counts well under 480 ms of latency.
    for (bool pipelinePaste : {false, true}) {
        SCOPED_TRACE(pipelinePaste ? "threaded" : "inline");
        Live live(pipelinePaste, true);
        UttSession& s = live.session();
        zo_utt_set_playout_position(live.s, 0);
        const double P = zo::utt::steadyNowMs() - 50;
        s.pushedMs = P;  // what stage A records when it hands ordinal 0 on
        s.playout.pushed(0, P);
        ASSERT_TRUE(live.deliverCrop(crops_[0], 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        s.pushedMs = 0;
        ASSERT_TRUE(live.deliverCrop(crops_[1], 1));
        ASSERT_TRUE(waitFor([&] { return live.composed() == 1; }));
        s.playout.delivered(0, P + 480);
        const double latency = s.playout.latencyMs();
        EXPECT_GT(latency, 0) << latency;
        EXPECT_LE(latency, 430) << latency;
    }
}

// ---- re-attaching while the session speaks ------------------------------------

TEST_F(TeethLive, ReattachWhileSpeaking) {
    std::vector<int16_t> voice(16000 * 2);
    for (size_t i = 0; i < voice.size(); ++i)
        voice[i] = int16_t(9000 * std::sin(double(i) * 0.06) * (0.6 + 0.4 * std::sin(double(i) * 0.0009)));
    for (bool pipelinePaste : {false, true}) {
        SCOPED_TRACE(pipelinePaste ? "threaded" : "inline");
        Live live(pipelinePaste, true);
        ASSERT_TRUE(waitFor([&] { return zo_utt_ready(live.s) == 1; })) << zo_utt_last_error();
        std::atomic<bool> done{false};
        std::atomic<int> attaches{0};
        std::thread attacher([&] {
            while (!done) {
                if (Attach(*members_).run(live.s).empty()) ++attaches;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::vector<uint8_t> rgb(size_t(live.session().width) * live.session().height * 3);
        int64_t speech = 0, composed = 0;
        auto pullSome = [&] {
            zo_utt_frame_info info{};
            while (zo_utt_pull_frame(live.s, rgb.data(), rgb.size(), &info) == 1) speech += info.kind == 1;
            composed = std::max(composed, live.composed());
        };
        for (size_t at = 0; at < voice.size(); at += 1280) {
            zo_utt_push_audio(live.s, voice.data() + at, int32_t(std::min<size_t>(1280, voice.size() - at)));
            pullSome();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        zo_utt_end_utterance(live.s);
        waitFor(
            [&] {
                pullSome();
                zo_utt_stats st{};
                zo_utt_get_stats(live.s, &st);
                return st.state == 0 && speech > 0;
            },
            120);
        done = true;
        attacher.join();
        EXPECT_GT(attaches.load(), 1);
        EXPECT_GT(speech, 0);
        EXPECT_GT(composed, 0);
        EXPECT_EQ(statsOf(live.s).state, 1) << statsOf(live.s);
    }
}

}  // namespace
