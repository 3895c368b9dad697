// The lip map: template reading and its refusals, the contour, and the
// feathered polygon mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fixture.h"
#include "common/mutate.h"
#include "zo/render/lip_map.h"
#include "zo/tessera/unified_pi.h"

namespace {

using zo::LipMap;

// The raster and pi tests feed these as keypoint coordinates. A vertex carrying either one must
// yield an all-zero mask or a false contourPi, never NaN pixels.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Template texts: a valid template whose keys a case replaces ("" drops one).

const char* const kKeys[] = {"format", "edge", "canvas", "feather_px", "u_canon", "lip_idx", "lip_map"};

// Builds a JSON array of `rows` rows, each holding `cols` copies of `entry`; for example, wRows(2,
// 3) gives [[0,0,0],[0,0,0]]. Passing "inf" or a quoted "\"1\"" as the entry fills W with values
// that the loader must refuse as non-finite coefficients.
std::string wRows(int rows, int cols, const std::string& entry = "0") {
    std::string s = "[";
    for (int i = 0; i < rows; ++i) {
        // The first row opens with a bare bracket and each later row with ",[", so no leading
        // comma ever appears.
        s += i ? ",[" : "[";
        for (int l = 0; l < cols; ++l) s += (l ? "," : "") + entry;
        s += "]";
    }
    return s + "]";
}

// nv = 2; the lip map's four default anchors give W 4 x 8.
std::string lipMapBlock(std::map<std::string, std::string> over = {}) {
    // The defaults carry no lip_idx and no canvas, so those two keys appear only when a case
    // supplies them. W has 2*nv rows and twice as many columns as there are anchors; that is why a
    // lip_idx of [17] makes the loader report "W row 0 is not 2 wide".
    std::map<std::string, std::string> keys = {
        {"schema", "\"lip-map-v1\""}, {"kind", "\"anchor-linear\""}, {"W", wRows(4, 8)}, {"b", "[0,0,0,0]"}};
    // An override replaces a default. An empty string keeps the key in the map, and the loop below
    // then skips it, which is how a case drops a key.
    for (auto& [k, v] : over) keys[k] = v;
    std::string s = "{";
    for (const char* k : {"schema", "kind", "lip_idx", "W", "b", "canvas"}) {
        auto it = keys.find(k);
        if (it == keys.end() || it->second.empty()) continue;
        // While s holds only "{" (size 1) the key is the first one and gets no comma. Keys are
        // always emitted in the fixed order of the list above, whatever order the overrides came
        // in.
        s += (s.size() > 1 ? ", \"" : "\"") + std::string(k) + "\": " + it->second;
    }
    return s + "}";
}

// The defaults form a template that loads on a 512 canvas with two canonical vertices and anchors
// 17..20. Each refusal case changes exactly one key, so its message names exactly one fault.
std::string templateText(std::map<std::string, std::string> over = {}) {
    std::map<std::string, std::string> keys = {{"format", "\"lip-template-v1\""},
                                               {"edge", "\"outward\""},
                                               {"canvas", "512"},
                                               {"feather_px", "3.0"},
                                               {"u_canon", "[[-1, 0], [1, 0]]"},
                                               {"lip_idx", "[17, 18, 19, 20]"},
                                               {"lip_map", lipMapBlock()}};
    for (auto& [k, v] : over) keys[k] = v;
    std::string s = "{";
    for (const char* k : kKeys) {
        // operator[] would insert an empty value for a missing key, but every name in kKeys has a
        // default here. Only an override of "" reaches this skip.
        if (keys[k].empty()) continue;
        s += (s.size() > 1 ? ", \"" : "\"") + std::string(k) + "\": " + keys[k];
    }
    return s + "}";
}

// Returns the refusal text, or "" when the load succeeds, so a mismatch shows up as a string
// comparison in the table test. It also checks that a refused load leaves the map null. Only
// std::runtime_error is caught; any other exception escapes and fails the test outright.
std::string loadError(const std::string& text, int canvas = 512) {
    std::unique_ptr<LipMap> map;
    try {
        LipMap::load(map, text, canvas);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(map, nullptr);
        return e.what();
    }
    return "";
}

// Unlike loadError, a refusal propagates from here. Tests that expect a good template therefore
// fail loudly instead of receiving a null map.
std::unique_ptr<LipMap> loaded(const std::string& text, int canvas = 512) {
    std::unique_ptr<LipMap> map;
    LipMap::load(map, text, canvas);
    return map;
}

// 21 keypoint rows, all at the centre, with the given rows placed (pixels on
// `canvas`, mapped back to normalised coordinates).
std::vector<float> keypoints(int canvas, std::map<int, std::pair<double, double>> rows) {
    // Allocates 21 rows of three floats; the third component is never set and stays 0. Rows not
    // placed remain at normalised 0, which is the canvas centre (256 px on 512).
    std::vector<float> kp(63, 0.0f);
    for (auto& [r, p] : rows) {
        // Maps a pixel to normalised coordinates with p * 2 / canvas - 1. For example, 100 px on a
        // 512 canvas gives -0.609375, and 256 px gives 0.
        kp[3 * r] = static_cast<float>(p.first * 2.0 / canvas - 1.0);
        kp[3 * r + 1] = static_cast<float>(p.second * 2.0 / canvas - 1.0);
    }
    return kp;
}

// The expected feather curve. With v = 1 - d / feather and s = min(v, 1), it returns the
// smoothstep s*s*(3-2s), or 0 once d reaches the feather. For example, d = 0.955 with feather 2
// gives v = 0.5225 and about 0.5337. The raster tests compare masks against these values with
// EXPECT_EQ, so the arithmetic is done in float.
float smooth(double d, double feather) {
    const float v = 1.0f - static_cast<float>(d) / static_cast<float>(feather);
    const float s = std::min(v, 1.0f);
    return v > 0 ? s * s * (3.0f - 2.0f * s) : 0.0f;
}

TEST(LipMapLoad, RefusesEveryFaultWithItsText) {
    const std::string bad = std::string(LipMap::kMember) + ": ";
    struct Case {
        std::map<std::string, std::string> keys;
        std::string message;
    };
    // The messages join their two clauses with an em dash between single spaces, and the expected
    // strings must match that exactly.
    const std::string dash = " \u2014 ";
    // Quirks the table pins down: a non-string format reads back as '' and a non-string schema as
    // '?'. A NaN canvas is refused as a mismatch, not as missing. feather_px prints with six
    // decimals. A top-level lip_idx of nine rows is refused only once lip_map is dropped, because
    // a lip map's own rows replace it. A fractional row is refused inside lip_map but accepted at
    // the top level.
    const Case cases[] = {
        {{{"format", ""}}, "carries no string `format`"},
        {{{"format", "1"}}, "declares format '', not 'lip-template-v1'" + dash + "this runtime cannot read it"},
        {{{"format", "\"lip-template-v2\""}},
         "declares format 'lip-template-v2', not 'lip-template-v1'" + dash + "this runtime cannot read it"},
        {{{"edge", "\"inward\""}},
         "declares edge 'inward', and the contour feather is OUTWARD" + dash +
             "refusing to serve a mask this runtime does not compute"},
        {{{"canvas", ""}}, "carries no numeric `canvas`"},
        {{{"canvas", "\"512\""}}, "carries no numeric `canvas`"},
        {{{"canvas", "511"}},
         "was baked on a 511 canvas but this bundle composes on 512" + dash +
             "refusing to deform a polygon onto a canvas it does not name"},
        {{{"canvas", "nan"}},
         "was baked on a nan canvas but this bundle composes on 512" + dash +
             "refusing to deform a polygon onto a canvas it does not name"},
        {{{"feather_px", ""}}, "carries no numeric `feather_px`"},
        {{{"feather_px", "0"}}, "declares feather_px 0.000000, which is not positive"},
        {{{"feather_px", "-1.25"}}, "declares feather_px -1.250000, which is not positive"},
        {{{"feather_px", "nan"}}, "declares feather_px nan, which is not positive"},
        {{{"u_canon", ""}}, "carries no non-empty `u_canon` array"},
        {{{"u_canon", "[]"}}, "carries no non-empty `u_canon` array"},
        {{{"u_canon", "{}"}}, "carries no non-empty `u_canon` array"},
        {{{"u_canon", "[[0, 0], [1, 2, 3]]"}},
         "u_canon row 1 is not a 2-vector" + dash + "this is not an nv x 2 template"},
        {{{"u_canon", "[0, 0]"}}, "u_canon row 0 is not a 2-vector" + dash + "this is not an nv x 2 template"},
        {{{"lip_idx", "[]"}}, "carries a `lip_idx` that is not a non-empty array"},
        {{{"lip_idx", "17"}}, "carries a `lip_idx` that is not a non-empty array"},
        {{{"lip_idx", "[17, 21]"}}, "lip_idx names keypoint row 21, and a kd row is 0..20"},
        {{{"lip_idx", "[-1]"}}, "lip_idx names keypoint row -1, and a kd row is 0..20"},
        {{{"lip_idx", "[1e20]"}}, "lip_idx names keypoint row 100000000000000000000, and a kd row is 0..20"},
        {{{"lip_idx", "[nan]"}}, "lip_idx names keypoint row nan, and a kd row is 0..20"},
        {{{"lip_idx", "[0,1,2,3,4,5,6,7,8]"}, {"lip_map", ""}},
         "carries a `lip_idx` of 9 rows, and the contour anchors on at most 8 kd rows"},
        {{{"lip_map", "[]"}}, "lip_map is not a JSON object"},
        {{{"lip_map", lipMapBlock({{"schema", ""}})}},
         "lip_map declares schema '?', not 'lip-map-v1'" + dash + "this runtime cannot evaluate it"},
        {{{"lip_map", lipMapBlock({{"schema", "2"}})}},
         "lip_map declares schema '?', not 'lip-map-v1'" + dash + "this runtime cannot evaluate it"},
        {{{"lip_map", lipMapBlock({{"schema", "\"lip-map-v2\""}})}},
         "lip_map declares schema 'lip-map-v2', not 'lip-map-v1'" + dash + "this runtime cannot evaluate it"},
        {{{"lip_map", lipMapBlock({{"kind", ""}})}}, "lip_map kind is not 'anchor-linear'"},
        {{{"lip_map", lipMapBlock({{"kind", "\"Anchor-Linear\""}})}}, "lip_map kind is not 'anchor-linear'"},
        {{{"lip_map", lipMapBlock({{"lip_idx", "[]"}})}}, "lip_map lip_idx is not 1..8 kd rows"},
        {{{"lip_map", lipMapBlock({{"lip_idx", "17"}})}}, "lip_map lip_idx is not 1..8 kd rows"},
        {{{"lip_map", lipMapBlock({{"lip_idx", "[0,1,2,3,4,5,6,7,8]"}})}}, "lip_map lip_idx is not 1..8 kd rows"},
        {{{"lip_map", lipMapBlock({{"lip_idx", "[17.5]"}})}}, "lip_map lip_idx names a row outside 0..20"},
        {{{"lip_map", lipMapBlock({{"lip_idx", "[21]"}})}}, "lip_map lip_idx names a row outside 0..20"},
        {{{"lip_map", lipMapBlock({{"lip_idx", "[\"17\"]"}})}}, "lip_map lip_idx names a row outside 0..20"},
        {{{"lip_map", lipMapBlock({{"W", ""}})}}, "lip_map carries no W/b arrays"},
        {{{"lip_map", lipMapBlock({{"b", "{}"}})}}, "lip_map carries no W/b arrays"},
        {{{"lip_map", lipMapBlock({{"W", wRows(3, 8)}})}}, "lip_map W/b have 3/4 rows, not 2*nv=4"},
        {{{"lip_map", lipMapBlock({{"b", "[0]"}})}}, "lip_map W/b have 4/1 rows, not 2*nv=4"},
        {{{"lip_map", lipMapBlock({{"W", "[[0,0,0,0,0,0,0,0],[0],[],[]]"}})}}, "lip_map W row 1 is not 8 wide"},
        {{{"lip_map", lipMapBlock({{"lip_idx", "[17]"}})}}, "lip_map W row 0 is not 2 wide"},
        {{{"lip_map", lipMapBlock({{"W", wRows(4, 8, "\"1\"")}})}}, "lip_map carries a non-finite coefficient"},
        {{{"lip_map", lipMapBlock({{"W", wRows(4, 8, "inf")}})}}, "lip_map carries a non-finite coefficient"},
        {{{"lip_map", lipMapBlock({{"b", "[0,0,nan,0]"}})}}, "lip_map carries a non-finite coefficient"},
        {{{"lip_map", lipMapBlock({{"canvas", "511"}})}},
         "lip_map was fitted on another canvas than this bundle composes on"},
        {{{"lip_map", lipMapBlock({{"canvas", "\"512\""}})}},
         "lip_map was fitted on another canvas than this bundle composes on"},
    };
    // SCOPED_TRACE prints the whole template on a failure, which shows which override produced the
    // wrong message.
    for (const Case& c : cases) {
        const std::string text = templateText(c.keys);
        SCOPED_TRACE(text);
        EXPECT_EQ(loadError(text), bad + c.message);
    }
}

TEST(LipMapLoad, RefusesWhatIsNotOneJsonObject) {
    const std::string bad = std::string(LipMap::kMember) + ": ";
    // Leading whitespace is skipped before the parse error is found. Text that parses but is an
    // array or a string gets its own "not a JSON object" refusal.
    EXPECT_EQ(loadError(""), bad + "is not parseable JSON (teeth: JSON truncated)");
    EXPECT_EQ(loadError(" \t\r\n{\"a\": }"), bad + "is not parseable JSON (teeth: bad JSON number)");
    EXPECT_EQ(loadError("[1, 2]"), bad + "is not a JSON object");
    EXPECT_EQ(loadError("\"lip\""), bad + "is not a JSON object");
}

// These texts load, but each exercises a tolerated form. A fractional canvas of 512.9 truncates to
// 512. A missing or non-string edge is accepted. A top-level lip_idx truncates toward zero (17.5,
// 3.9 and -0.5 become 17, 3 and 0) and falls back to 17..20 when absent. A u_canon row needs only
// two entries of any kind.
TEST(LipMapLoad, AcceptsTheLenientForms) {
    struct Case {
        std::map<std::string, std::string> keys;
        std::vector<int32_t> lipIdx;
        bool anchorLinear;
    };
    const std::vector<int32_t> defaults = {17, 18, 19, 20};
    const Case cases[] = {
        {{{"canvas", "512.9"}}, defaults, true},
        {{{"edge", ""}}, defaults, true},
        {{{"edge", "5"}}, defaults, true},
        {{{"lip_map", ""}, {"lip_idx", "[17.5, 3.9, -0.5]"}}, {17, 3, 0}, false},
        {{{"lip_map", ""}, {"lip_idx", ""}}, defaults, false},
        {{{"lip_map", ""}, {"u_canon", "[[\"a\", null], [1, 2]]"}}, defaults, false},
        // With a lip map its own rows replace the top-level ones, however many.
        {{{"lip_idx", "[0,1,2,3,4,5,6,7,8]"}, {"lip_map", lipMapBlock({{"lip_idx", "[3, 4]"}, {"W", wRows(4, 4)}})}},
         {3, 4},
         true},
        {{{"lip_map", lipMapBlock({{"canvas", "512.5"}, {"lip_idx", "[20.0]"}, {"W", wRows(4, 2)}})}}, {20}, true},
    };
    for (const Case& c : cases) {
        const std::string text = templateText(c.keys);
        SCOPED_TRACE(text);
        auto map = loaded(text);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->lipIdx(), c.lipIdx);
        // The flag is true exactly in the cases that keep a lip_map block; every other case falls
        // back to the canonical polygon.
        EXPECT_EQ(map->hasAnchorLinear(), c.anchorLinear);
        EXPECT_EQ(map->canvas(), 512);
        EXPECT_EQ(map->featherPx(), 3.0f);
        EXPECT_EQ(map->vertexCount(), 2);
    }
}

