/*
 * Each of the twelve stamp fields is reached by index through a table of member pointers, in the
 * same order as the key table, so code that walks i from 0 to kStampFields can render, fill or
 * read JSON without naming fields. validate checks how the canvas, window, band and margin fit
 * together. stampText prints the fields in key order. stampFromArray fills a stamp from a raw
 * array of twelve values.
 */
#include "zo/tessera/geometry_stamp.h"

#include <stdexcept>

namespace zo::tessera {

const char* const kStampKeys[kStampFields] = {"canvas_w", "canvas_h", "window_x0", "window_y0",
                                              "window_w", "window_h", "pad",       "band_r0",
                                              "band_r1",  "band_c0",  "band_c1",   "shift_margin"};

namespace {

// The order must match kStampKeys entry for entry, because field(i) and kStampKeys[i] are used
// together to pair a key with a value.
constexpr int32_t GeometryStamp::*kFieldOf[kStampFields] = {
    &GeometryStamp::canvas_w, &GeometryStamp::canvas_h, &GeometryStamp::window_x0, &GeometryStamp::window_y0,
    &GeometryStamp::window_w, &GeometryStamp::window_h, &GeometryStamp::pad,       &GeometryStamp::band_r0,
    &GeometryStamp::band_r1,  &GeometryStamp::band_c0,  &GeometryStamp::band_c1,   &GeometryStamp::shift_margin};

}  // namespace

// The index is not range-checked, so callers must keep it in 0..kStampFields-1.
int32_t& GeometryStamp::field(int i) { return this->*kFieldOf[i]; }
int32_t GeometryStamp::field(int i) const { return this->*kFieldOf[i]; }

void GeometryStamp::validate() const {
    using I = int64_t;
    // The values are widened to 64 bits so that sums such as window_x0 + window_w, or pad +
    // band_r1 + shift_margin, cannot overflow int32 before they are compared.
    const I ww = window_w, wh = window_h, p = pad, m = shift_margin;
    std::string failed;
    // Every rule is evaluated, even after one fails, so the thrown message lists each violated
    // rule in order rather than only the first.
    auto rule = [&](bool fails, const char* text) {
        if (!fails) return;
        failed += ' ';
        failed += text;
        failed += ';';
    };
    rule(ww < 1 || wh < 1, "window dims must be positive");
    rule(window_x0 < 0 || I(window_x0) + ww > canvas_w, "window x-range escapes canvas");
    rule(window_y0 < 0 || I(window_y0) + wh > canvas_h, "window y-range escapes canvas");
    rule(band_r0 < 0 || band_r0 >= band_r1 || band_r1 > window_h, "band rows escape window");
    rule(band_c0 < 0 || band_c0 >= band_c1 || band_c1 > window_w, "band cols escape window");
    rule(m < 0 || p < 1, "pad/shift_margin must be positive");
    // The stored band in padded window rows, grown by the margin, must stay within [0, window_h +
    // 2*pad]. With pad=4, band_r0=2, margin=3, the lower edge is 4+2-3=3, which passes.
    rule(p + band_r0 - m < 0 || p + band_r1 + m > wh + 2 * p, "stored band rows escape patch");
    rule(p + band_c0 - m < 0 || p + band_c1 + m > ww + 2 * p, "stored band cols escape patch");
    if (!failed.empty()) throw std::runtime_error("teeth: GeometryStamp incoherent:" + failed);
}

std::string stampText(const GeometryStamp& s) {
    std::string out = "{";
    for (int i = 0; i < kStampFields; ++i) {
        if (i) out += ", ";
        out += kStampKeys[i];
        out += '=';
        out += std::to_string(s.field(i));
    }
    return out + "}";
}

// values must point to at least twelve readable int32 values, in field order.
GeometryStamp stampFromArray(const int32_t* values) {
    GeometryStamp s;
    for (int i = 0; i < kStampFields; ++i) s.field(i) = values[i];
    return s;
}

}  // namespace zo::tessera
