// Streaming: the derived counts, the feature rules of both audio frontends,
// bands, decoder, pulls, trimming and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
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

// One feature row is 12 layers of 768 values (12 x 768 = 9216), as w8Row assembles it.
constexpr int kFeat = 9216;

// The 8 s encoder's feature row of window-position `i` for the window that
// starts at frame U of `audio` (samples after `usable` read as zeros), rounded
// through half precision as the stream stores it.
std::vector<float> w8Row(const std::vector<float>& audio, int64_t usable, int64_t U, int i) {
    // 128000 samples make 200 frames of 640 samples, one 8 s window. A window starting at frame U
    // reads from sample 640 * U.
    std::vector<float> win(128000, 0.0f);
    const int64_t first = 640 * U;
    // Only samples before `usable` are copied, at most one window's worth; the rest stay zero. For
    // example, U = 0 with usable = 25600 fills the first 25600 samples.
    if (usable > first) std::copy_n(audio.begin() + first, std::min<int64_t>(usable - first, 128000), win.begin());
    plainNormalise(win);
    Ort::Value emb = zo::runW2v8(*zo::sharedW2v().w2v8Session, win.data());
    const float* e = emb.GetTensorData<float>();
    std::vector<float> row(kFeat);
    // The encoder output is laid out [12, 200, 768], so layer l at position i starts at (l * 200 +
    // i) * 768. Each slice is rounded through half precision, so rows compare bit-exact with the
    // stored ones.
    for (int l = 0; l < 12; ++l) zo::roundThroughHalfRow(e + (size_t(l) * 200 + i) * 768, row.data() + l * 768, 768);
    return row;
}

std::vector<float> featRow(const ZoA2x* h, int64_t f) {
    // The stored rows begin at featsOrigin, so frame f sits (f - featsOrigin) rows in. A frame
    // before the origin is no longer held.
    const float* p = h->feats.data() + (f - h->featsOrigin) * kFeat;
    return std::vector<float>(p, p + kFeat);
}

void pushAll(ZoA2x* h, const std::vector<float>& a, bool finish = true) {
    zo_a2x_push(h, a.data(), static_cast<int>(a.size()));
    if (finish) zo_a2x_finish(h);
}

void availUntilDone(ZoA2x* h) {
    // The guard stops the loop after 10000 calls if decoding never reaches readyFrames.
    for (int guard = 0; guard < 10000 && h->decoded < h->readyFrames(); ++guard) zo_a2x_avail(h);
}

}  // namespace

// Traced rows: {32000, open}: usable is 30720, which is 48 frames. Ready is 48 - 20 = 28 when
// w2vRight is the larger value, and 48 - 30 = 18 when lookAhead is. Once finished, every frame is
// ready and the total is ceil(samples / 640): 16000 gives 25 and 16001 gives 26. While the stream
// is open, the total is -1.
TEST(A2xCounts, DerivedCountsOnExamples) {
    if (!inForm(Form::EightSecond)) return;
    struct Case {
        int64_t a;
        bool finished;
        int lookAhead, w2vRight;
        int64_t usable, frames, ready;
        int total;
    } cases[] = {
        {0, false, 4, 12, 0, 0, 0, -1},          {4480, false, 4, 12, 0, 0, 0, -1},
        {4481, false, 4, 12, 4481, 8, 0, -1},    {5000, false, 4, 12, 5000, 8, 0, -1},
        {32000, false, 0, 20, 30720, 48, 28, -1}, {32000, false, 30, 20, 30720, 48, 18, -1},
        {1, true, 4, 12, 1, 1, 1, 1},             {16000, true, 4, 12, 16000, 25, 25, 25},
        {16001, true, 4, 12, 16001, 26, 26, 26},
    };
    for (const Case& c : cases) {
        ZoA2x* h = open(fixtures().bundle);
        ASSERT_NE(h, nullptr);
        // lookAhead and w2vRight are overwritten on the handle after open, before any audio, so
        // the counts follow the case's values.
        h->lookAhead = c.lookAhead;
        h->w2vRight = c.w2vRight;
        const std::vector<float> a(static_cast<size_t>(c.a), 0.1f);
        pushAll(h, a, c.finished);
        EXPECT_EQ(h->pushedSamples(), c.a);
        EXPECT_EQ(h->usableEnd(), c.usable) << c.a;
        EXPECT_EQ(h->usableFrames(), c.frames) << c.a;
        EXPECT_EQ(h->readyFrames(), c.ready) << c.a;
        EXPECT_EQ(zo_a2x_total(h), c.total) << c.a;
        // Before any frame is ready, avail must not start the feature model: featsDone stays 0.
        if (c.ready == 0) {
            EXPECT_EQ(zo_a2x_avail(h), 0);
            EXPECT_EQ(h->featsDone, 0) << "no model may run before a frame is ready";
        }
        zo_a2x_destroy(h);
    }
}

