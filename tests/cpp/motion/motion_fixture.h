// Motion directories for the audio-to-motion tests: generated once per
// program by the avatar generator and copied into scratch directories that a
// test may edit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/fixture.h"
#include "zo/zo.h"

namespace motiontest {

// A generated motion directory with the given generator options (JSON),
// made once per distinct options text for the whole program.
inline std::string generatedDir(const std::string& opts = "{}") {
    static std::map<std::string, std::unique_ptr<zotest::TempDir>> dirs;
    auto& slot = dirs[opts];
    if (!slot) {
        slot = std::make_unique<zotest::TempDir>();
        zotest::runAvatarGen("'" + slot->path() + "/m' --opts '" + opts + "'", "avatargen.motion");
    }
    return slot->path() + "/m";
}

// A private copy of a generated directory.
class MotionDir {
public:
    explicit MotionDir(const std::string& opts = "{}") : path_(tmp_.path() + "/m") {
        std::filesystem::copy(generatedDir(opts), path_, std::filesystem::copy_options::recursive);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const { zotest::writeFile(*this / name, bytes); }
    void remove(const std::string& name) const { std::filesystem::remove(*this / name); }

private:
    zotest::TempDir tmp_;
    std::string path_;
};

struct Handle {
    zo_motion* h = nullptr;
    explicit Handle(const std::string& dir, int threads = 1, const char* ep = nullptr)
        : h(zo_motion_create(dir.c_str(), threads, ep)) {}
    ~Handle() { zo_motion_destroy(h); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    operator zo_motion*() const { return h; }
};

// Speech-like test audio: a few voiced bursts (harmonics with a syllable
// envelope) over faint noise, values in [-1, 1].
inline std::vector<float> speech(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> a(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / 16000.0;
        const double env = std::max(0.0, std::sin(2 * M_PI * 3.1 * t));
        const double f0 = 140.0 + 30.0 * std::sin(2 * M_PI * 0.7 * t);
        double v = 0;
        for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
        a[i] = float(0.3 * env * v) + noise(rng);
    }
    return a;
}

inline std::vector<float> readFloats(const std::string& path) {
    const std::string bytes = zotest::readFile(path);
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

inline std::string floatBytes(const std::vector<float>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

}  // namespace motiontest
