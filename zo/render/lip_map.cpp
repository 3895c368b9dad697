/*
 * Turns a frame of 21 keypoint rows into a feathered lip mask on a square canvas. load checks a
 * JSON template and builds a LipMap, adding an anchor-linear map when the template carries one.
 * contour places the nv polygon vertices from the anchor rows, contourBox clamps them and bounds
 * the work, fillPolygon rasterises outline and interior into raster_, and featherBox turns the
 * chamfer distance to that raster into a smoothstep falloff. renderMask writes the float mask over
 * the whole canvas, while contourInBox and contourPi narrow an existing byte mask to the contour
 * inside a given box; raster_, dist_ and canvasScratch_ are member buffers reused from call to
 * call.
 */
#include "zo/render/lip_map.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "zo/bundle/cnum.h"
#include "zo/bundle/json.h"
#include "zo/tessera/unified_pi.h"

namespace zo {

namespace {

// Keypoint rows a frame holds; kp stores three floats per row, of which contour reads the first
// two.
constexpr int32_t kKeypointRows = 21;
constexpr int32_t kDefaultLipIdx[] = {17, 18, 19, 20};
// Chamfer weights for an orthogonal and a diagonal neighbour, in pixels; their ratio, about 1.434,
// stands in for the square root of two.
constexpr float kStep = 0.955f;      // orthogonal chamfer step
constexpr float kDiagStep = 1.3693f;  // diagonal chamfer step
// Starting distance of every unset pixel; smoothstepRow turns any distance at or beyond the
// feather into 0.
constexpr float kFar = 1e10f;         // distance of an unreached pixel, also the cap

[[noreturn]] void refuse(const std::string& why) {
    throw std::runtime_error(std::string(LipMap::kMember) + ": " + why);
}

// A truncated JSON number as an integer text (-0 prints as 0).
std::string integerText(double truncated) { return formatFixed(truncated + 0.0, 0); }

// A null pointer or any non-string value is no match, so callers can pass find results unchecked.
bool isString(const JsonValue* v, const char* text) {
    return v && v->kind == JsonValue::String && v->text == text;
}

// Whether the number truncates to the caller's canvas.
bool sameCanvas(double v, int32_t canvas) { return std::trunc(v) == static_cast<double>(canvas); }

// A zero or negative count checks nothing; a row such as 21 or -1 throws.
void checkRows(const int32_t* rows, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        if (rows[i] < 0 || rows[i] >= kKeypointRows)
            refuse("lip_idx names keypoint row " + std::to_string(rows[i]) + ", and a kd row is 0..20");
}

// Round to nearest, ties to even (the default floating-point rounding mode).
inline int64_t roundEven(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// Floor and ceiling of a 16.16 fixed-point value.
inline int64_t fixFloor(int64_t v) { return v >> 16; }
// Adding 0xFFFF before the shift rounds up: 0x30001 (3 plus 1/65536) gives 4 and 0x30000 gives 3;
// with an arithmetic shift, -0x8000 (-0.5) gives 0.
inline int64_t fixCeil(int64_t v) { return (v + 0xFFFF) >> 16; }

// out[i] = smoothstep of 1 - d[i] / feather: 0 at and beyond feather pixels
// away, 1 on the polygon.
void smoothstepRow(const float* d, float* out, int32_t n, float feather) {
    int32_t i = 0;
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f), three = _mm256_set1_ps(3.0f);
    const __m256 zero = _mm256_setzero_ps(), f = _mm256_set1_ps(feather);
    // Eight pixels at a time, then the scalar tail with the same formula. With feather 4: d 0
    // gives 1, d 2 gives v 0.5 and 0.25 times 2 = 0.5, and d 4 or more gives 0.
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_sub_ps(one, _mm256_div_ps(_mm256_loadu_ps(d + i), f));
        const __m256 s = _mm256_min_ps(v, one);
        const __m256 r = _mm256_mul_ps(_mm256_mul_ps(s, s), _mm256_sub_ps(three, _mm256_mul_ps(two, s)));
        // The ordered greater-than mask zeroes lanes whose v is 0 or below, and NaN lanes, as the
        // scalar v > 0 test does.
        _mm256_storeu_ps(out + i, _mm256_and_ps(r, _mm256_cmp_ps(v, zero, _CMP_GT_OQ)));
    }
    for (; i < n; ++i) {
        const float v = 1.0f - d[i] / feather;
        const float s = std::min(v, 1.0f);
        out[i] = v > 0.0f ? s * s * (3.0f - 2.0f * s) : 0.0f;
    }
}

// dst[x] = min(dst[x], src[x] + step, src[x - 1] + diag, src[x + 1] + diag)
// over the neighbours of row `src` that exist.
void relaxFromRow(const float* src, float* dst, int32_t w) {
    int32_t x = 0;
    auto one = [&](int32_t i) {
        float v = std::min(dst[i], src[i] + kStep);
        if (i > 0) v = std::min(v, src[i - 1] + kDiagStep);
        if (i + 1 < w) v = std::min(v, src[i + 1] + kDiagStep);
        dst[i] = v;
    };
    if (w <= 2) {
        for (; x < w; ++x) one(x);
        return;
    }
    // The first and last columns lack a neighbour on one side, so they take the checked step. The
    // vector loop covers columns 1 to w - 2, and its reads of src[x - 1] and src[x + 8] stay
    // inside the row.
    one(0);
    x = 1;
    const __m256 a = _mm256_set1_ps(kStep), b = _mm256_set1_ps(kDiagStep);
    for (; x + 8 <= w - 1; x += 8) {
        __m256 v = _mm256_min_ps(_mm256_loadu_ps(dst + x), _mm256_add_ps(_mm256_loadu_ps(src + x), a));
        v = _mm256_min_ps(v, _mm256_add_ps(_mm256_loadu_ps(src + x - 1), b));
        v = _mm256_min_ps(v, _mm256_add_ps(_mm256_loadu_ps(src + x + 1), b));
        _mm256_storeu_ps(dst + x, v);
    }
    for (; x < w; ++x) one(x);
}

}  // namespace

