// Opening an a2x model directory, its refusals, the silence prime, reset and
// the argument checks of every exported call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "a2x/a2x_fixture.h"
#include "common/fixture.h"
#include "zo/audio/shared_w2v.h"
#include "zo/bundle/fs.h"
#include "zo/bundle/pool.h"
#include "zo/render/last_error.h"

using namespace a2xtest;
using zotest::ScopedEnv;
using zotest::TempDir;
using zotest::writeFile;

namespace {

// The raw bytes of n floats, each holding v, in the machine's byte order.
std::string floats(size_t n, float v = 0.25f) {
    std::vector<float> f(n, v);
    return std::string(reinterpret_cast<const char*>(f.data()), n * sizeof(float));
}

// A copy of the generated bundle in `d`, with `meta` as a2x_meta.json when given.
std::string copyBundle(const TempDir& d, const std::string& meta = "") {
    const std::string dir = d / "a2x";
    EXPECT_EQ(zotest::runCommand("cp -r '" + fixtures().bundle + "' '" + dir + "'"), 0);
    if (!meta.empty()) writeFile(dir + "/a2x_meta.json", meta);
    return dir;
}

// Clears the error first, so the text returned belongs to this create; "(opened)" marks a success.
std::string createError(const std::string& dir) {
    zo::setLastError(zo::ApiFamily::A2x, "");
    ZoA2x* h = zo_a2x_create(dir.c_str(), 1);
    zo_a2x_destroy(h);
    return h ? std::string("(opened)") : std::string(zo_a2x_last_error());
}

struct Refusal {
    const char* what;
    const char* meta;                 // a2x_meta.json, "" to keep the generated one
    const char* file;                 // a member to replace ("" for none)
    size_t floatCount;                // ... with this many floats
    const char* error;                // expected text after "zo_a2x_create: "
};

}  // namespace

TEST(A2xCreate, RefusesBrokenDirectories) {
    // Each case breaks one member or the meta of a fresh copy and expects the exact message.
    const Refusal cases[] = {
        {"no window", R"({"h": 8, "left": 4})", "", 0, "meta lacks causal window/left (not a streaming a2x)"},
        {"negative left", R"({"h": 8, "window": 2, "left": -1})", "", 0,
         "meta lacks causal window/left (not a streaming a2x)"},
        {"short pos", "", "a2x_pos.f32", 15, "pos/norm/xs_target read failed"},
        {"short norm", "", "a2x_norm.f32", 125, "pos/norm/xs_target read failed"},
        {"empty target", "", "xs_target.bin", 0, "pos/norm/xs_target read failed"},
        {"target below one row", "", "xs_target.bin", 62,
         "xs_target.bin holds 62 floats, less than one keypoint row of 63"},
        {"quoted h", R"({"h": "8", "window": 2, "left": 4})", "", 0, "meta \"h\" reads 0, not a positive row width"},
        {"negative layers", R"({"h": 8, "window": 2, "left": 4, "layers": -2})", "", 0,
         "meta \"layers\" reads -2, below 0"},
        // Whole numbers the digits alone do not read: refused, not cut to 1.
        {"h 1e400", R"({"h": 1e400, "window": 2, "left": 4})", "", 0,
         "meta \"h\" reads 1e400, not a whole number in the int range"},
        {"h 1e2", R"({"h": 1e2, "window": 2, "left": 4})", "", 0,
         "meta \"h\" reads 1e2, not a whole number in the int range"},
        {"h past int", R"({"h": 3000000000, "window": 2, "left": 4})", "", 0,
         "meta \"h\" reads 3000000000, not a whole number in the int range"},
        {"window -1e999", R"({"h": 8, "window": -1e999, "left": 4})", "", 0,
         "meta \"window\" reads -1e999, not a whole number in the int range"},
        {"layers 2.5e9", R"({"h": 8, "window": 2, "left": 4, "layers": 2.5e9})", "", 0,
         "meta \"layers\" reads 2.5e9, not a whole number in the int range"},
    };
    // Each case works on its own copy, so no broken member carries over to the next case.
    for (const Refusal& c : cases) {
        TempDir d;
        const std::string dir = copyBundle(d, c.meta);
        if (*c.file) writeFile(dir + "/" + c.file, floats(c.floatCount));
        EXPECT_EQ(createError(dir), std::string("zo_a2x_create: ") + c.error) << c.what;
    }
}

