#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tessera/pass_fixture.h"
#include "tessera/teeth_fixture.h"
#include "zo/simd/conv3x3.h"
#include "zo/simd/targets.h"
#include "zo/tessera/head_forward.h"
#include "zo/tessera/teeth_pass.h"
#include "zo/zo.h"

namespace {

using zo::tessera::FrameResult;
using zo::tessera::TeethPass;
using zo::tessera::TeethPassAccess;
using namespace teethtest;

// --- convolution rows and upsampling ----------------------------------------

TEST(Conv3x3, EveryTargetAndSplitMatchesTheScalarArithmetic) {
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<std::pair<std::string, zo::simd::Conv3x3RowsFn>> forms = {{"dispatched", zo::simd::conv3x3Rows}};
    for (int64_t t : zo::simd::supportedTargets())
        if (auto fn = zo::simd::conv3x3RowsFor(t)) forms.emplace_back(zo::simd::targetName(t), fn);
    struct Shape {
        int N, Cin, H, W, Cout;
    };
    const Shape shapes[] = {{2, 7, 5, 7, 16}, {1, 16, 3, 37, 16}, {3, 16, 4, 64, 1}, {2, 3, 1, 9, 5},
                            {2, 3, 6, 1, 6},  {1, 2, 1, 1, 3}};
    for (const Shape& s : shapes) {
        std::vector<float> in(size_t(s.N) * s.Cin * s.H * s.W), w(size_t(s.Cout) * s.Cin * 9), b(size_t(s.Cout));
        for (float& x : in) x = g(rng);
        for (float& x : w) x = g(rng);
        for (float& x : b) x = g(rng);
        const int64_t tasks = int64_t(s.N) * s.Cout;
        std::vector<float> want(size_t(tasks) * s.H * s.W);
        zo::simd::conv3x3RowsScalar(in.data(), s.N, s.Cin, s.H, s.W, w.data(), b.data(), s.Cout, want.data(), 0, tasks);
        for (const auto& [name, fn] : forms)
            for (int threads = 1; threads <= 4; ++threads) {
                // The split a pool of `threads` workers makes: ceil(n / c) tasks a chunk.
                std::vector<float> got(want.size(), 1234.5f);
                const int64_t chunk = (tasks + threads - 1) / threads;
                for (int64_t b0 = 0; b0 < tasks; b0 += chunk)
                    fn(in.data(), s.N, s.Cin, s.H, s.W, w.data(), b.data(), s.Cout, got.data(), b0,
                       std::min(tasks, b0 + chunk));
                ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * 4), 0)
                    << name << " " << threads << " W=" << s.W << " H=" << s.H;
            }
    }
}

TEST(Upx2, EdgesAndSingleRows) {
    const std::vector<float> in = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};  // 2 x 3
    std::vector<float> out;
    zo::tessera::upx2(in.data(), 1, 2, 3, out);
    ASSERT_EQ(out.size(), 4u * 6);
    // Row 0 of the output: s clamps to 0 at the left edge, then quarter steps.
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 6),
              (std::vector<float>{0.0f, 0.25f, 0.75f, 1.25f, 1.75f, 2.0f}));
    EXPECT_EQ(out[23], 5.0f);  // the bottom-right corner repeats the last input
    zo::tessera::upx2(in.data(), 1, 1, 3, out);  // one row: repeated
    for (int x = 0; x < 6; ++x) EXPECT_EQ(out[x], out[6 + x]);
}

// --- the head -----------------------------------------------------------------