TEST(LipMapLoad, FailedLoadLeavesNoMap) {
    // The map starts out valid. A refused load must reset it rather than leave the old map
    // standing, so the caller never keeps a map for a template it just failed to read.
    std::unique_ptr<LipMap> map = loaded(templateText());
    EXPECT_THROW(LipMap::load(map, templateText({{"canvas", "256"}}), 512), std::runtime_error);
    EXPECT_EQ(map, nullptr);
}

TEST(LipMap, AnchorLinearShapeIsChecked) {
    const double u[4] = {-1, 0, 1, 0};
    const int32_t rows4[4] = {17, 18, 19, 20};
    const int32_t rows9[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    // The buffers are sized for the widest case (4 rows of 18), so every case reads within them.
    std::vector<double> W(4 * 18, 0.0), b(4, 0.0);
    struct Case {
        int rows, cols, count;
        const int32_t* idx;
    };
    // The cases are: 3 rows instead of 2*nv = 4; 6 columns instead of 2 * 4 anchors = 8; zero
    // anchors; and nine anchors, one past the limit of eight.
    const Case cases[] = {{3, 8, 4, rows4}, {4, 6, 4, rows4}, {4, 0, 0, rows4}, {4, 18, 9, rows9}};
    for (const Case& c : cases) {
        // Built fresh for each case, so a rejected call is checked against a map that never had an
        // anchor-linear part.
        LipMap map(512, 2.0f, u, 2, rows4, 4);
        try {
            map.setAnchorLinear(W.data(), b.data(), c.rows, c.cols, c.idx, c.count);
            ADD_FAILURE() << c.rows << "x" << c.cols;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "lip_template.v1.json: lip_map shape does not match the template");
        }
        EXPECT_FALSE(map.hasAnchorLinear());
    }
}

