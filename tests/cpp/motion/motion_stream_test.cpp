// Streaming the audio-to-motion model: how many frames the audio makes
// available, eager stepping, finish, the source-frame walk, the rows'
// cross-fade and smoothing, and the debug dumps.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>

#include "motion_fixture.h"
#include "zo/audio/motion.h"

using motiontest::Handle;
using motiontest::MotionDir;
using motiontest::readFloats;
using motiontest::speech;

namespace {

// Values per motion row, the width of the network's kp_cond input. The tests below treat 0..201 as
// smoothed values and 202..264 as cross-faded expression values.
constexpr int kRow = 265;

// Returns push's result: 1 when accepted, 0 when refused.
int pushAll(zo_motion* h, const std::vector<float>& a) { return zo_motion_push(h, a.data(), static_cast<int>(a.size())); }

struct Pulled {
    std::vector<int> si;
    std::vector<float> xs, xd;
};

// Allocates room for n frames (63 floats each for xs and xd), then trims every vector to the count
// pull returned.
Pulled pullAll(zo_motion* h, int n) {
    Pulled p{std::vector<int>(n), std::vector<float>(63 * n), std::vector<float>(63 * n)};
    const int got = zo_motion_pull(h, p.si.data(), p.xs.data(), p.xd.data(), n);
    p.si.resize(got);
    p.xs.resize(63 * got);
    p.xd.resize(63 * got);
    return p;
}

// One private copy shared by every test here for the whole program. Tests that edit a directory
// make their own.
std::string dir() {
    static MotionDir d;
    return d.path();
}

}  // namespace

// 52480 samples (82 frames of 640) are needed before anything is available, and one sample fewer
// gives 0. Then 69 frames come out, and each further 70 frames of audio add 70 more. Total stays
// -1 because finish has not been called.
TEST(MotionStream, FramesAvailableFollowTheAudio) {
    Handle h(dir());
    ASSERT_NE(h.h, nullptr) << zo_motion_last_error();
    const std::vector<float> a = speech(52480 + 70 * 640);
    ASSERT_EQ(zo_motion_push(h, a.data(), 52479), 1);
    EXPECT_EQ(zo_motion_avail(h), 0);
    ASSERT_EQ(zo_motion_push(h, a.data() + 52479, 1), 1);
    EXPECT_EQ(zo_motion_avail(h), 69);
    ASSERT_EQ(zo_motion_push(h, a.data() + 52480, 70 * 640 - 1), 1);
    EXPECT_EQ(zo_motion_avail(h), 69);
    ASSERT_EQ(zo_motion_push(h, a.data() + 52480 + 70 * 640 - 1, 1), 1);
    EXPECT_EQ(zo_motion_avail(h), 139);
    EXPECT_EQ(zo_motion_total(h), -1);
    // An empty push is accepted.
    EXPECT_EQ(zo_motion_push(h, a.data(), 0), 1);
}

TEST(MotionStream, FinishMakesEveryFrameAvailable) {
    // Finish counts a partial last frame: 64000 samples give 100 frames, 64001 give 101, and no
    // audio gives 0.
    for (const auto& [samples, frames] : std::vector<std::pair<int, int>>{{64000, 100}, {64001, 101}, {0, 0}}) {
        SCOPED_TRACE(samples);
        Handle h(dir());
        const std::vector<float> a = speech(samples);
        if (samples > 0) {
            ASSERT_EQ(pushAll(h, a), 1);
        }
        zo_motion_finish(h);
        EXPECT_EQ(zo_motion_total(h), frames);
        EXPECT_EQ(zo_motion_avail(h), frames);
        const Pulled p = pullAll(h, frames + 5);
        EXPECT_EQ(p.si.size(), size_t(frames));
        EXPECT_EQ(zo_motion_avail(h), 0);
        float xs[63], xd[63];
        // Once drained, pull returns 0 without setting an error.
        EXPECT_EQ(zo_motion_pull(h, nullptr, xs, xd, 1), 0);
        EXPECT_STREQ(zo_motion_last_error(), "");
        // Once finished, pushes are refused until a reset.
        EXPECT_EQ(zo_motion_push(h, xs, 1), 0);
        EXPECT_STREQ(zo_motion_last_error(), "zo_motion_push: bad args / already finished");
        // Reset accepts pushes again and makes the total unknown again.
        zo_motion_reset(h, 0, 1, 0);
        EXPECT_EQ(zo_motion_push(h, xs, 1), 1);
        EXPECT_EQ(zo_motion_total(h), -1);
    }
}

