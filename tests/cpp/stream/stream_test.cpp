// The offline stream renderer on a generated avatar (NT 5): frame counts of
// clips and lead frames, every frame against the serial calls it stands for
// (the delta estimator, then render and paste per frame), a paste failure
// half-way, the creation refusals and null handles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fixture.h"
#include "zo/zo.h"

namespace {

constexpr int kNt = 5;
constexpr int kKp = 63;
// One ONNX Runtime thread a session: the suite runs under ThreadSanitizer,
// which cannot see how the runtime's own pool synchronises.
constexpr int kThreads = 1;

struct Avatar {
    zotest::TempDir dir;
    std::string bundle, encoder;
    Avatar() {
        bundle = dir / "ava";
        zotest::runAvatarGen("'" + bundle + "' --frames 5 --width 64 --height 48 --crop 32");
        zotest::runAvatarGen("'" + dir.path() + "/enc' --pair none", "avatargen.audio_encoders");
        encoder = dir / "enc/audio_encoder.onnx";
    }
};

const Avatar& avatar() {
    static Avatar a;
    return a;
}

struct StreamHandle {
    zo_stream* s;
    StreamHandle(float scale, int lead, const std::string& bundle = avatar().bundle)
        : s(zo_stream_create(bundle.c_str(), avatar().encoder.c_str(), kThreads, scale, lead)) {}
    ~StreamHandle() { zo_stream_destroy(s); }
};

// What the callback saw: every frame's index and pixels, and on which thread.
struct Delivered {
    std::vector<int> index;
    std::vector<std::vector<uint8_t>> frames;
    bool otherThread = false;
    bool badSize = false;
    std::thread::id caller = std::this_thread::get_id();
    std::function<void(int)> after;  // run after frame i was recorded

    static void take(void* user, int32_t i, const uint8_t* rgb, int32_t w, int32_t h) {
        auto* d = static_cast<Delivered*>(user);
        d->otherThread |= std::this_thread::get_id() != d->caller;
        d->badSize |= w != 64 || h != 48;
        d->index.push_back(i);
        d->frames.emplace_back(rgb, rgb + size_t(w) * h * 3);
        if (d->after) d->after(i);
    }
};

std::vector<float> readTarget(const std::string& bundle) {
    const std::string bytes = zotest::readFile(bundle + "/xs_target.bin");
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// The frames the serial calls give: the whole clip's deltas, then per output
// frame a render of (f mod NT, target, target + scale x delta) and a paste.
std::vector<std::vector<uint8_t>> serialFrames(const std::vector<float>& audio, float scale, int lead) {
    const std::string& b = avatar().bundle;
    zo_engine* e = zo_create(b.c_str(), "render", kThreads, "");
    zo_fca* fca = zo_fca_create(avatar().encoder.c_str(), (b + "/fca_stream.onnx").c_str(), kThreads);
    EXPECT_TRUE(e && fca) << zo_last_error() << zo_fca_last_error();
    const int frames = int((audio.size() + 639) / 640);
    std::vector<float> delta(size_t(frames) * kKp);
    EXPECT_EQ(zo_fca_deltas(fca, audio.data(), int(audio.size()), delta.data(), frames), frames);
    const std::vector<float> target = readTarget(b);
    std::vector<std::vector<uint8_t>> out;
    for (int f = lead; f < frames; ++f) {
        const int si = f % kNt;
        std::vector<float> xs(target.begin() + si * kKp, target.begin() + (si + 1) * kKp), xd = xs;
        for (int k = 0; k < kKp; ++k) xd[k] += scale * delta[size_t(f) * kKp + k];
        const float* crop = zo_render_kp_crop(e, si, xs.data(), xd.data());
        EXPECT_NE(crop, nullptr) << zo_last_error();
        std::vector<uint8_t> rgb(64 * 48 * 3);
        EXPECT_EQ(zo_paste_crop(e, si, crop, rgb.data(), rgb.size()), 1) << zo_last_error();
        out.push_back(rgb);
    }
    zo_fca_destroy(fca);
    zo_destroy(e);
    return out;
}

}  // namespace

TEST(Stream, FrameCountsFollowTheClipAndTheLead) {
    struct Case {
        int lead, n, frames;
    } cases[] = {
        {0, 0, 0},        {0, 640, 1},      {0, 641, 2},  {0, -1, 0}, {0, -100000, 0},
        {2, 2 * 640, 0},  {2, 2 * 640 + 1, 1}, {2, 640, 0}, {3, 5 * 640, 2},
    };
    StreamHandle lead0(1.0f, 0), lead2(1.0f, 2), lead3(1.0f, 3);
    ASSERT_TRUE(lead0.s && lead2.s && lead3.s) << zo_stream_last_error();
    EXPECT_EQ(zo_stream_width(lead0.s), 64);
    EXPECT_EQ(zo_stream_height(lead0.s), 48);
    const std::vector<float> audio = zotest::speechLike(5 * 640, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "lead " << c.lead << " n " << c.n);
        zo_stream* s = c.lead == 0 ? lead0.s : c.lead == 2 ? lead2.s : lead3.s;
        Delivered d;
        EXPECT_EQ(zo_stream_run(s, audio.data(), c.n, &Delivered::take, &d), c.frames) << zo_stream_last_error();
        ASSERT_EQ(int(d.index.size()), c.frames);
        for (int i = 0; i < c.frames; ++i) EXPECT_EQ(d.index[i], i);
        EXPECT_FALSE(d.otherThread);
        EXPECT_FALSE(d.badSize);
        // A null callback renders and counts the same frames.
        EXPECT_EQ(zo_stream_run(s, audio.data(), c.n, nullptr, nullptr), c.frames);
    }
}

