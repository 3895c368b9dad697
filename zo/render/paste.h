// The paste compositor: puts a rendered face crop back into its avatar frame.
// Each apply scales the crop's three float planes to 0..255, sharpens them
// with an unsharp mask and composites them through the paste mask into an
// RGB24 frame, resampled by the frame's paste matrix with an 8x8 Lanczos
// filter (or, with ZO_PASTE_FAST, bicubic 4x4 or bilinear 2x2).
#pragma once

#include <cstdint>
#include <vector>

namespace zo {

// The manifest's paste parameters.
struct PasteParams {
    float amount = 1.3f;  // unsharp amount
    float sigma = 2.0f;   // Gaussian sigma of the unsharp mask
    int32_t ksize = 13;   // Gaussian kernel size, odd
};

// The frame pixels one apply can change: columns x0..x1, rows y0..y1.
struct PasteBox {
    int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

class Paste {
public:
    // Takes over the side x side mask. Reads ZO_PASTE_FAST (executor mode)
    // and ZO_PASTE_KSIZE (a smaller odd kernel). Throws std::runtime_error
    // "paste: ..." for a bad mask size, side, ksize or sigma.
    Paste(std::vector<uint8_t> mask, int32_t side, const PasteParams& params);
    ~Paste();
    Paste(const Paste&) = delete;
    Paste& operator=(const Paste&) = delete;

    // Composites crop (three side x side float planes R, G, B, each value
    // multiplied by scale) into the width x height RGB24 frame in place. m is
    // the 2x3 affine m0..m5 from crop (x, y) to frame (X, Y) =
    // (m0 x + m1 y + m2, m3 x + m4 y + m5). Only pixels inside the crop's
    // footprint change; a singular matrix or a footprint outside the frame
    // leaves it untouched. Throws "paste: side > 1024" for a larger crop.
    // Calls on one compositor must not overlap.
    void apply(const float* crop, float scale, const float* m, uint8_t* frame, int32_t width, int32_t height);

    // The box apply with matrix m reads and writes in a width x height frame
    // (the crop's footprint with the filter's reach, clipped to the frame);
    // false when it leaves the frame untouched.
    bool footprint(const float* m, int32_t width, int32_t height, PasteBox& box) const;

    int32_t side() const { return side_; }
    int32_t ksize() const { return ksize_; }
    // 0 Lanczos 8x8, 1 bicubic 4x4, 2 bilinear 2x2.
    int32_t mode() const { return mode_; }

private:
    void sharpenAndComposite(const float* crop, float scale, uint8_t* frame, int32_t width, int32_t x0, int32_t x1,
                             int32_t y0, int32_t y1, double b, double d, double tx, double ty);
    void sharpenBand(const float* crop, float scale, int32_t ya, int32_t yb);
    void compositeScalarRow(uint8_t* frameRow, int32_t x0, int32_t x1, int32_t rowX, int32_t rowY) const;

    int32_t side_;
    int32_t ksize_;
    int32_t padded_;  // side + ksize - 1
    float amount_;
    int32_t mode_;
    std::vector<uint8_t> mask_;
    std::vector<float> gauss_;      // ksize normalised Gaussian weights
    std::vector<float> lanczos_;    // 32 phases x 8 taps
    std::vector<float> bilinear_;   // 32 phases x 2 taps
    std::vector<float> bicubic_;    // 32 phases x 4 taps
    std::vector<float> planes_[3];  // modes 1 and 2: the sharpened R, G, B planes
    std::vector<float> cols_;       // mode 0: the sharpened R, G, B planes column-major, zero border
    std::vector<uint8_t> maskPad_;  // mode 0: the mask inside a one-pixel zero border
    std::vector<int32_t> reach_;    // per 8 crop rows: the columns [first, end) the composite can read
    std::vector<int32_t> colX_, colY_;
};

// The filter tables, as the compositor builds them.
std::vector<float> pasteLanczosTable();
std::vector<float> pasteBilinearTable();
std::vector<float> pasteBicubicTable();

}  // namespace zo
