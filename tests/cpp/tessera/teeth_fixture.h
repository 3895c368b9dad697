// Small teeth-member fixtures: JSON objects with ordered, replaceable keys
// and a bundle directory holding the four members.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/fixture.h"

namespace teethtest {

// The text of the exception fn throws, or "" when it returns.
inline std::string errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A JSON object written from raw member texts, in insertion order.
struct Obj {
    std::vector<std::pair<std::string, std::string>> kv;
    Obj& set(const std::string& key, const std::string& raw) {
        for (auto& p : kv)
            if (p.first == key) {
                p.second = raw;
                return *this;
            }
        kv.emplace_back(key, raw);
        return *this;
    }
    Obj& erase(const std::string& key) {
        std::erase_if(kv, [&](const auto& p) { return p.first == key; });
        return *this;
    }
    std::string text() const {
        std::string s = "{";
        for (size_t i = 0; i < kv.size(); ++i) s += (i ? ", \"" : "\"") + kv[i].first + "\": " + kv[i].second;
        return s + "}";
    }
};

// canvas 64, a 24x16 window at (20, 36), pad 4, band rows 4..12 and columns
// 4..20, margin 2: stored patches of 20 x 12.
inline Obj stamp() {
    Obj o;
    const char* keys[] = {"canvas_w", "canvas_h", "window_x0", "window_y0", "window_w", "window_h",
                          "pad",      "band_r0",  "band_r1",   "band_c0",   "band_c1",  "shift_margin"};
    const int values[] = {64, 64, 20, 36, 24, 16, 4, 4, 12, 4, 20, 2};
    for (int i = 0; i < 12; ++i) o.set(keys[i], std::to_string(values[i]));
    return o;
}

// n donors; track order reversed.
inline Obj sidecar(int n = 2) {
    std::string order = "[", cent = "[", aperture = "[";
    for (int i = 0; i < n; ++i) {
        const char* sep = i ? ", " : "";
        order += sep + std::to_string(n - 1 - i);
        cent += std::string(sep) + "[" + std::to_string(32 + i % 3) + ", 44]";
        aperture += std::string(sep) + "0." + std::to_string(4 + i % 5);
    }
    Obj o;
    o.set("format", "\"tessera_bank.v1\"").set("geometry", stamp().text()).set("n_donors", std::to_string(n));
    o.set("track_order", order + "]").set("cent", cent + "]").set("aperture", aperture + "]");
    o.set("c_canon", "[32.0, 44.0]").set("codec", R"({"codec": "h264", "pix_fmt": "gbrp"})");
    return o;
}

inline Obj manifest() {
    Obj o;
    o.set("format", "\"zo-bundle-v0\"");
    return o;
}

// A bundle directory with the four default member files (the track and the
// head bytes are placeholders: the loader does not parse them).
struct Bundle {
    zotest::TempDir dir;
    explicit Bundle(const Obj& side = sidecar(), const Obj* mf = nullptr) {
        Obj m = mf ? *mf : manifest();
        zotest::writeFile(dir / "manifest.json", m.text());
        zotest::writeFile(dir / "tessera_bank.v1.mp4", "track");
        zotest::writeFile(dir / "tessera_bank.v1.json", side.text());
        zotest::writeFile(dir / "tessera_head.v1.pt", "PT");
        zotest::writeFile(dir / "tessera_head.v1.json", R"({"retrieval": {}})");
    }
    std::string path() const { return dir.path(); }
};

// Suites over the generator's head archives and reader seeds (the good
// archive, its bad variants, a pickle, a sidecar and a settings file),
// written once per suite.
class Variants : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new zotest::TempDir;
        zotest::runAvatarGen("variants " + dir_->path(), "avatargen.teeth");
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string file(const std::string& name) { return zotest::readFile(*dir_ / name); }
    static inline zotest::TempDir* dir_ = nullptr;
};

}  // namespace teethtest