TEST(A2xStream8s, EachFrameTakesItsFeaturesFromItsWindow) {
    if (!inForm(Form::EightSecond)) return;
    ZoA2x* h = open(fixtures().bundle);
    ASSERT_NE(h, nullptr);
    const std::vector<float> a = speech(640 * 450);
    pushAll(h, a);
    availUntilDone(h);
    // 450 frames are 640 * 450 samples.
    ASSERT_EQ(h->decoded, 450);
    ASSERT_EQ(h->featsOrigin, 0);
    // (frame, window start, position): frames 0-199 from window 0, later
    // frames from the window 100 frames before their hundred.
    const int cases[][3] = {{0, 0, 0},       {150, 0, 150},   {199, 0, 199},   {200, 100, 100},
                            {250, 100, 150}, {299, 100, 199}, {300, 200, 100}, {399, 200, 199},
                            {449, 300, 149}};
    // Each stored row must equal a fresh 8 s run of its window over the full audio, bit for bit.
    for (const auto& c : cases)
        EXPECT_EQ(featRow(h, c[0]), w8Row(a, int64_t(a.size()), c[1], c[2])) << "frame " << c[0];
    zo_a2x_destroy(h);
}

TEST(A2xStream8s, AFrameFromAnIncompleteWindowKeepsItsFeatures) {
    if (!inForm(Form::EightSecond)) return;
    ZoA2x* h = open(fixtures().bundle);
    ASSERT_NE(h, nullptr);
    // The expected counts below rely on this: 40 - 12 = 28 features and 48 - 12 = 36.
    ASSERT_EQ(h->w2vRight, 12);
    const std::vector<float> a = speech(640 * 60);
    zo_a2x_push(h, a.data(), 640 * 40);  // D 40
    zo_a2x_avail(h);
    EXPECT_EQ(h->featsDone, 28);
    EXPECT_EQ(h->w2vNext, 0);  // window 0 stays current
    std::vector<std::vector<float>> early;
    for (int f = 0; f < 28; ++f) early.push_back(featRow(h, f));
    // Frame 27 was computed while only 40 frames of audio existed, so its reference window is cut
    // at 640 * 40.
    EXPECT_EQ(early[27], w8Row(a, 640 * 40, 0, 27));

    zo_a2x_push(h, a.data() + 640 * 40, 640 * 8);  // D 48
    zo_a2x_avail(h);
    EXPECT_EQ(h->featsDone, 36);
    // Rows already stored are kept as they are when more audio arrives in the same window.
    for (int f = 0; f < 28; ++f) EXPECT_EQ(featRow(h, f), early[f]) << "frame " << f << " was recomputed";
    for (int f : {28, 35}) EXPECT_EQ(featRow(h, f), w8Row(a, 640 * 48, 0, f)) << "frame " << f;
    EXPECT_NE(w8Row(a, 640 * 48, 0, 27), early[27]);  // the longer audio would have changed frame 27
    zo_a2x_destroy(h);
}

