// Mutated copies of a valid input text for the readers' fuzz-style tests.
#pragma once

#include <random>
#include <string>

namespace zotest {

// `seed` after one to four random edits: a byte replaced by one of
// `alphabet`, a byte of it inserted, a run of one to three bytes erased, or
// the text cut at a random place.
inline std::string mutateText(std::string t, std::mt19937& rng, const std::string& alphabet) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !t.empty(); ++e) {
        const size_t at = rng() % t.size();
        switch (rng() % 4) {
            case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
            case 1: t.erase(at, 1 + rng() % 3); break;
            case 2: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
            default: t.resize(at); break;
        }
    }
    return t;
}

}  // namespace zotest
