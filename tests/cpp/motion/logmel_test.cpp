// The log-mel front end against a NumPy computation of the same formula.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "motion_fixture.h"
#include "zo/audio/motion.h"

using motiontest::readFloats;

// Six 6480-sample blocks (silence, audio starting 2000 samples in, speech, a full-scale square
// wave, one impulse and constant DC) are written to one file; a Python script computes the
// reference log-mels, and each block's 1680 outputs are compared against them.
TEST(LogMel, MatchesNumpyOnTheSameBlocks) {
    const std::string dir = motiontest::generatedDir();
    const std::vector<float> window = readFloats(dir + "/hubert_stft_window.bin");
    const std::vector<float> binmat = readFloats(dir + "/hubert_stft_binmat.bin");
    const std::vector<float> talk = motiontest::speech(16000, 3);

    std::vector<std::vector<float>> blocks;
    blocks.emplace_back(6480, 0.0f);                                  // silence
    std::vector<float> first(6480, 0.0f);                            // block 0: 2,000 samples before the audio
    std::copy(talk.begin(), talk.begin() + 4480, first.begin() + 2000);
    blocks.push_back(first);
    blocks.emplace_back(talk.begin() + 5000, talk.begin() + 11480);  // speech
    std::vector<float> loud(6480), impulse(6480, 0.0f), dc(6480, 0.25f);
    // The sign of a sine gives a ±1 square wave at full scale.
    for (int i = 0; i < 6480; ++i) loud[i] = std::sin(0.37f * i) > 0 ? 1.0f : -1.0f;
    impulse[3000] = 1.0f;
    blocks.push_back(loud);
    blocks.push_back(impulse);
    blocks.push_back(dc);

    zotest::TempDir tmp;
    std::string all;
    for (const auto& b : blocks) all += motiontest::floatBytes(b);
    zotest::writeFile(tmp / "blocks.bin", all);
    std::string out;
    const std::string cmd = std::string(ZO_PYTHON) + " " + zotest::sourceDir() + "/tests/cpp/motion/logmel_ref.py " +
                            tmp / "blocks.bin" + " " + dir + "/hubert_stft_window.bin " + dir +
                            "/hubert_stft_binmat.bin " + tmp / "ref.bin";
    ASSERT_EQ(zotest::runCommand(cmd, &out), 0) << out;
    const std::vector<float> ref = readFloats(tmp / "ref.bin");
    // Each block yields 1680 values: 80 mel bands by 21 frames, stored band-major at 21 * m + t.
    ASSERT_EQ(ref.size(), blocks.size() * 1680);

    const zo::motion::FftPlan plan;
    const zo::motion::MelBank bank(binmat.data());
    std::vector<float> mel(1680);
    for (size_t b = 0; b < blocks.size(); ++b) {
        zo::motion::logMelBlock(blocks[b].data(), window.data(), bank, plan, mel.data());
        // Float rounding in a transform is relative to the frame's largest
        // magnitudes: band sums are compared against the frame's largest
        // band sum; bands within 1e-3 of it are compared in the log too.
        float worstLinear = 0, worstLog = 0;
        for (int t = 0; t < 21; ++t) {
            double peak = 0;
            // peak is frame t's largest linear band sum, recovered from the reference logs.
            for (int m = 0; m < 80; ++m) peak = std::max(peak, std::exp(double(ref[b * 1680 + 21 * m + t])));
            for (int m = 0; m < 80; ++m) {
                const double r = ref[b * 1680 + 21 * m + t], v = mel[21 * m + t];
                // The 1e-8 keeps the ratio finite when every band in a frame is near zero.
                worstLinear = std::max(worstLinear, float(std::abs(std::exp(v) - std::exp(r)) / (peak + 1e-8)));
                if (std::exp(r) >= 1e-3 * peak) worstLog = std::max(worstLog, float(std::abs(v - r)));
            }
        }
        EXPECT_LT(worstLinear, 1e-5f) << "block " << b;
        EXPECT_LT(worstLog, 1e-3f) << "block " << b;
    }
}