// The same audio is pushed whole, and in random pieces with random avail and pull calls in
// between. The stored feature rows and the pulled source frames must match exactly.
TEST(A2xStreamShort, FeatureRowsDoNotDependOnPushSizes) {
    if (!inForm(Form::Short)) return;
    // 640 * 97 + 123 samples are 97 whole frames plus a partial one, so 98 frames once finished.
    const std::vector<float> a = speech(640 * 97 + 123, 3);
    ZoA2x* whole = open(fixtures().bundle);
    ZoA2x* pieces = open(fixtures().bundle);
    ASSERT_TRUE(whole && pieces);
    ASSERT_EQ(whole->shortWindow, 1);
    pushAll(whole, a);
    const Frames fw = pullAll(whole, 1000, 5);

    // A fixed seed makes the piece sizes (1 to 3000 samples) and the call pattern the same on
    // every run.
    std::mt19937 rng(7);
    Frames fp;
    std::vector<int> si(16);
    std::vector<float> xs(16 * 63), xd(16 * 63);
    for (size_t at = 0; at < a.size();) {
        const size_t n = std::min<size_t>(a.size() - at, 1 + rng() % 3000);
        zo_a2x_push(pieces, a.data() + at, static_cast<int>(n));
        at += n;
        if (rng() % 2) zo_a2x_avail(pieces);
        if (rng() % 3 == 0) {
            // Only the source-frame indices of these pulls are kept for the comparison.
            const int got = zo_a2x_pull(pieces, si.data(), xs.data(), xd.data(), 1 + rng() % 16);
            fp.si.insert(fp.si.end(), si.begin(), si.begin() + got);
        }
    }
    zo_a2x_finish(pieces);
    const Frames rest = pullAll(pieces, 1000, 3);
    fp.si.insert(fp.si.end(), rest.si.begin(), rest.si.end());

    EXPECT_EQ(fp.count(), fw.count());
    EXPECT_EQ(fp.si, fw.si);
    const int64_t frames = whole->usableFrames();
    ASSERT_EQ(frames, 98);
    ASSERT_EQ(whole->featsOrigin, 0);
    ASSERT_EQ(pieces->featsOrigin, 0);
    ASSERT_GE(pieces->featsDone, frames);
    for (int64_t f = 0; f < frames; ++f)
        ASSERT_EQ(std::memcmp(whole->feats.data() + f * kFeat, pieces->feats.data() + f * kFeat, kFeat * 4), 0)
            << "frame " << f;
    zo_a2x_destroy(whole);
    zo_a2x_destroy(pieces);
}

TEST(A2xStreamShort, ABlockWaitsForItsWholeWindow) {
    if (!inForm(Form::Short)) return;
    ZoA2x* h = open(fixtures().bundle);
    ASSERT_NE(h, nullptr);
    const std::vector<float> a = speech(640 * 64);
    // The first block's window ends at (0 + 8 + 12) x 640 = 12800 samples;
    // while audio is coming only whole blocks count, so that sample is
    // usable once frame 23 has begun (sample 14720 pushed).
    h->lookAhead = 0;
    h->w2vRight = 0;  // frames are ready at once: only the window rule holds the block back
    zo_a2x_push(h, a.data(), 14720);
    zo_a2x_avail(h);
    // 10240 samples are 16 frames, two whole blocks of 8; the block that needs sample 12800 is not
    // usable yet.
    EXPECT_EQ(h->usableEnd(), 10240);
    EXPECT_EQ(h->featsDone, 0);
    // One more sample completes the condition for the first block, which then yields 8 feature
    // rows.
    zo_a2x_push(h, a.data() + 14720, 1);
    zo_a2x_avail(h);
    EXPECT_EQ(h->featsDone, 8);
    zo_a2x_destroy(h);
}

TEST(A2xStreamShort, TrunkPositionOfTheFirstBlock) {
    // The first block's window starts 19200 samples before the stream (right
    // context 12): frame 0 sits at trunk position 240, frame 7 at 240 + 7 x 1598/199.
    EXPECT_DOUBLE_EQ(19200.0 / 80 + (1598.0 / 199.0) * 0, 240.0);
    if (!inForm(Form::Short)) return;
    // A right context of 42 puts frame 0 at trunk position 336 - 8 x 42 = 0. With 43 the position
    // would be 336 - 344 = -8.
    for (const char* right : {"42", "43"}) {
        ScopedEnv env("ZO_A2X_W2V_RIGHT", right);
        ZoA2x* h = open(fixtures().bundle);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->shortRight, std::atoi(right));
        const std::vector<float> a = speech(640 * 80);
        pushAll(h, a);
        zo::setLastError(zo::ApiFamily::A2x, "");
        const int got = zo_a2x_avail(h);
        if (std::string(right) == "42") {
            EXPECT_EQ(got, 8) << zo_a2x_last_error();  // 336 - 8 x 42 = 0: the first position
            EXPECT_STREQ(zo_a2x_last_error(), "");
        } else {
            EXPECT_EQ(got, 0);
            // The negative position is refused: no frames are made and the error names the range
            // check.
            EXPECT_STREQ(zo_a2x_last_error(), "zo_a2x extend: w2v_win: trunk pos out of range");
        }
        zo_a2x_destroy(h);
    }
}

