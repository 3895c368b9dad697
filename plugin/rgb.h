// Frame conversion between the engine's RGBA output and the host's RGB24.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plugin {

// Copies bytes 0-2 of each 4-byte pixel; the alpha byte is dropped. The
// buffers must not overlap.
void rgbaToRgb24(const uint8_t* rgba, uint8_t* rgb, size_t pixels);

}  // namespace plugin