TEST(Stream, FramesEqualTheSerialCalls) {
    // Scale 0 renders the target rows; a lead shifts the output but not the
    // source-index walk, which counts from the first estimated frame
    // (9 frames over NT 5 wrap around).
    struct Case {
        float scale;
        int lead, samples;
    } cases[] = {{0.0f, 0, 7 * 640}, {0.0f, 2, 9 * 640 - 100}, {0.8f, 2, 2 * 640 + 1}, {0.8f, 1, 9 * 640}};
    std::vector<std::vector<uint8_t>> atTarget;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "scale " << c.scale << " lead " << c.lead);
        const std::vector<float> audio = zotest::speechLike(c.samples, 11);
        StreamHandle h(c.scale, c.lead);
        ASSERT_NE(h.s, nullptr) << zo_stream_last_error();
        Delivered d;
        const int got = zo_stream_run(h.s, audio.data(), c.samples, &Delivered::take, &d);
        const std::vector<std::vector<uint8_t>> want = serialFrames(audio, c.scale, c.lead);
        ASSERT_EQ(got, int(want.size())) << zo_stream_last_error();
        ASSERT_EQ(d.frames.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(d.frames[i] == want[i]) << "frame " << i;
        if (c.scale == 0.0f && c.lead == 0) atTarget = d.frames;
        if (c.scale != 0.0f && c.lead == 1) {
            // The deltas move the face: some frame differs from the same
            // source frame at its target keypoints.
            int moved = 0;
            for (size_t i = 0; i < d.frames.size(); ++i)
                moved += d.frames[i] != atTarget[(i + 1) % kNt];
            EXPECT_GT(moved, 0);
        }
        // Distinct source frames give distinct output frames, so the
        // comparison above pins every source index.
        if (c.scale == 0.0f && c.lead == 0) {
            for (int i = 1; i < kNt; ++i) EXPECT_NE(d.frames[0], d.frames[i]);
            EXPECT_EQ(d.frames[0], d.frames[5]);
        }
    }
}

TEST(Stream, PasteFailureHalfWayStopsTheRun) {
    // The driver's JPEG of source frame 4 is broken once frame 0 is out: the
    // paste of a later frame fails, the run ends with the frames before it
    // delivered and the render thread joined.
    zotest::TempDir d;
    ASSERT_EQ(zotest::runCommand("cp -r '" + avatar().bundle + "' '" + d.path() + "/ava'"), 0);
    StreamHandle h(1.0f, 0, d / "ava");
    ASSERT_NE(h.s, nullptr) << zo_stream_last_error();
    Delivered got;
    got.after = [&](int i) {
        if (i == 0) zotest::writeFile(d / "ava/target_frames/frame_000004.jpg", "not a jpeg");
    };
    const std::vector<float> audio = zotest::speechLike(8 * 640, 2);
    EXPECT_EQ(zo_stream_run(h.s, audio.data(), int(audio.size()), &Delivered::take, &got), -1);
    EXPECT_STREQ(zo_stream_last_error(), "zo_stream_run: render/paste failed");
    EXPECT_NE(std::string(zo_last_error()).find("zo_paste_crop: "), std::string::npos) << zo_last_error();
    ASSERT_GE(got.index.size(), 1u);
    ASSERT_LE(got.index.size(), 4u);
    for (size_t i = 0; i < got.index.size(); ++i) EXPECT_EQ(got.index[i], int(i));
}