TEST(LogMel, LogarithmWithinOneUlp) {
    // Maps a float's bits onto integers so that adjacent floats differ by one and differences
    // count ulps; a negative float maps to its negated magnitude bits.
    auto ordered = [](float v) {
        int32_t b;
        std::memcpy(&b, &v, 4);
        return b < 0 ? -int64_t(b & 0x7fffffff) : int64_t(b);
    };
    int64_t worst = 0;
    // Every 997th normal positive float, then the band sums' own floor.
    for (uint64_t b = 0x00800000u; b < 0x7f800000u; b += 8 * 997) {
        float x[8], y[8];
        for (int l = 0; l < 8; ++l) {
            // Clamped to the largest finite float, so that the last batch never forms infinity's
            // bits.
            const uint32_t bits = uint32_t(std::min<uint64_t>(b + l * 997, 0x7f7fffffu));
            std::memcpy(&x[l], &bits, 4);
        }
        zo::motion::logLanes(x, y);
        // The reference is the double-precision log rounded to float.
        for (int l = 0; l < 8; ++l) worst = std::max(worst, std::abs(ordered(y[l]) - ordered(float(std::log(double(x[l]))))));
    }
    EXPECT_LE(worst, 1);
    // These include values near the band-sum floor, exact cases such as log 1, and 3e-38 just
    // above the smallest normal float.
    const float floor[8] = {1e-8f, 1e-8f, 1.0f, 2.0f, 0.5f, 1e30f, 3e-38f, 1.0000001f};
    float y[8];
    zo::motion::logLanes(floor, y);
    // The tolerance is relative: log(1e30) is about 69.1, which allows about 6.9e-5.
    for (int l = 0; l < 8; ++l) EXPECT_NEAR(y[l], std::log(double(floor[l])), 1e-6 * std::max(1.0, std::abs(std::log(double(floor[l])))));
}

// The sixteen-lane form (where the processor has it) writes the eight-lane
// form's bits, on speech, loud, silent and non-finite blocks.
TEST(LogMel, BothLaneWidthsGiveTheSameBits) {
    // The sixteen-lane form needs AVX-512F, so the test is skipped without it.
    if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "no AVX-512 on this processor";
    const std::string dir = motiontest::generatedDir();
    const std::vector<float> window = readFloats(dir + "/hubert_stft_window.bin");
    const std::vector<float> binmat = readFloats(dir + "/hubert_stft_binmat.bin");
    const zo::motion::FftPlan plan;
    const zo::motion::MelBank bank(binmat.data());
    const std::vector<float> talk = motiontest::speech(16000, 4);
    std::vector<std::vector<float>> blocks = {std::vector<float>(talk.begin() + 100, talk.begin() + 6580),
                                              std::vector<float>(6480, 0.0f), std::vector<float>(6480, 1e30f)};
    std::vector<float> odd(talk.begin() + 3000, talk.begin() + 9480);
    odd[17] = std::numeric_limits<float>::quiet_NaN();  // frames 0 and 1 only
    odd[6400] = std::numeric_limits<float>::infinity();  // the last frames
    blocks.push_back(odd);
    for (size_t b = 0; b < blocks.size(); ++b) {
        // Each buffer starts with a different fill, so that a value left unwritten shows up as a
        // mismatch.
        std::vector<float> narrow(1680, -1.0f), wide(1680, -2.0f), chosen(1680, -3.0f);
        zo::motion::logMelBlock8(blocks[b].data(), window.data(), bank, plan, narrow.data());
        zo::motion::logMelBlock16(blocks[b].data(), window.data(), bank, plan, wide.data());
        // The dispatching form must also reproduce the eight-lane bits, whichever width it picks.
        zo::motion::logMelBlock(blocks[b].data(), window.data(), bank, plan, chosen.data());
        // NaN results are compared as NaN: which operand's payload an
        // instruction passes on is the compiler's choice.
        for (int i = 0; i < 1680; ++i) {
            const bool nan = std::isnan(narrow[i]);
            EXPECT_TRUE(nan ? std::isnan(wide[i]) : std::memcmp(&narrow[i], &wide[i], 4) == 0)
                << "block " << b << " at " << i << ": " << narrow[i] << " vs " << wide[i];
            EXPECT_TRUE(nan ? std::isnan(chosen[i]) : std::memcmp(&narrow[i], &chosen[i], 4) == 0) << "block " << b;
        }
    }
}
