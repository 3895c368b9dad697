/*
 * Builds the feathered mouth mask of each rendered frame from the lip keypoint rows, using the
 * ellipse geometry that the constructor reads and checks from the manifest's unified block. Each
 * frame's lip rows give a mean and a spread (stats), which ellipseOf turns into a lip ellipse and
 * a gate ellipse. piRow evaluates both over the precomputed normalised pixel grid, keeps the
 * larger value per pixel and quantises it to bytes, with an AVX path for eight columns and a
 * scalar tail. Centroids of the bytes of kInside or more tie frames together: canonicalCentroid
 * averages them over a clip, framePi measures each frame's rounded offset from that average, and
 * identifyBankFrame tries each corpus geometry to find the one whose average lands on a bank's
 * stored centroid. All methods but the constructor are const, so after construction they only read
 * members and write caller buffers.
 */
#include "zo/tessera/unified_pi.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "zo/bundle/cnum.h"
#include "zo/bundle/json.h"
#include "zo/tessera/require_key.h"

namespace zo::tessera {

// Rows are name, padX, padY, down, indexed by row 0..2 in pickCorpusGeometry and
// identifyBankFrame; v2 and v3 differ only in padX.
const CorpusPiGeometry corpusPiGeometries[3] = {
    {"v1", 0.05f, 0.08f, 0.015f},
    {"v2", 0.10f, 0.08f, 0.074f},
    {"v3", 0.14f, 0.08f, 0.074f},
};

namespace {

constexpr double kMatchPx = 8.0;    // farthest accepted corpus centroid
constexpr double kMarginPx = 3.0;   // least gap between the nearest two
constexpr uint8_t kInside = 128;    // a pi byte that counts for the centroid

const char* const kEmptyPi =
    "teeth-pi: pi is empty on every source frame \u2014 cannot derive the canonical centroid this bundle's frame is "
    "identified by";

// Every refusal here throws std::runtime_error with the teeth-pi: prefix.
[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error("teeth-pi: " + text); }

// Adding 0.0 turns a negative zero from trunc (of -0.4, say) into +0.0, so a signed zero never
// reaches formatFixed.
std::string integerText(double truncated) { return formatFixed(truncated + 0.0, 0); }

// Only the centre and the half axes are checked; radiusPx follows from the axes.
bool finite(const EllipseParams& e) {
    return std::isfinite(e.cx) && std::isfinite(e.cy) && std::isfinite(e.ax) && std::isfinite(e.ay);
}

// t clamped to [0, 1], NaN to 0.
inline float unit(float t) { return t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f; }

// The feathered value of ellipse e at a pixel whose squared normalised row
// distance is dyy.
inline float ellipseValue(const EllipseParams& e, float dyy, float gx) {
    const float dx = (gx - e.cx) / e.ax;
    const float d = std::sqrt(dyy + dx * dx);
    // The normalised distance d is 1 on the edge, so t rises from 0 at the edge to 1 at d = 1 - 10
    // / radiusPx, and t*t*(3 - 2t) smooths it. Example: ax = ay = 0.2 gives radiusPx 51.2, so the
    // value is 1 inside d ≈ 0.805. For a circle the band is 10/256 normalised units whatever its
    // size, about 5 px on a 256 canvas.
    const float t = unit((1.0f - d) * e.radiusPx / 10.0f);
    return t * t * (3.0f - (t + t));
}

// Computed once per row and shared by every column, since only dx changes along a row.
inline float rowTerm(const EllipseParams& e, float gy) {
    const float dy = (gy - e.cy) / e.ay;
    return dy * dy;
}

inline uint8_t toByte(float v) { return static_cast<uint8_t>(std::nearbyint(unit(v) * 255.0f)); }

// Eight lanes of ellipseValue.
inline __m256 ellipseValue8(const EllipseParams& e, __m256 dyy, __m256 gx) {
    // Mirrors ellipseValue operation for operation (including t + t), so the vector columns and
    // the scalar tail compute the same expression.
    const __m256 dx = _mm256_div_ps(_mm256_sub_ps(gx, _mm256_set1_ps(e.cx)), _mm256_set1_ps(e.ax));
    const __m256 d = _mm256_sqrt_ps(_mm256_add_ps(dyy, _mm256_mul_ps(dx, dx)));
    __m256 t = _mm256_div_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), d), _mm256_set1_ps(e.radiusPx)),
                             _mm256_set1_ps(10.0f));
    t = _mm256_min_ps(_mm256_max_ps(t, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));  // NaN -> 0
    return _mm256_mul_ps(_mm256_mul_ps(t, t), _mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_add_ps(t, t)));
}

