// Whole-clip deltas: sizes and limits, agreement with a one-run reference,
// width values, and independence from the handle's stream.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "a2x/a2x_fixture.h"
#include "common/fixture.h"
#include "zo/audio/shared_w2v.h"
#include "zo/bundle/half.h"
#include "zo/render/last_error.h"

using namespace a2xtest;
using zotest::ScopedEnv;

namespace {

// Feature floats per frame: 12 layers of 768 values.
constexpr int kFeat = 9216;

// The deltas of a clip computed the plain way: features by the window rule,
// ONE encoder run over the whole clip (no bands), the decoder from `prev0`
// and `state0`.
std::vector<float> reference(ZoA2x* h, const std::vector<float>& a, std::vector<float> prev,
                             std::vector<float> state, std::vector<float>* wnOut = nullptr) {
    // F counts 640-sample frames, rounded up: 641 samples give 2 frames.
    const int64_t n = static_cast<int64_t>(a.size()), F = (n + 639) / 640;
    Ort::Session& w8 = *zo::loadSharedW2v8(h->w2vPath, 1);
    std::vector<float> feat(size_t(F) * kFeat);
    for (int64_t f = 0; f < F; ++f) {
        // U is the first frame of this frame's 200-frame window (128000 samples). Frames 0..199
        // use U = 0, and later ones start 100 before their hundred: f = 200 gives U = 100, f = 299
        // gives U = 100 and row 199. So f - U stays within 0..199.
        const int64_t U = f < 200 ? 0 : 100 * (f / 100) - 100;
        std::vector<float> win(128000, 0.0f);
        // Past the clip's end the window stays zero, and at most one window of samples is copied.
        if (n > 640 * U) std::copy_n(a.begin() + 640 * U, std::min<int64_t>(n - 640 * U, 128000), win.begin());
        plainNormalise(win);
        Ort::Value emb = zo::runW2v8(w8, win.data());
        // The encoder output is laid out [layer][200 rows][768]; each row is rounded through half
        // precision into the feature block.
        for (int l = 0; l < 12; ++l)
            zo::roundThroughHalfRow(emb.GetTensorData<float>() + (size_t(l) * 200 + (f - U)) * 768,
                                    feat.data() + f * kFeat + l * 768, 768);
    }
    // P is the number of position rows in the table; positionRowOf picks the row used for frame k.
    const int64_t P = static_cast<int64_t>(h->pos.size()) / h->h;
    std::vector<float> pos(size_t(F) * h->h), attn(size_t(F * F), 0.0f);
    for (int64_t k = 0; k < F; ++k)
        std::copy_n(h->pos.data() + zo::positionRowOf(k, P) * h->h, h->h, pos.data() + k * h->h);
    // Frame q may attend to frames q - left through q + window; with left 4 and window 2, q = 10
    // sees 6..12, and every other frame gets -infinity.
    for (int64_t q = 0; q < F; ++q)
        for (int64_t j = 0; j < F; ++j)
            if (j > q + h->window || j < q - h->left) attn[q * F + j] = -std::numeric_limits<float>::infinity();
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const int64_t s1[4] = {1, F, 12, 768}, s2[3] = {1, F, h->h}, s3[4] = {1, 1, F, F};
    Ort::Value in[3] = {Ort::Value::CreateTensor<float>(mem, feat.data(), feat.size(), s1, 4),
                        Ort::Value::CreateTensor<float>(mem, pos.data(), pos.size(), s2, 3),
                        Ort::Value::CreateTensor<float>(mem, attn.data(), attn.size(), s3, 4)};
    const char* inNames[3] = {"feat", "pos_window", "attn"};
    const char* outNames[2] = {h->encOut0.c_str(), h->encOut1.c_str()};
    // The second, width output is requested only when the handle reports one.
    auto enc = h->encoder->Run(Ort::RunOptions{nullptr}, inNames, in, 3, outNames, h->width ? 2 : 1);
    const float* rows = enc[0].GetTensorData<float>();
    if (wnOut && h->width) wnOut->assign(enc[1].GetTensorData<float>(), enc[1].GetTensorData<float>() + F);

    std::vector<float> out(size_t(F) * 63);
    // The decoder runs one frame at a time. Each step takes the previous raw output and the hidden
    // state, and the denormalised value is what gets stored.
    for (int64_t i = 0; i < F; ++i) {
        const int64_t c1[2] = {1, h->h}, c2[2] = {1, 63}, c3[3] = {1, 1, h->h};
        Ort::Value d[3] = {
            Ort::Value::CreateTensor<float>(mem, const_cast<float*>(rows + i * h->h), size_t(h->h), c1, 2),
            Ort::Value::CreateTensor<float>(mem, prev.data(), 63, c2, 2),
            Ort::Value::CreateTensor<float>(mem, state.data(), state.size(), c3, 3)};
        const char* dIn[3] = {"ctx_t", "prev", "h"};
        const char* dOut[2] = {"m", "h_out"};
        auto o = h->decoder->Run(Ort::RunOptions{nullptr}, dIn, d, 3, dOut, 2);
        const float* m = o[0].GetTensorData<float>();
        for (int k = 0; k < 63; ++k) out[i * 63 + k] = m[k] * h->normScale[k] + h->normOffset[k];
        // prev keeps the raw decoder output m, not the scaled row written to out.
        prev.assign(m, m + 63);
        state.assign(o[1].GetTensorData<float>(), o[1].GetTensorData<float>() + h->h);
    }
    return out;
}

// The ASSERTs stop at the first mismatch and return from this helper only; the caller's test goes
// on.
void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tol, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " value " << i;
}

}  // namespace

