// The two-model delta estimator: frame counts and buffer limits, the whole
// computation against a plain NumPy reference, the voicing threshold and its
// order statistics against sorting, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "common/fixture.h"
#include "common/onnx_model.h"
#include "zo/audio/fca.h"
#include "zo/zo.h"

namespace {

// Generates the two models once by running avatargen into a private temp dir: `a` is the audio
// encoder the estimator calls model A, `b` the streaming model B. `dir` is declared first, so it
// exists before the constructor body writes into it.
struct Models {
    zotest::TempDir dir;
    std::string a, b;
    Models() {
        zotest::runAvatarGen("'" + dir.path() + "/enc' --pair none", "avatargen.audio_encoders");
        zotest::runAvatarGen("'" + dir.path() + "/m' --fca-stream '" + dir.path() + "/fca_stream.onnx'",
                             "avatargen.motion");
        a = dir / "enc/audio_encoder.onnx";
        b = dir / "fca_stream.onnx";
    }
};

// Function-local static: the first test to call this runs both generators, later tests reuse the
// same files, and the temp dir lives until the process exits.
const Models& models() {
    static Models m;
    return m;
}

// Owns a handle made with a third argument of 1. `h` may be null when creation fails, so each test
// asserts on it before use; the destructor passes it to zo_fca_destroy either way.
struct Handle {
    zo_fca* h;
    Handle(const std::string& a, const std::string& b) : h(zo_fca_create(a.c_str(), b.c_str(), 1)) {}
    ~Handle() { zo_fca_destroy(h); }
};

// Reproducible 16 kHz test audio: a 180 Hz tone at amplitude 0.5, gated by a half-wave-rectified
// 1.7 Hz envelope so it has silent stretches, plus Gaussian noise of standard deviation 0.02. The
// seed sets both the noise and the envelope phase.
std::vector<float> speechLike(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> a(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / 16000.0;
        const double env = std::max(0.0, std::sin(2 * M_PI * 1.7 * t + seed));
        a[i] = float(0.5 * env * std::sin(2 * M_PI * 180.0 * t)) + noise(rng);
    }
    return a;
}

// Writes the samples as raw native float32 (4 bytes each), runs fca_ref.py on both models, and
// reads ref.bin back as floats. A non-zero exit throws with the script's captured output, so a
// broken reference fails the test loudly.
std::vector<float> reference(const std::vector<float>& audio, const std::string& a, const std::string& b) {
    zotest::TempDir tmp;
    zotest::writeFile(tmp / "audio.bin", std::string(reinterpret_cast<const char*>(audio.data()), audio.size() * 4));
    std::string out;
    const std::string cmd = std::string(ZO_PYTHON) + " " + zotest::sourceDir() + "/tests/cpp/fca/fca_ref.py '" + a +
                            "' '" + b + "' " + tmp / "audio.bin" + " " + tmp / "ref.bin";
    if (zotest::runCommand(cmd, &out) != 0) throw std::runtime_error(out);
    const std::string bytes = zotest::readFile(tmp / "ref.bin");
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
}

}  // namespace

// Frames are 640 samples each, rounded up. So 641 samples give 2 frames, 100 × 640 + 1 = 64001
// give 101, and 200000 / 640 = 312.5 gives 313, with 63 values per frame.
TEST(Fca, MatchesThePlainReference) {
    Handle h(models().a, models().b);
    ASSERT_NE(h.h, nullptr) << zo_fca_last_error();
    // 1 sample (one window of one sample), one frame, one frame and a sample,
    // 101 frames (a second encoder window that adds no frame) and 12.5 s
    // (three windows).
    for (const auto& [n, frames] : std::vector<std::pair<int, int>>{
             {1, 1}, {640, 1}, {641, 2}, {100 * 640 + 1, 101}, {200000, 313}}) {
        SCOPED_TRACE(n);
        const std::vector<float> audio = speechLike(n, n);
        // Room for two more frames than needed, pre-filled with 7.0. The return value must
        // therefore be the true frame count rather than the capacity, and the sentinel tail shows
        // nothing is written past it.
        std::vector<float> out(63 * (frames + 2), 7.0f);
        ASSERT_EQ(zo_fca_deltas(h.h, audio.data(), n, out.data(), frames + 2), frames) << zo_fca_last_error();
        for (size_t i = 63 * frames; i < out.size(); ++i) ASSERT_EQ(out[i], 7.0f);  // beyond T untouched
        const std::vector<float> ref = reference(audio, models().a, models().b);
        ASSERT_EQ(ref.size(), size_t(63 * frames));
        float worst = 0, moved = 0;
        for (int i = 0; i < 63 * frames; ++i) {
            worst = std::max(worst, std::abs(out[i] - ref[i]));
            moved = std::max(moved, std::abs(out[i]));
        }
        // Absolute tolerance of 1e-5 on every value, worst case over all frames.
        EXPECT_LT(worst, 1e-5f);
        if (frames > 1) {
            EXPECT_GT(moved, 1e-2f);  // speech moves the mouth deltas
        }
    }
}

