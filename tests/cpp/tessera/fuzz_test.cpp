// Mutated member bytes through the teeth readers: every input is either
// accepted or refused with its reader's own text; nothing crashes or leaks
// (this suite also runs under AddressSanitizer and UBSan).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tessera/teeth_fixture.h"
#include "zo/tessera/head_config.h"
#include "zo/tessera/head_weights.h"
#include "zo/tessera/members.h"
#include "zo/tessera/pickle.h"

namespace {

std::string mutate(const std::string& seed, std::mt19937& rng) {
    std::string s = seed;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
        const size_t at = rng() % s.size();
        switch (rng() % 6) {
        case 0: s[at] = char(s[at] ^ (1 << (rng() % 8))); break;
        case 1: s[at] = char(rng()); break;
        case 2: s.resize(at); break;
        case 3: s.insert(at, 1 + rng() % 8, char(rng())); break;
        case 4: s.erase(at, 1 + rng() % 16); break;
        default: {  // copy a run from elsewhere (duplicates opcodes, headers, keys)
            const size_t from = rng() % s.size(), n = 1 + rng() % 32;
            s.insert(at, s.substr(from, n));
        }
        }
    }
    return s;
}

// Runs `reader` on `iterations` mutants of `seed`: each returns or throws a
// std::exception whose text starts with one of `prefixes`.
template <class F>
void fuzz(const std::string& seed, int iterations, std::initializer_list<std::string> prefixes, F reader) {
    std::mt19937 rng(20261214);
    int accepted = 0;
    for (int i = 0; i < iterations; ++i) {
        const std::string input = mutate(seed, rng);
        try {
            reader(input);
            ++accepted;
        } catch (const std::exception& e) {
            const std::string text = e.what();
            bool known = false;
            for (const std::string& p : prefixes) known = known || text.rfind(p, 0) == 0;
            ASSERT_TRUE(known) << "iteration " << i << ": " << text;
        }
    }
    EXPECT_GT(accepted, 0);  // some mutants stay valid: the seed itself is read
}

class TeethFuzz : public teethtest::Variants {};

TEST_F(TeethFuzz, HeadArchive) {
    fuzz(file("head_good.pt"), 20000, {"teeth: "}, [](const std::string& b) {
        const auto* p = reinterpret_cast<const uint8_t*>(b.data());
        zo::tessera::loadHeadPt(p, p + b.size());
    });
}

TEST_F(TeethFuzz, Pickle) {
    fuzz(file("data.pkl"), 20000, {"teeth: "}, [](const std::string& b) { zo::tessera::readStateDict(b); });
}

TEST_F(TeethFuzz, HeadSettings) {
    fuzz(file("head.json"), 20000, {"teeth: "}, [](const std::string& b) { zo::tessera::readHeadConfig(b); });
}

TEST_F(TeethFuzz, BankSidecar) {
    const std::string sidecar = file("sidecar.json");
    const std::string N = "tessera_bank.v1.json";
    fuzz(sidecar, 20000, {"teeth", N, "/bundle"}, [&](const std::string& b) {
        zo::tessera::TesseraMembers m;
        m.manifest_json = "{\"tessera\": {\"bank_pix_fmt\": \"gbrp\"}}";
        zo::tessera::readBankTables(m, b, N, "/bundle/manifest.json", "/bundle");
    });
}

}  // namespace