TEST(MotionStream, PullArguments) {
    Handle h(dir());
    const std::vector<float> a = speech(6400);
    pushAll(h, a);
    zo_motion_finish(h);
    float xs[63 * 2], xd[63 * 2];
    // A zero count and a null xd are both refused. A null si is allowed.
    EXPECT_EQ(zo_motion_pull(h, nullptr, xs, xd, 0), 0);
    EXPECT_STREQ(zo_motion_last_error(), "zo_motion_pull: bad args");
    EXPECT_EQ(zo_motion_pull(h, nullptr, xs, nullptr, 1), 0);
    EXPECT_STREQ(zo_motion_last_error(), "zo_motion_pull: bad args");
    EXPECT_EQ(zo_motion_pull(h, nullptr, xs, xd, 2), 2);  // no index output wanted
    EXPECT_STREQ(zo_motion_last_error(), "");
    EXPECT_EQ(zo_motion_push(h, nullptr, 0), 0);
}

TEST(MotionStream, EagerFixedStep) {
    Handle h(dir());
    // With a fixed step of 3, 10 frames of audio give 9 available and 11 frames give 10. After the
    // first pull, the count changes only when 3 new frames have arrived: from 11 to 14 frames, 13
    // in all minus 4 pulled gives 9.
    zo_motion_set_eager(h, 3);
    const std::vector<float> a = speech(64000);
    zo_motion_push(h, a.data(), 6400);
    EXPECT_EQ(zo_motion_avail(h), 9);
    // Before the first pull one new frame of audio is enough.
    zo_motion_push(h, a.data() + 6400, 640);
    EXPECT_EQ(zo_motion_avail(h), 10);
    ASSERT_EQ(pullAll(h, 4).si.size(), 4u);
    EXPECT_EQ(zo_motion_avail(h), 6);
    // After it, the step waits for 3 new frames.
    zo_motion_push(h, a.data() + 7040, 2 * 640);
    EXPECT_EQ(zo_motion_avail(h), 6);
    zo_motion_push(h, a.data() + 8320, 640);
    EXPECT_EQ(zo_motion_avail(h), 9);
    // Eager frames are never handed out twice; finish serves the rest.
    zo_motion_push(h, a.data() + 8960, 64000 - 8960);
    zo_motion_finish(h);
    // 100 frames in all, minus the 4 already pulled.
    EXPECT_EQ(zo_motion_avail(h), 100 - 4);
}

TEST(MotionStream, EagerAutomaticMeasuresItsSteps) {
    // The Motion class is used directly because eagerMs is not in the handle functions used here.
    zo::motion::Motion m(dir(), 1, "");
    m.setEager(-1);
    EXPECT_EQ(m.eagerMs(), 0.0);
    const std::vector<float> a = speech(6400);
    m.push(a.data(), 6400);
    // 6400 samples are 10 frames, and the automatic step releases 9 of them, as the fixed step
    // does.
    EXPECT_EQ(m.avail(), 9);
    EXPECT_GT(m.eagerMs(), 0.0);
    const double ms = m.eagerMs();
    m.reset(0, 1, 0);
    EXPECT_EQ(m.eagerMs(), ms);  // reset keeps the measurement
}

TEST(MotionStream, FirstFrameDrivesLikeTheSource) {
    Handle h(dir());
    const std::vector<float> a = speech(64000);
    pushAll(h, a);
    zo_motion_finish(h);
    const Pulled p = pullAll(h, 100);
    ASSERT_EQ(p.si.size(), 100u);
    // Frame 0: its expression is the reference, driving equals source.
    for (int k = 0; k < 63; ++k) EXPECT_EQ(p.xd[k], p.xs[k]) << k;
    // Speech moves the mouth keypoints of later frames and nothing else.
    float moved = 0;
    for (int f = 1; f < 100; ++f)
        for (int k = 0; k < 63; ++k) {
            const float d = std::abs(p.xd[63 * f + k] - p.xs[63 * f + k]);
            moved = std::max(moved, d);
        }
    EXPECT_GT(moved, 1e-3f);
}

