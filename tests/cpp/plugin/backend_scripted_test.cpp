// The plug-in's code over a scripted engine table: the rows the real engine
// cannot reach on demand (a warming-up utterance session, a model that ends
// an utterance short), audio handed over in pieces, the idle counter, the
// order of closing, and the pure parts (options text, status translation,
// RGBA to RGB24).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <list>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "common/fixture.h"
#include "plugin/backend.h"
#include "plugin/plugin_fixture.h"
#include "plugin/rgb.h"
#include "plugin/unwrap.h"

using namespace plugin;

namespace {

// Shared state for the scripted engine table: the answers each entry returns, the calls it has
// seen in order as log lines, and the audio it received. SetUp and each loop case reset it to
// defaults with `sc = Script{}`.
struct Script {
    int driveFrames = 4;
    int ready = 1, uttPushAnswer = 1, a2xPushAnswer = 1;
    bool uttCreateFails = false, a2xCreateFails = false;
    bool keepAudio = true;
    std::vector<std::string> log;
    std::vector<int16_t> uttAudio;
    std::vector<float> a2xAudio;
    uint64_t a2xSamples = 0;
    bool finished = false;
    int handedOut = 0, nextSi = 0;
    // Frames counted per utterance: `zo_a2x_reset` zeroes `handedOut`, but `nextSi` keeps counting
    // across utterances.
    int pullLimit = 1 << 30;  // frames the model hands out at most per utterance
    struct Frame {
        uint32_t kind;
        int32_t si;
    };
    // Queue for `zo_utt_pull_frame`: it pops from the front, and an empty queue means no frame is
    // waiting.
    std::vector<Frame> uttFrames;
};
// The table's lambdas capture nothing, so they reach the script through this global.
Script sc;
// Only the addresses are used, as distinct non-null handles for the engine, the audio model and
// the utterance session; nothing reads through them.
char engineObject, a2xObject, uttObject;

// The audio model yields one frame per 640 samples, capped at `pullLimit`. Before finish only
// whole frames count; after finish a partial one rounds up. For 1600 samples that is 2 before and
// 3 after, since (1600+639)/640 = 3.
int framesDecoded() {
    const uint64_t whole = sc.finished ? (sc.a2xSamples + 639) / 640 : sc.a2xSamples / 640;
    return std::min<int>(static_cast<int>(whole), sc.pullLimit);
}

EngineApi scripted() {
    EngineApi t;
    t.zo_create = [](const char*, const char* key, int, const char*) -> zo_engine* {
        sc.log.push_back(std::string("create ") + key);
        return reinterpret_cast<zo_engine*>(&engineObject);
    };
    t.zo_destroy = [](zo_engine*) { sc.log.push_back("destroy engine"); };
    t.zo_last_error = []() -> const char* { return "scripted engine error"; };
    t.zo_width = [](const zo_engine*) { return 4; };
    t.zo_height = [](const zo_engine*) { return 2; };
    t.zo_nt = [](const zo_engine*) { return 6; };
    t.zo_drive_frames = [](const zo_engine*) { return sc.driveFrames; };
    // Fills the keypoint render with byte 200+si, so a test can tell which index was drawn.
    t.zo_render_kp_rgba = [](zo_engine*, int si, const float*, const float*, uint8_t* out, size_t n) {
        sc.log.push_back("kp " + std::to_string(si));
        std::memset(out, 200 + si, n);
        return 1;
    };
    // Fills the drive frame with its own index as every byte. An index outside `[0, driveFrames)`
    // returns 0, which the backend sees as a failed render.
    t.zo_render_drive_rgba = [](zo_engine*, int i, uint8_t* out, size_t n) {
        sc.log.push_back("drive " + std::to_string(i));
        if (i < 0 || i >= sc.driveFrames) return 0;
        std::memset(out, i, n);
        return 1;
    };
    // Writes an empty path, so nothing is resolved on disk.
    t.zo_bundle_resolve_member = [](const char*, const char* member, char* out, size_t) {
        sc.log.push_back(std::string("resolve ") + member);
        out[0] = 0;
        return 1;
    };
    t.zo_a2x_create = [](const char*, int) -> ZoA2x* {
        return sc.a2xCreateFails ? nullptr : reinterpret_cast<ZoA2x*>(&a2xObject);
    };
    // Starting over clears the sample count, the finished flag and the per-utterance hand-out
    // count, matching a fresh utterance.
    t.zo_a2x_reset = [](ZoA2x*, int start, int direction, int loop) {
        sc.log.push_back("reset " + std::to_string(start) + " " + std::to_string(direction) + " " +
                         std::to_string(loop));
        sc.a2xSamples = 0;
        sc.finished = false;
        sc.handedOut = 0;
    };
    t.zo_a2x_push = [](ZoA2x*, const float* x, int n) {
        sc.log.push_back("a2x push " + std::to_string(n));
        sc.a2xSamples += static_cast<uint64_t>(n);
        if (sc.keepAudio) sc.a2xAudio.insert(sc.a2xAudio.end(), x, x + n);
        return sc.a2xPushAnswer;
    };
    t.zo_a2x_finish = [](ZoA2x*) {
        sc.log.push_back("finish");
        sc.finished = true;
    };
    // Stays -1 until `zo_a2x_finish`, then reports the rounded-up frame count, which may exceed
    // what `pull` will hand out when `pullLimit` is lower.
    t.zo_a2x_total = [](const ZoA2x*) {
        return sc.finished ? static_cast<int>((sc.a2xSamples + 639) / 640) : -1;
    };
    // Hands out frames until `framesDecoded()` is reached. Each frame gets the next running index
    // and 63 zeroed values in both output arrays.
    t.zo_a2x_pull = [](ZoA2x*, int* si, float* xs, float* xd, int) {
        if (sc.handedOut >= framesDecoded()) return 0;
        ++sc.handedOut;
        *si = sc.nextSi++;
        std::fill(xs, xs + 63, 0.0f);
        std::fill(xd, xd + 63, 0.0f);
        return 1;
    };
    t.zo_a2x_destroy = [](ZoA2x*) { sc.log.push_back("destroy a2x"); };
    t.zo_utt_create = [](zo_engine*, const zo_utt_opts*) -> zo_utt* {
        return sc.uttCreateFails ? nullptr : reinterpret_cast<zo_utt*>(&uttObject);
    };
    t.zo_utt_last_error = []() -> const char* { return "zo_utt_create: scripted refusal"; };
    t.zo_utt_ready = [](zo_utt*) -> int32_t { return sc.ready; };
    t.zo_utt_push_audio = [](zo_utt*, const int16_t* x, int32_t n) -> int32_t {
        sc.log.push_back("utt push " + std::to_string(n));
        if (sc.keepAudio) sc.uttAudio.insert(sc.uttAudio.end(), x, x + n);
        return sc.uttPushAnswer;
    };
    t.zo_utt_end_utterance = [](zo_utt*) { sc.log.push_back("utt end"); };
    t.zo_utt_interrupt = [](zo_utt*) { sc.log.push_back("utt interrupt"); };
    // Pops the next queued frame, fills the image with byte 7, and reports a fixed seq 99 and
    // ordinal 3 with the queued kind and index.
    t.zo_utt_pull_frame = [](zo_utt*, uint8_t* out, uint64_t n, zo_utt_frame_info* info) -> int32_t {
        sc.log.push_back("utt pull");
        if (sc.uttFrames.empty()) return 0;
        const Script::Frame f = sc.uttFrames.front();
        sc.uttFrames.erase(sc.uttFrames.begin());
        std::memset(out, 7, n);
        info->seq = 99;
        info->kind = f.kind;
        info->si = f.si;
        info->ordinal = 3;
        return 1;
    };
    t.zo_utt_destroy = [](zo_utt*) { sc.log.push_back("destroy utt"); };
    return t;
}

// Each test opens the backend against this scripted table instead of a real engine; TearDown
// closes any session still held in `s_`.
class PluginScripted : public ::testing::Test {
protected:
    void SetUp() override {
        sc = Script{};
        table_ = scripted();
        // The table is installed by address, so edits to `table_` later in a test take effect on
        // the next call.
        useEngineApi(&table_);
        // Producer variables are set to null for the whole test, so only `open()` chooses the
        // producer.
        producer_.emplace("VANTORIX_MORVANE2_PRODUCER", nullptr);
        alias_.emplace("VANTORIX_M2L_PRODUCER", nullptr);
        // Settings as if already handed over: opening writes nothing and
        // searches nothing.
        zotest::writeFile(dir_ / "trunk.onnx", "");
        zotest::writeFile(dir_ / "head.onnx", "");
        env_.emplace_back("W2V_ONNX", (dir_ / "w2v.onnx").c_str());
        env_.emplace_back("ZO_A2X_W2V_WIN_ONNX", (dir_ / "trunk.onnx").c_str());
        env_.emplace_back("ZO_A2X_W2V_HEAD_ONNX", (dir_ / "head.onnx").c_str());
        env_.emplace_back("VANTORIX_MORVANE2_GRIDSAMPLE_FAST", nullptr);
        env_.emplace_back("VANTORIX_MORVANE2_GRIDSAMPLE_REWRITE", nullptr);
    }
    void TearDown() override {
        // Tests that close their own session set `s_` to null first, which keeps this from closing
        // it a second time.
        if (s_) be_close(s_);
        useEngineApi(nullptr);
    }
    // The producer is "utterance" only while `be_open` runs. The log is cleared afterwards, so
    // tests see only the calls made after opening.
    BackendSession* open(bool utterance) {
        zotest::ScopedEnv p("VANTORIX_MORVANE2_PRODUCER", utterance ? "utterance" : nullptr);
        // Any existing directory serves: the scripted engine opens nothing.
        EXPECT_EQ(be_open(dir_.path().c_str(), nullptr, nullptr, nullptr, &s_), kBeOk);
        sc.log.clear();
        return s_;
    }
    std::vector<std::string> logSince(size_t from) const {
        return std::vector<std::string>(sc.log.begin() + static_cast<long>(from), sc.log.end());
    }