// 641 samples need T = 2 frames, so a capacity of 1 is refused with -1 while the buffer keeps its
// 5.0 fill. A capacity of exactly 2 succeeds. Zero or negative sample counts give 0 frames and
// also write nothing.
TEST(Fca, FrameCountsAndBufferLimits) {
    Handle h(models().a, models().b);
    ASSERT_NE(h.h, nullptr) << zo_fca_last_error();
    const std::vector<float> audio = speechLike(641, 1);
    std::vector<float> out(63 * 3, 5.0f);
    // Creating from null paths fails and sets the error text. Destroying the null result is
    // accepted. The text is kept as `before`, so later checks can tell whether a call replaced it.
    zo_fca_destroy(zo_fca_create(nullptr, nullptr, 1));  // leaves a text behind
    const std::string before = zo_fca_last_error();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(zo_fca_deltas(h.h, audio.data(), 641, out.data(), 1), -1);  // T = 2
    EXPECT_EQ(zo_fca_last_error(), before);
    for (float v : out) ASSERT_EQ(v, 5.0f);
    EXPECT_EQ(zo_fca_deltas(h.h, audio.data(), 0, out.data(), 3), 0);
    EXPECT_EQ(zo_fca_deltas(h.h, audio.data(), -5, out.data(), 3), 0);
    for (float v : out) ASSERT_EQ(v, 5.0f);
    EXPECT_EQ(zo_fca_deltas(h.h, audio.data(), 641, out.data(), 2), 2);
    EXPECT_EQ(zo_fca_last_error(), before);  // success leaves the text
}

// The handle, audio and out pointers are each checked, with a distinct message per argument.
TEST(Fca, NullArgumentsAreRefused) {
    Handle h(models().a, models().b);
    float sample = 0, out[63];
    EXPECT_EQ(zo_fca_deltas(nullptr, &sample, 1, out, 1), -1);
    EXPECT_STREQ(zo_fca_last_error(), "zo_fca_deltas: NULL handle");
    EXPECT_EQ(zo_fca_deltas(h.h, nullptr, 1, out, 1), -1);
    EXPECT_STREQ(zo_fca_last_error(), "zo_fca_deltas: NULL audio");
    EXPECT_EQ(zo_fca_deltas(h.h, &sample, 1, nullptr, 1), -1);
    EXPECT_STREQ(zo_fca_last_error(), "zo_fca_deltas: NULL out");
    zo_fca_destroy(nullptr);
}

// The cases are: missing model A, missing model B, and null A. Every message starts with
// "zo_fca_create: " and carries more than the bare prefix. When both paths are given, it names the
// missing file.
TEST(Fca, CreateRefusals) {
    const std::string missing = models().dir / "absent.onnx";
    for (const auto& [a, b] : std::vector<std::pair<const char*, const char*>>{
             {missing.c_str(), models().b.c_str()}, {models().a.c_str(), missing.c_str()}, {nullptr, models().b.c_str()}}) {
        EXPECT_EQ(zo_fca_create(a, b, 0), nullptr);
        const std::string e = zo_fca_last_error();
        EXPECT_EQ(e.rfind("zo_fca_create: ", 0), 0u) << e;
        EXPECT_GT(e.size(), 20u) << e;
        if (a && b) {
            EXPECT_NE(e.find("absent.onnx"), std::string::npos) << e;
        }
    }
}

namespace {

// Serialises the graph with onnxw into dir/name and returns the path, so a hand-built graph can be
// loaded like a generated model.
std::string writeModel(const zotest::TempDir& dir, const std::string& name, const onnxw::Graph& g) {
    const std::string path = dir / name;
    zotest::writeFile(path, onnxw::modelBytes(g));
    return path;
}

}  // namespace

