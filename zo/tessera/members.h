// Everything the teeth borrow needs from an avatar bundle, loaded and
// cross-checked in one go: the bank sidecar's donor tables and geometry
// stamp, the head's weights bytes and configuration text, the manifest and
// the reference track's path and stated format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zo/tessera/geometry_stamp.h"

namespace zo::tessera {

constexpr int32_t kMaxDonors = 1024;

struct TesseraMembers {
    int32_t n_donors = 0;
    std::vector<int32_t> track_order;  // entry i: the donor whose image is track frame i
    std::vector<double> cent;          // x, y per donor
    double c_canon[2] = {0, 0};
    std::vector<double> aperture;
    GeometryStamp stamp;
    std::string head_pt;
    std::string head_json;
    std::string manifest_json;
    std::string bank_track_path;
    std::string bank_container;
    std::string bank_codec;
    std::string bank_pix_fmt;
    std::string bank_packing;
    int64_t band_w = 0;  // stored band size, computed in 64 bits
    int64_t band_h = 0;

    int64_t bandBytes() const { return int64_t(n_donors) * band_h * band_w * 3; }
};

// Loads and checks the members of a bundle; throws zo::MissingTesseraMember
// when any is absent and std::runtime_error naming the first disagreement
// otherwise.
TesseraMembers loadBankSidecar(const std::string& bundlePath);

// The sidecar and manifest steps of the loader, on texts already read:
// `m.manifest_json` holds the manifest, N is the sidecar's member name, the
// manifest path and bundle directory appear in messages.
void readBankTables(TesseraMembers& m, const std::string& sidecarText, const std::string& N,
                    const std::string& manifestPath, const std::string& dir);

// Copies image i of `src` (track order) to image track_order[i] of `dst`
// (donor order). Checks everything before the first byte is written.
void reorderBank(const TesseraMembers& m, const uint8_t* src, uint8_t* dst);

// Copies a message into a caller's buffer: at most size - 1 bytes, the rest
// of them zero, the last byte 0. Nothing for a null buffer or size < 1.
void copyErrorText(const std::string& text, char* err, int32_t size);

}  // namespace zo::tessera