TEST(A2xCreate, MetaMissingOrEmptyNamesTheResolvedDirectory) {
    TempDir d;
    const std::string dir = copyBundle(d);
    // A missing meta and an empty meta give the same message, and it names the directory.
    zo::removeFile(dir + "/a2x_meta.json");
    EXPECT_EQ(createError(dir), "zo_a2x_create: a2x_meta.json missing in " + dir);
    writeFile(dir + "/a2x_meta.json", "");
    EXPECT_EQ(createError(dir), "zo_a2x_create: a2x_meta.json missing in " + dir);
}

TEST(A2xCreate, W2vUnsetFailsEvenWithThePairSet) {
    const Fixtures& f = fixtures();
    ScopedEnv w2v("W2V_ONNX", nullptr);
    ScopedEnv win("ZO_A2X_W2V_WIN_ONNX", (f.enc + "/audio_encoder_fp16_window_trunk.onnx").c_str());
    ScopedEnv head("ZO_A2X_W2V_HEAD_ONNX", (f.enc + "/audio_encoder_fp16_window_head.onnx").c_str());
    // Both members of the pair are set, yet create still needs W2V_ONNX.
    EXPECT_EQ(createError(f.bundle), "zo_a2x_create: $W2V_ONNX not set");
}

TEST(A2xCreate, AcceptedTablesAndTheirReadings) {
    if (!inForm(Form::EightSecond)) return;
    struct Case {
        const char* meta;
        size_t posFloats, targetFloats;
        int h, window, left, lookBack, lookAhead, nt;
    } cases[] = {
        {R"({"h": 8, "window": 0, "left": 0})", 16, 63, 8, 0, 0, 0, 0, 1},
        {R"({"h": 8, "window": 2, "left": 4, "layers": 3})", 16, 130, 8, 2, 4, 12, 6, 2},
        {R"({"window": 1, "left": 1})", 512, 63 * 5, 256, 1, 1, 6, 6, 5},
        {R"({"h": 128.9, "window": 1, "left": 2, "layers": 1})", 256, 63, 128, 1, 2, 2, 1, 1},
    };
    for (const Case& c : cases) {
        TempDir d;
        const std::string dir = copyBundle(d, c.meta);
        writeFile(dir + "/a2x_pos.f32", floats(c.posFloats));
        writeFile(dir + "/xs_target.bin", floats(c.targetFloats));
        ZoA2x* h = zo_a2x_create(dir.c_str(), 1);
        ASSERT_NE(h, nullptr) << c.meta << ": " << zo_a2x_last_error();
        EXPECT_EQ(h->h, c.h) << c.meta;
        EXPECT_EQ(h->window, c.window) << c.meta;
        EXPECT_EQ(h->left, c.left) << c.meta;
        EXPECT_EQ(h->lookBack, c.lookBack) << c.meta;
        EXPECT_EQ(h->lookAhead, c.lookAhead) << c.meta;
        EXPECT_EQ(zo_a2x_nt(h), c.nt) << c.meta;
        zo_a2x_destroy(h);
    }
}

TEST(A2xCreate, ThreadsAndRightContext) {
    if (!inForm(Form::EightSecond)) return;
    const int core = zo::pool::coreThreads();
    struct Case {
        int threads;
        const char* right;
        int wantThreads, wantRight;
    } cases[] = {{0, nullptr, core, 12}, {-3, "20", core, 20}, {1, "0", 1, 0}, {1000, "-4", core, 0}, {1, "7x", 1, 7}};
    for (const Case& c : cases) {
        ScopedEnv right("ZO_A2X_W2V_RIGHT", c.right);
        ZoA2x* h = open(fixtures().bundle, c.threads);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->threads, c.wantThreads);
        EXPECT_EQ(h->w2vRight, c.wantRight);
        // shortRight stays at 12 in this form, whatever ZO_A2X_W2V_RIGHT says.
        EXPECT_EQ(h->shortRight, 12);
        zo_a2x_destroy(h);
    }
}

TEST(A2xCreate, ShortFormAddsEightFramesOfRightContext) {
    if (!inForm(Form::Short)) return;
    ScopedEnv right("ZO_A2X_W2V_RIGHT", "5");
    ZoA2x* h = open(fixtures().bundle);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->shortWindow, 1);
    EXPECT_EQ(h->shortRight, 5);
    // In the short form w2vRight is shortRight plus 8: 5 gives 13.
    EXPECT_EQ(h->w2vRight, 13);
    EXPECT_EQ(h->w2v8, nullptr);  // the 8 s encoder waits for its first use
    zo_a2x_destroy(h);
}