TEST(HeadForward, NoCandidatesOneCandidateAndHugeLogits) {
    const BankArrays b = smallBank(2);
    TeethPass p(b, randomHead(), smallConfig());
    const int H = b.stamp.window_h, W = b.stamp.window_w;
    const size_t P = size_t(H) * W;
    std::vector<float> query(3 * P), cand(3 * P);
    std::mt19937 rng(1);
    for (float& v : query) v = float(rng() % 256) / 255.0f;
    for (float& v : cand) v = float(rng() % 256) / 255.0f;
    std::vector<uint8_t> mask(P, 0);
    for (size_t i = 0; i < P; i += 3) mask[i] = 1;
    std::vector<float> out, weights;
    p.headForward({}, 0, query, mask, &out, &weights);
    ASSERT_EQ(weights.size(), P);
    for (size_t i = 0; i < 3 * P; ++i) {
        ASSERT_EQ(out[i], mask[i % P] ? 0.0f : query[i]);
        if (i < P) {
            ASSERT_EQ(weights[i], 0.0f);
        }
    }
    p.headForward(cand, 1, query, mask, &out, &weights);
    for (size_t i = 0; i < 3 * P; ++i) ASSERT_EQ(out[i], mask[i % P] ? cand[i] : query[i]);
    for (size_t i = 0; i < P; ++i) ASSERT_EQ(weights[i], 1.0f);

    // Logit = 1e30 x the candidate's pooled red: 1e30 against 0.
    zo::tessera::HeadWeights w = randomHead();
    std::fill(w.cand0Weight.begin(), w.cand0Weight.end(), 0.0f);
    std::fill(w.cand0Bias.begin(), w.cand0Bias.end(), 0.0f);
    std::fill(w.cand2Weight.begin(), w.cand2Weight.end(), 0.0f);
    std::fill(w.cand2Bias.begin(), w.cand2Bias.end(), 0.0f);
    std::fill(w.cand4Weight.begin(), w.cand4Weight.end(), 0.0f);
    w.cand4Bias[0] = 0.0f;
    w.cand0Weight[4] = 1.0f;  // out 0, in 0 (candidate red), centre tap
    w.cand2Weight[4] = 1.0f;  // out 0, in 0, centre tap
    w.cand4Weight[4] = 1e30f;
    TeethPass big(b, w, smallConfig());
    std::vector<float> two(6 * P, 0.0f);
    std::fill(two.begin(), two.begin() + P, 1.0f);  // candidate 0 red = 1, candidate 1 all 0
    big.headForward(two, 2, query, mask, &out, &weights);
    for (size_t i = 0; i < P; ++i) {
        ASSERT_EQ(weights[i], 1.0f);
        ASSERT_EQ(weights[P + i], 0.0f);
        ASSERT_EQ(weights[2 * P + i], 0.0f);
    }
    for (float v : out) ASSERT_FALSE(std::isnan(v));
}

// The forward written out one step at a time from the scalar convolution.
void referenceForward(const zo::tessera::HeadWeights& hw, int H, int W, const std::vector<float>& cands, int K,
                      const std::vector<float>& query, const std::vector<uint8_t>& mask, std::vector<float>& out,
                      std::vector<float>& weights) {
    const int h = H / 2, w = W / 2;
    const size_t P = size_t(H) * W, p = size_t(h) * w;
    std::vector<float> pq, pc, input(size_t(K) * 7 * p);
    zo::tessera::boxDownsample(query.data(), 3, H, W, 2, pq);
    for (int k = 0; k < K; ++k) {
        zo::tessera::boxDownsample(cands.data() + size_t(k) * 3 * P, 3, H, W, 2, pc);
        float* in = input.data() + size_t(k) * 7 * p;
        for (size_t i = 0; i < 3 * p; ++i) in[i] = pc[i], in[3 * p + i] = pq[i];
        for (size_t i = 0; i < p; ++i)
            in[6 * p + i] =
                ((std::fabs(pc[i] - pq[i]) + std::fabs(pc[p + i] - pq[p + i])) + std::fabs(pc[2 * p + i] - pq[2 * p + i])) /
                3.0f;
    }
    const auto layer = [&](const std::vector<float>& in, int cin, const std::vector<float>& wt,
                           const std::vector<float>& b, int cout, bool relu) {
        std::vector<float> o(size_t(K) * cout * p);
        zo::simd::conv3x3RowsScalar(in.data(), K, cin, h, w, wt.data(), b.data(), cout, o.data(), 0, int64_t(K) * cout);
        if (relu)
            for (float& v : o) v = v > 0.0f ? v : 0.0f;
        return o;
    };
    const std::vector<float> l1 = layer(input, 7, hw.cand0Weight, hw.cand0Bias, 16, true);
    const std::vector<float> l2 = layer(l1, 16, hw.cand2Weight, hw.cand2Bias, 16, true);
    std::vector<float> logits;
    zo::tessera::upx2(layer(l2, 16, hw.cand4Weight, hw.cand4Bias, 1, false).data(), K, h, w, logits);
    weights.assign((size_t(K) + 1) * P, 0.0f);
    out.assign(3 * P, 0.0f);
    for (size_t i = 0; i < P; ++i) {
        float m = -1.0e30f, s = 0.0f;
        for (int k = 0; k < K; ++k) m = logits[k * P + i] > m ? logits[k * P + i] : m;
        for (int k = 0; k < K; ++k) s += weights[k * P + i] = std::exp(logits[k * P + i] - m);
        for (int k = 0; k < K; ++k) weights[k * P + i] /= s;
    }
    for (size_t i = 0; i < 3 * P; ++i) {
        if (!mask[i % P]) {
            out[i] = query[i];
            continue;
        }
        for (int k = 0; k < K; ++k) out[i] += weights[k * P + i % P] * cands[3 * k * P + i];
    }
}

