// Random access by frame index over a sequential frame source, without ever
// expanding the whole video in memory. One prefetch thread decodes a few frames
// ahead of the consumer into a small ring and keeps recently yielded frames in
// the same ring: walking forward, stepping back a little or looping over the
// end is served from memory, and only a real jump makes the source seek.
// Public calls may come from any thread; they are serialised against each
// other. Once the prefetch thread fails, every later call throws its message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zo/bundle/source.h"

namespace zo::driver {

class DriverCursor {
public:
    // Takes the source and starts the prefetch thread, which at once decodes
    // frames 0, 1, ... A look-ahead below 1 acts as 1, a history below 0 as 0;
    // the ring holds lookAhead + history + 1 frames.
    DriverCursor(std::unique_ptr<Source> source, int32_t lookAhead, int32_t history);
    ~DriverCursor();  // stops and joins the thread; returns once a decode in progress ends
    DriverCursor(const DriverCursor&) = delete;
    DriverCursor& operator=(const DriverCursor&) = delete;

    // Copies frame `si` (frameBytes() bytes) into dst and returns si.
    int32_t copyFrame(int32_t si, uint8_t* dst);

    // Frame `si` inside its ring slot, its index in `got`. The pointer stays
    // valid until the read position passes the frame by more than history + 1.
    const uint8_t* frame(int32_t si, int32_t& got);

    // The frame the cursor yields next when it is not repositioned.
    int32_t nextIndex() const;

    int32_t frameCount() const { return frameCount_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int64_t frameBytes() const { return frameBytes_; }
    const std::string& describe() const { return describe_; }

    struct State;

private:
    std::unique_ptr<State> state_;
    int32_t frameCount_;
    int32_t width_;
    int32_t height_;
    int64_t frameBytes_;
    std::string describe_;
};

}  // namespace zo::driver