TEST(Stream, CreateRefusals) {
    const int rowFloats = kNt * kKp;
    struct Case {
        const char* name;
        int targetFloats;  // xs_target.bin rewritten to this many floats; -1 removed, -2 untouched,
                           // -3 stored under its alternative name target_keypoints.bin
        int lead;
        std::string encoder, error;  // error: the exact text, or its beginning when it ends in ": "
    } cases[] = {
        {"target with 10 floats more", rowFloats + 10, 0, "", ""},
        {"target under its alternative name", -3, 0, "", ""},
        {"target one float short", rowFloats - 1, 0, "", "zo_stream_create: cannot read xs_target.bin (NT*63 f32)"},
        {"no target", -1, 0, "", "zo_stream_create: cannot read xs_target.bin (NT*63 f32)"},
        {"negative lead", -2, -1, "", "zo_stream_create: negative lead frame count -1"},
        {"no encoder", -2, 0, "/nonexistent/enc.onnx", "zo_fca_create: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zotest::TempDir d;
        ASSERT_EQ(zotest::runCommand("cp -r '" + avatar().bundle + "' '" + d.path() + "/ava'"), 0);
        if (c.targetFloats == -1) std::remove((d / "ava/xs_target.bin").c_str());
        if (c.targetFloats == -3)
            std::rename((d / "ava/xs_target.bin").c_str(), (d / "ava/target_keypoints.bin").c_str());
        if (c.targetFloats >= 0) {
            std::string bytes = zotest::readFile(d / "ava/xs_target.bin");
            bytes.resize(size_t(c.targetFloats) * 4, '\0');
            zotest::writeFile(d / "ava/xs_target.bin", bytes);
        }
        const std::string enc = c.encoder.empty() ? avatar().encoder : c.encoder;
        zo_stream* s = zo_stream_create((d / "ava").c_str(), enc.c_str(), 1, 1.0f, c.lead);
        const std::string text = zo_stream_last_error();
        if (c.error.empty()) {
            EXPECT_NE(s, nullptr) << text;
            EXPECT_EQ(text, "");
        } else if (c.error.back() == ' ') {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
            EXPECT_GT(text.size(), c.error.size());
        } else {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(text, c.error);
        }
        zo_stream_destroy(s);
    }
    // No bundle at all: the engine's own reason after "zo_create: ".
    EXPECT_EQ(zo_stream_create("/nonexistent/bundle", avatar().encoder.c_str(), 1, 1.0f, 0), nullptr);
    EXPECT_EQ(std::string(zo_stream_last_error()).rfind("zo_create: ", 0), 0u);
    EXPECT_EQ(zo_stream_create(nullptr, nullptr, 1, 1.0f, 0), nullptr);
    EXPECT_STREQ(zo_stream_last_error(), "zo_create: zo_create: NULL bundle_dir/model_key");
}

TEST(Stream, PackedContainerOpens) {
    zotest::TempDir d;
    zotest::runAvatarGen("'" + (d / "src") + "' --frames 3 --width 64 --height 48 --crop 32 --pack '" +
                         (d / "ava.imx") + "'");
    zo_stream* s = zo_stream_create((d / "ava.imx").c_str(), avatar().encoder.c_str(), 1, 1.0f, 0);
    ASSERT_NE(s, nullptr) << zo_stream_last_error();
    const std::vector<float> audio = zotest::speechLike(3 * 640, 1);
    EXPECT_EQ(zo_stream_run(s, audio.data(), int(audio.size()), nullptr, nullptr), 3) << zo_stream_last_error();
    zo_stream_destroy(s);
}

TEST(Stream, NullHandlesAndAudio) {
    EXPECT_EQ(zo_stream_width(nullptr), 0);
    EXPECT_EQ(zo_stream_height(nullptr), 0);
    float sample = 0;
    EXPECT_EQ(zo_stream_run(nullptr, &sample, 1, nullptr, nullptr), -1);
    EXPECT_STREQ(zo_stream_last_error(), "zo_stream_run: NULL handle");
    zo_stream_destroy(nullptr);
    StreamHandle h(1.0f, 0);
    ASSERT_NE(h.s, nullptr) << zo_stream_last_error();
    EXPECT_EQ(zo_stream_run(h.s, nullptr, 640, nullptr, nullptr), -1);
    EXPECT_STREQ(zo_stream_last_error(), "zo_fca_deltas: zo_fca_deltas: NULL audio");
    // A good run clears the text.
    EXPECT_EQ(zo_stream_run(h.s, &sample, 1, nullptr, nullptr), 1);
    EXPECT_STREQ(zo_stream_last_error(), "");
}