// Each avail call advances by at most one step: 8 frames for the short form, 64 for the 8 s form.
// For 150 frames that makes (150 + 7) / 8 = 19 calls, or (150 + 63) / 64 = 3.
TEST(A2xStream, StepSizesOfAvail) {
    for (Form form : {Form::EightSecond, Form::Short}) {
        if (!inForm(form)) continue;
        ZoA2x* h = open(fixtures().bundle);
        ASSERT_NE(h, nullptr);
        pushAll(h, speech(640 * 150));
        const int step = form == Form::Short ? 8 : 64;
        int last = 0, calls = 0;
        while (h->decoded < 150 && calls++ < 100) {
            const int now = zo_a2x_avail(h);
            EXPECT_LE(now - last, step);
            EXPECT_GT(now, last);
            last = now;
        }
        EXPECT_EQ(h->decoded, 150);
        EXPECT_EQ(calls, (150 + step - 1) / step);
        zo_a2x_destroy(h);
        break;  // one form per process: the other runs where it is served
    }
}

TEST(A2xStream, PullsWalkTheSourceFramesAndAddTheDeltas) {
    // Each walk is (start, direction, loop) over 5 source frames. Loop 0 bounces at the ends; loop
    // 1 wraps back to the other end.
    struct Walk {
        int start, direction, loop;
        std::vector<int> want;
    } walks[] = {
        {0, 1, 0, {0, 1, 2, 3, 4, 3, 2, 1, 0, 1}},
        {0, 1, 1, {0, 1, 2, 3, 4, 0, 1}},
        {0, -1, 1, {0, 4, 3, 2, 1, 0}},
        {2, -1, 0, {2, 1, 0, 1, 2, 3, 4, 3}},
    };
    for (const Walk& w : walks)
        for (size_t i = 0; i < w.want.size(); ++i)
            EXPECT_EQ(zo::sourceFrameOf(w.start, int64_t(i), w.direction, w.loop, 5), w.want[i]) << w.start;
    // With a single source frame, every step maps to frame 0.
    EXPECT_EQ(zo::sourceFrameOf(3, 17, -1, 0, 1), 0);

    if (!inForm(Form::EightSecond)) return;
    ZoA2x* h = open(fixtures().bundleNt5);
    ASSERT_NE(h, nullptr);
    // The reset uses the same start, direction and loop as walks[3], so the pulled indices must
    // follow that walk.
    zo_a2x_reset(h, 2, -1, 0);
    pushAll(h, speech(640 * 12));
    const Frames f = pullAll(h, 8, 3);
    ASSERT_EQ(f.count(), 8);
    EXPECT_EQ(f.si, walks[3].want);
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 63; ++k) {
            // xs is the target row of the source frame; xd is that row plus the decoder's output
            // row for the stream frame.
            const float xs = h->xsTarget[f.si[i] * 63 + k];
            EXPECT_EQ(f.xs[i * 63 + k], xs);
            EXPECT_EQ(f.xd[i * 63 + k], xs + h->outRows[(i - h->outOrigin) * 63 + k]);
        }
    zo_a2x_destroy(h);
}

TEST(A2xStream, WidthValuesFollowTheEncoder) {
    if (!inForm(Form::EightSecond)) return;
    for (const std::string& dir : {fixtures().bundle, fixtures().bundleNoWidth}) {
        ZoA2x* h = open(dir);
        ASSERT_NE(h, nullptr);
        pushAll(h, speech(640 * 20));
        std::vector<int> si(20);
        // wn is pre-filled with 7 so that the zeros expected without a width model must really be
        // written by the pull.
        std::vector<float> xs(20 * 63), xd(20 * 63), wn(20, 7.0f);
        ASSERT_EQ(zo_a2x_pull_wn(h, si.data(), xs.data(), xd.data(), wn.data(), 20), 20);
        for (int i = 0; i < 20; ++i) {
            if (!h->width) {
                EXPECT_EQ(wn[i], 0.0f);
                continue;
            }
            // The generator's width output is the mean of the encoder row.
            double mean = 0;
            for (int k = 0; k < 8; ++k) mean += h->encRows[(i - h->encOrigin) * 8 + k];
            EXPECT_NEAR(wn[i], mean / 8, 1e-5);
        }
        zo_a2x_destroy(h);
    }
}