// Windows of several candidate counts in turn on one thread (whose
// intermediate tensors are reused) and each on a fresh thread: all give the
// step-by-step forward's bits.
TEST(HeadForward, MatchesTheStepwiseForwardAcrossCallsAndThreads) {
    const BankArrays b = smallBank(2);
    const zo::tessera::HeadWeights hw = randomHead();
    TeethPass p(b, hw, smallConfig());
    const int H = b.stamp.window_h, W = b.stamp.window_w;
    const size_t P = size_t(H) * W;
    std::mt19937 rng(3);
    std::vector<uint8_t> mask(P);
    for (auto& m : mask) m = uint8_t(rng() % 3 != 0);
    std::vector<float> query(3 * P);
    for (float& v : query) v = float(rng() % 256) / 255.0f;
    for (int K : {8, 3, 1, 8, 5}) {
        std::vector<float> cands(size_t(K) * 3 * P);
        for (float& v : cands) v = float(rng() % 256) / 255.0f;
        std::vector<float> want, wantW, out, weights, fresh, freshW;
        referenceForward(hw, H, W, cands, K, query, mask, want, wantW);
        p.headForward(cands, K, query, mask, &out, &weights);
        std::thread([&] { p.headForward(cands, K, query, mask, &fresh, &freshW); }).join();
        for (const auto* got : {&out, &fresh}) {
            ASSERT_EQ(got->size(), want.size());
            EXPECT_EQ(std::memcmp(got->data(), want.data(), want.size() * sizeof(float)), 0) << "K " << K;
        }
        for (const auto* got : {&weights, &freshW}) {
            ASSERT_EQ(got->size(), wantW.size());
            EXPECT_EQ(std::memcmp(got->data(), wantW.data(), wantW.size() * sizeof(float)), 0) << "K " << K;
        }
    }
}

// --- emit -------------------------------------------------------------------

// Donor d is a solid grey of 40 (d + 1); with K = 1 the head's weight is 1,
// so the band shows which donor stood first in the list.
struct EmitRig {
    BankArrays bank = smallBank(4);
    HeadConfig config = smallConfig(4, 1);
    std::unique_ptr<TeethPass> pass;
    EmitRig() {
        const size_t image = bank.trackBytes.size() / 4;
        for (int d = 0; d < 4; ++d) std::fill_n(bank.trackBytes.begin() + d * image, image, uint8_t(40 * (d + 1)));
        for (int d = 0; d < 4; ++d) {
            bank.cent[2 * d] = bank.canon[0];
            bank.cent[2 * d + 1] = bank.canon[1];
        }
        config.lookahead = 1;
        config.hysteresis = 1;
    }
    TeethPass& make() {
        pass = std::make_unique<TeethPass>(bank, randomHead(), config);
        return *pass;
    }
    TeethPass::Pending pending(int frame, std::vector<int32_t> cands, uint8_t maskByte = 255) {
        TeethPass::Pending p;
        const GeometryStamp& s = bank.stamp;
        p.frame = frame;
        p.rgb.assign(size_t(s.canvas_w) * s.canvas_h * 3, 0);
        for (size_t i = 0; i < p.rgb.size(); ++i) p.rgb[i] = uint8_t(i * 13);
        p.mask.assign(size_t(s.canvas_w) * s.canvas_h, maskByte);
        p.candidates = std::move(cands);
        p.ok = true;
        return p;
    }
    // The composed byte at window (y, x), channel 0.
    int at(const FrameResult& r, int y, int x) const { return r.pixels[(size_t(y) * bank.stamp.window_w + x) * 3]; }
    int frameByte(const TeethPass::Pending& p, int y, int x) const {
        const GeometryStamp& s = bank.stamp;
        return p.rgb[((size_t(s.window_y0) + y) * s.canvas_w + s.window_x0 + x) * 3];
    }
};

