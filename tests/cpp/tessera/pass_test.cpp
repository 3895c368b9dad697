/*
 * Tests TeethPass, which places each donor's stored patch relative to the canonical mouth centre
 * and scores donors against each frame's mouth window. From those scores it selects donor lists
 * and emits frames one push behind. Tests use the in-memory bank, head and mouth frames from the
 * fixtures and reach private steps through TeethPassAccess. They cover construction refusals,
 * placement rounding and clamping, bit-exact scorers and scorer- and thread-independent selection.
 * Weight fallback and decay, selection order, the read-window refusal, and the hold-one-frame push
 * and flush contract are also checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/fixture.h"
#include "tessera/pass_fixture.h"
#include "tessera/teeth_fixture.h"
#include "zo/bundle/half.h"
#include "zo/bundle/pool.h"
#include "zo/simd/teeth_kernels.h"
#include "zo/tessera/teeth_pass.h"

namespace {

using zo::tessera::FrameResult;
using zo::tessera::Query;
using zo::tessera::TeethPass;
using zo::tessera::TeethPassAccess;
using namespace teethtest;

// Rounds a float to fp16 and back, so reference arithmetic sees the same precision as the pass.
float half(float x) { return zo::simd::floatOfHalf(zo::floatToHalf(x)); }

// Runs fn on the calling thread only: nested pool calls run inline.
void singleThreaded(const std::function<void()>& fn) {
    // Two items with grain 1; only the chunk starting at 0 calls fn, so fn runs once.
    zo::pool::parallelFor(2, 1, [&](uint64_t begin, uint64_t) {
        if (begin == 0) fn();
    });
}

// Each case edits a fresh four-donor bank or config before construction; errorOf returns the text
// of the exception the constructor throws.
TEST(TeethPassBuild, Refusals) {
    struct Case {
        const char* what;
        std::function<void(BankArrays&, HeadConfig&)> edit;
        std::string expect;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"stamp", [](BankArrays& b, HeadConfig&) { b.stamp.pad = 0; },
         "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;"},
        {"no donors", [](BankArrays& b, HeadConfig&) { b.nDonors = 0; },
         "teeth: the bank holds 0 donors; the pass needs at least one"},
        {"kshort 0", [](BankArrays&, HeadConfig& c) { c.kshort = 0; },
         "teeth: kshort is 0; the shortlist needs at least one donor"},
        {"odd window", [](BankArrays& b, HeadConfig&) { b.stamp.window_w = 23; },
         "teeth: window 23x16 is not even in both directions; the blend head works at half size and comes back at "
         "twice it"},
        {"track one byte short, arrays wrong too",
         [](BankArrays& b, HeadConfig&) {
             // The track is checked before the sidecar arrays. With both short, the track message
             // wins: 4 * 12 * 20 * 3 = 2880 bytes required, 2879 delivered.
             b.trackBytes.pop_back();
             b.aperture.pop_back();
         },
         "teeth: reference track is 2879 bytes, the stamp requires 2880 (n * stored_h * stored_w * 3) \u2014 a "
         "decoder that delivered a different pixel format would land here"},
        {"apertures", [](BankArrays& b, HeadConfig&) { b.aperture.pop_back(); },
         "teeth: bank sidecar arrays disagree with n_donors"},
        {"cent NaN", [nan](BankArrays& b, HeadConfig&) { b.cent[3] = nan; },
         "teeth: donor 1 has a mouth centre that is not finite"},
        {"canon infinite", [](BankArrays& b, HeadConfig&) { b.canon[0] = INFINITY; },
         "teeth: the canonical mouth centre is not finite"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        BankArrays b = smallBank(4);
        HeadConfig c = smallConfig();
        k.edit(b, c);
        EXPECT_EQ(errorOf([&] { TeethPass p(b, randomHead(), c); }), k.expect);
    }
}

TEST(TeethPassBuild, PlacementAndRounding) {
    BankArrays b = smallBank(5);
    const double cx = b.canon[0], cy = b.canon[1];
    // Rounding is half to even: 0.5 and -0.5 go to 0, 1.5 to 2, -1.5 to -2 and 2.5 to 2. The
    // expected dx and dy below follow from that.
    const double offsets[5][2] = {{0.5, 1.5}, {-0.5, -1.5}, {10, -10}, {2.5, 0}, {-7, 3}};
    for (int d = 0; d < 5; ++d) {
        b.cent[2 * d] = cx + offsets[d][0];
        b.cent[2 * d + 1] = cy + offsets[d][1];
    }
    TeethPass p(b, randomHead(), smallConfig());
    EXPECT_EQ(TeethPassAccess::donorDx(p), (std::vector<int32_t>{0, 0, 10, 2, -7}));
    EXPECT_EQ(TeethPassAccess::donorDy(p), (std::vector<int32_t>{2, -2, -10, 0, 3}));

    // Donor 2 lies 10 right and 10 up: placed as if exactly pad (4) away.
    const GeometryStamp s = b.stamp;
    const int H = s.window_h, W = s.window_w, sh = int(s.storedH()), sw = int(s.storedW());
    for (int d : {2, 4}) {
        // Planes are channel-major: channel c, row y, column x at (c * H + y) * W + x. Each value
        // is the fp16 of the byte divided by 255.
        std::vector<uint16_t> planes(3 * H * W);
        TeethPassAccess::donorPlanes(p, d, planes.data());
        const int offX = std::clamp(TeethPassAccess::donorDx(p)[d], -s.pad, s.pad);
        const int offY = std::clamp(TeethPassAccess::donorDy(p)[d], -s.pad, s.pad);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // The offset is clamped to ±pad before indexing the stored patch. Donor 2 has dy
                // -10, clamped to -4, so row 0 maps to 0 - 4 + 2 - 4 = -6, which is outside the
                // patch and must read 0.
                const int sr = y + offY + s.shift_margin - s.band_r0, sc = x + offX + s.shift_margin - s.band_c0;
                for (int c = 0; c < 3; ++c) {
                    uint16_t want = 0;
                    if (sr >= 0 && sr < sh && sc >= 0 && sc < sw)
                        want = zo::floatToHalf(float(b.trackBytes[((size_t(d) * sh + sr) * sw + sc) * 3 + c]) / 255.0f);
                    ASSERT_EQ(planes[(c * H + y) * W + x], want) << d << " " << y << " " << x;
                }
            }
    }
}

// Thumbnail sides are the window sides divided by 4, rounded down: 14 / 4 = 3 and 22 / 4 = 5. The
// index then holds 3 * 3 * 3 * 5 = 135 entries for three donors.
TEST(TeethPassBuild, ThumbnailsOfAWindowNotAMultipleOfFour) {
    GeometryStamp s = smallStamp();
    s.window_w = 22;
    s.window_h = 14;
    TeethPass p(smallBank(3, 1, s), randomHead(), smallConfig());
    EXPECT_EQ(TeethPassAccess::thumbH(p), 3);
    EXPECT_EQ(TeethPassAccess::thumbW(p), 5);
    EXPECT_EQ(TeethPassAccess::thumbIndex(p).size(), 3u * 3 * 3 * 5);
}

// Entry (a, b) is the fp16 absolute difference of the two fp16 levels, so the table is symmetric
// with a zero diagonal. T[255] pairs levels 0 and 255 and reads exactly 1.
TEST(TeethPassBuild, ByteDifferenceTable) {
    const float* T = zo::tessera::byteDiffLut();
    for (int a = 0; a < 256; ++a) {
        EXPECT_EQ(T[a * 256 + a], 0.0f);
        for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(T[a * 256 + b], T[b * 256 + a]);
            ASSERT_EQ(T[a * 256 + b], std::fabs(half(half(float(b) / 255.0f) - half(float(a) / 255.0f))));
        }
    }
    EXPECT_EQ(T[255], 1.0f);
}

TEST(TeethPassBuild, ExactListVariable) {
    struct Case {
        const char* value;
        bool on;
    };
    // The exact list is off only when the value's leading digits read as zero, as in "0", "00" and
    // "0abc". Any other text, including "false" and "", turns it on, and so does leaving the
    // variable unset.
    const Case cases[] = {{"0", false}, {"00", false}, {"0abc", false}, {"1", true},
                          {"false", true}, {"", true},  {nullptr, true}};
    for (const Case& k : cases) {
        zotest::ScopedEnv env("ZO_TESS_EXACT_LIST", k.value);
        TeethPass p(smallBank(2), randomHead(), smallConfig());
        EXPECT_EQ(TeethPassAccess::exactList(p), k.on) << (k.value ? k.value : "unset");
    }
}

// The full-resolution score of donor d, written from the definition: byte
// levels through fp16, per-channel fp16 differences, the mean of three, the
// term rounded to fp16 and weighted, summed in row-major order.
float referenceScore(const BankArrays& b, const TeethPass& p, int d, const std::vector<uint8_t>& rgb,
                     const Query& q) {
    const GeometryStamp& s = b.stamp;
    const int sh = int(s.storedH()), sw = int(s.storedW());
    // The same ±pad clamp as the pass's placement.
    const int offX = std::clamp(TeethPassAccess::donorDx(p)[d], -s.pad, s.pad);
    const int offY = std::clamp(TeethPassAccess::donorDy(p)[d], -s.pad, s.pad);
    auto level = [](int v) { return half(float(v) / 255.0f); };
    float sum = 0.0f;
    for (int i = 0; i < s.window_h; ++i)
        for (int c = 0; c < s.window_w; ++c) {
            const float w = q.weights[size_t(i) * s.window_w + c];
            // Zero-weight pixels add nothing and are skipped, so only pi and fallback pixels
            // contribute.
            if (w == 0.0f) continue;
            const uint8_t* qp = &rgb[(size_t(q.top + i) * s.canvas_w + size_t(q.left + c)) * 3];
            const int sr = i + offY + s.shift_margin - s.band_r0, sc = c + offX + s.shift_margin - s.band_c0;
            // A donor pixel outside the stored patch compares as black.
            uint8_t dp[3] = {0, 0, 0};
            if (sr >= 0 && sr < sh && sc >= 0 && sc < sw)
                std::memcpy(dp, &b.trackBytes[((size_t(d) * sh + sr) * sw + sc) * 3], 3);
            float t[3];
            for (int ch = 0; ch < 3; ++ch) t[ch] = std::fabs(half(level(dp[ch]) - level(qp[ch])));
            // The summation order is fixed: (t0 + t1) + t2, then divide by 3, round to fp16,
            // weight and add in row-major order. The scorers must reproduce exactly this to match
            // bit for bit.
            sum += half(((t[0] + t[1]) + t[2]) / 3.0f) * w;
        }
    return sum;
}

TEST(TeethRetrieve, ScorersAgreeWithTheDefinition) {
    const BankArrays b = smallBank(9, 4);
    TeethPass p(b, randomHead(), smallConfig());
    float largest = 0.0f;
    for (int f = 0; f < 3; ++f) {
        // Frame f's mouth sits f - 1 right of and 1 below canon. The query is built with the same
        // shift (dy 1, dx f - 1).
        const Frame fr = mouthFrame(b.stamp, b.canon[0] + f - 1, b.canon[1] + 1, 10 + f);
        Query q;
        TeethPassAccess::buildQuery(p, fr.rgb.data(), fr.mask.data(), 1, f - 1, q);
        TeethPassAccess::buildQueryList(p, fr.rgb.data(), q);
        for (int d = 0; d < b.nDonors; ++d) {
            const float want = referenceScore(b, p, d, fr.rgb, q);
            largest = std::max(largest, want);
            uint32_t a, l, x;
            const float list = TeethPassAccess::listScore(p, d), dense = TeethPassAccess::denseScore(p, d, fr.rgb.data(), q);
            // The float bit patterns are compared rather than the values, so agreement must be
            // exact to the last bit.
            std::memcpy(&a, &want, 4);
            std::memcpy(&l, &list, 4);
            std::memcpy(&x, &dense, 4);
            EXPECT_EQ(l, a) << "frame " << f << " donor " << d;
            EXPECT_EQ(x, a) << "frame " << f << " donor " << d;
        }
    }
    EXPECT_GT(largest, 1.0f);  // the frames' teeth pixels were counted
}

TEST(TeethRetrieve, SameDonorsWhateverTheScorerAndThreads) {
    const BankArrays b = smallBank(40, 6);
    // Four runs, exact list on or off crossed with pooled or single-threaded, must give identical
    // donor sequences.
    std::vector<std::vector<int32_t>> runs;
    for (const char* exact : {"1", "0"})
        for (bool single : {false, true}) {
            zotest::ScopedEnv env("ZO_TESS_EXACT_LIST", exact);
            TeethPass p(b, randomHead(), smallConfig(12, 5));
            std::vector<int32_t> all;
            auto body = [&] {
                for (int f = 0; f < 4; ++f) {
                    const Frame fr = mouthFrame(b.stamp, b.canon[0] + (f % 3) - 1, b.canon[1], 30 + f);
                    const auto got = TeethPassAccess::retrieve(p, fr.rgb.data(), fr.mask.data(), 0, (f % 3) - 1);
                    all.insert(all.end(), got.begin(), got.end());
                }
            };
            if (single)
                singleThreaded(body);
            else
                body();
            runs.push_back(all);
        }
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i], runs[0]) << i;
    // Four frames with K = 5 give 20 donors per run.
    EXPECT_EQ(runs[0].size(), 4u * 5);
}

TEST(TeethRetrieve, WeightsFallBackAndDecay) {
    const BankArrays b = smallBank(3);
    TeethPass p(b, randomHead(), smallConfig());
    const GeometryStamp& s = b.stamp;
    // A dark mouth: fewer than 32 teeth pixels, so the whole pi region counts.
    Frame dark = mouthFrame(s, b.canon[0], b.canon[1], 1);
    for (size_t i = 0; i < dark.mask.size(); ++i)
        if (dark.mask[i] == 255) dark.rgb[3 * i] = dark.rgb[3 * i + 1] = dark.rgb[3 * i + 2] = 20;
    Query q;
    TeethPassAccess::buildQuery(p, dark.rgb.data(), dark.mask.data(), 0, 0, q);
    size_t inside = 0, counted = 0;
    for (int r = 0; r < s.window_h; ++r)
        for (int c = 0; c < s.window_w; ++c) {
            // Mask bytes of 128 and above count as pi, so the 127 ring is excluded. Each pi pixel
            // weighs 1 and every other pixel 0.
            const bool pi = dark.mask[size_t(s.window_y0 + r) * s.canvas_w + s.window_x0 + c] >= 128;
            inside += pi;
            counted += q.weights[size_t(r) * s.window_w + c] == 1.0f;
            EXPECT_EQ(q.weights[size_t(r) * s.window_w + c], pi ? 1.0f : 0.0f);
        }
    EXPECT_GT(inside, 0u);
    // weightSum equals the number of unit weights.
    EXPECT_EQ(q.weightSum, float(counted));
    // Then two frames with no pi: the map decays to 0.6, then 0.36 (float).
    Frame none = dark;
    std::fill(none.mask.begin(), none.mask.end(), 0);
    const size_t at = size_t(s.window_h / 2) * s.window_w + s.window_w / 2;
    Query q1, q2;
    // The previous weight map carries between buildQuery calls on the same pass. An empty mask
    // scales that map by 0.6 per frame, so 1.0 at the centre becomes 0.6 and then 0.6f * 0.6f.
    TeethPassAccess::buildQuery(p, none.rgb.data(), none.mask.data(), 0, 0, q1);
    EXPECT_EQ(q1.weights[at], 0.6f);
    TeethPassAccess::buildQuery(p, none.rgb.data(), none.mask.data(), 0, 0, q2);
    EXPECT_EQ(q2.weights[at], 0.6f * 0.6f);
}

TEST(TeethRetrieve, SelectionOrder) {
    BankArrays b = smallBank(6);
    b.aperture = {0.5, 0.5, 0.5, 0.5, 0.9, 0.5};
    TeethPass p(b, randomHead(), smallConfig(6, 3));
    // A reference into the live pass's config, so the edits below change how the next select call
    // behaves.
    HeadConfig& c = TeethPassAccess::config(p);
    // A cut of 6 examines the whole stage-one order.
    c.cut = 6;
    // Equal stage-one scores rank by index; equal stage-two scores keep the
    // stage-one order (not the index order).
    const std::vector<float> s1 = {0.3f, 0.1f, 0.1f, 0.2f, 0.05f, 0.4f};
    const std::vector<float> s2 = {0.0f, 0.2f, 0.2f, 0.2f, 0.1f, 0.0f};
    // order = 4, 1, 2, 3, 0, 5; best by s2 among those = 0 (0.0; then 5 at
    // stage-one position 5). Aperture 0.5 +/- 0.25 excludes donor 4.
    EXPECT_EQ(TeethPassAccess::select(p, s1, s2), (std::vector<int32_t>{0, 5, 1}));
    c.K = 0;  // K of 0 or less: the best alone
    EXPECT_EQ(TeethPassAccess::select(p, s1, s2), (std::vector<int32_t>{0}));
    c.K = 5;
    c.cut = 2;  // only two examined: the last chosen repeats
    // Only donors 0 and 5 are examined before the list fills, so the rest repeats the last one
    // chosen.
    EXPECT_EQ(TeethPassAccess::select(p, s1, s2), (std::vector<int32_t>{0, 5, 5, 5, 5}));
    c.kshort = 20;  // more than the donors: all six shortlisted
    c.cut = 20;
    c.K = 8;
    // Among all six, excluding donor 4, the stage-two scores rank 0 and 5 (0.0), then 1, 2 and 3
    // (0.2) in stage-one order. K = 8 pads with three more 3s.
    EXPECT_EQ(TeethPassAccess::select(p, s1, s2), (std::vector<int32_t>{0, 5, 1, 2, 3, 3, 3, 3}));
}

TEST(TeethRetrieve, ReadWindowOutsideThePaddedRect) {
    GeometryStamp s = smallStamp();
    // With pad 4, window_x0 2 gives padded columns [-2, 30), clipped to [0, 30). Rows are 36 ± 4,
    // giving [32, 56).
    s.window_x0 = 2;  // the padded rect is clipped at column 0
    TeethPass p(smallBank(2, 1, s), randomHead(), smallConfig());
    const Frame fr = mouthFrame(s, 14, 44, 3);
    // dx -3 moves the 24-wide read to columns [-1, 23), one column left of the clipped rect, so
    // retrieve refuses.
    EXPECT_EQ(errorOf([&] { TeethPassAccess::retrieve(p, fr.rgb.data(), fr.mask.data(), 0, -3); }),
              "teeth: retrieve would read synth rows [36,52) cols [-1,23) outside the window +/- pad rect rows [32,56) "
              "cols [0,30) \u2014 the only bytes the stream quantises for this body; refusing rather than reading "
              "stale bytes");
    try {
        // The same call again, showing the refusal is a std::logic_error.
        TeethPassAccess::retrieve(p, fr.rgb.data(), fr.mask.data(), 0, -3);
    } catch (const std::logic_error&) {
        SUCCEED();
    }
}

TEST(TeethPush, ShiftsAndHolding) {
    const BankArrays b = smallBank(5);
    const GeometryStamp& s = b.stamp;
    TeethPass p(b, randomHead(), smallConfig());
    const Frame fr = mouthFrame(s, b.canon[0], b.canon[1], 7);
    FrameResult out;
    out.note = "untouched";
    // Shifts are {dy, dx}. A magnitude equal to pad is accepted; pad + 1 is marked out of range.
    const int32_t edge[2] = {s.pad, -s.pad}, past[2] = {s.pad + 1, 0};
    // The first push only holds its frame and returns false, leaving out untouched. Each later
    // push emits the previously held frame.
    EXPECT_FALSE(p.push(0, fr.rgb.data(), fr.mask.data(), edge, out));
    EXPECT_EQ(out.note, "untouched");
    EXPECT_TRUE(TeethPassAccess::pending(p).ok);
    EXPECT_EQ(TeethPassAccess::pending(p).shiftDy, s.pad);
    // The second push emits frame 0 with full window pixels. The newly held frame 1 carries the
    // out-of-range note, yet is not marked skipped.
    EXPECT_TRUE(p.push(1, fr.rgb.data(), fr.mask.data(), past, out));
    EXPECT_FALSE(out.skipped);
    EXPECT_EQ(out.pixels.size(), size_t(s.window_w) * s.window_h * 3);
    EXPECT_EQ(TeethPassAccess::pending(p).note, "shift-out-of-range");

    std::vector<uint8_t> m127(fr.mask.size(), 127);
    int32_t dy = 9, dx = 9;
    std::string note;
    // An all-127 mask has no pi pixel. piShift returns false with "empty-pi" and leaves dy and dx
    // as they were.
    EXPECT_FALSE(p.piShift(m127.data(), nullptr, dy, dx, note));
    EXPECT_EQ(note, "empty-pi");
    EXPECT_EQ(dy, 9);
    // One byte of 128: the centroid is that pixel. Half-pixel means round to even.
    m127[size_t(b.canon[1] + 2) * s.canvas_w + size_t(b.canon[0] - 1)] = 128;
    // The single pi pixel sits 2 below and 1 left of canon, so the shift is (2, -1).
    EXPECT_TRUE(p.piShift(m127.data(), nullptr, dy, dx, note));
    EXPECT_EQ(dy, 2);
    EXPECT_EQ(dx, -1);

    // A throwing retrieve: the held frame and the holding state stay.
    const int32_t held = TeethPassAccess::pending(p).frame;
    const int32_t outside[2] = {0, 0};
    TeethPassAccess::pending(p).note = "kept";
    // Force the read window out: a pass on a stamp whose padded rect is clipped.
    GeometryStamp clipped = s;
    clipped.window_x0 = 2;
    TeethPass q(smallBank(2, 1, clipped), randomHead(), smallConfig());
    const Frame f2 = mouthFrame(clipped, 14, 44, 3);
    ASSERT_FALSE(q.push(0, f2.rgb.data(), f2.mask.data(), outside, out));
    const int32_t bad[2] = {0, -3};
    // The throw leaves q holding frame 0 and touches nothing in p. Flush then emits frame 0 once,
    // and a second flush finds nothing held.
    EXPECT_THROW(q.push(1, f2.rgb.data(), f2.mask.data(), bad, out), std::logic_error);
    EXPECT_TRUE(q.holding());
    EXPECT_EQ(TeethPassAccess::pending(q).frame, 0);
    EXPECT_EQ(TeethPassAccess::pending(p).frame, held);
    EXPECT_TRUE(q.flush(out));
    EXPECT_FALSE(q.flush(out));
}

TEST(TeethPush, NFramesInNFramesOutInOrder) {
    const BankArrays b = smallBank(8);
    TeethPass p(b, randomHead(), smallConfig());
    const std::vector<bool> skip = {false, true, false, false, true, false};
    std::vector<int> flags;
    FrameResult out;
    for (size_t i = 0; i < skip.size(); ++i) {
        Frame fr = mouthFrame(b.stamp, b.canon[0], b.canon[1], unsigned(40 + i));
        if (skip[i]) std::fill(fr.mask.begin(), fr.mask.end(), 0);
        // Frames with an empty mask still come out, marked skipped. Only the first push returns
        // false, and flush delivers the last frame, so six in give six out in order.
        if (p.push(int32_t(i), fr.rgb.data(), fr.mask.data(), nullptr, out)) {
            flags.push_back(out.skipped);
        } else {
            EXPECT_EQ(i, 0u);
        }
    }
    ASSERT_TRUE(p.flush(out));
    flags.push_back(out.skipped);
    EXPECT_EQ(flags, (std::vector<int>{0, 1, 0, 0, 1, 0}));
    // Only the four frames that were not skipped count as synthesis frames.
    EXPECT_EQ(p.synthesisFrames(), 4);
}

}  // namespace