// All three handles are created successfully. Output sizes are only checked inside zo_fca_deltas.
// The eight-layer model yields 8 × 200 × 768 = 1228800 values against the 10 × 200 × 768 = 1536000
// needed. The coarse model has exactly 20 × 100 × 768 = 1536000 values but the wrong per-layer
// frame count, so it fails the shape check instead.
TEST(Fca, ShortModelOutputsAreRefused) {
    zotest::TempDir tmp;
    using onnxw::Graph;
    // Model A of 8 layers (layers 4 to 9 are read).
    Graph eight;
    eight.opsets = {{"", 17}};
    eight.inputs = {{"input_values", {1, 128000}}};
    eight.outputs = {{"audio_emb", {8, 200, 768}}};
    eight.initializers = {{"shape", {3}, {8, 200, 768}, {}}};
    // ReduceMean over all axes with keepdims makes a 1 × 1 mean, which Expand broadcasts to
    // `shape`. The output therefore has the declared dimensions whatever the input.
    eight.nodes = {{"ReduceMean", "", {"input_values"}, {"m"}, {onnxw::Attr::integer("keepdims", 1)}, "r"},
                   {"Expand", "", {"m", "shape"}, {"audio_emb"}, {}, "e"}};
    // Model A of the right size but 100 frames a layer.
    Graph coarse = eight;
    coarse.outputs = {{"audio_emb", {20, 100, 768}}};
    coarse.initializers = {{"shape", {3}, {20, 100, 768}, {}}};
    // Model B whose delta has 10 values.
    Graph narrow;
    narrow.opsets = {{"", 17}};
    narrow.inputs = {{"cond", {1, 5376}}, {"prev", {1, 63}}, {"h", {1, 1, 384}}};
    narrow.outputs = {{"m", {1, 10}}, {"hn", {1, 1, 384}}};
    narrow.initializers = {{"s0", {1}, {0}, {}}, {"s1", {1}, {10}, {}}, {"ax", {1}, {1}, {}}};
    // Slicing `prev` over [0, 10) on axis 1 yields 10 values where 63 are required; `hn` just
    // passes `h` through.
    narrow.nodes = {{"Slice", "", {"prev", "s0", "s1", "ax"}, {"m"}, {}, "s"}, {"Identity", "", {"h"}, {"hn"}, {}, "i"}};

    // 6400 samples are exactly 10 frames of 640, matching the capacity of 10 passed below.
    const std::vector<float> audio = speechLike(6400, 3);
    std::vector<float> out(63 * 10);
    struct Case {
        std::string a, b, text;
    };
    for (const Case& c : std::vector<Case>{
             {writeModel(tmp, "eight.onnx", eight), models().b,
              "zo_fca_deltas: zo_fca: output \"audio_emb\" holds 1228800 values, needs 1536000"},
             {writeModel(tmp, "coarse.onnx", coarse), models().b,
              "zo_fca_deltas: zo_fca: model A output \"audio_emb\" is not layers x 200 x 768"},
             {models().a, writeModel(tmp, "narrow.onnx", narrow),
              "zo_fca_deltas: zo_fca: output \"m\" holds 10 values, needs 63"}}) {
        Handle h(c.a, c.b);
        ASSERT_NE(h.h, nullptr) << zo_fca_last_error();
        EXPECT_EQ(zo_fca_deltas(h.h, audio.data(), int(audio.size()), out.data(), 10), -1);
        EXPECT_EQ(zo_fca_last_error(), c.text);
    }
}

TEST(FcaThreshold, FrameSevenInterpolatesTheSecondAndThirdSmallest) {
    const std::vector<float> e = {5, 1, 3, 2, 9, 4, 8, 7, 6};
    // The statistics are built over the whole series; add(t) admits element t, so the threshold at
    // t sees the first t + 1 values.
    zo::fca::PrefixOrderStats stats(e);
    for (int t = 0; t < 7; ++t) {
        stats.add(t);
        EXPECT_EQ(zo::fca::energyThreshold(stats, t), 0.0f);
    }
    // At t = 7, g = 0.2 × 7 = 1.4. The first eight values sorted are 1, 2, 3, 4, 5, 7, 8, 9.
    // Interpolating between index 1 (value 2) and index 2 (value 3) gives 2 + 1 × 0.4 = 2.4. The
    // exact-equality line repeats the float arithmetic step by step.
    stats.add(7);
    EXPECT_EQ(zo::fca::energyThreshold(stats, 7), 2.0f + (3.0f - 2.0f) * float(0.2 * 7 - 1));
    EXPECT_NEAR(zo::fca::energyThreshold(stats, 7), 2.4f, 1e-6f);
}

// Checks against an insertion-sorted prefix. The three clips are uniform random, the same sorted
// descending, and integers 0 to 8 with heavy ties. Each threshold must equal the linear
// interpolation at g = 0.2t exactly, and is zero for t < 7.
TEST(FcaThreshold, OrderStatisticsEqualSortingOnLongClips) {
    std::mt19937 rng(12);
    for (int clip = 0; clip < 3; ++clip) {
        const size_t n = 6000;
        std::vector<float> e(n);
        std::uniform_real_distribution<float> u(0.0f, 30.0f);
        for (size_t i = 0; i < n; ++i) e[i] = clip == 2 ? float(rng() % 9) : u(rng);  // clip 2: many ties
        if (clip == 1) std::sort(e.begin(), e.end(), std::greater<>());                // descending clip
        zo::fca::PrefixOrderStats stats(e);
        std::vector<float> sorted;
        for (size_t t = 0; t < n; ++t) {
            stats.add(t);
            // upper_bound keeps the prefix sorted after each insertion, costing O(t) per step.
            sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), e[t]), e[t]);
            const double g = 0.2 * double(t);
            const size_t lo = size_t(std::floor(g)), hi = size_t(std::ceil(g));
            const float want = t < 7 ? 0.0f : sorted[lo] + (sorted[hi] - sorted[lo]) * float(g - double(lo));
            ASSERT_EQ(zo::fca::energyThreshold(stats, int64_t(t)), want) << clip << " " << t;
            // Every kth value is compared in full only at t = 0, 997, 1994 and so on, to keep the
            // quadratic cost of 6000-element clips down.
            if (t % 997 == 0) {
                for (size_t k = 0; k <= t; ++k) ASSERT_EQ(stats.kth(k), sorted[k]);
            }
        }
    }
}
