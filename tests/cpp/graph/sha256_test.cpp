/*
 * Checks the SHA-256 routines against published digests, lengths at each padding edge, every byte
 * value, agreement of the two compression paths, and hashing fed in pieces. One-shot cases go
 * through hashOf, which copies the input into a buffer of exactly its size so a sanitizer catches
 * any read past the end. The streaming test drives zo::Sha256 through update and hexDigest and
 * compares the result with the one-shot sha256Hex of the same bytes. The path test compares the
 * two settings of sha256_detail::hex whatever the CPU supports, and marks itself skipped only
 * afterwards when hardwareAvailable is false.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "zo/graph/sha256.h"

namespace {

// Hashes a heap copy of exactly the given bytes so that ASan sees over-reads.
std::string hashOf(const std::string& s) {
    // An empty input still allocates one byte, so the buffer is never a zero-length array;
    // sha256Hex is passed length 0, so that byte is not handed over as data.
    std::unique_ptr<char[]> buf(new char[s.size() ? s.size() : 1]);
    std::copy(s.begin(), s.end(), buf.get());
    return zo::sha256Hex(buf.get(), s.size());
}

}  // namespace

TEST(Sha256, StandardVectors) {
    struct Case {
        std::string in;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The failure message prints only the input length, because printing the million-byte input
    // would flood the output.
    for (const auto& c : cases) EXPECT_EQ(hashOf(c.in), c.hex) << c.in.size() << " bytes";
}

TEST(Sha256, PaddingBoundaries) {
    // One final block up to 55 bytes, two from 56 to 63, a padding-only block
    // after a multiple of 64.
    struct Case {
        size_t n;
        const char* hex;
    } cases[] = {
        {1, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
        {54, "a3f01b6939256127582ac8ae9fb47a382a244680806a3f613a118851c1ca1d47"},
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {57, "f13b2d724659eb3bf47f2dd6af1accc87b81f09f59f2b75e5c0bed6589dfe8c6"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {128, "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
    };
    // Each case is a run of 'a' bytes; 119 and 120 are the 55/56 edge one block later (64 + 55, 64
    // + 56), and 128 ends exactly on the second block edge.
    for (const auto& c : cases) EXPECT_EQ(hashOf(std::string(c.n, 'a')), c.hex) << c.n << " bytes";
}

TEST(Sha256, AllByteValuesAndLowercase) {
    std::string all;
    // Five rounds of 0..255 give 1280 bytes, which is 20 full 64-byte blocks, so the final block
    // holds only padding.
    for (int r = 0; r < 5; ++r)
        for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    const std::string h = hashOf(all);
    EXPECT_EQ(h, "d414b085826eb06778483ba35564dc849e643359f69ed9747878ba6e54985bed");
    EXPECT_EQ(h.size(), 64u);
    // The digest must be exactly 64 characters, and every one a lowercase hex digit.
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A null pointer with length zero must give the same digest as the empty string above.
    EXPECT_EQ(zo::sha256Hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, HardwareAndPortablePathsAgree) {
    // Every length up to three blocks and a few large ones, over varied bytes.
    std::string s;
    uint32_t x = 7;
    // A linear congruential step with a fixed seed keeps the bytes the same on every run; each
    // byte is the low eight bits of the state shifted right by 23.
    for (int i = 0; i < 5000; ++i) s.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 23));
    const bool hw = zo::sha256_detail::hardwareAvailable();
    for (size_t n : {size_t(0), size_t(1), size_t(4096), size_t(4999), size_t(5000)}) {
        EXPECT_EQ(zo::sha256_detail::hex(s.data(), n, false), zo::sha256_detail::hex(s.data(), n, true)) << n;
    }
    // Every length from 0 to 192 covers each tail size across three 64-byte blocks.
    for (size_t n = 0; n <= 192; ++n)
        EXPECT_EQ(zo::sha256_detail::hex(s.data(), n, false), zo::sha256_detail::hex(s.data(), n, true)) << n;
    EXPECT_EQ(zo::sha256_detail::hex("abc", 3, false),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(zo::sha256_detail::hex("abc", 3, true),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The skip comes last, so every comparison above has already run on both settings before the
    // test is reported as skipped.
    if (!hw) GTEST_SKIP() << "no SHA extensions on this CPU: only the portable path ran";
}

TEST(Sha256, PiecesGiveTheWholeDigest) {
    // Splits around the block edge and the padding edge, empty pieces included.
    std::string s;
    uint32_t x = 11;
    for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 23));
    const std::string whole = zo::sha256Hex(s.data(), s.size());
    // Piece sizes straddle the 55/64 edges; when 1000 is not a multiple of the piece, std::min
    // trims the last one, e.g. piece 300 feeds 300, 300, 300, then 100.
    for (size_t piece : {size_t(1), size_t(7), size_t(55), size_t(63), size_t(64), size_t(65), size_t(300)}) {
        for (bool hw : {false, true}) {
            zo::Sha256 h(hw);
            // An empty update before any data must leave the hasher's state unchanged.
            h.update(nullptr, 0);
            for (size_t at = 0; at < s.size(); at += piece) h.update(s.data() + at, std::min(piece, s.size() - at));
            EXPECT_EQ(h.hexDigest(), whole) << piece << (hw ? " hardware" : " portable");
        }
    }
    // A default-constructed hasher that never saw update must give the empty-input digest.
    EXPECT_EQ(zo::Sha256().hexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