TEST(A2xClip, SizesAndLimits) {
    if (!inForm(Form::EightSecond)) return;
    ZoA2x* h = open(fixtures().bundle);
    ASSERT_NE(h, nullptr);
    const std::vector<float> a = speech(16001);
    struct Case {
        int n, maxFrames, want;
    } cases[] = {{0, 10, 0}, {-5, 10, 0}, {640, 1, 1}, {641, 2, 2}, {641, 1, -2}, {16000, 25, 25},
                 {16000, 24, -2}, {16001, 26, 26}};
    for (const Case& c : cases) {
        // A 9.0 sentinel shows that nothing is written past want * 63 floats, and nothing at all
        // on a refusal.
        std::vector<float> out(30 * 63, 9.0f);
        zo::setLastError(zo::ApiFamily::A2x, "");
        EXPECT_EQ(zo_a2x_deltas(h, a.data(), c.n, out.data(), c.maxFrames), c.want) << c.n << " " << c.maxFrames;
        // A refusal by count (-2) leaves no error text.
        EXPECT_STREQ(zo_a2x_last_error(), "");
        const size_t written = c.want > 0 ? size_t(c.want) * 63 : 0;
        for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(out[i], 9.0f) << "value " << i << " written";
    }
    zo_a2x_destroy(h);
}

TEST(A2xClip, MatchesAOneRunReferenceAcrossWindowsAndThePositionTable) {
    if (!inForm(Form::EightSecond)) return;
    // 250 frames: windows at 0, 100 and 200 (the last adds nothing); the
    // table has 10 rows, so bands run across its end into the wrapped rows.
    for (const char* prime : {"0", "5"}) {
        ScopedEnv env("ZO_A2X_SILENCE_PRIME", prime);
        ZoA2x* h = open(fixtures().bundleP10);
        ASSERT_NE(h, nullptr);
        // 640 * 249 + 17 samples round up to 250 frames.
        const std::vector<float> a = speech(640 * 249 + 17, 4);
        std::vector<float> out(250 * 63), wn(250);
        ASSERT_EQ(zo_a2x_deltas_wn(h, a.data(), int(a.size()), out.data(), wn.data(), 250), 250)
            << zo_a2x_last_error();
        const bool primed = std::string(prime) != "0";
        // A prime of "5" caches a primed decoder start; "0" leaves it empty.
        EXPECT_EQ(h->primedPrev.empty(), !primed);
        std::vector<float> wantWn;
        // The reference decodes from the cached primed start, or else from 63 zero outputs and an
        // 8-float zero state.
        const std::vector<float> want =
            reference(h, a, primed ? h->primedPrev : std::vector<float>(63, 0.0f),
                      primed ? h->primedState : std::vector<float>(8, 0.0f), &wantWn);
        expectNear(out, want, 2e-6f, "deltas");
        expectNear(wn, wantWn, 2e-6f, "width");
        zo_a2x_destroy(h);
    }
}