// ---- Contour

TEST(LipMapContour, CanonicalPolygonScaledByTheAnchorsExtents) {
    // Anchors 17..20 at (100, 200), (140, 200), (120, 190), (120, 230) on a
    // 512 canvas: mean (120, 205), extents (20, 25).
    auto map = loaded(templateText({{"lip_map", ""}, {"u_canon", "[[-1, 0], [0.5, 1], [0, -0.2]]"}}));
    const auto kp = keypoints(512, {{17, {100, 200}}, {18, {140, 200}}, {19, {120, 190}}, {20, {120, 230}}});
    double v[6];
    map->contour(kp.data(), v);
    // Each vertex is the anchors' mean plus u times the extents, where the extents are the largest
    // distance from the mean on each axis. The y values 190..230 around 205 give 25, not half the
    // range. For example, u = (0.5, 1) becomes (120 + 10, 205 + 25) = (130, 230).
    const double expect[6] = {100, 205, 130, 230, 120, 200};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(v[i], expect[i], 1e-4) << i;
}

TEST(LipMapContour, AnchorsThatCoincideKeepAPoint) {
    auto map = loaded(templateText({{"lip_map", ""}}));
    const auto kp = keypoints(512, {{17, {64, 64}}, {18, {64, 64}}, {19, {64, 64}}, {20, {64, 64}}});
    double v[4];
    map->contour(kp.data(), v);
    // All four anchors coincide, so both extents are zero. The two vertices at u = -1 and +1 still
    // land 1e-6 px apart on either side of the point instead of collapsing onto it.
    EXPECT_NEAR(v[0], 64 - 1e-6, 1e-9);
    EXPECT_NEAR(v[2], 64 + 1e-6, 1e-9);
    EXPECT_NEAR(v[1], 64, 1e-9);
}