    EngineApi table_;
    zotest::TempDir dir_;
    BackendSession* s_ = nullptr;
    std::optional<zotest::ScopedEnv> producer_, alias_;
    std::list<zotest::ScopedEnv> env_;
    // 4 by 2 pixels at 3 bytes each, matching `zo_width` and `zo_height`: 24 bytes, the size the
    // frame records report.
    uint8_t frame_[4 * 2 * 3] = {};
};

using Log = std::vector<std::string>;

}  // namespace

TEST_F(PluginScripted, WarmingUpSessionHoldsAudioAndHandsItOverFirst) {
    // The held audio goes out, ahead of what follows, on the first push, end
    // of utterance or frame request once the session answers ready (1) or
    // failed (-1).
    struct Case {
        const char* trigger;
        int readyAfter;
        Log expected;
    };
    const Case cases[] = {
        {"push", 1, {"utt push 5", "utt push 2"}},
        {"end", 1, {"utt push 5", "utt end"}},
        {"frame", 1, {"utt push 5", "utt pull"}},
        {"frame", -1, {"utt push 5", "utt pull"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.trigger) + " ready " + std::to_string(c.readyAfter));
        // A fresh script per case; `ready` drops to 0 only after the open, so opening itself still
        // sees a ready session.
        sc = Script{};
        BackendSession* s = open(true);
        sc.ready = 0;
        const int16_t first[3] = {1, 2, 3}, second[2] = {4, 5}, later[2] = {6, 7};
        EXPECT_EQ(be_push_audio(s, first, 3), kBeOk);
        EXPECT_EQ(be_push_audio(s, second, 2), kBeOk);
        // While warming up, a frame request still asks the session, yet the 5 held samples stay in
        // `pendingAudio` rather than going out.
        EXPECT_EQ(be_render_frame(s, -1, frame_, sizeof frame_, nullptr), kBeOk);  // still warming up
        EXPECT_EQ(sc.log, (Log{"utt pull"}));
        EXPECT_EQ(s->pendingAudio.size(), 5u);
        sc.log.clear();
        sc.ready = c.readyAfter;
        const std::string t = c.trigger;
        if (t == "push") {
            EXPECT_EQ(be_push_audio(s, later, 2), kBeOk);
        }
        if (t == "end") {
            // A push of zero samples from null is the end-of-utterance signal, hence "utt end" in
            // the expected log.
            EXPECT_EQ(be_push_audio(s, nullptr, 0), kBeOk);
        }
        if (t == "frame") {
            EXPECT_EQ(be_render_frame(s, -1, frame_, sizeof frame_, nullptr), kBeOk);
        }
        EXPECT_EQ(sc.log, c.expected);
        // Only the push case adds the later two samples behind the held five.
        const std::vector<int16_t> want = t == "push" ? std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7}
                                                      : std::vector<int16_t>{1, 2, 3, 4, 5};
        EXPECT_EQ(sc.uttAudio, want);
        EXPECT_TRUE(s->pendingAudio.empty());
        be_close(s);
        s_ = nullptr;
    }
}