// A pull of 0 decodes nothing. A pull of 5 decodes exactly the 5 frames it returns, and no more.
TEST(A2xStream, PullRunsTheMissingWorkAndZeroPullsNothing) {
    if (!inForm(Form::EightSecond)) return;
    ZoA2x* h = open(fixtures().bundle);
    ASSERT_NE(h, nullptr);
    pushAll(h, speech(640 * 50));
    int si[5];
    float xs[5 * 63], xd[5 * 63];
    EXPECT_EQ(zo_a2x_pull(h, si, xs, xd, 0), 0);
    EXPECT_EQ(h->decoded, 0);
    EXPECT_EQ(zo_a2x_pull(h, si, xs, xd, 5), 5);
    EXPECT_EQ(h->decoded, 5);
    EXPECT_EQ(h->pulled, 5);
    // After the pull, avail reports 45: the 50 frames of the stream minus the 5 already pulled.
    EXPECT_EQ(zo_a2x_avail(h), 45);
    zo_a2x_destroy(h);
}

TEST(A2xStream, AFailedDecoderRunKeepsTheFramesBeforeItAndRetriesFromThere) {
    if (!inForm(Form::EightSecond)) return;
    const std::vector<float> a = speech(640 * 120, 5);
    ZoA2x* clean = open(fixtures().bundleTrap);
    ZoA2x* h = open(fixtures().bundleTrap);
    ASSERT_TRUE(clean && h);
    pushAll(clean, a);
    pushAll(h, a);
    // On the same audio both handles step alike: 64 frames first, then all 120 on the clean one.
    ASSERT_EQ(zo_a2x_avail(clean), 64);
    ASSERT_EQ(zo_a2x_avail(h), 64);
    ASSERT_EQ(zo_a2x_avail(clean), 120);
    // h gets the clean encoder rows of frames 64..79 ahead of its decoder,
    // with the trap set in frame 69.
    h->encRows.resize(80 * 8);
    // 16 encoder rows of 8 values are copied, for frames 64 to 79, and encDone is set to match.
    std::copy_n(clean->encRows.begin() + 64 * 8, 16 * 8, h->encRows.begin() + 64 * 8);
    h->encDone = 80;
    const float kept = h->encRows[69 * 8];
    // 1e31 in frame 69's encoder row makes the trap bundle's decoder fail on that frame.
    h->encRows[69 * 8] = 1e31f;
    zo::setLastError(zo::ApiFamily::A2x, "");
    // Decoding stops just before the trap: the 69 frames before it stay decoded, and the error
    // keeps the extend prefix and the bounds message.
    EXPECT_EQ(zo_a2x_avail(h), 69);
    EXPECT_EQ(h->decoded, 69);
    EXPECT_EQ(std::string(zo_a2x_last_error()).rfind("zo_a2x extend: ", 0), 0u) << zo_a2x_last_error();
    EXPECT_NE(std::string(zo_a2x_last_error()).find("out of data bounds"), std::string::npos);
    EXPECT_EQ(h->encDone, 120);  // the stages before the failed one keep their work

    h->encRows[69 * 8] = kept;
    // With the value restored, the next avail resumes at frame 69 and finishes all 120.
    EXPECT_EQ(zo_a2x_avail(h), 120);
    const Frames want = pullAll(clean, 200, 7);
    const Frames got = pullAll(h, 200, 7);
    ASSERT_EQ(got.count(), 120);
    // The retried frames must match the clean handle's frames to within 1e-6.
    for (size_t i = 0; i < got.xd.size(); ++i) ASSERT_NEAR(got.xd[i], want.xd[i], 1e-6) << "value " << i;
    zo_a2x_destroy(clean);
    zo_a2x_destroy(h);
}

TEST(A2xStream, RetainedWindowChecks) {
    struct Case {
        Form form;
        const char* tag;
        void (*poke)(ZoA2x*);
    } cases[] = {
        {Form::EightSecond, "8 s window audio",
         [](ZoA2x* h) {
             // Dropping the first frame of audio and moving the origin past it leaves the next
             // window reading data that is no longer held.
             h->audio.erase(h->audio.begin(), h->audio.begin() + 640);
             h->audioOrigin = 640;
         }},
        {Form::EightSecond, "feat frame", [](ZoA2x* h) { h->featsOrigin = 10; }},
        {Form::EightSecond, "encoder band", [](ZoA2x* h) { h->encOrigin = 5; }},
        {Form::EightSecond, "decoder frame", [](ZoA2x* h) { h->outOrigin = 3; }},
        {Form::Short, "w2v window audio",
         [](ZoA2x* h) {
             h->audio.erase(h->audio.begin(), h->audio.begin() + 640);
             h->audioOrigin = 640;
         }},
        {Form::Short, "feat block", [](ZoA2x* h) { h->featsOrigin = 8; }},
    };
    // The served form is read from the shared encoder state: the short form when the pair was
    // tried and its trunk is present.
    const Form served = zo::sharedW2v().pairTried && zo::sharedW2v().trunk ? Form::Short : Form::EightSecond;
    for (const Case& c : cases) {
        if (c.form != served) continue;
        if (!inForm(c.form)) return;
        ZoA2x* h = open(fixtures().bundle);
        ASSERT_NE(h, nullptr);
        pushAll(h, speech(640 * 40));
        c.poke(h);
        zo::setLastError(zo::ApiFamily::A2x, "");
        // Each poke makes avail return 0, with an error that names the stage whose data lies
        // behind its origin.
        EXPECT_EQ(zo_a2x_avail(h), 0) << c.tag;
        EXPECT_EQ(std::string(zo_a2x_last_error()),
                  std::string("zo_a2x extend: stream read behind the retained window (") + c.tag + ")");
        zo_a2x_destroy(h);
    }
}