TEST(LipMapContour, AnchorLinearPlacesEachCoordinate) {
    // Vertex 0 on anchor 3 (row 5), vertex 1 halfway between anchors 1 and 2
    // pulled 4 px right by b.
    const std::string W = "[[0,0,0,0,0,0,1,0],[0,0,0,0,0,0,0,1],[0,0,0.5,0,0.5,0,0,0],[0,0,0,0.5,0,0.5,0,0]]";
    auto map = loaded(templateText({{"lip_map", lipMapBlock({{"lip_idx", "[2, 3, 4, 5]"}, {"W", W},
                                                             {"b", "[0, 0, 4, 0]"}})}}));
    const auto kp = keypoints(512, {{2, {10, 10}}, {3, {30, 50}}, {4, {50, 70}}, {5, {110, 30}}});
    double v[4];
    map->contour(kp.data(), v);
    // W row 2i+axis weighs the anchor coordinates laid out as x0, y0, x1, y1, … in lip_idx order.
    // Row 0 picks column 6, which is anchor 3 = keypoint row 5, giving x = 110. Vertex 1's x is
    // 0.5*30 + 0.5*50 + 4 = 44, and its y is 0.5*50 + 0.5*70 = 60.
    EXPECT_NEAR(v[0], 110, 1e-4);
    EXPECT_NEAR(v[1], 30, 1e-4);
    EXPECT_NEAR(v[2], 44, 1e-4);
    EXPECT_NEAR(v[3], 60, 1e-4);
}