LipMap::LipMap(int32_t canvas, float featherPx, const double* uCanon, int32_t nv, const int32_t* lipIdx,
               int32_t count)
    : canvas_(canvas),
      featherPx_(featherPx),
      nv_(std::max(nv, 0)),
      uCanon_(uCanon, uCanon + 2 * static_cast<size_t>(std::max(nv, 0))),
      lipIdx_(lipIdx, lipIdx + std::max(count, 0)) {
    // Negative nv and count become 0 above; a row outside 0..20 throws here, so no map is built.
    checkRows(lipIdx, count);
}

LipMap::~LipMap() = default;

void LipMap::setAnchorLinear(const double* W, const double* b, int32_t rows, int32_t cols, const int32_t* lipIdx,
                             int32_t count) {
    // W is rows × cols, row-major: two rows (x, y) per vertex and two columns per anchor, with 1
    // to kMaxAnchors anchors.
    if (rows != 2 * nv_ || count < 1 || count > kMaxAnchors || cols != 2 * count)
        refuse("lip_map shape does not match the template");
    checkRows(lipIdx, count);
    W_.assign(W, W + static_cast<size_t>(rows) * cols);
    b_.assign(b, b + rows);
    cols_ = cols;
    // The map's anchors replace the rows given at construction, so contour reads these from now on
    // and holds at most kMaxAnchors on this path.
    lipIdx_.assign(lipIdx, lipIdx + count);
}