TEST(TeethEmit, DonorListAndComposition) {
    EmitRig rig;
    TeethPass& p = rig.make();
    FrameResult r;
    const int by = 6, bx = 10;  // inside the band
    const std::vector<int32_t> look2 = {2}, look0 = {0};
    // The first composed frame: look-ahead first.
    TeethPassAccess::emit(p, rig.pending(5, {1}), &look2, r);
    EXPECT_EQ(rig.at(r, by, bx), 120);
    EXPECT_EQ(r.donorsUsed, 1);
    EXPECT_EQ(TeethPassAccess::prevDonors(p), (std::vector<int32_t>{2}));
    EXPECT_EQ(r.synthMean, 0.0f);
    EXPECT_EQ(r.synthMax, 0.0f);
    // The next frame: the carried donor first.
    TeethPassAccess::emit(p, rig.pending(6, {3}), &look0, r);
    EXPECT_EQ(rig.at(r, by, bx), 120);
    // A skipped frame changes nothing of the pass.
    TeethPass::Pending skipped = rig.pending(7, {});
    skipped.ok = false;
    skipped.note = "empty-pi";
    r.synthMean = 0.5f;
    TeethPassAccess::emit(p, skipped, &look0, r);
    EXPECT_TRUE(r.skipped);
    EXPECT_EQ(r.note, "empty-pi");
    EXPECT_TRUE(r.pixels.empty());
    EXPECT_EQ(r.donorsUsed, 0);
    EXPECT_EQ(r.synthMean, 0.5f);
    EXPECT_EQ(TeethPassAccess::prevFrame(p), 6);
    // After the gap: own candidates, no look-ahead given.
    TeethPassAccess::emit(p, rig.pending(8, {3}), nullptr, r);
    EXPECT_FALSE(r.skipped);
    EXPECT_EQ(rig.at(r, by, bx), 160);
    // lookahead 0: the look-ahead array is ignored.
    TeethPassAccess::config(p).lookahead = 0;
    TeethPassAccess::emit(p, rig.pending(20, {1}), &look2, r);
    EXPECT_EQ(rig.at(r, by, bx), 80);
    // K of 0 or less: no donors (never a negative count).
    TeethPassAccess::config(p).K = -3;
    TeethPassAccess::prevDonors(p).clear();
    const TeethPass::Pending none = rig.pending(30, {1, 2});
    TeethPassAccess::emit(p, none, &look2, r);
    EXPECT_EQ(r.donorsUsed, 0);
    EXPECT_EQ(rig.at(r, by, bx), 0);  // blended 0 under alpha 1
    // Outside the band and the rows above it, the frame's own bytes.
    EXPECT_EQ(rig.at(r, 14, 2), rig.frameByte(none, 14, 2));
    EXPECT_EQ(rig.at(r, 2, 1), rig.frameByte(none, 2, 1));
}

TEST(TeethEmit, MaskAlphaAndCoverage) {
    EmitRig rig;
    // Donor 3 sits 3 columns right of the canonical centre: its patch (band
    // grown by 2) ends one column short of the window's right band edge.
    rig.bank.cent[6] += 3;
    TeethPass& p = rig.make();
    FrameResult r;
    const GeometryStamp& s = rig.bank.stamp;
    // Mask: 0 in the band's first row, 100 above the band, 255 elsewhere.
    TeethPass::Pending pd = rig.pending(1, {0});
    for (int y = 0; y < s.window_h; ++y)
        for (int x = 0; x < s.window_w; ++x) {
            uint8_t m = 255;
            if (y < s.band_r0) m = 100;
            if (y == s.band_r0) m = 0;
            pd.mask[size_t(s.window_y0 + y) * s.canvas_w + s.window_x0 + x] = m;
        }
    TeethPassAccess::emit(p, pd, nullptr, r);
    // Alpha 0 inside the band: the frame's own byte.
    EXPECT_EQ(rig.at(r, s.band_r0, 8), rig.frameByte(pd, s.band_r0, 8));
    // Mask byte 100 above the band (donor 0 covers rows down to r0 - 2):
    // (1 - a) q + a 40/255, rounded half to even.
    const float a = 100.0f / 255.0f, q = float(rig.frameByte(pd, s.band_r0 - 1, 8)) / 255.0f;
    const float v = (1.0f - a) * q + a * (40.0f / 255.0f);
    EXPECT_EQ(rig.at(r, s.band_r0 - 1, 8), int(std::nearbyint(v * 255.0f)));
    // Two rows above the band no donor reaches: not blended, own byte.
    EXPECT_EQ(rig.at(r, s.band_r0 - 3, 8), rig.frameByte(pd, s.band_r0 - 3, 8));
    // Donor 3 does not cover the last band column: weight 1 on a 0 plane.
    TeethPassAccess::emit(p, rig.pending(50, {3}), nullptr, r);
    EXPECT_EQ(rig.at(r, 6, 10), 160);
    EXPECT_EQ(rig.at(r, 6, s.band_c1 - 1), 0);
}