// ---- Raster

// A map whose contour is the polygon `poly` (pixels) itself: each vertex is
// its own anchor.
std::unique_ptr<LipMap> polygonMap(int canvas, double feather, const std::vector<std::pair<double, double>>& poly,
                                   std::vector<float>& kp) {
    // Vertex i is anchored on keypoint row i through an identity W and a zero b. u_canon is all
    // zeros and only sets nv, so the contour equals `poly` in pixels. Because of this layout,
    // `poly` can hold at most eight vertices, and its rows stay within 0..20.
    const int n = static_cast<int>(poly.size());
    std::string idx = "[", W = "[", b = "[";
    std::map<int, std::pair<double, double>> rows;
    for (int i = 0; i < n; ++i) {
        idx += (i ? "," : "") + std::to_string(i);
        rows[i] = poly[i];
        for (int axis = 0; axis < 2; ++axis) {
            W += std::string(i || axis ? ",[" : "[");
            // A 1 sits in column 2i+axis only, so each output coordinate copies its own anchor
            // coordinate.
            for (int l = 0; l < 2 * n; ++l) W += std::string(l ? "," : "") + (l == 2 * i + axis ? "1" : "0");
            W += "]";
            b += std::string(i || axis ? "," : "") + "0";
        }
    }
    std::string canon = "[";
    for (int i = 0; i < n; ++i) canon += std::string(i ? "," : "") + "[0,0]";
    kp = keypoints(canvas, rows);
    // The canvas goes both into the template and to load, since the loader refuses a template
    // baked on another canvas.
    return loaded(templateText({{"canvas", std::to_string(canvas)},
                                {"feather_px", std::to_string(feather)},
                                {"u_canon", canon + "]"},
                                {"lip_map", lipMapBlock({{"lip_idx", idx + "]"}, {"W", W + "]"}, {"b", b + "]"}})}}),
                  canvas);
}

TEST(LipMapRaster, InsideAndOutlineReadOne) {
    std::vector<float> kp;
    auto map = polygonMap(64, 4, {{10, 12}, {40, 20}, {30, 50}, {14, 44}}, kp);
    // The mask is pre-filled with -1 so that any pixel renderMask leaves unwritten fails the [0,
    // 1] range check below.
    std::vector<float> mask(64 * 64, -1.0f);
    map->renderMask(kp.data(), mask.data());
    // The outline's corners and points well inside.
    for (auto [x, y] : std::vector<std::pair<int, int>>{{10, 12}, {40, 20}, {30, 50}, {14, 44}, {25, 30}, {20, 25}})
        EXPECT_EQ(mask[y * 64 + x], 1.0f) << x << "," << y;
    // Far outside: 0; every value in [0, 1].
    EXPECT_EQ(mask[0], 0.0f);
    EXPECT_EQ(mask[63 * 64 + 63], 0.0f);
    for (float v : mask) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
    // Every row between the top and bottom vertex is covered from its left to its right edge.
    for (int y = 12; y <= 50; ++y) {
        // Scanning each row for its first and last full pixel and then requiring every pixel
        // between them to be 1 catches holes or gaps in the fill of this convex quadrilateral.
        int first = -1, last = -1;
        for (int x = 0; x < 64; ++x)
            if (mask[y * 64 + x] == 1.0f) {
                if (first < 0) first = x;
                last = x;
            }
        ASSERT_GE(first, 0) << y;
        for (int x = first; x <= last; ++x) EXPECT_EQ(mask[y * 64 + x], 1.0f) << x << "," << y;
    }
}

