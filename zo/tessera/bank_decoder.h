// The reference bank track, held whole in memory, decoded into the bank
// images the teeth pass borrows from: n_donors RGB24 images of
// band_w x band_h pixels back to back in donor order, track frame j landing
// at image track_order[j]. The track must agree with the sidecar on the
// image size and the frame count; anything else is refused.
#pragma once

#include <cstdint>
#include <vector>

#include "zo/tessera/members.h"

namespace zo::tessera {

// Throws std::runtime_error with the reason when it refuses; every FFmpeg
// object it made is released on every path. Only mp4/mov containers are
// read, and the demuxer may open nothing beside the bytes given.
std::vector<uint8_t> decodeReferenceBank(const uint8_t* data, int64_t size, int32_t nDonors, int32_t bandH,
                                         int32_t bandW, const std::vector<int32_t>& trackOrder);

// The same with the sizes and order of loaded members.
std::vector<uint8_t> decodeReferenceBank(const uint8_t* data, int64_t size, const TesseraMembers& m);

}  // namespace zo::tessera
