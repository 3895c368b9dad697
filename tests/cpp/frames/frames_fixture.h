// Helpers of the frame-source suites: members written by the avatar
// generator's driver module and a seek-counting wrapper (the in-memory source
// is in common/fake_source.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/fake_source.h"
#include "common/fixture.h"
#include "zo/bundle/source.h"
#include "zo/simd/yuv420.h"

namespace frames {

// The line every video open prints with ZO_DRIVER_HWDEC=0.
inline const std::string kHwdecOffLine =
    "[zo-driver] ZO_DRIVER_HWDEC=0 \u2014 h264_cuvid not attempted; the software decoder is the one decoder on "
    "this fleet (same samples)\n";

// `python -m avatargen.driver <args>`: one driver or prior member (see
// tools/avatargen/driver.py for the kinds and options).
inline void driverGen(const std::string& args) { zotest::runAvatarGen(args, "avatargen.driver"); }

// Expected RGB24 frames of a yuv420p raw file written by the generator (--raw).
inline std::vector<std::vector<uint8_t>> rgbFromRaw420(const std::string& raw, int w, int h) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t frameSize = size_t(w) * h + 2 * size_t(cw) * ch;
    std::vector<std::vector<uint8_t>> out;
    for (size_t off = 0; off + frameSize <= raw.size(); off += frameSize) {
        const auto* y = reinterpret_cast<const uint8_t*>(raw.data() + off);
        const uint8_t* u = y + size_t(w) * h;
        const uint8_t* v = u + size_t(cw) * ch;
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        for (int r = 0; r < h; ++r)
            zo::driver::yuv420RowToRgbScalar(y + size_t(r) * w, u + size_t(r / 2) * cw, v + size_t(r / 2) * cw, w, 1,
                                             rgb.data() + size_t(r) * w * 3);
        out.push_back(std::move(rgb));
    }
    return out;
}

// Forwards to a real source and counts its seeks.
class CountingSource : public zo::driver::Source {
public:
    CountingSource(std::unique_ptr<zo::driver::Source> inner, std::shared_ptr<std::atomic<int>> seeks)
        : inner_(std::move(inner)), seeks_(std::move(seeks)) {}
    int32_t frameCount() const override { return inner_->frameCount(); }
    int32_t width() const override { return inner_->width(); }
    int32_t height() const override { return inner_->height(); }
    int64_t frameBytes() const override { return inner_->frameBytes(); }
    bool next(uint8_t* dst) override { return inner_->next(dst); }
    void rewind() override { inner_->rewind(); }
    void seek(int32_t i) override {
        ++*seeks_;
        inner_->seek(i);
    }
    std::string describe() const override { return inner_->describe(); }
    int64_t footprintBytes() const override { return inner_->footprintBytes(); }

private:
    std::unique_ptr<zo::driver::Source> inner_;
    std::shared_ptr<std::atomic<int>> seeks_;
};

// The runtime_error text of `f`, or "(no throw)".
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no throw)";
}

}  // namespace frames