// The same check as frame 0 above, which was exact equality without delta_pitch. Here a nonzero
// delta_pitch makes driving differ from source already on frame 0.
TEST(MotionStream, DeltaPitchTurnsTheDrivingSet) {
    MotionDir d;
    d.write("meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": 1, "delta_pitch": 5})");
    Handle h(d.path());
    const std::vector<float> a = speech(6400);
    pushAll(h, a);
    zo_motion_finish(h);
    const Pulled p = pullAll(h, 1);
    ASSERT_EQ(p.si.size(), 1u);
    float diff = 0;
    for (int k = 0; k < 63; ++k) diff = std::max(diff, std::abs(p.xd[k] - p.xs[k]));
    EXPECT_GT(diff, 1e-3f);
}

// reset(start, direction, loop). With loop 0 the walk bounces at both ends, and direction -1 at 0
// turns upward at once. With loop 1 it wraps around. Direction 7 acts as +1. With nt 1 the walk
// stays on frame 0.
TEST(MotionStream, SourceFrameWalks) {
    struct Case {
        int nt, start, direction, loop;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {4, 0, 1, 0, {0, 1, 2, 3, 2, 1, 0, 1, 2}},
        {4, 0, -1, 0, {0, 1, 2, 3, 2, 1}},
        {4, 0, -1, 1, {0, 3, 2, 1, 0, 3}},
        {4, 1, 7, 1, {1, 2, 3, 0, 1}},
        {4, 9, 1, 0, {3, 2, 1, 0, 1}},   // start clamped to nt - 1
        {4, -2, -1, 1, {0, 3, 2}},       // negative start clamped to 0
        {1, 0, 1, 0, {0, 0, 0, 0}},
        {1, 0, -1, 1, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "nt " << c.nt << " start " << c.start << " dir " << c.direction
                                          << " loop " << c.loop);
        const std::string opts = "{\"nt\": " + std::to_string(c.nt) + "}";
        // Each nt gets a directory generated with that option, cached per options text.
        Handle h(motiontest::generatedDir(opts));
        ASSERT_NE(h.h, nullptr) << zo_motion_last_error();
        zo_motion_reset(h, c.start, c.direction, c.loop);
        // One 640-sample frame of audio per expected index.
        const std::vector<float> a = speech(640 * c.expected.size());
        pushAll(h, a);
        zo_motion_finish(h);
        EXPECT_EQ(pullAll(h, 100).si, c.expected);
    }
}

TEST(MotionStream, SourceKeypointsAreTheTargetRows) {
    Handle h(dir());
    // Start 2, forward, wrapping, so with nt 4 the first three source frames are 2, 3 and 0.
    zo_motion_reset(h, 2, 1, 1);
    const std::vector<float> a = speech(640 * 3);
    pushAll(h, a);
    zo_motion_finish(h);
    const Pulled p = pullAll(h, 3);
    const std::vector<float> target = readFloats(dir() + "/xs_target.bin");
    ASSERT_EQ(p.si, (std::vector<int>{2, 3, 0}));
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 63; ++k) EXPECT_EQ(p.xs[63 * j + k], target[63 * p.si[j] + k]);
}

// Runs the directory's lmdm network once, as the model does.
std::vector<float> runLmdm(const std::string& path, const std::vector<float>& context, const std::vector<float>& aud) {
    // One runtime environment for the whole test program. A new single-thread session is made on
    // each call.
    static Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "motion-test");
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(1);
    Ort::Session s(env, path.c_str(), so);
    const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // kp_cond is one 265-value row. aud_cond is 80 frames of 1103 values, and pred comes back as
    // 80 rows of 265.
    const int64_t cs[] = {1, 265}, as[] = {1, 80, 1103};
    Ort::Value in[] = {
        Ort::Value::CreateTensor<float>(mem, const_cast<float*>(context.data()), context.size(), cs, 2),
        Ort::Value::CreateTensor<float>(mem, const_cast<float*>(aud.data()), aud.size(), as, 3)};
    const char* inNames[] = {"kp_cond", "aud_cond"};
    const char* outNames[] = {"pred"};
    auto out = s.Run(Ort::RunOptions{}, inNames, in, 2, outNames, 1);
    const float* o = out[0].GetTensorData<float>();
    return std::vector<float>(o, o + 80 * 265);
}