TEST(LipMapRaster, OneRowPolygonIsItsOutlineFeathered) {
    std::vector<float> kp;
    auto map = polygonMap(32, 2, {{5, 10}, {20, 10}, {12, 10}}, kp);
    std::vector<float> mask(32 * 32);
    map->renderMask(kp.data(), mask.data());
    // Distances from the row: one step 0.955, two 1.91, a diagonal 1.3693;
    // 2.3243 and beyond fade to 0 with a 2 px feather.
    const float a = smooth(0.955f, 2), b = smooth(1.3693f, 2), c = smooth(0.955f + 0.955f, 2);
    for (int x = 0; x < 32; ++x) {
        const bool on = x >= 5 && x <= 20, next = x == 4 || x == 21, second = x == 3 || x == 22;
        for (int y : {10, 9, 11, 8, 12, 7, 13}) {
            const int dy = std::abs(y - 10);
            // Values by offset: on the row, the ends fade by one and two orthogonal steps. One row
            // away, the span reads a and the diagonal past each end reads b. Two rows away, only
            // the span's two steps (c) survive, and three rows away nothing does.
            const float expect = dy == 0   ? (on ? 1.0f : next ? a : second ? c : 0.0f)
                                 : dy == 1 ? (on ? a : next ? b : 0.0f)
                                 : dy == 2 ? (on ? c : 0.0f)
                                           : 0.0f;
            EXPECT_EQ(mask[y * 32 + x], expect) << x << "," << y;
        }
    }
}

TEST(LipMapRaster, HandWorkedMaskOfOnePoint) {
    // All vertices on pixel (3, 3) of an 8 x 8 canvas, feather 2.8: the
    // chamfer distances around it are 0.955 (orthogonal), 1.3693 (diagonal),
    // 1.91 (two orthogonal), 2.3243 (one of each) and 2.7386 (two diagonal);
    // 2.865 (three orthogonal) and beyond fade to 0.
    std::vector<float> kp;
    auto map = polygonMap(8, 2.8, {{3, 3}, {3, 3}, {3, 3}}, kp);
    std::vector<float> mask(64, -1.0f);
    map->renderMask(kp.data(), mask.data());
    const double f = 2.8;
    const float a = smooth(0.955f, f), b = smooth(1.3693f, f), c = smooth(0.955f + 0.955f, f),
                d = smooth(0.955f + 1.3693f, f), e = smooth(1.3693f + 1.3693f, f);
    // Rows are indexed [y][x] around pixel (3, 3). The top row and left column sit three
    // orthogonal steps away (2.865), past the 2.8 feather, so they stay 0.
    const float expect[8][8] = {
        {0, 0, 0, 0, 0, 0, 0, 0}, {0, e, d, c, d, e, 0, 0}, {0, d, b, a, b, d, 0, 0}, {0, c, a, 1, a, c, 0, 0},
        {0, d, b, a, b, d, 0, 0}, {0, e, d, c, d, e, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0},
    };
    // Checks that the outer ring of the expected table, two diagonal steps at 2.7386, really is
    // inside the feather. Otherwise the test would only be comparing zeros there.
    EXPECT_GT(e, 0.0f);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(mask[y * 8 + x], expect[y][x]) << x << "," << y;
}

TEST(LipMapRaster, BoxOffTheCanvasOrNotFiniteGivesZero) {
    std::vector<float> kp;
    // Each case edits one copy of this frame, so the cases stay independent.
    auto map = polygonMap(32, 2, {{5, 5}, {20, 5}, {12, 20}}, kp);
    struct Case {
        bool everyX;  // the value goes to every vertex's x, else to vertex 0's y
        float value;
        bool zero;    // an all-zero mask, else a drawing within [0, 1]
    };
    const Case cases[] = {
        {true, 3.0f, true},    {true, -3.0f, true},  {true, kNaN, true},    {true, kInf, true},
        {true, -kInf, true},   {true, 1e30f, true},  {true, -1e30f, true},  {false, kNaN, true},
        {false, kInf, true},   {false, -kInf, true}, {false, 1e30f, false}, {false, -1e30f, false},
        {false, 3.4e38f, false},
    };
    std::vector<float> mask(32 * 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.everyX ? "every x " : "one y ") << c.value);
        auto frame = kp;
        if (c.everyX) {
            for (int r = 0; r < 3; ++r) frame[3 * r] = c.value;
        } else {
            frame[1] = c.value;
        }
        // Filling with 7 before each render makes any pixel that one case left unwritten fail the
        // check.
        std::fill(mask.begin(), mask.end(), 7.0f);
        map->renderMask(frame.data(), mask.data());
        for (float v : mask) ASSERT_TRUE(c.zero ? v == 0.0f : (v >= 0.0f && v <= 1.0f)) << v;
    }
}

TEST(LipMapRaster, FarVerticesAndAHugeFeatherStayBounded) {
    // A feather wider than any canvas: every pixel is within it. One vertex a
    // long way off must not stretch the outline walk with it.
    std::vector<float> kp;
    auto map = polygonMap(32, 1e30, {{5, 5}, {20, 5}, {12, 20}}, kp);
    // Row 0's x is vertex 0's x. At 1e30 normalised, that vertex sits about 1.6e31 px away.
    kp[0] = 1e30f;
    std::vector<float> mask(32 * 32);
    map->renderMask(kp.data(), mask.data());
    for (float v : mask) ASSERT_EQ(v, 1.0f);
}

