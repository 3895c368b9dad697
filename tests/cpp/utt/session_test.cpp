// The live session's shell: options and environment, xs_target.bin,
// creation and destruction with their threads, readiness, audio intake, the
// motion worker's mailbox, the warm-up's DROPPED rule, stage errors and the
// stage report, and the exported names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "common/fixture.h"
#include "director/director_fixture.h"
#include "utt/utt_fixture.h"
#include "zo/bundle/fs.h"
#include "zo/render/engine.h"
#include "zo/render/renderer.h"
#include "zo/utt/session.h"
#include "zo/zo.h"
#include "zo/zo_a2x.h"

using namespace utttest;
using testing::HasSubstr;
using testing::StartsWith;
using zo::utt::UttSession;

namespace {

// Treats the opaque session handle as the UttSession it points to, so tests can read and set its
// fields under its own locks.
UttSession& S(zo_utt* s) { return *reinterpret_cast<UttSession*>(s); }
// Does the same for the engine handle.
zo::Engine& E(zo_engine* e) { return *reinterpret_cast<zo::Engine*>(e); }

// Stops stage A and the paste stage so the ring only changes through the
// exported calls; the destructor joins what is left.
void haltProducers(UttSession& s) {
    {
        // stopping is set under s.lock. Both condition variables are then woken, so a thread
        // sleeping on either one wakes and can see it.
        std::lock_guard<std::mutex> g(s.lock);
        s.stopping = true;
    }
    s.wake.notify_all();
    s.pasteWake.notify_all();
    // The joinable checks skip a thread that was never started or was already joined. The motion
    // worker keeps running and is left for the destructor.
    if (s.stageAThread.joinable()) s.stageAThread.join();
    if (s.pasteThread.joinable()) s.pasteThread.join();
}

// The 3 is what threads becomes when the options leave it unset. nt is the count the onset index
// is reduced by.
zo::utt::SessionConfig config(const zo_utt_opts& o, int nt = 8) { return zo::utt::readSessionConfig(o, 3, nt); }

}  // namespace

TEST(UttOptions, HybridFromOptionsAndEnvironment) {
    struct Case {
        int32_t hybrid;
        const char* env;  // nullptr: unset
        bool want;
        int32_t eager;
    };
    // A hybrid value above zero turns hybrid off and becomes eagerStepOption. A value of -2 turns
    // it on whatever the variable says. Values 0 and -1 follow ZO_UTT_HYBRID, which counts as on
    // when set to anything but an empty string or exactly 0. eagerStepOption is -1 unless hybrid
    // is positive.
    const Case cases[] = {
        {-2, "0", true, -1},  {-2, nullptr, true, -1}, {5, "1", false, 5},    {5, nullptr, false, 5},
        {0, "0", false, -1},  {0, "00", true, -1},     {0, "1", true, -1},    {0, "", false, -1},
        {0, nullptr, false, -1}, {-1, "1", true, -1},  {-1, nullptr, false, -1},
    };
    for (const Case& c : cases) {
        zotest::ScopedEnv env("ZO_UTT_HYBRID", c.env);
        zo_utt_opts o{};
        o.motion_dir = "/m";
        o.hybrid = c.hybrid;
        const auto got = config(o);
        EXPECT_EQ(got.hybrid, c.want) << c.hybrid << " " << (c.env ? c.env : "(unset)");
        EXPECT_EQ(got.eagerStepOption, c.eager) << c.hybrid;
    }
}

TEST(UttOptions, GapRampsThreadsAndModels) {
    zotest::ScopedEnv steady("ZO_STEADY_MODEL", nullptr);
    struct Case {
        double gap;
        double wantMs;
    };
    // A gap of 0 takes the 600 ms default. Other values are converted from seconds as given,
    // negative ones included.
    for (const Case& c : {Case{0, 600}, Case{1.5, 1500}, Case{-1, -1000}}) {
        zo_utt_opts o{};
        o.motion_dir = "/m";
        o.gap_s = c.gap;
        EXPECT_EQ(config(o).gapMs, c.wantMs) << c.gap;
    }
    zo_utt_opts o{};
    o.motion_dir = "/m";
    // With zeroed options, config gives threads from the 3 passed in, an empty ep, the b24_fp32
    // steady model (ZO_STEADY_MODEL is cleared above), 6 and 4 ramp frames, and no onset index.
    auto d = config(o);
    EXPECT_EQ(d.threads, 3);
    EXPECT_EQ(d.ep, "");
    EXPECT_EQ(d.steadyModel, "b24_fp32");
    EXPECT_EQ(d.rampFrames, 6);
    EXPECT_EQ(d.interruptRampFrames, 4);
    EXPECT_EQ(d.onsetSi, -1);
    o.threads = 7;
    o.ep = "coreml";
    o.steady_model = "b8_int8";
    o.ramp_frames = 9;
    o.interrupt_ramp_frames = 2;
    d = config(o);
    EXPECT_EQ(d.threads, 7);
    EXPECT_EQ(d.ep, "coreml");
    EXPECT_EQ(d.steadyModel, "b8_int8");
    EXPECT_EQ(d.rampFrames, 9);
    EXPECT_EQ(d.interruptRampFrames, 2);
    {
        // A set ZO_STEADY_MODEL wins over the option even when empty. Here b8_int8 is replaced by
        // the empty string, and below by -.
        zotest::ScopedEnv empty("ZO_STEADY_MODEL", "");
        EXPECT_EQ(config(o).steadyModel, "");
    }
    {
        zotest::ScopedEnv other("ZO_STEADY_MODEL", "-");
        EXPECT_EQ(config(o).steadyModel, "-");
    }
    o.motion_dir = "";
    // An empty motion_dir is refused with an exception.
    EXPECT_THROW(config(o), std::runtime_error);
}

