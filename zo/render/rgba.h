// RGB24 to RGBA widening: each pixel's three bytes copied and an alpha of 255
// added.
#pragma once

#include <cstdint>

namespace zo {

// out gets 4 x pixels bytes: R, G, B of rgb's pixel i and 255.
void rgbToRgba(const uint8_t* rgb, uint8_t* out, uint64_t pixels);

}  // namespace zo
