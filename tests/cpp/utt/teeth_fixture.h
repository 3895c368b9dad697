// The demo avatar's teeth members for live sessions: the bank decoded in
// track order and put into donor order by zo_tessera_members_reorder, and
// the attach arguments taken from the members, each replaceable.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fixture.h"
#include "zo/tessera/bank_decoder.h"
#include "zo/zo.h"

namespace teethlive {

// The avatar tools/demo.sh renders (crop 128, 25 frames): its c_canon is
// matched by the corpus geometry "v1" over xs_target.bin.
inline const char* kDemoArgs = " --width 256 --height 256 --crop 128 --frames 25";

// Opens the bundle's tessera members, decodes the reference bank from the bank track file in
// identity track order, then has zo_tessera_members_reorder write it into `bank` in donor order,
// and keeps its own copy of the two c_canon values. The handle `h` is owned here, and copying is
// deleted so zo_tessera_members_close runs once per open.
struct Members {
    zo_tessera_members* h = nullptr;
    std::vector<uint8_t> bank;  // donor order
    std::vector<double> cCanon;

    explicit Members(const std::string& bundle) {
        char err[512] = {};
        h = zo_tessera_members_open(bundle.c_str(), err, sizeof err);
        if (!h) throw std::runtime_error(std::string("members: ") + err);
        const int n = zo_tessera_members_n_donors(h);
        const std::string track = zotest::readFile(zo_tessera_members_bank_track_path(h));
        std::vector<int32_t> trackOrder(n);
        // Identity order: with 3 donors the track order is {0, 1, 2}, so the decoder leaves the
        // bank in track order and the reorder alone decides donor order.
        for (int i = 0; i < n; ++i) trackOrder[i] = i;
        const std::vector<uint8_t> decoded = zo::tessera::decodeReferenceBank(
            reinterpret_cast<const uint8_t*>(track.data()), int64_t(track.size()), n,
            zo_tessera_members_band_h(h), zo_tessera_members_band_w(h), trackOrder);
        // The reorder writes into `bank`, so `bank` is sized to the decoded bank first.
        bank.resize(decoded.size());
        if (zo_tessera_members_reorder(h, decoded.data(), bank.data(), err, sizeof err) != 0)
            throw std::runtime_error(std::string("reorder: ") + err);
        // Copies exactly two doubles; Attach points at this vector, not at the handle's array.
        cCanon.assign(zo_tessera_members_c_canon(h), zo_tessera_members_c_canon(h) + 2);
    }
    // `h` is never null here, because the constructor throws before it finishes when the open
    // fails.
    ~Members() { zo_tessera_members_close(h); }
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;
};

// zo_utt_tessera_attach's arguments, from the members unless replaced.
struct Attach {
    const uint8_t* bank;
    int32_t nDonors;
    const double* cent;
    const double* cCanon;
    const double* aperture;
    const int32_t* stamp;
    const uint8_t* headPt;
    int32_t headPtLen;
    const char* headJson;
    const char* manifestJson;

    // Every pointer borrows from the Members: `bank` and `cCanon` point into its vectors and the
    // rest into its handle, so an Attach must not outlive the Members. The fields are public and
    // plain so a test can replace any one of them.
    explicit Attach(const Members& m)
        : bank(m.bank.data()),
          nDonors(zo_tessera_members_n_donors(m.h)),
          cent(zo_tessera_members_cent(m.h)),
          cCanon(m.cCanon.data()),
          aperture(zo_tessera_members_aperture(m.h)),
          stamp(zo_tessera_members_stamp(m.h)),
          headPt(zo_tessera_members_head_pt(m.h)),
          headPtLen(zo_tessera_members_head_pt_len(m.h)),
          headJson(zo_tessera_members_head_json(m.h)),
          manifestJson(zo_tessera_members_manifest_json(m.h)) {}

    int32_t operator()(zo_utt* s, char* err, int32_t errLen) const {
        return zo_utt_tessera_attach(s, bank, nDonors, cent, cCanon, aperture, stamp, headPt, headPtLen, headJson,
                                     manifestJson, err, errLen);
    }
    // 0, or 1 with the message.
    std::string run(zo_utt* s) const {
        char err[1024] = {};
        // An empty string means the call returned 0; otherwise the text the call wrote into `err`.
        return (*this)(s, err, sizeof err) == 0 ? "" : std::string(err);
    }
};

// What zo_utt_tessera_stats reports.
struct Stats {
    int32_t state = 0;
    int64_t composed = -1, skipped = -1;
    std::string note;
    // Compares all four fields, so a changed note alone also fails an equality check.
    bool operator==(const Stats&) const = default;
};

inline Stats statsOf(zo_utt* s) {
    Stats t;
    char note[512] = {};
    // The state is the call's return value; `composed` and `skipped` stay -1 if the call does not
    // write them.
    t.state = zo_utt_tessera_stats(s, &t.composed, &t.skipped, note, sizeof note);
    t.note = note;
    return t;
}

inline std::string geometryOf(zo_utt* s) {
    // Zero-filled, so the result is an empty string when nothing is written.
    char buf[64] = {};
    zo_utt_tessera_geometry(s, buf, sizeof buf);
    return buf;
}

inline std::ostream& operator<<(std::ostream& o, const Stats& t) {
    return o << "{" << t.state << ", " << t.composed << ", " << t.skipped << ", \"" << t.note << "\"}";
}

}  // namespace teethlive