TEST_F(PluginScripted, UtteranceFramesAndRefusals) {
    BackendSession* s = open(true);
    // Two queued frames: kind 1 with index 5, then kind 2 with index 3.
    sc.uttFrames = {{1, 5}, {2, 3}};
    BackendFrameInfo info;
    // Filling with 0xAB first shows which fields the call writes.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(be_render_frame(s, 9, frame_, sizeof frame_, &info), kBeOk);
    EXPECT_EQ(info.index, 5u);
    EXPECT_EQ(info.bytes, 24u);
    EXPECT_EQ(info.speech, 1u);
    EXPECT_EQ(info.written, 1u);
    EXPECT_EQ(frame_[0], 7);
    RendererFrameInfo r;
    ASSERT_EQ(renderer_pull_frame(s, frame_, sizeof frame_, &r), kRnOk);
    // 40 is the size the renderer record reports for itself, while `bytes` is the 24-byte image.
    EXPECT_EQ(r.size, 40u);
    EXPECT_EQ(r.index, 3u);
    EXPECT_EQ(r.speech, 2u);  // the session's own kind (a ramp frame)
    EXPECT_EQ(r.bytes, 24u);
    // No frame waiting: status 0 with a zero record; the renderer says 1.
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(be_render_frame(s, -1, frame_, sizeof frame_, &info), kBeOk);
    // With no frame waiting, every byte of the record is zeroed, not left at 0xAB.
    const BackendFrameInfo zero{};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    std::memset(&r, 0xAB, sizeof r);
    EXPECT_EQ(renderer_pull_frame(s, frame_, sizeof frame_, &r), kRnNoFrame);
    EXPECT_EQ(r.size, 0xABABABABu);  // untouched
    // A refused push is an engine step failure.
    sc.uttPushAnswer = 0;
    const int16_t x[2] = {1, 2};
    EXPECT_EQ(be_push_audio(s, x, 2), kBeStepFailed);
    // The renderer entry reports the same refusal as its own code 14.
    EXPECT_EQ(renderer_push_audio(s, x, 2), 14);
    sc.log.clear();
    EXPECT_EQ(renderer_interrupt(s), kRnOk);
    EXPECT_EQ(sc.log, (Log{"utt interrupt"}));
    be_close(s);
    s_ = nullptr;
    // Closing destroys the utterance session before the engine; the interrupt line is left over
    // from the previous step.
    EXPECT_EQ(sc.log, (Log{"utt interrupt", "destroy utt", "destroy engine"}));
}