// Pi bytes of row `row`, columns [c0, c1), into out[c0 .. c1).
void piRow(const EllipseParams& lip, const EllipseParams& gate, float gateFactor, const float* gridX, float gy,
           int32_t c0, int32_t c1, uint8_t* out) {
    const float lipY = rowTerm(lip, gy), gateY = rowTerm(gate, gy);
    int32_t c = c0;
    const __m256 lipYv = _mm256_set1_ps(lipY), gateYv = _mm256_set1_ps(gateY), gf = _mm256_set1_ps(gateFactor);
    // Eight columns per pass while a full group fits before c1; the load reads gridX[c .. c+8),
    // which stays inside the canvas-wide grid.
    for (; c + 8 <= c1; c += 8) {
        const __m256 gx = _mm256_loadu_ps(gridX + c);
        const __m256 lv = ellipseValue8(lip, lipYv, gx);
        const __m256 gv = _mm256_mul_ps(gf, ellipseValue8(gate, gateYv, gx));
        __m256 v = _mm256_max_ps(gv, lv);  // lv when either is NaN
        // Clamp to [0, 1]; _mm256_max_ps returns its second operand (0) for a NaN lane, as unit
        // does.
        v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
        const __m256i q = _mm256_cvtps_epi32(
            _mm256_round_ps(_mm256_mul_ps(v, _mm256_set1_ps(255.0f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        // The rounded integers lie in 0..255, so storing them through an aligned scratch array and
        // narrowing each to a byte loses nothing.
        alignas(32) int32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), q);
        for (int k = 0; k < 8; ++k) out[c + k] = static_cast<uint8_t>(lanes[k]);
    }
    // The scalar tail covers the last (c1 - c0) mod 8 columns, e.g. 3 columns for a 19-wide box.
    // std::max(lv, gv) returns lv when either is NaN, the same pick as _mm256_max_ps(gv, lv).
    for (; c < c1; ++c) {
        const float lv = ellipseValue(lip, lipY, gridX[c]);
        const float gv = gateFactor * ellipseValue(gate, gateY, gridX[c]);
        out[c] = toByte(std::max(lv, gv));
    }
}

// Rounds to nearest and clamps to the int32 range before converting, so huge offsets saturate
// instead of overflowing the cast; framePi keeps NaN from reaching this.
int32_t toShift(double v) {
    return static_cast<int32_t>(std::clamp(std::nearbyint(v), -2147483648.0, 2147483647.0));
}

}  // namespace

// The mean (mx, my) and the largest absolute deviation from the mean (sx, sy) of the lip rows' x
// and y.
struct UnifiedPi::LipStats {
    float mx = 0, my = 0, sx = 0, sy = 0;
};

UnifiedPi::UnifiedPi(const std::string& manifestText, int32_t canvasSide) : canvas(canvasSide) {
    // 1., 2.
    const JsonValue root = parseJsonText(manifestText);
    const JsonValue* unified = root.find("unified");
    if (!unified)
        refuse("manifest has no `unified` block \u2014 this bundle predates the unified compose and cannot state the pi "
               "geometry it was baked with; refusing to guess one");
    // 3., 4.
    const JsonValue& pi = requireKey(*unified, "pi");
    if (canvas < 1) refuse("engine canvas " + std::to_string(canvas) + " is not a pixel size");
    const JsonValue& modeValue = requireKey(pi, "mode");
    if (modeValue.kind != JsonValue::String) refuse("unified.pi.mode is not a string");
    mode = modeValue.text;
    // Only the prop geometry is implemented; any other mode throws instead of being approximated.
    if (mode != "prop")
        refuse("unified.pi.mode '" + mode +
               "' is a compose-mask geometry this port cannot name \u2014 fail loud, never adapt (the "
               "stamped-geometry rule)");
    // 5.
    if (const JsonValue* cr = pi.find("corner_recovery")) {
        // An absent key leaves cornerRecovery false, the string lip_landmark_half enables it, a
        // boolean sets it directly, and any other value throws.
        if (cr->kind == JsonValue::String && cr->text == "lip_landmark_half")
            cornerRecovery = true;
        else if (cr->kind == JsonValue::Bool)
            cornerRecovery = cr->boolean;
        else
            refuse("unknown unified.pi.corner_recovery \u2014 a compose-mask geometry a consumer cannot name must "
                   "never be guessed");
    }
    // 6.
    propGateScale = static_cast<float>(requireKey(pi, "prop_gate_scale").number);
    if (!std::isfinite(propGateScale)) refuse("unified.pi.prop_gate_scale is not a finite number");
    // 7. Rows of a frame's 21 keypoints.
    const JsonValue& idx = requireKey(pi, "lip_idx");
    if (idx.kind != JsonValue::Array || idx.items.empty()) refuse("unified.pi.lip_idx is not a non-empty array");
    for (const JsonValue& e : idx.items) {
        // Each entry is truncated toward zero, so 3.7 names row 3; a NaN fails the range test
        // because every comparison with it is false.
        const double row = std::trunc(e.number);
        if (!(row >= 0 && row < kKeypointRows))
            refuse("unified.pi.lip_idx names keypoint row " + integerText(row) + " \u2014 a frame has rows 0..20");
        lipIdx.push_back(static_cast<int32_t>(row));
    }
    // 8.
    const JsonValue& geom = requireKey(pi, "lip_geom_params");
    if (geom.kind != JsonValue::Array || geom.items.size() != 3)
        refuse("unified.pi.lip_geom_params must be [pad_x, pad_y, down]");
    padX = static_cast<float>(geom.items[0].number);
    padY = static_cast<float>(geom.items[1].number);
    down = static_cast<float>(geom.items[2].number);
    if (!(std::isfinite(padX) && std::isfinite(padY) && std::isfinite(down)))
        refuse("unified.pi.lip_geom_params holds a number that is not finite");
    // 9.
    if (const JsonValue* crop = unified->find("crop"))
        if (const JsonValue* c = crop->find("canvas")) {
            // crop.canvas is optional. When present, its truncated value must equal the engine
            // canvas, so 256.0 and 256.9 both pass for canvas 256.
            if (!std::isfinite(c->number)) refuse("unified.crop.canvas is not a finite number");
            const double baked = std::trunc(c->number);
            if (baked != static_cast<double>(canvas))
                refuse("engine renders at canvas " + std::to_string(canvas) + " but unified.crop.canvas is " +
                       integerText(baked));
        }
    // 10.
    gridX.resize(canvas);
    // Pixel i maps to 2i/(canvas-1) - 1, so canvas 5 gives -1, -0.5, 0, 0.5, 1. A one-pixel canvas
    // would divide by zero and gets -1 instead.
    if (canvas == 1) {
        gridX[0] = -1.0f;
    } else {
        for (int32_t i = 0; i < canvas; ++i)
            gridX[i] = static_cast<float>(2.0 * i / static_cast<double>(canvas - 1) - 1.0);
    }
    // Rows and columns use the same square mapping, so gridY is a copy of gridX.
    gridY = gridX;
}

bool UnifiedPi::stats(const float* kp, LipStats& s) const {
    // n is at least 1 because the constructor refuses an empty lipIdx. Keypoints are 3 floats per
    // row, with x at 3r and y at 3r+1.
    const float n = static_cast<float>(lipIdx.size());
    float sumX = 0, sumY = 0;
    for (int32_t r : lipIdx) {
        sumX += kp[3 * r];
        sumY += kp[3 * r + 1];
    }
    s.mx = sumX / n;
    s.my = sumY / n;
    s.sx = s.sy = 0;
    // The spread is the half-range about the mean, not a standard deviation: x values 0.1, 0.3,
    // 0.5 give mx 0.3 and sx 0.2.
    for (int32_t r : lipIdx) {
        s.sx = std::max(s.sx, std::fabs(kp[3 * r] - s.mx));
        s.sy = std::max(s.sy, std::fabs(kp[3 * r + 1] - s.my));
    }
    // A NaN or infinity in any lip row carries into these sums, so one non-finite row marks the
    // whole frame as having no pi.
    return std::isfinite(s.mx) && std::isfinite(s.my) && std::isfinite(s.sx) && std::isfinite(s.sy);
}

namespace {

EllipseParams ellipseOf(float mx, float my, float sx, float sy, float padX, float padY, float floorX, float floorY,
                        float scale, float down) {
    EllipseParams e;
    e.cx = mx;
    // down lowers the centre. The pads widen the spread, the floor keeps a closed mouth from
    // giving a near-zero axis, and scale multiplies after the floor.
    e.cy = my + down;
    e.ax = std::max(sx + padX, floorX) * scale;
    e.ay = std::max(sy + padY, floorY) * scale;
    e.radiusPx = std::sqrt(e.ax * e.ay) * 256.0f;
    return e;
}

}  // namespace

EllipseParams UnifiedPi::lipEllipse(const float* kp) const {
    LipStats s;
    stats(kp, s);
    // bx and by are the unscaled half axes with the same 0.1 floor that ellipseOf applies, and r0
    // is the feather factor before any growth.
    const float bx = std::max(s.sx + padX, 0.1f), by = std::max(s.sy + padY, 0.1f);
    const float r0 = std::sqrt(bx * by) * 256.0f;
    const float cx = s.mx, cy = s.my + down;
    float k = 1.0f;
    // R is the largest normalised distance of any lip point from the lowered centre. Scaling the
    // axes by k also scales radiusPx by k, so a point at R ends at t = (k - R) * r0 / 10. k = R +
    // 5/r0 makes that 0.5, whose smoothed value 0.5 rounds to byte 128, the kInside threshold, in
    // exact arithmetic.
    if (cornerRecovery) {
        float R = 0.0f;
        for (int32_t r : lipIdx) {
            const float u = (kp[3 * r] - cx) / bx, v = (kp[3 * r + 1] - cy) / by;
            R = std::max(R, std::sqrt(u * u + v * v));
        }
        const float grown = R + 5.0f / r0;
        // Growth only: when grown < 1, k stays 1, so the ellipse is never shrunk.
        if (grown >= 1.0f) k = grown;
    }
    return ellipseOf(s.mx, s.my, s.sx, s.sy, padX, padY, 0.1f, 0.1f, k, down);
}

EllipseParams UnifiedPi::gateEllipse(const float* kp, float& gate) const {
    LipStats s;
    stats(kp, s);
    // The gate factor is a smoothstep of the vertical spread: 0 for sy ≤ 0.02, 1 for sy ≥ 0.03,
    // and 0.5 at sy = 0.025.
    const float t = std::clamp((s.sy - 0.02f) / 0.01f, 0.0f, 1.0f);
    gate = t * t * (3.0f - 2.0f * t);
    // The gate sits on the lip mean with no pads and no down, floors of 0.004, and scale
    // propGateScale.
    return ellipseOf(s.mx, s.my, s.sx, s.sy, 0.0f, 0.0f, 0.004f, 0.004f, propGateScale, 0.0f);
}

bool UnifiedPi::planes(const float* kp, EllipseParams& lip, EllipseParams& gate, float& gateFactor) const {
    LipStats s;
    // stats runs here only to learn whether the frame is finite; lipEllipse and gateEllipse each
    // compute it again.
    if (!stats(kp, s)) return false;
    lip = lipEllipse(kp);
    gate = gateEllipse(kp, gateFactor);
    return true;
}

void UnifiedPi::clear(uint8_t* mask) const {
    // The size_t product keeps canvas * canvas from overflowing int32.
    std::fill(mask, mask + static_cast<size_t>(canvas) * canvas, uint8_t{0});
}

void UnifiedPi::rasterEllipse(const float* kp, float pX, float pY, float floorX, float floorY, float scale,
                              float dn, float* plane) const {
    const size_t side = static_cast<size_t>(canvas);
    LipStats s;
    // A frame with a non-finite lip row yields an all-zero plane.
    if (!stats(kp, s)) {
        std::fill(plane, plane + side * side, 0.0f);
        return;
    }
    const EllipseParams e = ellipseOf(s.mx, s.my, s.sx, s.sy, pX, pY, floorX, floorY, scale, dn);
    for (int32_t r = 0; r < canvas; ++r) {
        const float dyy = rowTerm(e, gridY[r]);
        // Uses one ellipse through the scalar ellipseValue, with no gate and no byte quantisation.
        for (int32_t c = 0; c < canvas; ++c) plane[r * side + c] = ellipseValue(e, dyy, gridX[c]);
    }
}

void UnifiedPi::maskBytes(const float* kp, uint8_t* mask) const {
    const size_t side = static_cast<size_t>(canvas);
    EllipseParams lip, gate;
    float gf;
    // A frame with a non-finite lip row leaves an all-zero mask.
    if (!planes(kp, lip, gate, gf)) return clear(mask);
    for (int32_t r = 0; r < canvas; ++r) piRow(lip, gate, gf, gridX.data(), gridY[r], 0, canvas, mask + r * side);
}

PixelBox UnifiedPi::ellipsePixelBox(const EllipseParams& e) const {
    // Below 2 pixels the mapping has no span, so the whole canvas is the box.
    if (canvas < 2) return {0, 0, canvas, canvas};
    // A non-finite ellipse gives the empty box {0,0,0,0}.
    if (!finite(e)) return {};
    const double h = (canvas - 1) * 0.5, side = canvas;
    auto axis = [&](double c, double a, int32_t& lo, int32_t& hi) {
        a = std::fabs(a);  // a negative scale draws the same ellipse
        // Coordinate v maps to pixel h*(v+1), padded by one pixel below and two above, clamped to
        // [0, canvas] with hi no less than lo. Example: canvas 256 (h = 127.5), centre 0, half
        // axis 0.2: 127.5*0.8 = 102 gives lo 101, and 127.5*1.2 = 153 gives hi 155.
        const double l = std::min(std::max(std::floor(h * (c - a + 1.0)) - 1.0, 0.0), side);
        const double u = std::max(std::min(std::ceil(h * (c + a + 1.0)) + 2.0, side), l);
        lo = static_cast<int32_t>(l);
        hi = static_cast<int32_t>(u);
    };
    PixelBox b;
    axis(e.cx, e.ax, b.x0, b.x1);
    axis(e.cy, e.ay, b.y0, b.y1);
    return b;
}

PixelBox UnifiedPi::ellipseBox(const float* kp) const {
    if (canvas < 2) return {0, 0, canvas, canvas};
    float gf;
    // No finiteness test comes first here, so each ellipse is checked on its own.
    const EllipseParams lip = lipEllipse(kp), gate = gateEllipse(kp, gf);
    const bool lipOk = finite(lip), gateOk = finite(gate);
    if (!lipOk && !gateOk) return {};
    // When one ellipse is not finite, the other stands in for both, so the union is just its box.
    const PixelBox a = ellipsePixelBox(lipOk ? lip : gate), b = ellipsePixelBox(gateOk ? gate : lip);
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

void UnifiedPi::maskInBox(const float* kp, uint8_t* mask) const {
    const size_t side = static_cast<size_t>(canvas);
    // Zeroing first leaves every byte outside the box at 0.
    clear(mask);
    EllipseParams lip, gate;
    float gf;
    if (!planes(kp, lip, gate, gf)) return;
    // The box is clamped to [0, canvas], so gridY[r] and the row pointer stay inside the mask.
    const PixelBox box = ellipseBox(kp);
    for (int32_t r = box.y0; r < box.y1; ++r)
        piRow(lip, gate, gf, gridX.data(), gridY[r], box.x0, box.x1, mask + r * side);
}

bool UnifiedPi::maskCentroidInBox(const uint8_t* mask, const PixelBox& box, double& x, double& y) const {
    // The box is clamped again because callers may pass any box; an inverted box counts nothing.
    const int32_t r0 = std::max(box.y0, 0), r1 = std::min(box.y1, canvas);
    const int32_t c0 = std::max(box.x0, 0), c1 = std::min(box.x1, canvas);
    double count = 0, rows = 0, cols = 0;
    for (int32_t r = r0; r < r1; ++r) {
        const uint8_t* row = mask + static_cast<size_t>(r) * canvas;
        for (int32_t c = c0; c < c1; ++c)
            if (row[c] >= kInside) {
                count += 1;
                rows += r;
                cols += c;
            }
    }
    // With no counted byte, x and y are left untouched.
    if (count == 0) return false;
    x = cols / count;
    y = rows / count;
    return true;
}

bool UnifiedPi::maskCentroid(const uint8_t* mask, double& x, double& y) const {
    return maskCentroidInBox(mask, {0, 0, canvas, canvas}, x, y);
}

bool UnifiedPi::framePi(const float* kp, double cx, double cy, uint8_t* mask, int32_t& rowShift,
                        int32_t& colShift) const {
    // The centroid search uses the same box as maskInBox, since every byte outside it is zero.
    maskInBox(kp, mask);
    double x, y;
    if (!maskCentroidInBox(mask, ellipseBox(kp), x, y)) return false;
    // A canonical centroid that is not a number gives no shift.
    if (!std::isfinite(y - cy) || !std::isfinite(x - cx)) return false;
    // A positive rowShift means the frame's centroid is at a larger row than the canonical one; a
    // positive colShift means a larger column.
    rowShift = toShift(y - cy);
    colShift = toShift(x - cx);
    return true;
}

void UnifiedPi::canonicalCentroid(const float* kps, int32_t n, double& outX, double& outY,
                                  const ParallelRunner& runner) const {
    // A null pointer or n ≤ 0 gives zero frames, which ends in the empty-pi throw below.
    const size_t frames = kps && n > 0 ? static_cast<size_t>(n) : 0;
    std::vector<double> xs(frames, 0.0), ys(frames, 0.0);
    std::vector<uint8_t> valid(frames, 0);
    // Each call allocates its own mask, so workers write only the disjoint xs, ys and valid
    // entries of their range; the f < frames test bounds any range that reaches past the end.
    auto body = [&](uint64_t begin, uint64_t end) {
        std::vector<uint8_t> mask(static_cast<size_t>(canvas) * canvas);
        for (uint64_t f = begin; f < end && f < frames; ++f) {
            // 63 floats per frame: 21 keypoint rows of 3.
            maskBytes(kps + 63 * f, mask.data());
            if (maskCentroid(mask.data(), xs[f], ys[f])) valid[f] = 1;
        }
    };
    if (frames > 0) {
        if (runner)
            runner(frames, body);
        else
            body(0, frames);
    }
    // The sum runs after every range has finished and goes in frame order, so the mean does not
    // depend on how the runner split the work.
    double sx = 0, sy = 0, count = 0;
    for (size_t f = 0; f < frames; ++f)
        if (valid[f]) {
            sx += xs[f];
            sy += ys[f];
            count += 1;
        }
    if (count == 0) throw std::runtime_error(kEmptyPi);
    outX = sx / count;
    outY = sy / count;
}

int pickCorpusGeometry(std::vector<CorpusCandidate> cand, double ccx, double ccy) {
    // A distance that is not a number orders last and matches nothing.
    auto key = [](const CorpusCandidate& c) {
        // NaN keys become +infinity and sort last; stable_sort keeps table order between equal
        // distances.
        return std::isnan(c.distance) ? std::numeric_limits<double>::infinity() : c.distance;
    };
    std::stable_sort(cand.begin(), cand.end(),
                     [&](const CorpusCandidate& a, const CorpusCandidate& b) { return key(a) < key(b); });
    std::string list;
    // The list names every candidate, nearest first, for the refusal texts.
    for (const CorpusCandidate& c : cand)
        list += std::string(" ") + corpusPiGeometries[c.row].name + "=" + formatFixed(c.distance, 2) + "px";
    // The negated test also refuses a NaN nearest distance.
    if (cand.empty() || !(cand[0].distance <= kMatchPx))
        refuse("no corpus pi geometry matches this bank's c_canon (" + formatFixed(ccx, 2) + "," + formatFixed(ccy, 2) +
               ") within " + formatFixed(kMatchPx, 2) + "px \u2014" + list +
               " \u2014 the bank's pi frame is unknown and donors will NOT be placed against a frame nobody can name");
    // The runner-up must trail by kMarginPx: 2.0 and 4.5 differ by 2.5 and are refused, while 2.0
    // and 5.0 pass. A NaN runner-up also fails.
    if (cand.size() > 1 && !(cand[1].distance - cand[0].distance >= kMarginPx))
        refuse("corpus pi geometry is AMBIGUOUS (best two within " + formatFixed(kMarginPx, 2) + "px) \u2014" + list +
               " \u2014 refusing to guess the bank frame");
    return cand[0].row;
}

UnifiedPi UnifiedPi::identifyBankFrame(const std::string& manifestText, int32_t canvas, const float* kps, int32_t n,
                                       double ccx, double ccy, std::string* outName, const ParallelRunner& runner) {
    if (!kps || n <= 0)
        refuse("the corpus frame is identified from the bundle's own xs_target and none was supplied \u2014 refusing "
               "to fall back to the stamped geometry, which is the GRAPH's compose field");
    // The manifest is parsed once. Each trial copies it and replaces only padX, padY and down, so
    // mode, lip rows, gate scale and grids stay as baked.
    const UnifiedPi base(manifestText, canvas);
    std::vector<CorpusCandidate> cand;
    for (int row = 0; row < 3; ++row) {
        UnifiedPi g = base;
        g.padX = corpusPiGeometries[row].padX;
        g.padY = corpusPiGeometries[row].padY;
        g.down = corpusPiGeometries[row].down;
        double x, y;
        // Can throw the empty-pi error for any trial geometry, which ends the search.
        g.canonicalCentroid(kps, n, x, y, runner);
        // The Euclidean pixel distance between this geometry's mean centroid and (ccx, ccy).
        cand.push_back({std::sqrt((x - ccx) * (x - ccx) + (y - ccy) * (y - ccy)), row});
    }
    const int row = pickCorpusGeometry(cand, ccx, ccy);
    UnifiedPi out = base;
    out.padX = corpusPiGeometries[row].padX;
    out.padY = corpusPiGeometries[row].padY;
    out.down = corpusPiGeometries[row].down;
    if (outName) *outName = corpusPiGeometries[row].name;
    return out;
}

void UnifiedPi::clipMask(const float* kp, const float* floatMask, uint8_t* out) const {
    const size_t side = static_cast<size_t>(canvas);
    EllipseParams lip, gate;
    float gf;
    // With no finite lip rows the output is all zero, whatever floatMask holds.
    if (!planes(kp, lip, gate, gf)) return clear(out);
    for (int32_t r = 0; r < canvas; ++r) {
        const float lipY = rowTerm(lip, gridY[r]), gateY = rowTerm(gate, gridY[r]);
        for (int32_t c = 0; c < canvas; ++c) {
            const float pi = std::max(ellipseValue(lip, lipY, gridX[c]), gf * ellipseValue(gate, gateY, gridX[c]));
            // The pi value is the same per-pixel maximum that piRow computes, in scalar code only.
            // The input is clamped with unit first, so NaN reads 0.
            out[r * side + c] = toByte(std::min(unit(floatMask[r * side + c]), pi));
        }
    }
}

}  // namespace zo::tessera
