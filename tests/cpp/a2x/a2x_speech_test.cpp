// Speech through the audio-to-expression model and the engine handle moves
// the avatar's mouth, and only its mouth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "a2x/a2x_fixture.h"
#include "common/fixture.h"
#include "zo/zo.h"
#include "zo/zo_a2x.h"

using namespace a2xtest;

// Each frame is rendered twice: once with the pulled deltas, once with the source keypoints as
// driving too. Per-channel pixel differences are summed separately inside and outside the mouth
// box.
TEST(A2xSpeech, SpeechMovesTheMouthAndNothingElse) {
    if (!inForm(Form::Short)) return;
    zotest::TempDir d;
    const std::string bundle = d / "avatar";
    // A small 128x128 avatar with 8 frames is generated into a temporary directory.
    zotest::runAvatarGen("'" + bundle + "' --width 128 --height 128 --crop 64 --frames 8");
    zo_engine* e = zo_create(bundle.c_str(), "render", 1, nullptr);
    ASSERT_NE(e, nullptr) << zo_last_error();
    ZoA2x* a = open(bundle);
    ASSERT_NE(a, nullptr);
    // 32000 samples of speech make 50 frames at 640 samples each.
    const std::vector<float> voice = speech(16000 * 2, 2);
    zo_a2x_push(a, voice.data(), int(voice.size()));
    zo_a2x_finish(a);
    const Frames f = pullAll(a, 100, 10);
    ASSERT_EQ(f.count(), 50);

    const int w = zo_width(e), h = zo_height(e);
    std::vector<uint8_t> spoken(size_t(w) * h * 4), still(spoken.size());
    double loudest = 0, quietest = 1e9;
    for (int i = 0; i < f.count(); ++i) {
        const float* xs = f.xs.data() + i * 63;
        ASSERT_EQ(zo_render_kp_rgba(e, f.si[i], xs, f.xd.data() + i * 63, spoken.data(), spoken.size()), 1)
            << zo_last_error();
        // Passing xs as both source and driving gives a render without deltas, so any difference
        // is caused by the deltas alone.
        ASSERT_EQ(zo_render_kp_rgba(e, f.si[i], xs, xs, still.data(), still.size()), 1) << zo_last_error();
        const zotest::MouthBox box = zotest::mouthBox(bundle, f.si[i], zo_crop(e));
        double inside = 0, outside = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    const size_t k = (size_t(y) * w + x) * 4 + c;
                    const double diff = std::abs(int(spoken[k]) - int(still[k]));
                    (box.holds(x, y, 3.0) ? inside : outside) += diff;
                }
        // Outside differences may reach 2% of the inside total plus 64.
        EXPECT_LE(outside, 0.02 * inside + 64) << "frame " << i << ": the render changed outside the mouth";
        // Positive values mean the delta moved this coordinate away from the still pose.
        const float open = f.xd[i * 63 + 55] - xs[55];  // lower lip, y
        if (open > 0.02f) loudest = std::max(loudest, inside);
        if (open < 0.002f) quietest = std::min(quietest, inside);
    }
    // Voiced frames open the mouth visibly; the pauses leave it nearly alone.
    EXPECT_GT(loudest, 2000.0);
    // Frames whose opening is under 0.002 must change the mouth region by less than a tenth as
    // much as the most open frame.
    EXPECT_LT(quietest, 0.1 * loudest);
    zo_a2x_destroy(a);
    zo_destroy(e);
}