TEST(A2xClip, WidthCallWithoutAWidthOutput) {
    if (!inForm(Form::EightSecond)) return;
    const std::vector<float> a = speech(640 * 3);
    std::vector<float> out(3 * 63, 9.0f), wn(3, 9.0f);
    ZoA2x* none = open(fixtures().bundleNoWidth);
    ZoA2x* with = open(fixtures().bundle);
    ASSERT_TRUE(none && with);
    for (int n : {0, int(a.size())}) {
        zo::setLastError(zo::ApiFamily::A2x, "");
        // Without a width output the width call is refused with -3, even for zero samples.
        EXPECT_EQ(zo_a2x_deltas_wn(none, a.data(), n, out.data(), wn.data(), 3), -3);
        EXPECT_STREQ(zo_a2x_last_error(), "zo_a2x_deltas_wn: encoder declares no wn output");
    }
    zo::setLastError(zo::ApiFamily::A2x, "");
    // Zero samples give zero frames on a bundle that does have the width output.
    EXPECT_EQ(zo_a2x_deltas_wn(with, a.data(), 0, out.data(), wn.data(), 3), 0);
    // Three frames with room for two: -2, and the sentinels show nothing was written.
    EXPECT_EQ(zo_a2x_deltas_wn(with, a.data(), int(a.size()), out.data(), wn.data(), 2), -2);
    EXPECT_EQ(out, std::vector<float>(3 * 63, 9.0f));
    EXPECT_EQ(wn, std::vector<float>(3, 9.0f));
    EXPECT_STREQ(zo_a2x_last_error(), "");
    EXPECT_EQ(zo_a2x_deltas_wn(with, a.data(), int(a.size()), out.data(), wn.data(), 3), 3);
    // The width values of the last clip are also kept on the handle in clipWn.
    EXPECT_EQ(with->clipWn, wn);
    zo_a2x_destroy(none);
    zo_a2x_destroy(with);
}

TEST(A2xClip, AClipBetweenPullsLeavesTheStreamAsItWas) {
    for (Form form : {Form::EightSecond, Form::Short}) {
        if (!inForm(form)) continue;
        const std::vector<float> a = speech(640 * 90, 6), other = speech(640 * 40, 8);
        ZoA2x* plain = open(fixtures().bundle);
        ZoA2x* mixed = open(fixtures().bundle);
        ASSERT_TRUE(plain && mixed);
        // Both handles get the same first 50 frames of audio; only mixed also computes a clip
        // between its pulls.
        for (ZoA2x* h : {plain, mixed}) zo_a2x_push(h, a.data(), 640 * 50);
        const Frames p1 = pullAll(plain, 12, 4), m1 = pullAll(mixed, 12, 4);
        std::vector<float> out(40 * 63);
        ASSERT_EQ(zo_a2x_deltas(mixed, other.data(), int(other.size()), out.data(), 40), 40) << zo_a2x_last_error();
        for (ZoA2x* h : {plain, mixed}) {
            zo_a2x_push(h, a.data() + 640 * 50, 640 * 40);
            zo_a2x_finish(h);
        }
        const Frames p2 = pullAll(plain, 200, 4), m2 = pullAll(mixed, 200, 4);
        EXPECT_EQ(m1.xd, p1.xd);
        EXPECT_EQ(m2.si, p2.si);
        EXPECT_EQ(m2.xd, p2.xd);
        EXPECT_EQ(m2.wn, p2.wn);
        // The 90 frames of audio come out whole across both rounds of pulls.
        EXPECT_EQ(p1.count() + p2.count(), 90);
        zo_a2x_destroy(plain);
        zo_a2x_destroy(mixed);
        // Only the first form this process serves is checked.
        break;
    }
}

TEST(A2xClip, ShortFormLoadsThe8sEncoderOnTheFirstClip) {
    // Both cases need a process whose 8 s encoder is not loaded yet.
    if (!isChild()) {
        const Fixtures& f = fixtures();
        for (const std::string& w2v : {w2vIn(f.enc), f.enc + "/no_such_encoder.onnx"}) {
            std::string out;
            EXPECT_EQ(runSelf(currentTest(), "W2V_ONNX='" + w2v + "'", &out), 0) << out;
        }
        return;
    }
    ZoA2x* h = open(fixtures().bundle);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->shortWindow, 1);
    EXPECT_EQ(h->w2v8, nullptr);
    const std::vector<float> a = speech(640 * 5);
    std::vector<float> out(5 * 63);
    const int got = zo_a2x_deltas(h, a.data(), int(a.size()), out.data(), 5);
    // Inside the child, the W2V path tells which of the two cases is running.
    if (h->w2vPath.find("no_such") == std::string::npos) {
        EXPECT_EQ(got, 5) << zo_a2x_last_error();
        EXPECT_NE(h->w2v8, nullptr);
    } else {
        // A missing encoder file fails the clip with -1, and the error names both the call and the
        // file.
        EXPECT_EQ(got, -1);
        const std::string err = zo_a2x_last_error();
        EXPECT_EQ(err.rfind("zo_a2x_deltas: ", 0), 0u) << err;
        EXPECT_NE(err.find("no_such_encoder.onnx"), std::string::npos) << err;
    }
    zo_a2x_destroy(h);
}
