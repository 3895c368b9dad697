// Random and mutated inputs for the motion directory's readers: the metadata
// scan against an independent regular-expression reading, the float-table
// reader against the file's length, and whole directories with mutated
// metadata. Run under AddressSanitizer and UndefinedBehaviorSanitizer by CI.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "common/mutate.h"
#include "motion_fixture.h"
#include "zo/audio/motion.h"
#include "zo/bundle/cnum.h"

namespace {

// The key letters, digits, number punctuation, whitespace and braces, plus a NUL and a 0xff byte,
// so mutations reach both the text's structure and bytes outside plain text.
const std::string kAlphabet = std::string("\"nt_src:emo0123456789.eE+- \t\n{},abdelpi") + '\0' + '\xff';

std::string mutate(const std::string& s, std::mt19937& rng) { return zotest::mutateText(s, rng, kAlphabet); }

// The reading the scan must agree with, written independently.
bool oracle(const std::string& text, const std::string& key, double& value) {
    // Only the first quoted occurrence counts, even when nested. In {"x": {"nt": "12"}, "nt": 7}
    // the nested "nt" is found, and its "12" is a string, so nt reads as 0.
    const size_t at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return false;
    // The colon may follow the key after any characters. A found key with no colon anywhere after
    // it is the "bad" case.
    const size_t colon = text.find(':', at + key.size() + 2);
    if (colon == std::string::npos) throw std::runtime_error("bad");
    // Optional leading whitespace, an optional sign, digits with an optional fraction or a dot-led
    // fraction, and an optional exponent. "0x10" reads as 0, "+7.e-2x" as 0.07, and "-." matches
    // nothing.
    static const std::regex number(R"(^[ \t\n\v\f\r]*([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?))");
    std::smatch m;
    const std::string rest = text.substr(colon + 1);
    // A found key with no number after its colon reads as 0. Values such as 1e999 go through
    // zo::strtodC, so they overflow as that function does.
    value = std::regex_search(rest, m, number) ? zo::strtodC(m[1].str().c_str(), nullptr) : 0.0;
    return true;
}

}  // namespace

// 20000 mutated texts, each checked for five keys. readMetaNumber must give the default -1 when
// the key is absent, NaN when the oracle gives NaN, and the oracle's exact value otherwise. It
// must throw "meta.json: bad <key>" exactly when the oracle does.
TEST(MotionFuzz, MetaScanAgreesWithRegexReading) {
    std::mt19937 rng(20261214);
    const std::vector<std::string> seeds = {
        R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": 1.0, "delta_pitch": -2.5e1})",
        R"({"x": {"nt": "12"}, "nt": 7})", R"("nt")", R"("nt":)", R"("nt" : .5e+3)", R"("nt":-.)", "",
        R"("delta_pitch":1e999)", R"("n_emo": 0x10)", R"("s_bridge": +7.e-2x)"};
    int numbers = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = mutate(seeds[i % seeds.size()], rng);
        for (const char* key : {"nt", "n_src", "delta_pitch", "s_bridge", "n_emo"}) {
            double want = 0;
            bool found = false, bad = false;
            try {
                found = oracle(text, key, want);
            } catch (const std::runtime_error&) {
                bad = true;
            }
            try {
                const double got = zo::motion::readMetaNumber(text, key, -1.0, false);
                ASSERT_FALSE(bad) << text;
                numbers += found;
                if (!found) {
                    ASSERT_EQ(got, -1.0) << text;
                } else if (std::isnan(want)) {
                    ASSERT_TRUE(std::isnan(got)) << text;
                } else {
                    ASSERT_EQ(got, want) << text;
                }
                // Values under 2e9 in magnitude fit int32, so metaCount runs only on those. A
                // throw from it would land in the catch below and fail the test.
                if (std::isfinite(got) && std::abs(got) < 2e9) (void)zo::motion::metaCount(got, key);
            } catch (const std::runtime_error& e) {
                ASSERT_TRUE(bad) << text << " -> " << e.what();
                ASSERT_EQ(std::string(e.what()), std::string("meta.json: bad ") + key);
            }
        }
    }
    // More than 5000 of the 100000 lookups must find their key, so the comparisons are not
    // vacuous.
    EXPECT_GT(numbers, 5000);
}

// With count 0 any length is accepted. Otherwise the whole-float count (bytes / 4, ignoring
// trailing bytes) must equal count. The floats are the file's raw bytes.
TEST(MotionFuzz, FloatReaderFollowsTheFileLength) {
    std::mt19937 rng(7);
    zotest::TempDir tmp;
    const std::string path = tmp / "t.bin";
    for (int i = 0; i < 300; ++i) {
        std::string bytes(rng() % 64, '\0');
        for (char& c : bytes) c = char(rng());
        zotest::writeFile(path, bytes);
        // About a quarter of the rounds use count 0, which accepts any length.
        const size_t count = rng() % 4 == 0 ? 0 : rng() % 18;
        const size_t floats = bytes.size() / 4;
        try {
            const std::vector<float> v = zo::motion::readFloatsExact(path, count);
            ASSERT_TRUE(count == 0 || count == floats);
            ASSERT_EQ(v.size(), floats);
            if (floats > 0) {
                ASSERT_EQ(std::memcmp(v.data(), bytes.data(), floats * 4), 0);
            }
        } catch (const std::runtime_error& e) {
            ASSERT_NE(count, floats);
            ASSERT_EQ(std::string(e.what()),
                      path + ": " + std::to_string(floats) + " floats, expected " + std::to_string(count));
        }
    }
    // A missing file throws, even when a count is given.
    EXPECT_THROW(zo::motion::readFloatsExact(tmp / "absent.bin", 1), std::runtime_error);
}

// The tables stay those of a 4-frame model, so any mutated metadata that still opens must report
// nt 4. 1280 samples are two 640-sample frames, so two frames come out after finish.
TEST(MotionFuzz, MutatedMetadataOpensOrIsRefused) {
    std::mt19937 rng(99);
    const std::string base = R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": 1.0, "delta_pitch": 0.5})";
    motiontest::MotionDir dir;
    int opened = 0;
    for (int i = 0; i < 150; ++i) {
        dir.write("meta.json", mutate(base, rng));
        zo_motion* h = zo_motion_create(dir.path().c_str(), 1, nullptr);
        if (h) {
            ++opened;
            EXPECT_EQ(zo_motion_nt(h), 4);
            const std::vector<float> a = motiontest::speech(1280);
            zo_motion_push(h, a.data(), 1280);
            zo_motion_finish(h);
            float xs[63 * 2], xd[63 * 2];
            EXPECT_EQ(zo_motion_pull(h, nullptr, xs, xd, 2), 2);
            zo_motion_destroy(h);
        } else {
            EXPECT_EQ(std::string(zo_motion_last_error()).rfind("zo_motion_create: ", 0), 0u);
        }
    }
    EXPECT_GT(opened, 0);
}