TEST(MotionStream, WindowsCrossFadeAndSmooth) {
    zotest::TempDir dumps;
    // The dump directory is set before create, when it is read.
    zotest::ScopedEnv env("ZO_MOTION_DUMP", dumps.path().c_str());
    Handle h(dir());
    const std::vector<float> a = speech(160 * 640, 7);
    pushAll(h, a);
    zo_motion_finish(h);
    ASSERT_EQ(zo_motion_avail(h), 160);

    const std::vector<float> cond = readFloats(dumps / "cond.bin");
    const std::vector<float> res = readFloats(dumps / "res_post.bin");
    const std::vector<float> fin = readFloats(dumps / "final.bin");
    const std::vector<float> pred0 = readFloats(dumps / "lmdm0_pred.bin");
    const std::vector<float> ctx0 = readFloats(dumps / "lmdm0_kp.bin");
    ASSERT_EQ(cond.size(), 160u * 1103);
    ASSERT_EQ(res.size(), 160u * kRow);
    ASSERT_EQ(fin.size(), 160u * kRow);

    // Window 1 (frames 70..149) as the model ran it: its context is the
    // initial row with values 0..201 of row 69.
    std::vector<float> ctx1 = ctx0;
    // Window 1's context: values 0..201 from the already processed row 69, and 202..264 from the
    // initial context row.
    std::copy(res.begin() + 69 * kRow, res.begin() + 69 * kRow + 202, ctx1.begin());
    // Window 1's audio conditions are rows 70..149 of the dumped cond.
    const std::vector<float> aud1(cond.begin() + 70 * 1103, cond.begin() + 150 * 1103);
    const std::vector<float> pred1 = runLmdm(dir() + "/lmdm.onnx", ctx1, aud1);

    auto at = [](const std::vector<float>& v, int row, int col) { return v[row * kRow + col]; };
    // Expression values of the overlap: cross-fade of the two predictions.
    for (int i = 0; i < 10; ++i) {
        // The weight rises across the overlap from 0 at row 70 to 0.9 at row 79.
        const float w = float(i) / 10.0f;
        for (int v = 202; v < kRow; ++v)
            ASSERT_EQ(at(res, 70 + i, v), (1.0f - w) * at(pred0, 70 + i, v) + w * at(pred1, i, v)) << i << " " << v;
    }
    for (int v = 202; v < kRow; ++v) EXPECT_EQ(at(res, 70, v), at(pred0, 70, v));
    // Past the overlap and its smoothing, rows are the new prediction.
    for (int v = 0; v < kRow; ++v) EXPECT_EQ(at(res, 100, v), at(pred1, 30, v));
    // Values 0..201 inside the overlap: three-row mean of the cross-faded
    // rows, the older of which window 0 had already smoothed.
    auto smoothed0 = [&](int r, int v) {
        // A three-row mean of window 0's prediction that falls back to two rows at its ends: r = 0
        // uses rows 0..1, r = 79 uses rows 78..79.
        const int lo = std::max(r, 1) - 1, hi = std::min(r + 2, 80) - 1;
        float sum = 0;
        for (int q = lo; q <= hi; ++q) sum += at(pred0, q, v);
        return sum / float(hi - lo + 1);
    };
    auto faded = [&](int r, int v) {
        // Rows from 80 on belong to window 1 alone. For r = 74, w = 0.4 blends smoothed window-0
        // row 74 with window-1 row 4.
        if (r >= 80) return at(pred1, r - 70, v);
        const float w = float(r - 70) / 10.0f;
        return (1.0f - w) * smoothed0(r, v) + w * at(pred1, r - 70, v);
    };
    for (int v = 0; v < 202; ++v) {
        // Row 75 is the mean of the faded rows 74, 75 and 76, whose weights are 0.4, 0.5 and 0.6.
        const float expected = (faded(74, v) + faded(75, v) + faded(76, v)) / 3.0f;
        EXPECT_EQ(at(res, 75, v), expected) << v;
    }
    // The final pass smooths every row (two rows at the ends) and clamps.
    const std::vector<float> bounds = readFloats(dir() + "/v_min_max.bin");
    int clamped = 0;
    for (int r : {0, 1, 80, 159}) {
        // Rows 0 and 159 average two rows. Rows 1 and 80 average three, and row 80 is the first
        // row after the overlap.
        const int lo = std::max(r, 1) - 1, hi = std::min(r + 2, 160) - 1;
        for (int v = 0; v < kRow; ++v) {
            float x = at(res, r, v);
            if (v < 202) {
                float sum = 0;
                for (int q = lo; q <= hi; ++q) sum += at(res, q, v);
                x = sum / float(hi - lo + 1);
            }
            // Values are clamped to [min, max] after smoothing. The expression values 202..264 are
            // clamped without smoothing.
            const float c = std::min(std::max(x, bounds[v]), bounds[kRow + v]);
            clamped += c != x;
            EXPECT_EQ(at(fin, r, v), c) << r << " " << v;
        }
    }
    EXPECT_GT(clamped, 0);  // the fixture's speech drives the mouth past its bounds
}