TEST_F(PluginScripted, FailedUtteranceSessionRefusesTheOpenAndCleansUp) {
    const std::string packed = plugintest::fixtures().packed;
    zotest::TempDir tmp;
    zotest::ScopedEnv t("TMPDIR", tmp.path().c_str());
    zotest::ScopedEnv p("VANTORIX_MORVANE2_PRODUCER", "utterance");
    sc.uttCreateFails = true;
    // Seeded with a non-null value to show that a failed open writes null back.
    BackendSession* s = reinterpret_cast<BackendSession*>(&engineObject);
    std::string err;
    int32_t status = -1;
    err = plugintest::captureStderr(
        [&] { status = be_open(packed.c_str(), nullptr, nullptr, nullptr, &s); });
    EXPECT_EQ(status, kBeEngineFailed);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err, "[morvane2-light] open refused: zo_utt_create failed: zo_utt_create: scripted refusal\n");
    EXPECT_EQ(sc.log.back(), "destroy engine");
    // The packed fixture is unwrapped under TMPDIR, so an empty directory shows the failed open
    // removed it.
    EXPECT_TRUE(listDir(tmp.path()).empty()) << "the unwrapped directory was left behind";
}

TEST_F(PluginScripted, SettingsAreWrittenBeforeTheEngineStartsItsThreads) {
    // zo_create starts the driver's prefetch thread, which reads the
    // environment; a write after it races that read and can crash.
    zotest::ScopedEnv target("ZO_GS_FAST", nullptr);
    zotest::ScopedEnv source("VANTORIX_MORVANE2_GRIDSAMPLE_FAST", "1");
    table_.zo_create = [](const char*, const char*, int, const char*) -> zo_engine* {
        const char* v = std::getenv("ZO_GS_FAST");
        sc.log.push_back(std::string("create sees ZO_GS_FAST=") + (v ? v : "(unset)"));
        return reinterpret_cast<zo_engine*>(&engineObject);
    };  // the installed table is table_ itself
    ASSERT_EQ(be_open(dir_.path().c_str(), nullptr, nullptr, nullptr, &s_), kBeOk);
    // The created engine already sees the translated value 1, so the plugin wrote it before
    // calling `zo_create`.
    EXPECT_NE(std::find(sc.log.begin(), sc.log.end(), "create sees ZO_GS_FAST=1"), sc.log.end());
}