TEST(UttOptions, OnsetSourceIndexAndPipelinePaste) {
    struct Onset {
        const char* env;
        int nt;
        int32_t want;
    };
    // The leading integer of ZO_UTT_ONSET_SI, read past leading spaces and a sign, is reduced
    // modulo nt. So 7 over 5 frames gives 2, 3 stays 3, and " +12x" reads as 12 and gives 2. A
    // negative value, an empty or unset variable, or nt 0 leaves -1.
    for (const Onset& c : {Onset{"7", 5, 2}, Onset{"3", 5, 3}, Onset{"-3", 5, -1}, Onset{"", 5, -1},
                           Onset{"7", 0, -1}, Onset{nullptr, 5, -1}, Onset{" +12x", 5, 2}}) {
        zotest::ScopedEnv env("ZO_UTT_ONSET_SI", c.env);
        zo_utt_opts o{};
        o.motion_dir = "/m";
        EXPECT_EQ(config(o, c.nt).onsetSi, c.want) << (c.env ? c.env : "(unset)") << " nt " << c.nt;
    }
    // The default follows the model family: on for an a2x directory.
    const auto& f = fixtures();
    struct Paste {
        const char* env;
        bool a2x;
        bool want;
    };
    // An unset ZO_UTT_PIPELINE_PASTE follows a2xMode. A set one turns paste on exactly when its
    // leading integer is nonzero, so "word" and "" read as 0 and " 2" reads as 2.
    for (const Paste& c : {Paste{nullptr, true, true}, Paste{nullptr, false, false}, Paste{"0", true, false},
                           Paste{"1", false, true}, Paste{"word", true, false}, Paste{" 2", false, true},
                           Paste{"", true, false}}) {
        zotest::ScopedEnv env("ZO_UTT_PIPELINE_PASTE", c.env);
        // The fixture bundle is itself an a2x directory, while motionDir gives one that makes
        // a2xMode 0.
        const std::string dir = c.a2x ? f.bundle : motionDir(f.bundle);
        zo_utt_opts o{};
        o.motion_dir = dir.c_str();
        const auto got = config(o);
        EXPECT_EQ(got.a2xMode, c.a2x ? 1 : 0);
        EXPECT_EQ(got.pipelinePaste, c.want) << (c.env ? c.env : "(unset)") << " a2x " << c.a2x;
    }
    // leadingInteger saturates at INT64_MAX, skips leading whitespace including tabs, keeps a
    // minus sign and stops at the first non-digit. Text that does not start with a number gives 0.
    EXPECT_EQ(zo::utt::leadingInteger("99999999999999999999"), INT64_MAX);
    EXPECT_EQ(zo::utt::leadingInteger("\t-42abc"), -42);
    EXPECT_EQ(zo::utt::leadingInteger("x1"), 0);
}

TEST(UttOptions, TargetKeypointsOnlyAtTheirExactLength) {
    zotest::TempDir dir;
    const int nt = 3;
    // xs_target.bin is read as raw floats and kept only when it holds exactly nt * 63 of them. A
    // missing file, a different nt, nt 0, or a file one float short or long all give an empty
    // vector.
    std::vector<float> xs(size_t(nt) * 63);
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = float(i) * 0.5f;
    // The expected bytes are the vector's own in-memory floats, so the round trip is exact on this
    // machine.
    const std::string bytes(reinterpret_cast<const char*>(xs.data()), xs.size() * 4);
    EXPECT_TRUE(zo::utt::readXsTarget(dir.path(), nt).empty()) << "missing file";
    zotest::writeFile(dir / "xs_target.bin", bytes);
    EXPECT_EQ(zo::utt::readXsTarget(dir.path(), nt), xs);
    EXPECT_TRUE(zo::utt::readXsTarget(dir.path(), nt + 1).empty());
    EXPECT_TRUE(zo::utt::readXsTarget(dir.path(), 0).empty());
    zotest::writeFile(dir / "xs_target.bin", bytes.substr(0, bytes.size() - 4));
    EXPECT_TRUE(zo::utt::readXsTarget(dir.path(), nt).empty()) << "one value short";
    zotest::writeFile(dir / "xs_target.bin", bytes + std::string(4, '\0'));
    EXPECT_TRUE(zo::utt::readXsTarget(dir.path(), nt).empty()) << "one value long";
}