// --- the batch run --------------------------------------------------------------

class TeethRun : public teethtest::Variants {};

TEST_F(TeethRun, CallsAndRefusals) {
    const std::string pt = file("head_good.pt");
    const std::string json = file("head.json");
    const BankArrays b = smallBank(6);
    const GeometryStamp& s = b.stamp;
    const int N = 4;
    std::vector<uint8_t> frames, masks;
    for (int i = 0; i < N; ++i) {
        const Frame f = mouthFrame(s, b.canon[0] + i % 2, b.canon[1], unsigned(i));
        frames.insert(frames.end(), f.rgb.begin(), f.rgb.end());
        masks.insert(masks.end(), f.mask.begin(), f.mask.end());
    }
    const size_t window = size_t(s.window_w) * s.window_h * 3;
    const auto* ptBytes = reinterpret_cast<const uint8_t*>(pt.data());
    auto run = [&](const int32_t* shifts, int n, int nFrames, std::vector<uint8_t>& out, std::vector<int32_t>& flags,
                   char* err, int errLen, const int32_t* stamp = nullptr, int ptLen = -1) {
        return zo_tessera_run_shift(b.trackBytes.data(), n, b.cent.data(), b.canon, b.aperture.data(),
                                    stamp ? stamp : s.data(), ptBytes, ptLen < 0 ? int(pt.size()) : ptLen,
                                    json.c_str(), frames.data(), masks.data(), shifts, nFrames, out.data(),
                                    flags.data(), err, errLen);
    };
    std::vector<uint8_t> out(N * window, 0xEE), ref(N * window);
    std::vector<int32_t> flags(N, 7), refFlags(N);
    char err[256] = "untouched";
    // N = 0 touches nothing.
    EXPECT_EQ(run(nullptr, 6, 0, out, flags, err, sizeof err), 0);
    EXPECT_EQ(flags[0], 7);
    EXPECT_EQ(out[0], 0xEE);
    // Derived shifts, through zo_tessera_run.
    EXPECT_EQ(zo_tessera_run(b.trackBytes.data(), 6, b.cent.data(), b.canon, b.aperture.data(), s.data(), ptBytes,
                             int(pt.size()), json.c_str(), frames.data(), masks.data(), N, ref.data(),
                             refFlags.data(), err, sizeof err),
              0);
    EXPECT_EQ(refFlags, (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_STREQ(err, "untouched");
    // -10000 rows derive (the column beside them is ignored); a refused
    // shift is flagged and its slot keeps its content; the result is 0.
    // Frame 1's mouth lies one column right: (0, 1) is what the mask gives.
    const int32_t shifts[2 * N] = {-10000, 99, 0, 1, -10000, -50, 40, 0};
    EXPECT_EQ(run(shifts, 6, N, out, flags, err, sizeof err), 0);
    EXPECT_EQ(flags, (std::vector<int32_t>{0, 0, 0, 1}));
    EXPECT_EQ(std::memcmp(out.data(), ref.data(), window), 0);
    EXPECT_EQ(out[3 * window], 0xEE);
    // N = 1: the flush delivers frame 0.
    std::fill(flags.begin(), flags.end(), 7);
    EXPECT_EQ(run(nullptr, 6, 1, out, flags, err, sizeof err), 0);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 7);

    // Refusals: text into err, result 1.
    GeometryStamp bad = s;
    bad.pad = 0;
    EXPECT_EQ(run(nullptr, 6, N, out, flags, err, sizeof err, bad.data()), 1);
    EXPECT_STREQ(err, "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;");
    EXPECT_EQ(run(nullptr, 0, N, out, flags, err, sizeof err), 1);
    EXPECT_STREQ(err, "teeth: the bank holds 0 donors; at least one is needed");
    EXPECT_EQ(run(nullptr, 6, -1, out, flags, err, sizeof err), 1);
    EXPECT_STREQ(err, "teeth: nFrames is -1, below 0");
    EXPECT_EQ(run(nullptr, 6, N, out, flags, err, sizeof err, nullptr, 10), 1);
    EXPECT_STREQ(err, "teeth: head .pt is not a zip");
    char one[2] = {'x', 'y'};
    EXPECT_EQ(run(nullptr, 0, N, out, flags, one, 1), 1);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(one[1], 'y');
    EXPECT_EQ(run(nullptr, 0, N, out, flags, nullptr, 100), 1);
    EXPECT_EQ(run(nullptr, 0, N, out, flags, one, 0), 1);
}

}  // namespace