TEST(A2xCreate, MetaWidthDisagreementWarnsAndServesTheGraph) {
    if (!inForm(Form::EightSecond)) return;
    TempDir d;
    // The meta says no width, but the generated encoder has two outputs.
    const std::string dir = copyBundle(d, R"({"h": 8, "window": 2, "left": 4, "layers": 2, "width": false})");
    testing::internal::CaptureStderr();
    ZoA2x* h = open(dir);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(h, nullptr);
    // The graph wins over the meta: width 1 is served and a warning is printed.
    EXPECT_EQ(zo_a2x_width(h), 1);
    EXPECT_NE(err.find("[zo_a2x] WARNING: a2x_meta width=0 but the encoder declares 2 output(s) \xE2\x80\x94 serving "
                       "the GRAPH (width=1). Repackage this bundle.\n"),
              std::string::npos)
        << err;
    zo_a2x_destroy(h);
    testing::internal::CaptureStderr();
    h = open(fixtures().bundleNoWidth);
    // When the meta and the graph agree there is no warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("WARNING"), std::string::npos);
    EXPECT_EQ(zo_a2x_width(h), 0);
    zo_a2x_destroy(h);
}

TEST(A2xCreate, ASuccessfulCreateKeepsAnEarlierError) {
    if (!inForm(Form::EightSecond)) return;
    // The null-handle push leaves an error that a successful create does not overwrite.
    zo_a2x_push(nullptr, nullptr, 0);
    ZoA2x* h = open(fixtures().bundle);
    EXPECT_STREQ(zo_a2x_last_error(), "zo_a2x_push: null handle");
    zo_a2x_destroy(h);
}

TEST(A2xSilencePrime, CountsAndOverrides) {
    if (!inForm(Form::EightSecond)) return;
    struct Case {
        const char* metaPrime;
        const char* env;
        int frames;  // 0: not primed
    } cases[] = {{"0", nullptr, 0}, {"3", nullptr, 3}, {"3", "0", 0}, {"0", "500", 200}, {"4", "-2", 0}};
    for (const Case& c : cases) {
        TempDir d;
        const std::string dir = copyBundle(
            d, std::string(R"({"h": 8, "window": 2, "left": 4, "layers": 2, "width": 1, "silence_prime": )") +
                   c.metaPrime + "}");
        ScopedEnv env("ZO_A2X_SILENCE_PRIME", c.env);
        testing::internal::CaptureStderr();
        ZoA2x* h = open(dir);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(h, nullptr);
        const std::string line = "[zo_a2x] silence-primed AR state cached (" + std::to_string(c.frames) + " frames)\n";
        EXPECT_EQ(countOf(err, "silence-primed"), c.frames ? 1u : 0u) << err;
        if (c.frames) {
            EXPECT_NE(err.find(line), std::string::npos) << err;
            // The primed start holds 63 outputs and 8 state floats, and the handle's live prev and
            // state begin there.
            ASSERT_EQ(h->primedPrev.size(), 63u);
            ASSERT_EQ(h->primedState.size(), 8u);
            EXPECT_EQ(h->prev, h->primedPrev);
            EXPECT_EQ(h->state, h->primedState);
        } else {
            EXPECT_TRUE(h->primedPrev.empty());
            EXPECT_EQ(h->prev, std::vector<float>(63, 0.0f));
        }
        zo_a2x_destroy(h);
    }
}

