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

namespace {

// The generator's mouth box in crop coordinates (fractions of the side) and
// the paste matrix of source frame si map it into the frame.
struct Box {
    double x0, y0, x1, y1;
    bool holds(int x, int y, double margin) const {
        return x >= x0 - margin && x <= x1 + margin && y >= y0 - margin && y <= y1 + margin;
    }
};

Box mouthBox(const std::string& bundle, int si, int crop) {
    const std::string m = zotest::readFile(bundle + "/M.f32");
    const float* p = reinterpret_cast<const float*>(m.data()) + 6 * si;
    const double fx[2] = {0.36 * crop, 0.64 * crop}, fy[2] = {0.62 * crop, 0.82 * crop};
    Box b{1e9, 1e9, -1e9, -1e9};
    for (double x : fx)
        for (double y : fy) {
            const double X = p[0] * x + p[1] * y + p[2], Y = p[3] * x + p[4] * y + p[5];
            b = {std::min(b.x0, X), std::min(b.y0, Y), std::max(b.x1, X), std::max(b.y1, Y)};
        }
    return b;
}

}  // namespace

TEST(A2xSpeech, SpeechMovesTheMouthAndNothingElse) {
    if (!inForm(Form::Short)) return;
    zotest::TempDir d;
    const std::string bundle = d / "avatar";
    zotest::runAvatarGen("'" + bundle + "' --width 128 --height 128 --crop 64 --frames 8");
    zo_engine* e = zo_create(bundle.c_str(), "render", 1, nullptr);
    ASSERT_NE(e, nullptr) << zo_last_error();
    ZoA2x* a = open(bundle);
    ASSERT_NE(a, nullptr);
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
        ASSERT_EQ(zo_render_kp_rgba(e, f.si[i], xs, xs, still.data(), still.size()), 1) << zo_last_error();
        const Box box = mouthBox(bundle, f.si[i], zo_crop(e));
        double inside = 0, outside = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    const size_t k = (size_t(y) * w + x) * 4 + c;
                    const double diff = std::abs(int(spoken[k]) - int(still[k]));
                    (box.holds(x, y, 3.0) ? inside : outside) += diff;
                }
        EXPECT_LE(outside, 0.02 * inside + 64) << "frame " << i << ": the render changed outside the mouth";
        const float open = f.xd[i * 63 + 55] - xs[55];  // lower lip, y
        if (open > 0.02f) loudest = std::max(loudest, inside);
        if (open < 0.002f) quietest = std::min(quietest, inside);
    }
    // Voiced frames open the mouth visibly; the pauses leave it nearly alone.
    EXPECT_GT(loudest, 2000.0);
    EXPECT_LT(quietest, 0.1 * loudest);
    zo_a2x_destroy(a);
    zo_destroy(e);
}