TEST_F(PluginScripted, ShortUtteranceStaysFinishingUntilInterrupted) {
    BackendSession* s = open(false);
    // 1600 samples make 3 frames at 640 each once finished, but the script stops after 2.
    sc.pullLimit = 2;  // the model reports 3 frames but hands out 2
    const std::vector<int16_t> x(1600, 100);
    ASSERT_EQ(be_push_audio(s, x.data(), x.size()), kBeOk);
    ASSERT_EQ(be_push_audio(s, nullptr, 0), kBeOk);
    BackendFrameInfo info;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(be_render_frame(s, -1, frame_, sizeof frame_, &info), kBeOk);
        EXPECT_EQ(info.speech, 1u);
    }
    std::memset(&info, 0xAB, sizeof info);
    // With the model reporting frames it never hands out, each further request fails and the
    // session stays finishing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(be_render_frame(s, -1, frame_, sizeof frame_, &info), kBeStepFailed);
    EXPECT_EQ(info.index, 0xABABABABu);  // left as it was
    EXPECT_EQ(renderer_pull_frame(s, frame_, sizeof frame_, nullptr), 14);
    EXPECT_TRUE(s->finishing);
    // Interrupting ends the stuck utterance; the next frame is idle, with speech 0 and drive index
    // 0.
    EXPECT_EQ(renderer_interrupt(s), kRnOk);
    ASSERT_EQ(be_render_frame(s, -1, frame_, sizeof frame_, &info), kBeOk);
    EXPECT_EQ(info.speech, 0u);
    EXPECT_EQ(info.index, 0u);
}

TEST_F(PluginScripted, AudioReachesTheModelWholeInPieces) {
    // Every sample arrives, converted times 2^-15, in pieces whose count fits
    // the model's 32-bit argument.
    BackendSession* s = open(false);
    std::vector<int16_t> x(200000);
    // Multiplying by 7919 wraps modulo 2^16, spreading values over the whole int16 range; the
    // first two samples are then set to the extremes.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(i * 7919);
    x[0] = -32768;
    x[1] = 32767;
    ASSERT_EQ(be_push_audio(s, x.data(), x.size()), kBeOk);
    ASSERT_EQ(sc.a2xAudio.size(), x.size());
    EXPECT_EQ(sc.a2xAudio[0], -1.0f);
    // 32767/32768, the largest converted value below 1.
    EXPECT_EQ(sc.a2xAudio[1], 0.999969482421875f);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(sc.a2xAudio[i], x[i] / 32768.0f) << i;
    // Each log line reads "a2x push N", and the 9-character prefix is cut off to read N; no piece
    // may exceed 65536 samples.
    for (const std::string& line : sc.log) EXPECT_LE(std::stoll(line.substr(9)), 1 << 16) << line;
    // A refused piece fails the push, yet what went in is served.
    sc.a2xPushAnswer = -1;
    // The -1 answer from the model makes this push fail, while audio already passed on stays with
    // the model.
    EXPECT_EQ(be_push_audio(s, x.data(), 10), kBeStepFailed);
    EXPECT_EQ(renderer_push_audio(s, x.data(), 10), 14);
}

