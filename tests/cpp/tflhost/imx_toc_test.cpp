// The render host's container table reader over random and mutated bytes:
// every input is read or refused, never read out of bounds (the ASan and
// UBSan run watches), and a table that reads back matches what was written.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/fixture.h"
#include "common/imx_build.h"
#include "vantorix/_tamberline2/_tflhost/imx_toc.h"

using tflhost::parseImxToc;
using tflhost::readImxToc;
using zotest::ImxEntry;
using zotest::imxBytes;

namespace {

// Adapts a string to the pointer-and-length form that parseImxToc takes; an empty optional means
// the bytes were refused.
std::optional<std::vector<tflhost::ImxTocEntry>> parse(const std::string& b) {
    return parseImxToc(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

}  // namespace

TEST(TflhostImxToc, ReadsWhatWasWrittenWithoutCheckingIt) {
    // The middle entry has an empty name and both offset and size at UINT64_MAX, and the name
    // "a/identity.tflite" appears twice; the reader must hand all of this back as written.
    const std::string bytes = imxBytes({{"a/identity.tflite", "xyz"}, {"", "", UINT64_MAX, UINT64_MAX}, {"a/identity.tflite", "q"}}, 9);
    zotest::TempDir d;
    zotest::writeFile(d / "c.imx", bytes);
    // The in-memory parser and the file reader must give the same table for the same bytes.
    for (const auto& toc : {parse(bytes), readImxToc(d / "c.imx")}) {
        ASSERT_TRUE(toc);
        ASSERT_EQ(toc->size(), 3u);
        EXPECT_EQ((*toc)[0].name, "a/identity.tflite");
        EXPECT_EQ((*toc)[0].size, 3u);
        EXPECT_EQ((*toc)[1].offset, UINT64_MAX);
        EXPECT_EQ((*toc)[1].size, UINT64_MAX);
    }
    // Both a path that does not exist and a directory are refused.
    EXPECT_FALSE(readImxToc(d / "missing"));
    EXPECT_FALSE(readImxToc(d.path()));
}

TEST(TflhostImxToc, CutAnywhereIsRefusedExceptAfterTheTable) {
    const std::string bytes = imxBytes({{"manifest.json", "{}"}, {"m.tflite", "abc"}});
    // An 8-byte header, then per entry a 2-byte name length, the name and 16 more bytes: 8 + 31 +
    // 26 = 65. Cuts shorter than 65 are refused, and cuts that lose only payload bytes are still
    // read.
    const size_t tableEnd = 8 + (2 + 13 + 16) + (2 + 8 + 16);
    for (size_t n = 0; n <= bytes.size(); ++n) EXPECT_EQ(parse(bytes.substr(0, n)).has_value(), n >= tableEnd) << n;
    const auto empty = parse(imxBytes({}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(TflhostImxToc, RandomAndMutatedInputs) {
    std::mt19937_64 rng(2024);
    const std::string base = imxBytes({{"manifest.json", "{\"a\":1}"}, {"combined_litert.tflite", std::string(64, 'm')},
                                       {"canon.f32", std::string(32, 'c')}});
    size_t accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string b;
        if (i % 3 == 0) {
            b.resize(rng() % 96);
            for (char& c : b) c = static_cast<char>(rng());
            // Half of the random buffers of four or more bytes start with "IMX\0", so random
            // inputs also reach the reader with those leading bytes.
            if (b.size() >= 4 && rng() % 2) b.replace(0, 4, std::string("IMX\0", 4));
        } else {
            b = base;
            const int edits = 1 + static_cast<int>(rng() % 6);
            for (int k = 0; k < edits; ++k) {
                switch (rng() % 4) {
                    case 0: b[rng() % b.size()] = static_cast<char>(rng()); break;
                    case 1: b.resize(rng() % (b.size() + 1)); break;
                    case 2: {  // a length, count, offset or size set to an extreme
                        // Offsets 4 to 63 fall inside the header and table of base, and eight 0xff
                        // bytes set a field there to its maximum.
                        const size_t at = 4 + rng() % 60;
                        for (size_t j = 0; j < 8 && at + j < b.size(); ++j) b[at + j] = static_cast<char>(0xff);
                        break;
                    }
                    case 3: b.insert(rng() % (b.size() + 1), std::string(1 + rng() % 8, static_cast<char>(rng()))); break;
                }
                // A later edit takes rng() % b.size(), which would divide by zero on an empty
                // string.
                if (b.empty()) break;
            }
        }
        if (const auto toc = parse(b)) {
            ++accepted;
            size_t names = 0;
            // Adds up the bytes that the accepted entries need, using the same layout as tableEnd
            // above.
            for (const auto& e : *toc) names += 2 + e.name.size() + 16;
            EXPECT_LE(8 + names, b.size());  // nothing beyond the input was read into a name
        }
    }
    // Makes sure enough mutated inputs are accepted for the bounds check above to run at all.
    EXPECT_GT(accepted, 100u);
}
