// An in-memory frame source for the suites that drive a DriverCursor: every
// byte of frame k is derived from k, calls are counted, and switches make it
// fail, stop early, take its time or hold one frame until the test lets it go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "zo/bundle/source.h"

namespace zotest {

// Byte i of frame k of a FakeSource.
inline uint8_t fakeByte(int32_t k, int64_t i) { return uint8_t(k * 31 + i * 7); }

class FakeSource : public zo::driver::Source {
public:
    // Shared with the test, which outlives the source the cursor owns.
    struct Counters {
        std::atomic<int> nexts{0}, seeks{0}, rewinds{0};
        std::atomic<bool> destroyed{false};

        // Opens the gate a source with `holdAt` waits at.
        void release() {
            {
                std::lock_guard<std::mutex> lock(gateMutex);
                released = true;
            }
            gateOpen.notify_all();
        }
        void awaitRelease() {
            std::unique_lock<std::mutex> lock(gateMutex);
            gateOpen.wait(lock, [&] { return released; });
        }

    private:
        std::mutex gateMutex;
        std::condition_variable gateOpen;
        bool released = false;
    };

    FakeSource(int32_t frames, std::shared_ptr<Counters> c, int32_t bytes = 64)
        : frames_(frames), bytes_(bytes), c_(std::move(c)) {}
    ~FakeSource() override { c_->destroyed = true; }

    int32_t stopAfter = -1;        // next() returns false once this many frames came since frame 0
    int32_t throwAt = -1;          // next() throws for this frame index
    std::string throwText = "boom";
    bool seekThrows = false;
    std::chrono::milliseconds delay{0};  // each next() takes this long
    int32_t holdAt = -1;  // next() for this frame index, once counted, waits for Counters::release()

    int32_t frameCount() const override { return frames_; }
    int32_t width() const override { return bytes_; }
    int32_t height() const override { return 1; }
    int64_t frameBytes() const override { return bytes_; }
    bool next(uint8_t* dst) override {
        ++c_->nexts;
        if (delay.count()) std::this_thread::sleep_for(delay);
        if (pos_ == holdAt) c_->awaitRelease();
        if (pos_ >= frames_ || (stopAfter >= 0 && pos_ >= stopAfter)) return false;
        if (pos_ == throwAt) throw std::runtime_error(throwText);
        for (int64_t i = 0; i < bytes_; ++i) dst[i] = fakeByte(pos_, i);
        ++pos_;
        return true;
    }
    void rewind() override {
        ++c_->rewinds;
        pos_ = 0;
    }
    void seek(int32_t i) override {
        ++c_->seeks;
        if (seekThrows) throw std::runtime_error("cannot seek");
        pos_ = i;
    }
    std::string describe() const override { return "fake"; }
    int64_t footprintBytes() const override { return 0; }

private:
    int32_t frames_, bytes_;
    int32_t pos_ = 0;
    std::shared_ptr<Counters> c_;
};

// Polls (without a deadline) until `n` reaches `atLeast`.
inline void waitForCount(const std::atomic<int>& n, int atLeast) {
    while (n.load() < atLeast) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace zotest