TEST(UttSessionApi, RefusalsAndNullHandles) {
    // Bad creation arguments return null with a fixed error text.
    EXPECT_EQ(zo_utt_create(nullptr, nullptr), nullptr);
    EXPECT_STREQ(zo_utt_last_error(), "zo_utt_create: NULL ctx/opts");
    auto live = open(fixtures().bundle);
    zo_utt_opts o{};
    EXPECT_EQ(zo_utt_create(live->engine, nullptr), nullptr);
    EXPECT_STREQ(zo_utt_last_error(), "zo_utt_create: NULL ctx/opts");
    EXPECT_EQ(zo_utt_create(live->engine, &o), nullptr);
    EXPECT_STREQ(zo_utt_last_error(), "zo_utt_create: opts.motion_dir required");
    // zo_utt_open with an empty directory reports under zo_utt_create's name.
    EXPECT_EQ(zo_utt_open(live->engine, ""), nullptr);
    EXPECT_STREQ(zo_utt_last_error(), "zo_utt_create: opts.motion_dir required");

    // With a null session, the queries return -1 or 0 and the void calls do nothing.
    EXPECT_EQ(zo_utt_ready(nullptr), -1);
    EXPECT_EQ(zo_utt_frames_available(nullptr), 0);
    EXPECT_EQ(zo_utt_set_playout_position(nullptr, 5), -1);
    EXPECT_EQ(zo_utt_playout_stats(nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(zo_utt_render_status(nullptr, nullptr, 0, nullptr), 0);
    zo_utt_end_utterance(nullptr);
    zo_utt_interrupt(nullptr);
    zo_utt_get_stats(nullptr, nullptr);
    zo_utt_destroy(nullptr);
    int16_t pcm[4] = {};
    uint8_t byte = 0;
    struct Push {
        zo_utt* s;
        const int16_t* x;
        int32_t n;
    };
    // Each bad argument to push_audio (a null session, null samples with a nonzero count, a
    // negative count) returns 0 and sets the same text.
    for (const Push& p : {Push{nullptr, pcm, 4}, Push{live->session, nullptr, 4}, Push{live->session, pcm, -1}}) {
        EXPECT_EQ(zo_utt_push_audio(p.s, p.x, p.n), 0);
        EXPECT_STREQ(zo_utt_last_error(), "zo_utt_push_audio: bad args");
    }
    EXPECT_EQ(zo_utt_pull_frame(nullptr, &byte, 1, nullptr), 0);
    EXPECT_STREQ(zo_utt_last_error(), "zo_utt_pull_frame: bad args");
    EXPECT_EQ(zo_utt_pull_frame(live->session, nullptr, 1, nullptr), 0);
    EXPECT_STREQ(zo_utt_last_error(), "zo_utt_pull_frame: bad args");
    char geometry[4] = {'x', 'x', 'x', 'x'};
    // With room for one byte, the geometry call writes only the terminator. With room for none, it
    // leaves the buffer untouched. Both calls return 0.
    EXPECT_EQ(zo_utt_tessera_geometry(live->session, geometry, 1), 0);
    EXPECT_EQ(geometry[0], '\0');
    geometry[0] = 'x';
    EXPECT_EQ(zo_utt_tessera_geometry(live->session, geometry, 0), 0);
    EXPECT_EQ(geometry[0], 'x');
}

TEST(UttSessionApi, OpenTakesEveryDefault) {
    zotest::ScopedEnv steady("ZO_STEADY_MODEL", nullptr);
    zotest::ScopedEnv hybrid("ZO_UTT_HYBRID", "1");
    const auto& f = fixtures();
    zo_engine* e = zo_create(f.bundle.c_str(), "render", 1, "");
    ASSERT_NE(e, nullptr) << zo_last_error();
    // Opening with only a directory takes every default: threads from the engine's 1, hybrid on
    // from the variable, a2x mode and paste on for the fixture bundle, and an xs_target.bin of
    // exactly nt * 63 floats.
    zo_utt* s = zo_utt_open(e, f.bundle.c_str());
    ASSERT_NE(s, nullptr) << zo_utt_last_error();
    EXPECT_STREQ(zo_utt_last_error(), "");
    UttSession& u = S(s);
    EXPECT_EQ(u.motionDir, f.bundle);
    EXPECT_EQ(u.threads, 1);
    EXPECT_EQ(u.ep, "");
    EXPECT_EQ(u.steadyModel, "b24_fp32");
    EXPECT_TRUE(u.hybrid);
    EXPECT_EQ(u.eagerStepOption, -1);
    EXPECT_EQ(u.lastEagerStep, 3);
    EXPECT_EQ(u.gapMs, 600.0);
    EXPECT_EQ(u.rampFrames, 6);
    EXPECT_EQ(u.interruptRampFrames, 4);
    EXPECT_EQ(u.a2xMode, 1);
    EXPECT_TRUE(u.pipelinePaste);
    EXPECT_EQ(u.xsTarget.size(), size_t(zo_nt(e)) * 63);
    EXPECT_EQ(u.kpSi.size(), 32u);
    EXPECT_EQ(u.replyDrivingKp.size(), 32u * 63);
    zo_utt_destroy(s);
    zo_destroy(e);
}

TEST(UttSessionApi, ReadyThenAudioIntake) {
    auto live = open(fixtures().bundle);
    UttSession& s = S(live->session);
    EXPECT_EQ(zo_utt_ready(live->session), 0) << "the audio model loads in the background";
    EXPECT_EQ(waitReady(live->session), 1);
    EXPECT_EQ(zo_utt_ready(live->session), 1);
    EXPECT_NE(s.steadyRenderer, nullptr);

    // With stage A and the paste stage stopped, pushed audio stays in pendingAudio where it can be
    // inspected.
    haltProducers(s);
    int16_t pcm[3] = {-32768, 32767, 0};
    EXPECT_EQ(zo_utt_push_audio(live->session, pcm, 3), 1);
    double first;
    {
        std::lock_guard<std::mutex> g(s.lock);
        ASSERT_EQ(s.pendingAudio.size(), 3u);
        // Samples are scaled by 1/32768, so -32768 maps to exactly -1 and 32767 maps to
        // 32767/32768 = 0.999969482421875.
        EXPECT_EQ(s.pendingAudio[0], -1.0f);
        EXPECT_EQ(s.pendingAudio[1], 0.999969482421875f);
        EXPECT_EQ(s.samplesPushed, 3);
        EXPECT_TRUE(s.audioActive);
        first = s.firstPushMs;
        // On the first push of a stretch, firstPushMs and lastPushMs hold the same reading.
        EXPECT_EQ(s.lastPushMs, first);
    }
    // The sleep lets the clock advance between pushes so the timestamps can be told apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(zo_utt_push_audio(live->session, pcm, 0), 1) << "0 samples";
    {
        std::lock_guard<std::mutex> g(s.lock);
        EXPECT_EQ(s.samplesPushed, 3);
        EXPECT_EQ(s.firstPushMs, first);
        EXPECT_GT(s.lastPushMs, first) << "the silence timer restarts";
        // Clearing audioActive by hand makes the next push, even an empty one, start a new
        // stretch.
        s.audioActive = false;
    }
    EXPECT_EQ(zo_utt_push_audio(live->session, pcm, 0), 1);
    {
        std::lock_guard<std::mutex> g(s.lock);
        EXPECT_TRUE(s.audioActive);
        EXPECT_GT(s.firstPushMs, first) << "a push while no audio was active starts a new first push";
    }
    zo_utt_end_utterance(live->session);

    // An empty ring's pull returns 0 and leaves the last error alone.
    EXPECT_EQ(zo_utt_push_audio(live->session, nullptr, 1), 0);
    EXPECT_EQ(zo_utt_set_playout_position(live->session, 1000), 0);
    int64_t skipped = -5, sample = -5;
    double latency = 0;
    EXPECT_EQ(zo_utt_playout_stats(live->session, &skipped, &sample, &latency), 1);
    // interrupt empties the pending audio, clears the end request set just above, restarts
    // samplesPushed, bumps interruptGen and forgets the host position.
    zo_utt_interrupt(live->session);
    EXPECT_EQ(zo_utt_frames_available(live->session), 0);
    std::vector<uint8_t> buf(live->frameBytes());
    EXPECT_EQ(zo_utt_pull_frame(live->session, buf.data(), buf.size(), nullptr), 0);
    EXPECT_STREQ(zo_utt_last_error(), "zo_utt_push_audio: bad args");
    {
        std::lock_guard<std::mutex> g(s.lock);
        EXPECT_EQ(s.samplesPushed, 0) << "an interrupt restarts the sample clock";
        EXPECT_TRUE(s.pendingAudio.empty());
        EXPECT_FALSE(s.endRequested);
        EXPECT_EQ(s.interruptGen, 1);
    }
    {
        std::lock_guard<std::mutex> g(s.positionLock);
        EXPECT_FALSE(s.hostPositionKnown);
        EXPECT_EQ(s.playoutBaseSample, 0);
    }
    EXPECT_EQ(zo_utt_playout_stats(live->session, &skipped, &sample, &latency), 1) << "reported once, kept";
    EXPECT_EQ(skipped, 0);
    // After the interrupt no position is known, so sample and latency read -1 and nothing has been
    // skipped.
    EXPECT_EQ(sample, -1);
    EXPECT_EQ(latency, -1);
}

TEST(UttSessionApi, WarmsUpOnABundleWithoutDriveFrames) {
    // The manifest allows an idle loop of 0 rows: the warm-up render has no
    // drive frame to take and is left out.
    zotest::TempDir dir;
    const std::string b = dir / "b";
    ASSERT_EQ(zotest::runCommand("cp -a '" + fixtures().bundle + "' '" + b + "'"), 0);
    const std::string mf = b + "/manifest.json";
    // Sets the manifest's frame count to 0 with the configured Python, then empties the three
    // drive members to match.
    ASSERT_EQ(zotest::runCommand("'" + std::string(ZO_PYTHON) +
                                 "' -c 'import json,sys; p=sys.argv[1]; m=json.load(open(p)); m[\"frames\"]=0; "
                                 "json.dump(m, open(p, \"w\"))' '" + mf + "'"),
              0);
    for (const char* member : {"/drive/xs.f32", "/drive/xd.f32", "/drive/si.i32"}) zotest::writeFile(b + member, "");
    auto live = open(b);
    EXPECT_EQ(zo_drive_frames(live->engine), 0);
    // The session still becomes ready with no drive frames.
    EXPECT_EQ(waitReady(live->session), 1) << zo_utt_last_error();
}

TEST(UttSessionApi, RefusedModelReportsItsOwnTextOnEveryCall) {
    zotest::TempDir dir;
    // A directory holding an unparsable a2x_enc_stream.onnx makes the audio model fail. The text
    // zo_a2x_create reports for the same file is what the session must report.
    zotest::writeFile(dir / "a2x_enc_stream.onnx", "not a model");
    EXPECT_EQ(zo_a2x_create(dir.path().c_str(), 1), nullptr);
    const std::string want = zo_a2x_last_error();
    ASSERT_FALSE(want.empty());
    zo_utt_opts o{};
    o.motion_dir = dir.path().c_str();
    auto live = open(fixtures().bundle, o);
    EXPECT_EQ(waitReady(live->session), -1);
    // Each ready call sets the failure text again, even after another call replaced it, so a host
    // polling ready always sees the cause.
    for (int i = 0; i < 2; ++i) {
        zo_utt_push_audio(live->session, nullptr, 0);  // another text first
        EXPECT_EQ(zo_utt_ready(live->session), -1);
        EXPECT_EQ(std::string(zo_utt_last_error()), want);
    }
    EXPECT_EQ(S(live->session).steadyRenderer, nullptr) << "no steady renderer after a failed warm-up";
    // Audio is accepted and idle frames keep coming.
    const auto pcm = speech(6400);
    EXPECT_EQ(zo_utt_push_audio(live->session, pcm.data(), int32_t(pcm.size())), 1);
    // Audio is still accepted after the failure, and every frame pulled, at least five, is of kind
    // 0.
    const auto frames = pullUntil(*live, [](const std::vector<Frame>& f) { return f.size() >= 5; });
    for (const Frame& f : frames) EXPECT_EQ(f.info.kind, 0u);
}

TEST(UttSessionApi, DirectorLoadNoteIsRecorded) {
    const auto& f = fixtures();
    zo_engine* e = zo_create(f.bundle.c_str(), "render", 1, "");
    ASSERT_NE(e, nullptr);
    // A load note on the director shows up in the render status as one entry, after the ep text.
    zo::RendererProbe{E(e).director()}.setLoadNote("hoist fell back");
    zo_utt* s = zo_utt_open(e, f.bundle.c_str());
    ASSERT_NE(s, nullptr);
    char text[128];
    int64_t count = 0;
    // render_status returns 0 and writes both the text and the entry count.
    EXPECT_EQ(zo_utt_render_status(s, text, sizeof text, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(text, "ep=cpu director load: hoist fell back");
    char small[6];
    // A six-byte buffer gets five characters plus the terminator.
    EXPECT_EQ(zo_utt_render_status(s, small, sizeof small, nullptr), 0);
    EXPECT_STREQ(small, "ep=cp");
    zo_utt_destroy(s);

    // The note is read when a session opens, so clearing it shows in the next session as count 0
    // and an empty text.
    zo::RendererProbe{E(e).director()}.setLoadNote("");
    s = zo_utt_open(e, f.bundle.c_str());
    EXPECT_EQ(zo_utt_render_status(s, text, sizeof text, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(text, "");
    zo_utt_destroy(s);
    zo_destroy(e);
}

TEST(UttSessionApi, SteadyRendererDroppedOnlyWhenItLeavesTheNativeDirector) {
    const auto& f = fixtures();
    struct Case {
        const char* frameEp;
        bool dropped;
    };
    // The steady chunk renderer is dropped, with the DROPPED line on stderr, only when the
    // director runs on the full coreml-native:ane ep. A cpu director and the truncated
    // coreml-nativ both keep it.
    for (const Case& c : {Case{"coreml-native:ane", true}, Case{"cpu", false}, Case{"coreml-nativ", false}}) {
        zo_engine* e = zo_create(f.bundle.c_str(), "render", 1, "");
        ASSERT_NE(e, nullptr);
        zo::RendererProbe{E(e).director()}.setEpName(c.frameEp);
        zo_utt* s = nullptr;
        // Opening and warming up run inside captureStderr so that any line printed by either is
        // caught.
        const std::string err = captureStderr([&] {
            s = zo_utt_open(e, f.bundle.c_str());
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(waitReady(s), 1);
        });
        const std::string line = std::string("[zo_utt] steady chunk renderer 'b24_fp32' DROPPED (rendering b1-only): "
                                             "this frame graph runs on ep=") +
                                 c.frameEp + " while the chunk graph fell back to ep=cpu.";
        EXPECT_EQ(err.find(line) != std::string::npos, c.dropped) << c.frameEp << "\n" << err;
        EXPECT_EQ(S(s).steadyRenderer == nullptr, c.dropped) << c.frameEp;
        zo_utt_destroy(s);
        zo_destroy(e);
    }
    // "-" builds none and says nothing; an unknown key is silently absent.
    for (const char* key : {"-", "no_such_variant"}) {
        zo_utt_opts o{};
        o.steady_model = key;
        std::unique_ptr<Live> live;
        const std::string err = captureStderr([&] {
            live = open(f.bundle, o);
            EXPECT_EQ(waitReady(live->session), 1);
        });
        EXPECT_EQ(S(live->session).steadyRenderer, nullptr) << key;
        EXPECT_EQ(err.find("DROPPED"), std::string::npos);
        int64_t count = -1;
        EXPECT_EQ(zo_utt_render_status(live->session, nullptr, 0, &count), 0);
        EXPECT_EQ(count, 0) << "a steady renderer that cannot load is not reported";
    }
}

TEST(UttMailbox, RequestsRunInOrderAgainstTheModel) {
    auto live = open(fixtures().bundle);
    ASSERT_EQ(waitReady(live->session), 1);
    UttSession& s = S(live->session);
    // run posts one request to the motion worker's mailbox and blocks until the reply comes. It
    // returns the frames handed over, the frames still held, and the expected total, which is -1
    // while unknown.
    auto run = [&](bool reset, int samples, bool finish, int room) {
        {
            // Every request field is written under mailboxLock before requestPosted is set, so the
            // worker never takes a half-filled request.
            std::lock_guard<std::mutex> mb(s.mailboxLock);
            s.reqModel = s.model;
            s.reqAudio.assign(size_t(samples), 0.0f);
            // The audio is a sawtooth with a period of 50 samples and an amplitude of 0.3.
            for (int i = 0; i < samples; ++i) s.reqAudio[size_t(i)] = 0.3f * float((i % 50) - 25) / 25.0f;
            s.reqReset = reset;
            s.reqFinish = finish;
            s.reqOnsetSi = 2;
            s.reqDirection = 1;
            s.reqEagerStep = 0;
            s.reqRoom = room;
            s.replyReady = false;
            s.requestPosted = true;
        }
        s.mailboxWake.notify_all();
        std::unique_lock<std::mutex> mb(s.mailboxLock);
        // The predicate also covers a reply that arrived before the wait began and any spurious
        // wakeup.
        s.mailboxWake.wait(mb, [&] { return s.replyReady; });
        // Cleared so that the next call's wait cannot be satisfied by this reply.
        s.replyReady = false;
        return std::array<int32_t, 3>{s.replyCount, s.replyPending, s.replyTotal};
    };
    // No audio: nothing ready, no total.
    EXPECT_EQ(run(true, 0, false, 32), (std::array<int32_t, 3>{0, 0, -1}));
    // Reset before the push and the push before the finish: the 10 frames of
    // 6400 samples all come; room 0 pulls none of those ready.
    const auto held = run(true, 6400, true, 0);
    EXPECT_EQ(held[0], 0);
    EXPECT_GT(held[1], 0);
    EXPECT_EQ(held[2], 10);
    // Room 4 hands over exactly 4 of the held frames, and the total stays 10.
    const auto four = run(false, 0, false, 4);
    EXPECT_EQ(four[0], 4);
    EXPECT_EQ(four[2], 10);
    EXPECT_EQ(s.replySi[0], 2) << "the restart began at the onset index";
    EXPECT_EQ(s.replySi[1], 3);
    int got = 4;
    // Later requests with room 32 drain the rest. The bound of 20 rounds keeps a stalled worker
    // from hanging the test.
    for (int i = 0; i < 20 && got < 10; ++i) got += run(false, 0, false, 32)[0];
    EXPECT_EQ(got, 10);
    EXPECT_EQ(run(false, 0, false, 32), (std::array<int32_t, 3>{0, 0, 10}));
    // A restart clears what the model held.
    EXPECT_EQ(run(true, 1280, true, 32), (std::array<int32_t, 3>{2, 0, 2}));
}

TEST(UttMailbox, StopWhilePostedAbandonsTheRequest) {
    auto live = open(fixtures().bundle);
    ASSERT_EQ(waitReady(live->session), 1);
    UttSession& s = S(live->session);
    {
        std::lock_guard<std::mutex> mb(s.mailboxLock);
        s.reqModel = s.model;
        s.reqAudio.assign(640, 0.1f);
        s.reqReset = true;
        s.reqRoom = 32;
        s.replyReady = false;
        s.requestPosted = true;
        // Setting mailboxStop together with a posted request must make the worker exit without
        // taking it: the request stays posted, no reply is made, and the audio is left in place.
        s.mailboxStop = true;
    }
    s.mailboxWake.notify_all();
    // The join returns only once the worker has seen the stop and exited.
    s.motionThread.join();
    std::lock_guard<std::mutex> mb(s.mailboxLock);
    EXPECT_TRUE(s.requestPosted);
    EXPECT_FALSE(s.replyReady);
    EXPECT_EQ(s.reqAudio.size(), 640u) << "the request was never taken";
}

TEST(UttLifecycle, DestroyJoinsEveryThreadInEveryState) {
    const auto& f = fixtures();
    zo_engine* e = zo_create(f.bundle.c_str(), "render", 1, "");
    ASSERT_NE(e, nullptr);
    // Opening and closing one session first creates the director and pools, so the baseline
    // includes them and later counts reflect session threads only.
    zo_utt_destroy(zo_utt_open(e, f.bundle.c_str()));  // the director and pools exist from here on
    const int base = threadCount();

    zotest::TempDir bad;
    zotest::writeFile(bad / "a2x_enc_stream.onnx", "x");
    struct Case {
        const char* what;
        std::string dir;
        int waitFor;  // 0: destroy at once
    };
    // Destroy is tried while warming up, after a failed warm-up, once ready, and with a
    // motion-model directory. In every case the thread count must fall back to the baseline.
    for (const Case& c : {Case{"warming up", f.bundle, 0}, Case{"failed warm-up", bad.path(), -1},
                          Case{"never fed", f.bundle, 1}, Case{"motion model", motionDir(f.bundle), 1}}) {
        zo_utt* s = zo_utt_open(e, c.dir.c_str());
        ASSERT_NE(s, nullptr) << c.what << ": " << zo_utt_last_error();
        // Each open session runs at least three threads of its own.
        EXPECT_GE(threadCount(), base + 3) << c.what;
        if (c.waitFor != 0) {
            EXPECT_EQ(waitReady(s), c.waitFor) << c.what;
        }
        zo_utt_destroy(s);
        // Ended threads may take a moment to disappear, so the count is polled until it is back at
        // the baseline.
        EXPECT_TRUE(eventually([&] { return threadCount() <= base; }, 10))
            << c.what << ": " << threadCount() << " threads, " << base << " before";
    }
    zo_destroy(e);
}

TEST(UttLifecycle, AThreadThatFailsToStartLeavesNone) {
    const auto& f = fixtures();
    // Paste is forced on so that the paste thread is among those started. For each thread kind up
    // to Paste, a planted start fault must make creation fail with the fixed text and leave no
    // thread behind.
    zotest::ScopedEnv paste("ZO_UTT_PIPELINE_PASTE", "1");
    zo_engine* e = zo_create(f.bundle.c_str(), "render", 1, "");
    ASSERT_NE(e, nullptr);
    zo_utt_destroy(zo_utt_open(e, f.bundle.c_str()));
    const int base = threadCount();
    for (int which = 0; which <= int(zo::utt::SessionThread::Paste); ++which) {
        zo::utt::plantThreadStartFault(which);
        EXPECT_EQ(zo_utt_open(e, f.bundle.c_str()), nullptr) << which;
        // -1 removes the fault before the error is checked and before the next creation.
        zo::utt::plantThreadStartFault(-1);
        EXPECT_THAT(zo_utt_last_error(), StartsWith("zo_utt_create: cannot start a session thread"));
        EXPECT_TRUE(eventually([&] { return threadCount() <= base; }, 10)) << which;
    }
    zo_utt* s = zo_utt_open(e, f.bundle.c_str());
    EXPECT_NE(s, nullptr) << "creation works again";
    zo_utt_destroy(s);
    zo_destroy(e);
}

TEST(UttLifecycle, StageReportLines) {
    const auto& f = fixtures();
    // Setting ZO_UTT_STAGE_REPORT, even to an empty string, asks for the report. The report is
    // printed when the session is destroyed, which is why each reset runs inside captureStderr.
    zotest::ScopedEnv report("ZO_UTT_STAGE_REPORT", "");
    {
        // With paste off, the counted paste queue never advances, so the report says it measured
        // nothing instead of printing zeros.
        zotest::ScopedEnv paste("ZO_UTT_PIPELINE_PASTE", "0");
        auto live = open(f.bundle);
        pullUntil(*live, [](const std::vector<Frame>& v) { return v.size() >= 2; });
        const std::string err = captureStderr([&] { live.reset(); });
        EXPECT_THAT(err, HasSubstr("[zo_utt-stage] MEASURED NOTHING \xe2\x80\x94 the stage report was asked for and "
                                   "the paste-job counter never advanced (pipe=0 jobsB=0 jobsC=0, 0 speech frames "
                                   "delivered). stageA/stageB/stageC and the deliver latency are NOT reported "
                                   "rather than reported as zero: on this path the paste does not run through "
                                   "the counted queue.\n"));
    }
    {
        auto live = open(f.bundle);  // a2x: the paste stage is on; idle frames go through it
        pullUntil(*live, [](const std::vector<Frame>& v) { return v.size() >= 3; });
        std::string err = captureStderr([&] { live.reset(); });
        EXPECT_THAT(err, testing::ContainsRegex("\\[zo_utt-stage\\] pipe=0 jobsB=0 jobsC=[1-9][0-9]* "
                                                "stageA_ms=0\\.000 stageA_work_ms=0\\.000 stageA_wait_ms=0\\.000 "
                                                "stageB_ms=0\\.000 stageC_ms=[0-9.]+ deliver_lat_ms=0\\.000 over 0 "
                                                "speech frames\n"));
        // With speech: stage A's times per frame and the delivery latency.
        live = open(f.bundle);
        ASSERT_EQ(waitReady(live->session), 1);
        // Five frames of speech at 640 samples each. Pulling until a kind 2 frame arrives waits
        // for the utterance to finish, so the report counts 5 speech frames.
        const auto pcm = speech(640 * 5);
        zo_utt_push_audio(live->session, pcm.data(), int32_t(pcm.size()));
        zo_utt_end_utterance(live->session);
        pullUntil(*live, [](const std::vector<Frame>& v) { return !v.empty() && v.back().info.kind == 2; });
        err = captureStderr([&] { live.reset(); });
        EXPECT_THAT(err, testing::ContainsRegex("\\[zo_utt-stage\\] pipe=0 jobsB=0 jobsC=[1-9][0-9]* "
                                                "stageA_ms=[0-9.]+ stageA_work_ms=[0-9.]+ stageA_wait_ms=[0-9.]+ "
                                                "stageB_ms=0\\.000 stageC_ms=[0-9.]+ deliver_lat_ms=[0-9.]+ over 5 "
                                                "speech frames\n"));
    }
}

TEST(UttExports, LibraryExportsTheSessionAndPlayoutCalls) {
    char exe[4096];
    // The library is looked up beside the test binary through /proc/self/exe, and the test is
    // skipped where the library is not built.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    const std::string lib = dir + "/../zo/libzo_core.so";
    if (!zo::pathExists(lib)) GTEST_SKIP() << "the shared library is not built here";
    std::string out;
    // nm -D --defined-only lists the library's own dynamic symbols, and each name is the last
    // space-separated field of its line.
    ASSERT_EQ(zotest::runCommand("nm -D --defined-only '" + lib + "'", &out), 0) << out;
    std::set<std::string> have;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(line.rfind(' ') + 1);
        // rfind starting at 0 acts as a prefix test.
        if (name.rfind("zo_utt_", 0) == 0 || name.rfind("zo_playout_", 0) == 0) have.insert(name);
    }
    const std::set<std::string> want = {
        "zo_playout_create", "zo_playout_destroy", "zo_playout_reset", "zo_playout_set", "zo_playout_pushed",
        "zo_playout_delivered", "zo_playout_first_due", "zo_playout_first_due_ready", "zo_playout_note_skipped",
        "zo_playout_latency_ms", "zo_utt_create", "zo_utt_open", "zo_utt_destroy", "zo_utt_last_error",
        "zo_utt_get_stats", "zo_utt_render_status", "zo_utt_playout_stats", "zo_utt_tessera_stats",
        "zo_utt_tessera_synth_w", "zo_utt_tessera_geometry", "zo_utt_ready", "zo_utt_push_audio",
        "zo_utt_end_utterance", "zo_utt_interrupt", "zo_utt_frames_available", "zo_utt_pull_frame",
        "zo_utt_set_playout_position", "zo_utt_tessera_attach"};
    // A set silently collapses a duplicated literal, so its size is checked against the 28
    // intended calls.
    EXPECT_EQ(want.size(), 28u);
    // Equality fails on any missing call and also on any extra export with these prefixes.
    EXPECT_EQ(have, want);
}

TEST(UttSteadyDirector, ChunkRendersTheSameCropsAsSingleFrames) {
    const auto& f = fixtures();
    zo_engine* e = zo_create(f.bundle.c_str(), "render", 1, "");
    ASSERT_NE(e, nullptr);
    zo::Engine& eng = E(e);
    std::unique_ptr<zo::Renderer> steady;
    zo::Renderer::load(steady, eng.manifest, eng.identity, "b24_fp32", 1, "");
    ASSERT_EQ(steady->batch(), 24);
    const int n = 24, crop = zo_crop(e);
    std::vector<int32_t> si(n);
    std::vector<float> xs(size_t(n) * 63), xd(size_t(n) * 63);
    const auto& drive = eng.drive;
    for (int i = 0; i < n; ++i) {
        // Drive frames are reused cyclically when there are fewer than 24, so the 24-frame batch
        // and the 7-frame partial batch both have input.
        const int d = i % drive.frames;
        si[i] = drive.si[d];
        std::memcpy(&xs[size_t(i) * 63], &drive.xs[size_t(d) * 63], 63 * 4);
        std::memcpy(&xd[size_t(i) * 63], &drive.xd[size_t(d) * 63], 63 * 4);
        xd[size_t(i) * 63 + 3 * 19 + 1] += 0.01f * float(i);  // lower lip down, a bit more each frame
    }
    for (int count : {24, 7}) {
        const float* chunk = steady->render(si.data(), xs.data(), xd.data(), count);
        const std::vector<float> got(chunk, chunk + size_t(count) * crop * crop * 3);
        for (int i = 0; i < count; ++i) {
            const float* one = eng.director().render(&si[i], &xs[size_t(i) * 63], &xd[size_t(i) * 63], 1);
            float worst = 0;
            // worst is the largest absolute difference over all crop * crop * 3 values of the
            // frame.
            for (size_t k = 0; k < size_t(crop) * crop * 3; ++k)
                worst = std::max(worst, std::fabs(one[k] - got[size_t(i) * crop * crop * 3 + k]));
            // The batched graph runs other kernels (no hoisted cone): round-off only.
            EXPECT_LT(worst, 1e-5f) << "frame " << i << " of " << count;
        }
    }
    zo_destroy(e);
}

TEST(UttSessionApi, ADirectorThatCannotLoadRefusesTheSession) {
    const auto& f = fixtures();
    // zo_create accepts an unknown variant, but opening a session then fails, and the error names
    // the model file the director could not load.
    zo_engine* e = zo_create(f.bundle.c_str(), "no_such_variant", 1, "");
    ASSERT_NE(e, nullptr) << zo_last_error();
    EXPECT_EQ(zo_utt_open(e, f.bundle.c_str()), nullptr);
    EXPECT_THAT(zo_utt_last_error(), StartsWith("zo_utt_create: "));
    EXPECT_THAT(zo_utt_last_error(), HasSubstr("model_no_such_variant.onnx"));
    zo_destroy(e);
}