void LipMap::load(std::unique_ptr<LipMap>& out, const std::string& text, int32_t canvas) {
    // Emptied first, so any refusal below leaves out null; out receives the map only once every
    // check has passed.
    out.reset();
    // 1. One JSON object.
    JsonValue root;
    try {
        root = parseJsonText(text);
    } catch (const std::exception& e) {
        refuse(std::string("is not parseable JSON (") + e.what() + ")");
    }
    if (root.kind != JsonValue::Object) refuse("is not a JSON object");

    // 2. format
    const JsonValue* format = root.find("format");
    if (!format) refuse("carries no string `format`");
    if (!isString(format, "lip-template-v1"))
        refuse("declares format '" + (format->kind == JsonValue::String ? format->text : std::string()) +
               "', not 'lip-template-v1' \u2014 this runtime cannot read it");

    // 3. edge: only an outward feather is computed here.
    const JsonValue* edge = root.find("edge");
    // A missing or non-string edge is accepted; only a string other than "outward" is refused.
    if (edge && edge->kind == JsonValue::String && edge->text != "outward")
        refuse("declares edge '" + edge->text +
               "', and the contour feather is OUTWARD \u2014 refusing to serve a mask this runtime does not compute");

    // 4. canvas
    const JsonValue* baked = root.find("canvas");
    if (!baked || baked->kind != JsonValue::Number) refuse("carries no numeric `canvas`");
    if (!sameCanvas(baked->number, canvas))
        refuse("was baked on a " + integerText(std::trunc(baked->number)) + " canvas but this bundle composes on " +
               std::to_string(canvas) + " \u2014 refusing to deform a polygon onto a canvas it does not name");

    // 5. feather_px
    const JsonValue* feather = root.find("feather_px");
    if (!feather || feather->kind != JsonValue::Number) refuse("carries no numeric `feather_px`");
    // Written as a negation so that NaN is refused along with 0 and negative values.
    if (!(feather->number > 0))
        refuse("declares feather_px " + formatFixed(feather->number, 6) + ", which is not positive");

    // 6. u_canon: nv rows of (x, y); a non-number entry counts 0.
    const JsonValue* canon = root.find("u_canon");
    if (!canon || canon->kind != JsonValue::Array || canon->items.empty())
        refuse("carries no non-empty `u_canon` array");
    const int32_t nv = static_cast<int32_t>(canon->items.size());
    std::vector<double> uCanon(2 * static_cast<size_t>(nv));
    for (int32_t i = 0; i < nv; ++i) {
        const JsonValue& row = canon->items[i];
        if (row.kind != JsonValue::Array || row.items.size() != 2)
            refuse("u_canon row " + std::to_string(i) + " is not a 2-vector \u2014 this is not an nv x 2 template");
        uCanon[2 * i] = row.items[0].number;
        uCanon[2 * i + 1] = row.items[1].number;
    }

    // 7. Top-level lip_idx: each entry truncated; non-numbers count 0.
    std::vector<int32_t> lipIdx(std::begin(kDefaultLipIdx), std::end(kDefaultLipIdx));
    if (const JsonValue* idx = root.find("lip_idx")) {
        if (idx->kind != JsonValue::Array || idx->items.empty())
            refuse("carries a `lip_idx` that is not a non-empty array");
        lipIdx.clear();
        for (const JsonValue& e : idx->items) {
            // Truncation accepts fractions: 17.9 names row 17, and -0.5 becomes -0, which passes
            // as row 0; -1.2 becomes -1 and is refused, printed by integerText as "-1".
            const double row = std::trunc(e.number);
            if (!(row >= 0 && row < kKeypointRows))
                refuse("lip_idx names keypoint row " + integerText(row) + ", and a kd row is 0..20");
            lipIdx.push_back(static_cast<int32_t>(row));
        }
    }

    const JsonValue* block = root.find("lip_map");
    // Without an anchor-linear map the contour anchors on the top-level rows,
    // and it holds at most eight of them.
    if (!block && lipIdx.size() > static_cast<size_t>(kMaxAnchors))
        refuse("carries a `lip_idx` of " + std::to_string(lipIdx.size()) +
               " rows, and the contour anchors on at most 8 kd rows");

    // 8. The map without its anchor-linear part.
    auto map = std::make_unique<LipMap>(canvas, static_cast<float>(feather->number), uCanon.data(), nv,
                                        lipIdx.data(), static_cast<int32_t>(lipIdx.size()));

    // 9. lip_map
    if (!block) {
        // The contour then scales u_canon by the spread of the anchor rows.
        out = std::move(map);
        return;
    }
    if (block->kind != JsonValue::Object) refuse("lip_map is not a JSON object");

    // 10., 11. schema and kind
    const JsonValue* schema = block->find("schema");
    if (!isString(schema, "lip-map-v1"))
        refuse("lip_map declares schema '" +
               (schema && schema->kind == JsonValue::String ? schema->text : std::string("?")) +
               "', not 'lip-map-v1' \u2014 this runtime cannot evaluate it");
    if (!isString(block->find("kind"), "anchor-linear")) refuse("lip_map kind is not 'anchor-linear'");

    // 12. The map's own anchors: 1..8 whole numbers 0..20.
    std::vector<int32_t> anchors(std::begin(kDefaultLipIdx), std::end(kDefaultLipIdx));
    if (const JsonValue* idx = block->find("lip_idx")) {
        // Stricter than the top-level list: each entry must be a whole number, so 17.5 is refused
        // here though it would name row 17 above.
        if (idx->kind != JsonValue::Array || idx->items.empty() || idx->items.size() > kMaxAnchors)
            refuse("lip_map lip_idx is not 1..8 kd rows");
        anchors.clear();
        for (const JsonValue& e : idx->items) {
            if (e.kind != JsonValue::Number || !(e.number >= 0 && e.number <= 20) || std::trunc(e.number) != e.number)
                refuse("lip_map lip_idx names a row outside 0..20");
            anchors.push_back(static_cast<int32_t>(e.number));
        }
    }
    const int32_t cols = 2 * static_cast<int32_t>(anchors.size());

    // 13., 14. W and b: 2 nv rows of cols finite numbers, 2 nv finite offsets.
    const JsonValue* W = block->find("W");
    const JsonValue* b = block->find("b");
    if (!W || !b || W->kind != JsonValue::Array || b->kind != JsonValue::Array)
        refuse("lip_map carries no W/b arrays");
    const size_t rows = 2 * static_cast<size_t>(nv);
    if (W->items.size() != rows || b->items.size() != rows)
        refuse("lip_map W/b have " + std::to_string(W->items.size()) + "/" + std::to_string(b->items.size()) +
               " rows, not 2*nv=" + std::to_string(rows));
    // Unlike u_canon, W and b must hold finite numbers; a string, null or non-finite entry is
    // refused.
    auto finite = [](const JsonValue& v) { return v.kind == JsonValue::Number && std::isfinite(v.number); };
    std::vector<double> weights(rows * cols), offsets(rows);
    for (size_t i = 0; i < rows; ++i) {
        const JsonValue& row = W->items[i];
        if (row.kind != JsonValue::Array || row.items.size() != static_cast<size_t>(cols))
            refuse("lip_map W row " + std::to_string(i) + " is not " + std::to_string(cols) + " wide");
        for (int32_t l = 0; l < cols; ++l) {
            if (!finite(row.items[l])) refuse("lip_map carries a non-finite coefficient");
            weights[i * cols + l] = row.items[l].number;
        }
        if (!finite(b->items[i])) refuse("lip_map carries a non-finite coefficient");
        offsets[i] = b->items[i].number;
    }

    // 15. The canvas the map was fitted on, when it names one.
    if (const JsonValue* fitted = block->find("canvas"))
        if (fitted->kind != JsonValue::Number || !sameCanvas(fitted->number, canvas))
            refuse("lip_map was fitted on another canvas than this bundle composes on");

    // 16.
    map->setAnchorLinear(weights.data(), offsets.data(), static_cast<int32_t>(rows), cols, anchors.data(),
                         static_cast<int32_t>(anchors.size()));
    out = std::move(map);
}