TEST(A2xSilencePrime, PrimedStateIsTheDecoderRunOverSilenceAndResetRestoresIt) {
    if (!inForm(Form::EightSecond)) return;
    ScopedEnv env("ZO_A2X_SILENCE_PRIME", "6");
    ZoA2x* h = open(fixtures().bundle);
    ASSERT_NE(h, nullptr);
    // Silence gives zero features, so the prime is the decoder's response to
    // the encoder's rows of silence: the same as the first six frames of a
    // whole clip of silence decoded from zeros.
    ZoA2x* plain = nullptr;
    {
        ScopedEnv off("ZO_A2X_SILENCE_PRIME", "0");
        plain = open(fixtures().bundle);
    }
    std::vector<float> zeros(640 * 6, 0.0f), out(6 * 63);
    // A plain handle decodes six frames of silence from the zero start.
    ASSERT_EQ(zo_a2x_deltas(plain, zeros.data(), int(zeros.size()), out.data(), 6), 6);
    // m = (row - offset) / scale recovers the raw output of frame 5 (approximately: the scale divides).
    for (int k = 0; k < 63; ++k)
        EXPECT_NEAR(h->primedPrev[k], (out[5 * 63 + k] - h->normOffset[k]) / h->normScale[k], 1e-4) << k;

    std::vector<float> a = speech(16000);
    zo_a2x_push(h, a.data(), int(a.size()));
    zo_a2x_finish(h);
    const Frames first = pullAll(h, 100, 7);
    // Reset returns prev and state to the primed start, so the same audio must give the same
    // deltas again.
    zo_a2x_reset(h, 0, 1, 1);
    EXPECT_EQ(h->prev, h->primedPrev);
    EXPECT_EQ(h->state, h->primedState);
    zo_a2x_push(h, a.data(), int(a.size()));
    zo_a2x_finish(h);
    const Frames again = pullAll(h, 100, 7);
    EXPECT_EQ(first.xd, again.xd);
    zo_a2x_destroy(h);
    zo_a2x_destroy(plain);
}

TEST(A2xSilencePrime, AFailedPrimeLeavesTheZeroState) {
    if (!inForm(Form::EightSecond)) return;
    TempDir d;
    const std::string dir = copyBundle(d);
    // A streaming encoder that opens but does not take the encoder's inputs.
    ASSERT_EQ(zotest::runCommand("cp '" + dir + "/a2x_dec.onnx' '" + dir + "/a2x_enc_stream.onnx'"), 0);
    ScopedEnv env("ZO_A2X_SILENCE_PRIME", "4");
    testing::internal::CaptureStderr();
    ZoA2x* h = open(dir);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(h, nullptr);
    EXPECT_NE(err.find("[zo_a2x] silence-prime failed ("), std::string::npos) << err;
    EXPECT_NE(err.find(") -- legacy zero state\n"), std::string::npos) << err;
    EXPECT_TRUE(h->primedPrev.empty() && h->primedState.empty());
    EXPECT_EQ(h->prev, std::vector<float>(63, 0.0f));
    EXPECT_EQ(h->state, std::vector<float>(8, 0.0f));
    zo_a2x_destroy(h);
}

TEST(A2xReset, SourceWalkContinuesWhenStartIsNegative) {
    if (!inForm(Form::EightSecond)) return;
    ZoA2x* h = open(fixtures().bundleNt5);
    ASSERT_NE(h, nullptr);
    struct Case {
        int startFrame, pulled, direction, loop, resetDirection;
        int wantStart, wantDirection;
    } cases[] = {
        {3, 4, 1, 0, 1, 1, 1},    // p 7, e 8, q 7: 8 - 7
        {3, 4, 1, 1, 1, 2, 1},    // looping: 7 mod 5
        {0, 3, -1, 1, 0, 2, 1},   // p -3 wraps to 2; direction 0 gives +1
        {2, 9, -1, 0, -7, 1, -1}, // p -7: mod 8 is 1
    };
    for (const Case& c : cases) {
        h->startFrame = c.startFrame;
        h->pulled = c.pulled;
        h->direction = c.direction;
        h->loop = c.loop;
        zo_a2x_reset(h, -1, c.resetDirection, c.loop);
        EXPECT_EQ(h->startFrame, c.wantStart) << c.startFrame << " " << c.pulled;
        EXPECT_EQ(h->direction, c.wantDirection);
        EXPECT_EQ(h->pulled, 0);
    }
    zo_a2x_destroy(h);
}

TEST(A2xReset, ClearsTheStreamKeepsCapacityUpTo16MiB) {
    if (!inForm(Form::EightSecond)) return;
    ZoA2x* h = open(fixtures().bundle);
    ASSERT_NE(h, nullptr);
    std::vector<float> a = speech(640 * 60);
    zo_a2x_push(h, a.data(), int(a.size()));
    zo_a2x_finish(h);
    pullAll(h, 10);
    h->clipWn.assign(3, 1.0f);
    // 5 << 20 floats are 20 MiB, above the 16 MiB reset keeps, so this buffer is freed; feats
    // stays under the limit and keeps its capacity.
    h->audio.reserve(5u << 20);  // 20 MiB of floats: released
    const size_t featsCap = h->feats.capacity();
    ASSERT_LE(featsCap * 4, 16u << 20);
    zo_a2x_reset(h, 2, 1, 0);
    EXPECT_TRUE(h->audio.empty() && h->feats.empty() && h->encRows.empty() && h->outRows.empty() && h->wn.empty());
    EXPECT_EQ(h->audio.capacity(), 0u);
    EXPECT_EQ(h->feats.capacity(), featsCap);
    // Every counter and origin is expected back to zero, and the finished flag cleared.
    EXPECT_EQ(h->pulled + h->decoded + h->encDone + h->featsDone + h->w2vNext + h->audioOrigin + h->featsOrigin +
                  h->encOrigin + h->outOrigin,
              0);
    EXPECT_EQ(h->finished, 0);
    // clipWn is not part of the stream and survives the reset.
    EXPECT_EQ(h->clipWn.size(), 3u);
    EXPECT_EQ(h->startFrame, 2);
    EXPECT_EQ(h->loop, 0);
    // With finished cleared, the total is unknown again (-1).
    EXPECT_EQ(zo_a2x_total(h), -1);
    zo_a2x_destroy(h);
}