TEST(MotionStream, DumpsOnlyWhenAsked) {
    const std::vector<float> a = speech(6400);
    // 6400 samples are 10 frames, pulled as 6 and then 4.
    auto run = [&](const char* dumpDir) {
        zotest::ScopedEnv env("ZO_MOTION_DUMP", dumpDir);
        Handle h(dir());
        EXPECT_NE(h.h, nullptr) << zo_motion_last_error();
        pushAll(h, a);
        zo_motion_finish(h);
        EXPECT_EQ(pullAll(h, 6).si.size(), 6u);
        EXPECT_EQ(pullAll(h, 6).si.size(), 4u);
        EXPECT_STREQ(zo_motion_last_error(), "");
    };
    zotest::TempDir d;
    run(d.path().c_str());
    const std::vector<std::pair<std::string, size_t>> files = {
        {"mel0.bin", 1680}, {"feat0.bin", 20480}, {"lmdm0_kp.bin", 265}, {"lmdm0_aud.bin", 88240},
        {"lmdm0_pred.bin", 21200}, {"cond.bin", 10 * 1103}, {"res_post.bin", 10 * 265}, {"final.bin", 10 * 265},
        {"xsla.bin", 630}, {"xdla.bin", 630}, {"xs.bin", 630}, {"xd.bin", 630}};
    // The per-window files hold one window (for example 80 × 265 predicted values), while cond,
    // res_post, final, xs and xd hold one entry per frame of the 10.
    for (const auto& [name, count] : files) EXPECT_EQ(readFloats(d / name).size(), count) << name;
    // A second utterance starts the per-frame files anew.
    {
        zotest::ScopedEnv env("ZO_MOTION_DUMP", d.path().c_str());
        Handle h(dir());
        pushAll(h, a);
        zo_motion_finish(h);
        pullAll(h, 3);
        // The second handle with the same dump directory rewrites xs.bin, so after 3 pulls it
        // holds 3 frames rather than 13.
        EXPECT_EQ(readFloats(d / "xs.bin").size(), 3u * 63);
    }

    zotest::TempDir quiet;
    {
        zotest::ScopedEnv cwd("ZO_MOTION_DUMP", nullptr);
        Handle h(dir());
        // Setting the variable after create changes nothing, so the quiet directory stays empty.
        zotest::ScopedEnv late("ZO_MOTION_DUMP", quiet.path().c_str());  // read at create only
        pushAll(h, a);
        zo_motion_finish(h);
        EXPECT_EQ(pullAll(h, 10).si.size(), 10u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(quiet.path()));
    // A dump directory that does not exist neither fails the run nor is created.
    run((quiet / "missing").c_str());
    EXPECT_FALSE(std::filesystem::exists(quiet / "missing"));
}