void LipMap::contour(const float* kp, double* out) const {
    const size_t na = lipIdx_.size();
    double px[kMaxAnchors], py[kMaxAnchors];
    std::vector<double> spill;  // only a directly built map holds more anchors
    double* ax = px;
    double* ay = py;
    if (na > static_cast<size_t>(kMaxAnchors)) {
        spill.resize(2 * na);
        ax = spill.data();
        ay = spill.data() + na;
    }
    double cx = 0, cy = 0;
    for (size_t j = 0; j < na; ++j) {
        const int32_t r = lipIdx_[j];
        // Keypoints span -1..1 across the canvas: with canvas 512, -1 maps to 0, 0 to 256 and 1 to
        // 512.
        ax[j] = (static_cast<double>(kp[3 * r]) + 1.0) * canvas_ * 0.5;
        ay[j] = (static_cast<double>(kp[3 * r + 1]) + 1.0) * canvas_ * 0.5;
        cx += ax[j];
        cy += ay[j];
    }
    // With no anchors this is 0/0, which is NaN, and contourBox then returns an empty box.
    cx /= static_cast<double>(na);
    cy /= static_cast<double>(na);

    if (!W_.empty()) {
        double f[2 * kMaxAnchors];
        for (size_t j = 0; j < na; ++j) {
            f[2 * j] = ax[j] - cx;
            f[2 * j + 1] = ay[j] - cy;
        }
        for (int32_t k = 0; k < 2 * nv_; ++k) {
            const double* w = W_.data() + static_cast<size_t>(k) * cols_;
            double a = b_[k];
            for (int32_t l = 0; l < cols_; ++l) a = a + w[l] * f[l];
            // Even k is a vertex x and odd k its y: each vertex is the centroid plus b[k] plus row
            // k of W applied to the interleaved anchor offsets.
            out[k] = ((k & 1) ? cy : cx) + a;
        }
        return;
    }
    double ex = 0, ey = 0;
    for (size_t j = 0; j < na; ++j) {
        ex = std::max(ex, std::fabs(ax[j] - cx));
        ey = std::max(ey, std::fabs(ay[j] - cy));
    }
    // Example: anchor x values 100 and 140 give cx 120 and ex 20, so a u_canon x of -1 lands on
    // 100 and 1 on 140; the 1e-6 floor applies when all anchors share a coordinate.
    ex = std::max(ex, 1e-6);
    ey = std::max(ey, 1e-6);
    for (int32_t i = 0; i < nv_; ++i) {
        out[2 * i] = cx + ex * uCanon_[2 * i];
        out[2 * i + 1] = cy + ey * uCanon_[2 * i + 1];
    }
}