namespace {

// Members that are small but stand for a vast pass or a vast stream: the
// batch run refuses each with its text, before it costs, leaving nothing.
class TeethRunHostile : public teethtest::Variants {};

TEST_F(TeethRunHostile, SmallMembersStandingForVastPassesAreRefused) {
    const std::string json = file("head.json");
    struct Case {
        const char* what;
        GeometryStamp stamp;
        int donors;
        std::string pt;
        std::string prefix, suffix;  // of the refusal; both empty: accepted
    };
    // Window 4096 x 4096 over a one-pixel band: 3 bytes a donor of track.
    const GeometryStamp vast{4096, 4096, 0, 0, 4096, 4096, 1, 0, 1, 0, 1, 0};
    const GeometryStamp wide{4096, 4096, 0, 0, 2048, 2048, 1, 0, 1, 0, 1, 0};
    const Case cases[] = {
        {"a 4096 x 4096 window, 1,024 donors", vast, 1024, file("head_good.pt"),
         "teeth: a pass over 1024 donors with a 4096x4096 window needs ",
         " a bank of 3072 bytes may take (512 MiB plus twice the bank) \u2014 refusing"},
        {"a 4096 x 4096 window, one donor", vast, 1, file("head_good.pt"),
         "teeth: a pass over 1 donors with a 4096x4096 window needs ",
         " a bank of 3 bytes may take (512 MiB plus twice the bank) \u2014 refusing"},
        {"a 2048 x 2048 window, 1,024 donors", wide, 1024, file("head_good.pt"),
         "teeth: a pass over 1024 donors with a 2048x2048 window needs ",
         " a bank of 3072 bytes may take (512 MiB plus twice the bank) \u2014 refusing"},
        {"a memo-copying head pickle", smallStamp(), 6, file("head_memo_bomb.pt"),
         "teeth: pickle of 77546 bytes would hold more than 1668944 bytes of texts and shapes (8 per stream byte "
         "plus 1 MiB) \u2014 refusing a stream that copies its values without bound",
         ""},
        {"the small stamp, 1,024 donors", smallStamp(), 1024, file("head_good.pt"), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GeometryStamp s = c.stamp;
        const std::vector<uint8_t> track(size_t(c.donors) * s.storedH() * s.storedW() * 3, 128);
        const double canon[2] = {s.window_x0 + 0.5 * s.window_w, s.window_y0 + 0.5 * s.window_h};
        std::vector<double> cent, aperture(size_t(c.donors), 1.0);
        for (int i = 0; i < c.donors; ++i) cent.insert(cent.end(), {canon[0], canon[1]});
        const zotest::BoundedRun r = zotest::runBounded([&] {
            char err[512] = "";
            uint8_t out = 0;
            int32_t flag = 0;
            const int rc = zo_tessera_run(track.data(), c.donors, cent.data(), canon, aperture.data(), s.data(),
                                          reinterpret_cast<const uint8_t*>(c.pt.data()), int32_t(c.pt.size()),
                                          json.c_str(), nullptr, nullptr, 0, &out, &flag, err, sizeof err);
            if (rc != 0) throw std::runtime_error(err);
        });
        EXPECT_TRUE(r.finished);
        EXPECT_LT(r.extraKiB, zotest::kHostileMemoryKiB);
        EXPECT_LT(r.seconds, 5.0);
        if (c.prefix.empty()) {
            EXPECT_EQ(r.message, "");
            continue;
        }
        EXPECT_EQ(r.message.rfind(c.prefix, 0), 0u) << r.message;
        EXPECT_TRUE(r.message.ends_with(c.suffix)) << r.message;
    }
}

}  // namespace