TEST(A2xStream, ALongStreamHoldsABoundedWindow) {
    if (!inForm(Form::Short)) return;
    ZoA2x* h = open(fixtures().bundle);
    ASSERT_NE(h, nullptr);
    // 11200 samples per push; 430 pushes come to 430 x 0.7 = 301 s.
    const std::vector<float> chunk = speech(1600 * 7, 9);  // 0.7 s
    std::vector<int> si(64);
    std::vector<float> xs(64 * 63), xd(64 * 63);
    size_t maxAudio = 0, maxFeats = 0, maxEnc = 0, maxOut = 0;
    int64_t pulled = 0;
    const int pushes = 430;  // about 5 minutes
    for (int i = 0; i < pushes; ++i) {
        zo_a2x_push(h, chunk.data(), static_cast<int>(chunk.size()));
        while (zo_a2x_avail(h) > 0) pulled += zo_a2x_pull(h, si.data(), xs.data(), xd.data(), 64);
        maxAudio = std::max(maxAudio, h->audio.size());
        maxFeats = std::max(maxFeats, h->feats.size() / kFeat);
        maxEnc = std::max(maxEnc, h->encRows.size() / 8);
        maxOut = std::max(maxOut, h->outRows.size() / 63);
    }
    zo_a2x_finish(h);
    while (const int got = zo_a2x_pull(h, si.data(), xs.data(), xd.data(), 64)) pulled += got;
    EXPECT_EQ(pulled, zo_a2x_total(h));
    // 430 x 11200 = 4,816,000 samples; divided by 640 that is exactly 7525 frames.
    EXPECT_EQ(pulled, (int64_t(pushes) * 11200 + 639) / 640);
    EXPECT_STREQ(zo_a2x_last_error(), "");
    EXPECT_GT(h->audioOrigin, 0);
    EXPECT_GT(h->featsOrigin, 0);
    // Even after five minutes the handle holds under 10 s of audio and under 300 rows in each
    // stage.
    EXPECT_LT(maxAudio, 16000u * 10);
    EXPECT_LT(maxFeats, 300u);
    EXPECT_LT(maxEnc, 300u);
    EXPECT_LT(maxOut, 300u);
    zo_a2x_destroy(h);
}

TEST(A2xStream, CountersPastThe32BitSampleRange) {
    if (!inForm(Form::EightSecond)) return;
    ZoA2x* h = open(fixtures().bundle);
    ASSERT_NE(h, nullptr);
    // A stream that has run for 40 hours: its counters stand past 2^31
    // samples, its current 8 s window starts 100 frames back.
    const int64_t frames = 40LL * 3600 * 25;
    // Every counter is set as if the stream had run that long, with the window origin 100 frames
    // behind the decoded frame.
    h->audioOrigin = (frames - 100) * 640;
    h->w2vNext = frames - 100;
    h->featsDone = frames;
    h->featsOrigin = frames - 100;
    h->encDone = h->encOrigin = h->decoded = h->outOrigin = h->pulled = frames;
    const std::vector<float> a = speech(640 * 140);
    pushAll(h, a);
    // 140 frames pushed from the window origin at frames - 100 end at frames + 40.
    EXPECT_EQ(h->pushedSamples(), (frames + 40) * 640);
    EXPECT_EQ(zo_a2x_total(h), frames + 40);
    const Frames f = pullAll(h, 100, 8);
    ASSERT_EQ(f.count(), 40) << zo_a2x_last_error();
    // The source index of the first pulled frame comes from the absolute frame number: 3,600,000 %
    // 8 = 0.
    EXPECT_EQ(f.si[0], static_cast<int>(frames % 8));
    zo_a2x_destroy(h);
}