LipMap::Box LipMap::contourBox(const float* kp, std::vector<double>& verts) const {
    verts.resize(2 * static_cast<size_t>(nv_));
    Box box;
    // With no vertices, or any non-finite one below, the Box is returned as default-constructed.
    if (nv_ == 0) return box;
    contour(kp, verts.data());
    for (double v : verts)
        if (!std::isfinite(v)) return box;
    // Vertices far off the canvas only steer the edges that reach it; one
    // canvas and a feather of room beyond each edge keeps every contour of
    // real keypoints as it is, every later integer step in range and every
    // outline shorter than a few canvas sides.
    const double g = static_cast<double>(featherPx_) + 2.0;
    // Example, canvas 512 and feather 8: g is 10 and room 524, so vertices are clamped to
    // -524..1036.
    const double room = std::max(canvas_, 0) + std::min(g, static_cast<double>(std::max(canvas_, 0))) + 2.0;
    const double lo = -room, hi = std::max(canvas_, 0) + room;
    double minX = hi, maxX = lo, minY = hi, maxY = lo;
    for (int32_t i = 0; i < nv_; ++i) {
        double& x = verts[2 * i];
        double& y = verts[2 * i + 1];
        x = std::clamp(x, lo, hi);
        y = std::clamp(y, lo, hi);
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    const double c = canvas_;
    // The box reaches g pixels beyond the clamped vertices and one more on the far side, capped at
    // the canvas: minX 100.3 and maxX 200.7 with g 10 give x0 90 and x1 212.
    const double x0 = std::max(std::floor(minX - g), 0.0), y0 = std::max(std::floor(minY - g), 0.0);
    const double x1 = std::max(std::min(std::ceil(maxX + g) + 1, c), x0);
    const double y1 = std::max(std::min(std::ceil(maxY + g) + 1, c), y0);
    // A box that starts beyond the canvas is empty: keep it at the canvas edge.
    box.x0 = static_cast<int32_t>(std::min(x0, std::max(c, 0.0)));
    box.y0 = static_cast<int32_t>(std::min(y0, std::max(c, 0.0)));
    box.x1 = std::max(static_cast<int32_t>(std::min(x1, std::max(c, 0.0))), box.x0);
    box.y1 = std::max(static_cast<int32_t>(std::min(y1, std::max(c, 0.0))), box.y0);
    return box;
}

void LipMap::fillPolygon(const double* verts, const Box& box) {
    const int64_t w = box.width(), h = box.height();
    // raster_ covers only the box, w × h bytes, all cleared to 0 before drawing.
    raster_.assign(static_cast<size_t>(w * h), 0);
    if (w <= 0 || h <= 0 || nv_ == 0) return;
    std::vector<int64_t> qx(nv_), qy(nv_);
    for (int32_t i = 0; i < nv_; ++i) {
        // Ties round to even, 2.5 to 2 and 3.5 to 4, and each vertex moves into box coordinates.
        qx[i] = roundEven(verts[2 * i]) - box.x0;
        qy[i] = roundEven(verts[2 * i + 1]) - box.y0;
    }
    auto set = [&](int64_t x, int64_t y) {
        // Points outside the box are dropped, so a vertex clamped far off the canvas only draws
        // the part of its edge that lies inside the box.
        if (x >= 0 && x < w && y >= 0 && y < h) raster_[y * w + x] = 255;
    };

    // Outline: a Bresenham line per edge, drawn from its left end.
    for (int32_t i = 0; i < nv_; ++i) {
        const int32_t j = (i + 1) % nv_;
        int32_t a = i, z = j;
        // Ordering the ends by x makes every x step +1; y follows sy.
        if (qx[j] < qx[i]) std::swap(a, z);
        int64_t x = qx[a], y = qy[a];
        const int64_t dx = qx[z] - qx[a], dy = qy[z] - qy[a];
        const int64_t sy = dy < 0 ? -1 : 1;
        const bool yMajor = std::abs(dy) > dx;
        const int64_t M = yMajor ? std::abs(dy) : dx, m = yMajor ? dx : std::abs(dy);
        // Stepping along the major axis, the minor axis moves when e falls below 0. From (0,0) to
        // (4,1): M 4, m 1, e starts at 2, and the pixels are (0,0), (1,0), (2,0), (3,1), (4,1), M
        // + 1 in all.
        int64_t e = M - 2 * m;
        for (int64_t k = 0; k <= M; ++k) {
            set(x, y);
            if (e < 0) {
                if (yMajor) ++x;
                else y += sy;
                e += 2 * M - 2 * m;
            } else {
                e -= 2 * m;
            }
            if (yMajor) y += sy;
            else ++x;
        }
    }

    // Interior: scanline fill over the non-horizontal edges in 16.16 fixed point.
    struct Edge {
        int64_t ymin, ymax, x, slope;
    };
    std::vector<Edge> edges;
    edges.reserve(nv_);
    int64_t top = INT64_MAX, bottom = INT64_MIN;
    for (int32_t i = 0; i < nv_; ++i) {
        const int32_t j = (i + 1) % nv_;
        if (qy[i] == qy[j]) continue;
        const int32_t lo = qy[i] < qy[j] ? i : j, hi = lo == i ? j : i;
        const int64_t x = qx[lo] * 65536;
        // x starts at the lower-y end in 16.16; slope is the x change per row, truncated toward
        // zero: 0 to 3 over 2 rows gives 98304, which is 1.5.
        edges.push_back({qy[lo], qy[hi], x, (qx[hi] * 65536 - x) / (qy[hi] - qy[lo])});
        top = std::min(top, qy[lo]);
        bottom = std::max(bottom, qy[hi]);
    }
    std::vector<int64_t> cross;
    cross.reserve(edges.size());
    for (int64_t y = std::max<int64_t>(top, 0); y < std::min(bottom, h); ++y) {
        cross.clear();
        for (const Edge& e : edges)
            if (e.ymin <= y && y < e.ymax) cross.push_back((y - e.ymin) * e.slope + e.x);
        if (cross.size() < 2) continue;
        std::sort(cross.begin(), cross.end());
        uint8_t* row = raster_.data() + y * w;
        // Crossings pair off from left to right; an odd count leaves the last one unused. Pixels
        // from the ceiling of the left crossing to the floor of the right one are filled: 2.5 and
        // 7.25 fill columns 3 to 7.
        for (size_t k = 0; k + 1 < cross.size(); k += 2) {
            const int64_t from = std::max<int64_t>(fixCeil(cross[k]), 0);
            const int64_t to = std::min<int64_t>(fixFloor(cross[k + 1]), w - 1);
            if (from <= to) std::fill(row + from, row + to + 1, uint8_t{255});
        }
    }
}

void LipMap::featherBox(const Box& box, float* image) {
    const int32_t w = box.width(), h = box.height();
    if (w <= 0 || h <= 0) return;
    dist_.resize(static_cast<size_t>(w) * h);
    float* d = dist_.data();
    const uint8_t* r = raster_.data();
    // Every set raster pixel starts at distance 0, every other pixel at kFar.
    for (size_t i = 0; i < dist_.size(); ++i) d[i] = r[i] ? 0.0f : kFar;

    // Chamfer distance to the polygon: forward then backward pass. A set
    // pixel stays 0 (every candidate is at least 0), so each row first takes
    // what the finished row above (below) offers, then runs along itself.
    for (int32_t y = 0; y < h; ++y) {
        float* row = d + static_cast<size_t>(y) * w;
        if (y > 0) relaxFromRow(row - w, row, w);
        // Then along the row from the left, so a distance reaches each pixel from above,
        // above-left, above-right and the left.
        for (int32_t x = 1; x < w; ++x) row[x] = std::min(row[x], row[x - 1] + kStep);
    }
    for (int32_t y = h - 1; y >= 0; --y) {
        float* row = d + static_cast<size_t>(y) * w;
        if (y + 1 < h) relaxFromRow(row + w, row, w);
        for (int32_t x = w - 2; x >= 0; --x) row[x] = std::min(row[x], row[x + 1] + kStep);
    }

    // Only the box is written, at row stride canvas_ in the image. With feather 4, a pixel next to
    // the polygon (d 0.955) gets about 0.86, and set pixels get 1.
    for (int32_t y = 0; y < h; ++y)
        smoothstepRow(d + static_cast<size_t>(y) * w,
                      image + (static_cast<size_t>(box.y0) + y) * canvas_ + box.x0, w, featherPx_);
}

void LipMap::renderMask(const float* kp, float* mask) {
    const size_t side = static_cast<size_t>(std::max(canvas_, 0));
    std::fill(mask, mask + side * side, 0.0f);
    std::vector<double> verts;
    const Box box = contourBox(kp, verts);
    if (box.empty()) return;
    fillPolygon(verts.data(), box);
    featherBox(box, mask);
}

bool LipMap::contourInBox(const float* kp, const tessera::PixelBox& B, uint8_t* mask) {
    const size_t side = static_cast<size_t>(std::max(canvas_, 0));
    auto clearRows = [&](int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
        for (int32_t r = r0; r < r1; ++r)
            if (c1 > c0) std::fill(mask + r * side + c0, mask + r * side + c1, uint8_t{0});
    };
    std::vector<double> verts;
    const Box C = contourBox(kp, verts);
    const int32_t ix0 = std::max(C.x0, B.x0), ix1 = std::min(C.x1, B.x1);
    const int32_t iy0 = std::max(C.y0, B.y0), iy1 = std::min(C.y1, B.y1);
    // With no contour, or no overlap with B, all of B is cleared and false is returned.
    if (C.empty() || ix1 <= ix0 || iy1 <= iy0) {
        clearRows(B.y0, B.y1, B.x0, B.x1);
        return false;
    }
    // The scratch buffer is not cleared: featherBox writes every pixel of C, and only the overlap
    // of C and B is read below.
    canvasScratch_.resize(side * side);
    fillPolygon(verts.data(), C);
    featherBox(C, canvasScratch_.data());
    clearRows(B.y0, iy0, B.x0, B.x1);
    clearRows(iy1, B.y1, B.x0, B.x1);
    clearRows(iy0, iy1, B.x0, ix0);
    clearRows(iy0, iy1, ix1, B.x1);
    bool any = false;
    for (int32_t r = iy0; r < iy1; ++r) {
        uint8_t* row = mask + r * side;
        const float* value = canvasScratch_.data() + r * side;
        for (int32_t c = ix0; c < ix1; ++c) {
            const float v = value[c] > 0.0f ? std::min(value[c], 1.0f) : 0.0f;  // NaN counts 0
            // v * 255 rounds to nearest, ties to even: 0.5 gives 127.5 and so 128.
            const uint8_t contourByte = static_cast<uint8_t>(std::nearbyint(v * 255.0f));
            // Taking the smaller byte keeps only what both the existing mask and the contour
            // allow.
            row[c] = std::min(row[c], contourByte);
            any = any || row[c] != 0;
        }
    }
    return any;
}

bool LipMap::contourPi(const float* kp, const tessera::UnifiedPi& pi, double cx, double cy, uint8_t* mask,
                       int32_t& rowShift, int32_t& colShift) {
    if (pi.canvas != canvas_)
        throw std::logic_error(std::string(kMember) + ": the pi is drawn on a " + std::to_string(pi.canvas) +
                               " canvas, the lip map on " + std::to_string(canvas_));
    // framePi writes the mask first and contourInBox then narrows it inside the ellipse box, so
    // the order matters; both run whatever the first returns.
    const bool hasPi = pi.framePi(kp, cx, cy, mask, rowShift, colShift);
    const tessera::PixelBox box = pi.ellipseBox(kp);
    const bool hasContour = contourInBox(kp, box, mask);
    return hasPi && hasContour;
}

}  // namespace zo