TEST(A2xApi, NullHandlesAndBuffersAreRefusedWithTheCallsName) {
    zo::setLastError(zo::ApiFamily::A2x, "");
    float f[63] = {};
    int si[1] = {};
    auto last = [] { return std::string(zo_a2x_last_error()); };
    // Compares the call's result and its "name: reason" error text, then clears the text for the
    // next call.
    auto check = [&](const char* fn, long long got, long long want, const char* why = "null handle") {
        EXPECT_EQ(got, want) << fn;
        EXPECT_EQ(last(), std::string(fn) + ": " + why);
        zo::setLastError(zo::ApiFamily::A2x, "");
    };
    // Create's pointer result is turned into 1 or 0 so it can be compared.
    check("zo_a2x_create", zo_a2x_create(nullptr, 1) == nullptr, 1, "null directory");
    zo_a2x_reset(nullptr, 0, 1, 1);
    check("zo_a2x_reset", 0, 0);
    check("zo_a2x_push", zo_a2x_push(nullptr, f, 1), 0);
    zo_a2x_finish(nullptr);
    check("zo_a2x_finish", 0, 0);
    zo_a2x_set_eager(nullptr, 1);
    check("zo_a2x_set_eager", 0, 0);
    check("zo_a2x_avail", zo_a2x_avail(nullptr), 0);
    check("zo_a2x_total", zo_a2x_total(nullptr), -1);
    check("zo_a2x_pull", zo_a2x_pull(nullptr, si, f, f, 1), 0);
    check("zo_a2x_pull_wn", zo_a2x_pull_wn(nullptr, si, f, f, f, 1), 0);
    check("zo_a2x_width", zo_a2x_width(nullptr), 0);
    check("zo_a2x_deltas", zo_a2x_deltas(nullptr, f, 1, f, 1), -1);
    check("zo_a2x_deltas_wn", zo_a2x_deltas_wn(nullptr, f, 1, f, f, 1), -1);
    EXPECT_EQ(zo_a2x_nt(nullptr), 0);
    zo_a2x_destroy(nullptr);
    // Neither nt nor destroy records an error for a null handle.
    EXPECT_EQ(last(), "");
    EXPECT_EQ(zo_a2x_w2v8_lazy(), 1);

    // The null-handle checks above run in any form; the buffer checks need a real handle.
    if (!inForm(Form::EightSecond)) return;
    ZoA2x* h = open(fixtures().bundle);
    ASSERT_NE(h, nullptr);
    check("zo_a2x_push", zo_a2x_push(h, nullptr, 5), 0, "null samples");
    // Null samples are accepted when the count is 0.
    EXPECT_EQ(zo_a2x_push(h, nullptr, 0), 1);
    check("zo_a2x_pull", zo_a2x_pull(h, nullptr, f, f, 1), 0, "null buffer");
    check("zo_a2x_pull_wn", zo_a2x_pull_wn(h, si, f, nullptr, f, 1), 0, "null buffer");
    check("zo_a2x_deltas", zo_a2x_deltas(h, nullptr, 640, f, 1), -1, "null buffer");
    check("zo_a2x_deltas_wn", zo_a2x_deltas_wn(h, f, 1, f, nullptr, 1), -1, "null buffer");
    // Zero frames with every buffer null returns 0 and records no error.
    EXPECT_EQ(zo_a2x_pull(h, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(last(), "");
    zo_a2x_set_eager(h, 7);
    // The eager value is stored as given, so 7 stays 7.
    EXPECT_EQ(h->eager, 7);
    zo_a2x_destroy(h);
}