TEST_F(PluginScripted, UtteranceAudioBeyondThe32BitCountIsHandedOverWhole) {
    BackendSession* s = open(true);
    sc.keepAudio = false;
    // 2^31+5 samples overflow a signed 32-bit count, so they must be split. They go out as
    // 2147483647 and then 6, because 2147483648+5−2147483647 = 6.
    const uint64_t count = (uint64_t(1) << 31) + 5;
    // Never written: the pages stay unbacked while only the count is read.
    void* p = ::mmap(nullptr, count * 2, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(be_push_audio(s, static_cast<const int16_t*>(p), count), kBeOk);
    EXPECT_EQ(sc.log, (Log{"utt push 2147483647", "utt push 6"}));
    ::munmap(p, count * 2);
}

TEST_F(PluginScripted, IdleCounterCyclesWithinTheDriveFrames) {
    // Set before opening, so the session sees 3 drive frames.
    sc.driveFrames = 3;
    BackendSession* s = open(false);
    BackendFrameInfo info;
    std::vector<uint32_t> shown;
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(be_render_frame(s, -1, frame_, sizeof frame_, &info), kBeOk);
        shown.push_back(info.index);
        EXPECT_GE(s->idleCounter, 0);
        EXPECT_LT(s->idleCounter, 3);
    }
    // The index wraps after the last drive frame, 3 → 0, and the counter stays within [0, 3).
    EXPECT_EQ(shown, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2, 0}));
    // The seventh frame is drive index 0, so its bytes are all 0.
    EXPECT_EQ(frame_[0], 0);
    EXPECT_EQ(frame_[3], 0);  // alpha dropped: the next pixel's red
    // Without drive frames the index is 0 and the counter stays 0.
    sc.driveFrames = 0;
    be_close(s);
    s_ = nullptr;
    s = open(false);
    // With no drive frames the session still asks for index 0. The script refuses it, so the
    // render fails and the counter stays 0.
    EXPECT_EQ(be_render_frame(s, -1, frame_, sizeof frame_, &info), kBeStepFailed);
    EXPECT_EQ(sc.log, (Log{"drive 0"}));
    EXPECT_EQ(s->idleCounter, 0);
}

TEST_F(PluginScripted, ClosingOrderWithTheAudioModel) {
    BackendSession* s = open(false);
    be_close(s);
    s_ = nullptr;
    // The audio model is destroyed before the engine it came from.
    EXPECT_EQ(sc.log, (Log{"destroy a2x", "destroy engine"}));
}

TEST(PluginOptions, StatusTranslation) {
    // Expected plugin code for each backend status 0 to 15; any value outside that range maps to
    // 16.
    const int32_t want[] = {0, 2, 3, 4, 14, 15, 2, 2, 14, 16, 10, 8, 8, 12, 16, 16};
    for (int32_t b = 0; b < 16; ++b) EXPECT_EQ(translateStatus(b), want[b]) << b;
    EXPECT_EQ(translateStatus(-1), 16);
    EXPECT_EQ(translateStatus(1000), 16);
}

