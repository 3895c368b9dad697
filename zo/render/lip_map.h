// The lip map of a bundle's lip_template.v1.json: turns a frame's 21 driving
// keypoints into the avatar's lip contour (nv vertices in canvas pixels) and
// rasterises it as a soft mask whose edge fades outward over feather_px
// pixels. The contour is either the canonical polygon u_canon scaled by the
// anchor keypoints' extents about their mean, or, when the template carries
// a "lip_map" block, an anchor-linear map: every vertex coordinate is the
// anchors' mean plus b + W . (anchor offsets from that mean).
//
// Keypoints are 21 rows of (x, y, z) floats, x and y normalised so that -1
// and +1 are the canvas edges; a normalised v lands on pixel (v + 1) * canvas / 2.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zo {

namespace tessera {
class UnifiedPi;
struct PixelBox;
}  // namespace tessera

class LipMap {
public:
    static constexpr const char* kMember = "lip_template.v1.json";
    static constexpr int32_t kMaxAnchors = 8;

    // Reads and checks the template text against the caller's canvas and
    // builds the lip map into `out`. Every refusal is a std::runtime_error
    // "lip_template.v1.json: <why>"; a failed load leaves `out` empty.
    static void load(std::unique_ptr<LipMap>& out, const std::string& text, int32_t canvas);

    // u_canon: nv (x, y) pairs; lipIdx: `count` keypoint rows 0..20. W and b
    // start empty (the contour is u_canon scaled by the anchors' extents).
    LipMap(int32_t canvas, float featherPx, const double* uCanon, int32_t nv, const int32_t* lipIdx, int32_t count);
    ~LipMap();

    // Installs the anchor-linear map: W is rows x cols (row-major), b has rows
    // entries, and the lipIdx rows replace the constructor's. Requires
    // rows = 2 nv, cols = 2 count and count in 1..8, else throws
    // "lip_template.v1.json: lip_map shape does not match the template".
    void setAnchorLinear(const double* W, const double* b, int32_t rows, int32_t cols, const int32_t* lipIdx,
                         int32_t count);

    // The nv contour vertices (x, y) in canvas pixels, into out[2 nv].
    void contour(const float* keypoints, double* out) const;

    // The feathered contour over the whole canvas x canvas float mask (0..1,
    // row-major). A contour with a coordinate that is not finite, or whose box
    // misses the canvas, gives an all-zero mask.
    void renderMask(const float* keypoints, float* mask);

    // The frame's pi mask of `pi` (canvas x canvas bytes, with its row and
    // column shift from the canonical centroid (cx, cy) when the pi is not
    // empty) cut down, inside the pi's box, to the feathered lip contour.
    // True when the pi is not empty and a byte of its box stays non-zero.
    // The pi must be drawn on the lip map's canvas (std::logic_error otherwise).
    bool contourPi(const float* keypoints, const tessera::UnifiedPi& pi, double cx, double cy, uint8_t* mask,
                   int32_t& rowShift, int32_t& colShift);

    int32_t canvas() const { return canvas_; }
    float featherPx() const { return featherPx_; }
    int32_t vertexCount() const { return nv_; }
    const std::vector<int32_t>& lipIdx() const { return lipIdx_; }
    // Whether the template's "lip_map" block is installed.
    bool hasAnchorLinear() const { return !W_.empty(); }

    // The contour's pixel box [x0, x1) x [y0, y1): its vertices' bounds grown
    // by feather_px + 2 and cut to the canvas; empty when the contour has a
    // coordinate that is not finite.
    struct Box {
        int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        int32_t width() const { return x1 - x0; }
        int32_t height() const { return y1 - y0; }
        bool empty() const { return x1 <= x0 || y1 <= y0; }
    };

    // Computes the contour of `keypoints` into `verts` (2 nv doubles), pulls
    // every vertex to within one canvas beyond the canvas edges (so later
    // integer steps stay in range) and returns its box.
    Box contourBox(const float* keypoints, std::vector<double>& verts) const;

    // The polygon `verts` (from contourBox) into the raster scratch of `box`:
    // outline and interior 255, the rest 0.
    void fillPolygon(const double* verts, const Box& box);

    // The raster scratch of `box` as feathered floats into the canvas x canvas
    // `image`, at the box's place; pixels outside the box are not written.
    void featherBox(const Box& box, float* image);

    // Inside the pi box `piBox` of `mask`: lowers each byte to the feathered
    // contour's byte and clears what lies outside the contour's box. True when
    // a byte of the box stays non-zero.
    bool contourInBox(const float* keypoints, const tessera::PixelBox& piBox, uint8_t* mask);

private:
    int32_t canvas_;
    float featherPx_;
    int32_t nv_;
    std::vector<double> uCanon_;   // nv (x, y) pairs
    std::vector<int32_t> lipIdx_;  // anchor keypoint rows
    std::vector<double> W_;        // 2 nv x cols, row-major; empty without the anchor-linear map
    std::vector<double> b_;        // 2 nv
    int32_t cols_ = 0;
    std::vector<uint8_t> raster_;  // polygon fill of the current box
    std::vector<float> dist_;      // distance transform of the current box
    std::vector<float> canvasScratch_;  // feathered contour for contourPi
};

}  // namespace zo
