// Where the teeth pass works inside a rendered canvas and how the donor
// patches of the reference bank were cut: twelve int32 values, laid out
// exactly as the exported calls hand them over.
#pragma once

#include <cstdint>
#include <string>

namespace zo::tessera {

struct GeometryStamp {
    int32_t canvas_w = 0;
    int32_t canvas_h = 0;
    int32_t window_x0 = 0;
    int32_t window_y0 = 0;
    int32_t window_w = 0;
    int32_t window_h = 0;
    int32_t pad = 0;
    int32_t band_r0 = 0;
    int32_t band_r1 = 0;
    int32_t band_c0 = 0;
    int32_t band_c1 = 0;
    int32_t shift_margin = 0;

    // Evaluates every coherence rule (all of them, in order, in 64-bit sums)
    // and throws one std::runtime_error listing each failed rule:
    // "teeth: GeometryStamp incoherent: <rule>; <rule>;".
    void validate() const;

    // Field i in key order.
    int32_t& field(int i);
    int32_t field(int i) const;

    // The twelve values in field order, as the exported pointer shows them.
    const int32_t* data() const { return &canvas_w; }
    int32_t* data() { return &canvas_w; }

    // Stored donor patch size: band grown by shift_margin on every side, in
    // 64 bits (the members loader narrows them itself).
    int64_t storedH() const { return int64_t(band_r1) - band_r0 + 2 * int64_t(shift_margin); }
    int64_t storedW() const { return int64_t(band_c1) - band_c0 + 2 * int64_t(shift_margin); }
};

static_assert(sizeof(GeometryStamp) == 48, "the stamp crosses the C interface as twelve int32 values");

constexpr int kStampFields = 12;

// JSON key of each field, in field order.
extern const char* const kStampKeys[kStampFields];

// "{canvas_w=.., canvas_h=.., ...}".
std::string stampText(const GeometryStamp& s);

GeometryStamp stampFromArray(const int32_t* values);

}  // namespace zo::tessera