TEST(PluginOptions, OptionsTextQuirks) {
    struct Case {
        const char* json;
        uint32_t gpu;
        const char* key;  // null: none
        int32_t threads;
    };
    const Case cases[] = {
        {nullptr, 0, nullptr, 0},
        {"", 0, nullptr, 0},
        {R"({"prefer_gpu": true, "model_key": "b24_fp32", "threads": 3})", 1, "b24_fp32", 3},
        {R"({"threads": "4"})", 0, nullptr, 0},           // a quoted number reads as 0
        {R"({"threads":: 4})", 0, nullptr, 4},            // colons and blanks in any number
        {"{\"threads\"\t:\t -7x}", 0, nullptr, -7},
        {R"({"prefer_gpu": "true"})", 0, nullptr, 0},     // a quoted true is false
        {"{\"threads\"\n: 4, \"prefer_gpu\"\n: true}", 0, nullptr, 0},  // a newline stops the skip
        {R"({"model_key": ""})", 0, nullptr, 0},          // empty key: none
        {R"({"model_key": b24})", 0, nullptr, 0},         // unquoted: none
        {R"({"model_key": "a\"b"})", 0, "a\\", 0},        // no escapes: up to the next quote
        {R"({"model_key": "threads", "threads": 6})", 0, "threads", 0},  // a string value counts as the key
        {R"({"x": {"threads": 2}, "threads": 5})", 0, nullptr, 2},  // the first occurrence wins
        {R"({"prefer_gpu": trueish})", 1, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json ? c.json : "(null)");
        OpenOptions o;
        // Filling with 0x5A shows that parsing writes every field, `reserved0` included, even for
        // null or empty text.
        std::memset(&o, 0x5A, sizeof o);
        std::string store;
        parseOpenOptions(c.json, o, store);
        EXPECT_EQ(o.prefer_gpu, c.gpu);
        if (c.key)
            EXPECT_STREQ(o.model_key, c.key);
        else
            EXPECT_EQ(o.model_key, nullptr);
        EXPECT_EQ(o.threads, c.threads);
        EXPECT_EQ(o.reserved0, 0u);
    }
    EXPECT_EQ(jsonFindValue("{\"k\": 1}", "missing"), nullptr);
    const char* text = "{\"k\" \t:: 1}";
    // After the key, blanks, tabs and repeated colons are skipped, so the value starts at offset
    // 9, the digit 1.
    EXPECT_EQ(jsonFindValue(text, "k"), text + 9);
}

TEST(PluginOptions, DefaultThreadCountAndModelKeys) {
    // Worked values: 16 gives 4, 6 gives 3, and anything up to 4, 0 included, gives 2.
    EXPECT_EQ(defaultThreadCount(16), 4);
    EXPECT_EQ(defaultThreadCount(6), 3);
    EXPECT_EQ(defaultThreadCount(4), 2);
    EXPECT_EQ(defaultThreadCount(1), 2);
    EXPECT_EQ(defaultThreadCount(0), 2);
    // Keys with a path separator of either kind or a ".." sequence, including a leading "..", are
    // refused; a single dot is allowed.
    for (const char* bad : {"../b1_fp32", "a/b", "a\\b", "..", "b1..x", "/abs"}) EXPECT_FALSE(modelKeyStaysInBundle(bad)) << bad;
    for (const char* good : {"b1_int8", "b24_fp32", "v.1", "render"}) EXPECT_TRUE(modelKeyStaysInBundle(good)) << good;
}

TEST(PluginRgb, MatchesThePlainCopyAtEveryLength) {
    // Lengths on either side of 16 and 32 pixels, plus a larger odd size, cover every remainder a
    // block copy could leave.
    for (size_t pixels : {0u, 1u, 15u, 16u, 17u, 33u, 64u * 64u + 5u}) {
        // The 8 extra bytes set to 0xEE act as a guard: any write past pixels*3 shows up in the
        // last check.
        std::vector<uint8_t> rgba(pixels * 4), rgb(pixels * 3 + 8, 0xEE);
        for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 37 + 11);
        rgbaToRgb24(rgba.data(), rgb.data(), pixels);
        for (size_t p = 0; p < pixels; ++p)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(rgb[p * 3 + c], rgba[p * 4 + c]) << pixels << " " << p;
        for (size_t i = pixels * 3; i < rgb.size(); ++i) ASSERT_EQ(rgb[i], 0xEE) << "wrote past the end";
    }
}
