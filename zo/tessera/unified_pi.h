// The pi: the mouth region of a rendered crop as a feathered elliptical
// mask, drawn frame by frame from the lip rows of the driving keypoints with
// the geometry the bundle was baked with (the manifest's "unified" block).
//
// Two ellipses make it. The lip ellipse sits `down` below the lips' mean,
// its half axes the lips' spread plus the pads (grown, with corner recovery,
// until every lip point lies at least halfway into the feather band). The
// gate ellipse sits on the mean, its half axes the spread times
// `propGateScale`, and counts only as far as the lips are open vertically.
// A normalised coordinate v lands on pixel (v + 1)(canvas - 1)/2.
//
// A UnifiedPi is a value: immutable after construction, its const
// operations safe on several threads at once (each with its own buffers).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zo::tessera {

struct EllipseParams {
    float cx = 0, cy = 0;  // centre, normalised units
    float ax = 0, ay = 0;  // half axes, normalised units
    float radiusPx = 0;    // feather factor sqrt(ax * ay) * 256
};

// A half-open pixel box [x0, x1) x [y0, y1).
struct PixelBox {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// One of the corpus pi geometries a reference bank may have been cut with.
struct CorpusPiGeometry {
    const char* name;
    float padX, padY, down;
};
extern const CorpusPiGeometry corpusPiGeometries[3];

// Calls body(begin, end) over disjoint ranges that together cover
// [0, count), on any threads, and returns when all have finished. An empty
// runner runs the body once over everything on the calling thread.
using ParallelRunner =
    std::function<void(uint64_t count, const std::function<void(uint64_t begin, uint64_t end)>& body)>;

class UnifiedPi {
public:
    static constexpr int32_t kKeypointRows = 21;

    // Reads the "unified" block of the manifest text for an engine that
    // renders on `canvas` x `canvas` crops; throws std::runtime_error with a
    // "teeth-pi: " (or the JSON reader's / key lookup's "teeth: ") text.
    UnifiedPi(const std::string& manifestText, int32_t canvas);

    // Lip and gate ellipses of a frame (63 keypoint floats). The gate's
    // factor (0 closed .. 1 open) goes to `gate`.
    EllipseParams lipEllipse(const float* keypoints) const;
    EllipseParams gateEllipse(const float* keypoints, float& gate) const;

    // One feathered ellipse over the whole canvas x canvas float plane: half
    // axes max(spread + pad, floor) * scale, centre (mean x, mean y + down).
    void rasterEllipse(const float* keypoints, float padX, float padY, float floorX, float floorY, float scale,
                       float down, float* plane) const;

    // The frame's pi mask over the whole canvas x canvas byte mask.
    void maskBytes(const float* keypoints, uint8_t* mask) const;

    // The box holding every non-zero byte of the frame's pi mask (the union of
    // both ellipses' boxes), within 0..canvas.
    PixelBox ellipseBox(const float* keypoints) const;
    // The box of one ellipse alone.
    PixelBox ellipsePixelBox(const EllipseParams& e) const;

    // Zeroes the mask and computes the pi bytes inside ellipseBox only; the
    // bytes equal those of maskBytes.
    void maskInBox(const float* keypoints, uint8_t* mask) const;

    // Fills the mask with the frame's pi and measures its shift from the
    // canonical centroid (cx, cy): the rounded (ties to even) offset of the
    // centroid of the bytes of 128 or more. False, with both shifts left as
    // they were, when there is no such byte.
    bool framePi(const float* keypoints, double cx, double cy, uint8_t* mask, int32_t& rowShift,
                 int32_t& colShift) const;

    // The mean pi centroid (x column, y row) over n frames of 63 floats;
    // frames with an empty pi are left out. Throws when every pi is empty.
    void canonicalCentroid(const float* sourceKeypoints, int32_t n, double& outX, double& outY,
                           const ParallelRunner& runner = {}) const;

    // The manifest's pi geometry with the pads and `down` of the corpus
    // geometry whose mean centroid over the source keypoints lands on the
    // bank's c_canon (within 8 px, the runner-up at least 3 px farther).
    // The geometry's name goes to *outName when one is given.
    static UnifiedPi identifyBankFrame(const std::string& manifestText, int32_t canvas, const float* sourceKeypoints,
                                       int32_t n, double cCanonX, double cCanonY, std::string* outName = nullptr,
                                       const ParallelRunner& runner = {});

    // The centroid (column, row) of the bytes of 128 or more, over the whole
    // mask or inside a box; false when there is none.
    bool maskCentroid(const uint8_t* mask, double& x, double& y) const;
    bool maskCentroidInBox(const uint8_t* mask, const PixelBox& box, double& x, double& y) const;

    // Bounds a canvas x canvas float mask by the frame's pi, into bytes:
    // round(min(mask, pi value) * 255), ties to even.
    void clipMask(const float* keypoints, const float* floatMask, uint8_t* out) const;

    int32_t canvas;
    std::string mode;
    bool cornerRecovery = false;
    float propGateScale = 0;
    std::vector<int32_t> lipIdx;
    float padX = 0, padY = 0, down = 0;
    std::vector<float> gridX, gridY;

private:
    struct LipStats;
    bool stats(const float* keypoints, LipStats& s) const;
    float pixelValue(const EllipseParams& lip, const EllipseParams& gate, float gateFactor, int32_t row,
                     int32_t col) const;
    // Both ellipses and the gate factor; false when a lip row holds a number
    // that is not finite (the frame has no pi).
    bool planes(const float* keypoints, EllipseParams& lip, EllipseParams& gate, float& gateFactor) const;
    void clear(uint8_t* mask) const;
};

// The corpus geometry of three (distance, row) candidates: the nearest
// within 8 px whose runner-up is at least 3 px farther; `candidates` is
// ordered nearest first (ties keep table order) and the refusal texts name
// c_canon and every candidate.
struct CorpusCandidate {
    double distance;
    int row;
};
int pickCorpusGeometry(std::vector<CorpusCandidate> candidates, double cCanonX, double cCanonY);

}  // namespace zo::tessera