// ---- The pi cut to the contour

std::string piManifest(int canvas, const std::string& rows = "[0, 1, 2, 3]") {
    // A minimal manifest for UnifiedPi: lip rows `rows`, crop canvas `canvas`, and the other pi
    // keys held fixed across every test.
    return "{\"unified\": {\"pi\": {\"mode\": \"prop\", \"prop_gate_scale\": 1.0, \"lip_idx\": " + rows +
           ", \"lip_geom_params\": [0.05, 0.05, 0.0]}, \"crop\": {\"canvas\": " + std::to_string(canvas) + "}}}";
}

TEST(LipMapContourPi, PiBytesAreLoweredToTheContourInsideTheEllipseBox) {
    // A quadrilateral mouth whose corners are the pi's lip rows 0..3.
    std::vector<float> kp;
    auto map = polygonMap(64, 3, {{20, 30}, {32, 24}, {44, 30}, {32, 40}}, kp);
    zo::tessera::UnifiedPi pi(piManifest(64), 64);
    // The cut is pre-filled with 200, and dy and dx start at values framePi does not return. This
    // shows that contourPi writes every byte and both offsets rather than inheriting them.
    std::vector<uint8_t> ellipse(64 * 64), cut(64 * 64, 200);
    std::vector<float> contour(64 * 64);
    int32_t dy0 = 0, dx0 = 0, dy = 5, dx = 6;
    ASSERT_TRUE(pi.framePi(kp.data(), 30, 31, ellipse.data(), dy0, dx0));
    map->renderMask(kp.data(), contour.data());
    ASSERT_TRUE(map->contourPi(kp.data(), pi, 30, 31, cut.data(), dy, dx));
    EXPECT_EQ(dy, dy0);
    EXPECT_EQ(dx, dx0);
    const zo::tessera::PixelBox b = pi.ellipseBox(kp.data());
    int lowered = 0;
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c) {
            const int i = r * 64 + c;
            const bool inBox = r >= b.y0 && r < b.y1 && c >= b.x0 && c < b.x1;
            // The float contour mask is scaled to a byte with rounding to nearest. Inside the
            // ellipse box the cut is the smaller of that byte and the ellipse byte; outside it the
            // cut equals the ellipse byte.
            const uint8_t contourByte = static_cast<uint8_t>(std::nearbyint(contour[i] * 255.0f));
            ASSERT_EQ(cut[i], inBox ? std::min(ellipse[i], contourByte) : ellipse[i]) << c << "," << r;
            lowered += cut[i] < ellipse[i];
        }
    // Requires at least one byte strictly lowered, so the comparison above cannot pass just
    // because the contour covers the whole ellipse.
    EXPECT_GT(lowered, 0);
}

TEST(LipMapContourPi, NoContourClearsTheBoxAndReportsFalse) {
    std::vector<float> kp;
    auto map = polygonMap(64, 3, {{20, 30}, {32, 24}, {44, 30}, {32, 40}}, kp);
    zo::tessera::UnifiedPi pi(piManifest(64), 64);
    std::vector<uint8_t> mask(64 * 64, 9);
    auto zero = [&] { return std::all_of(mask.begin(), mask.end(), [](uint8_t b) { return b == 0; }); };
    for (const float v : {kNaN, kInf, -kInf}) {
        auto frame = kp;
        frame[0] = v;
        int32_t dy = 1, dx = 2;
        // A non-finite vertex makes the contour unusable. contourPi then reports false, zeros the
        // mask, and leaves the offsets as they were.
        EXPECT_FALSE(map->contourPi(frame.data(), pi, 30, 31, mask.data(), dy, dx));
        EXPECT_TRUE(zero());
        EXPECT_EQ(dy, 1);
    }
    // The contour in the top-left corner, the pi's mouth (rows 10..13) in the
    // middle: their boxes do not meet, the pi's box is cleared.
    std::vector<float> corner;
    auto cornerMap = polygonMap(64, 1, {{2, 2}, {8, 2}, {5, 6}}, corner);
    // Rows 0..3 of the original quadrilateral are copied into rows 10..13. The pi reads its mouth
    // there, near the canvas middle, while cornerMap's contour stays on rows 0..2 in the corner.
    for (int r = 0; r < 4; ++r) {
        corner[3 * (10 + r)] = kp[3 * r];
        corner[3 * (10 + r) + 1] = kp[3 * r + 1];
    }
    zo::tessera::UnifiedPi middle(piManifest(64, "[10, 11, 12, 13]"), 64);
    int32_t dy = 1, dx = 2;
    ASSERT_TRUE(middle.framePi(corner.data(), 30, 31, mask.data(), dy, dx));
    EXPECT_FALSE(cornerMap->contourPi(corner.data(), middle, 30, 31, mask.data(), dy, dx));
    EXPECT_TRUE(zero());
    // Another canvas than the lip map's is a caller's mistake.
    zo::tessera::UnifiedPi wide(piManifest(128), 128);
    // The pi composes on 128 and the lip map on 64. That is a logic_error, not a runtime_error,
    // because no template is at fault.
    EXPECT_THROW(map->contourPi(kp.data(), wide, 30, 31, mask.data(), dy, dx), std::logic_error);
}

// ---- The generated avatar's template

TEST(LipMapFixture, GeneratedContourRunsThroughTheMouthKeypoints) {
    zotest::TempDir dir;
    // Generates an avatar on a 64 px crop with four frames, then reads back its lip template and
    // its drive keypoints (four frames of 63 floats each).
    zotest::runAvatarGen(dir.path() + "/a --crop 64 --frames 4");
    const std::string text = zotest::readFile(dir.path() + "/a/lip_template.v1.json");
    const std::string xd = zotest::readFile(dir.path() + "/a/drive/xd.f32");
    ASSERT_EQ(xd.size(), 4u * 63 * sizeof(float));
    std::vector<float> kp(4 * 63);
    std::memcpy(kp.data(), xd.data(), xd.size());
    // The generated map places vertex i on keypoint row order[i], to within 1e-4 px.
    const int order[8] = {13, 15, 16, 17, 14, 20, 19, 18};

    auto linear = loaded(text, 64);
    ASSERT_TRUE(linear->hasAnchorLinear());
    ASSERT_EQ(linear->vertexCount(), 8);
    for (int f = 0; f < 4; ++f) {
        double v[16];
        linear->contour(kp.data() + 63 * f, v);
        for (int i = 0; i < 8; ++i) {
            // On the 64 canvas a normalised coordinate n maps to (n + 1) * 32 px.
            EXPECT_NEAR(v[2 * i], (kp[63 * f + 3 * order[i]] + 1.0) * 32.0, 1e-4);
            EXPECT_NEAR(v[2 * i + 1], (kp[63 * f + 3 * order[i] + 1] + 1.0) * 32.0, 1e-4);
        }
        std::vector<float> mask(64 * 64);
        linear->renderMask(kp.data() + 63 * f, mask.data());
        const int cx = static_cast<int>(std::lround((kp[63 * f + 3 * 16] + 1.0) * 32.0));
        // x comes from row 16, and y is the midpoint of rows 16 and 19: (y16 + y19 + 2) * 16 is
        // the average of their pixel positions. The mask must read fully 1 there.
        const int cy = static_cast<int>(std::lround((kp[63 * f + 3 * 16 + 1] + kp[63 * f + 3 * 19 + 1] + 2.0) * 16.0));
        EXPECT_EQ(mask[cy * 64 + cx], 1.0f) << "mouth centre of frame " << f;
    }
    // The same template text is refused on a canvas it was not baked for.
    EXPECT_THROW(loaded(text, 128), std::runtime_error);
}

// ---- Mutated templates: a refusal or a map that draws within [0, 1].

TEST(LipMapFuzz, MutatedTemplatesLoadOrRefuse) {
    std::vector<float> kp;
    // Only the frame matters here; the map is discarded. Rows 0..2 are placed on a 16 px canvas,
    // and rows 17..20 stay at the centre.
    polygonMap(16, 2, {{2, 2}, {12, 3}, {8, 12}}, kp);
    const std::string seeds[] = {
        templateText({{"canvas", "16"}}),
        templateText({{"canvas", "16"}, {"lip_map", ""}, {"u_canon", "[[-1, 0], [0, 1], [1, 0], [0, -1]]"}}),
    };
    // The mutation alphabet holds JSON punctuation, digits, exponent and sign characters, letters
    // that can form nan, inf and key names, and whitespace. Mutants therefore stay close to
    // parseable templates.
    const std::string alphabet = "{}[],:\"0123456789.-+eEnaifW b_ \t";
    // A fixed seed makes every mutant, and any failure, reproducible.
    std::mt19937 rng(1234);
    std::vector<float> mask(16 * 16);
    const float hostile[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 0.5f};
    int loadedCount = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        const std::string t = zotest::mutateText(seeds[iter % 2], rng, alphabet);
        std::unique_ptr<LipMap> map;
        try {
            LipMap::load(map, t, 16);
        } catch (const std::runtime_error& e) {
            // rfind at position 0 is a prefix test: every refusal, whatever the mutation, must
            // carry the member prefix.
            ASSERT_EQ(std::string(e.what()).rfind("lip_template.v1.json: ", 0), 0u) << t;
            continue;
        }
        ++loadedCount;
        auto frame = kp;
        // For each anchor and polygon row, one coordinate (x or y, chosen at random) gets a
        // hostile value. The check then holds for whichever of the two seed shapes survived
        // mutation.
        for (int r : {17, 18, 19, 20, 0, 1, 2}) frame[3 * r + rng() % 2] = hostile[rng() % 6];
        map->renderMask(frame.data(), mask.data());
        for (float v : mask) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << t;
    }
    // Requires that more than 100 of the 4000 mutants load, so the rendering checks actually run
    // instead of every mutant being refused.
    EXPECT_GT(loadedCount, 100);
}

}  // namespace
