// The teeth borrow as the live pipeline drives it: each rendered float crop
// becomes the interleaved bytes the teeth pass reads, gets its pi mask and
// shift from the frame's keypoints (through the bundle's lip contour when it
// has a lip template, else the pi ellipse alone), and is pushed into the
// pass; an emitted window is written back into the crop it belongs to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zo/render/lip_map.h"
#include "zo/tessera/teeth_pass.h"
#include "zo/tessera/unified_pi.h"

namespace zo::tessera {

class StreamBorrow {
public:
    // Builds the pass and chooses the delivery mask; throws the pass's
    // refusals, "teeth stream: " texts for a canvas that is not square or
    // that the pi was not built for, and the lip map's refusals.
    StreamBorrow(const BankArrays& bank, const HeadWeights& head, const HeadConfig& config, const UnifiedPi& pi,
                 const std::string& lipTemplateText);

    // crop: three canvas x canvas float planes (R, G, B); keypoints: 63
    // floats. True when the pass emitted the previous frame into `out`.
    bool push(const float* crop, const float* keypoints, FrameResult& out);
    bool flush(FrameResult& out);

    // Interleaved four-byte pixels instead of float planes (the fourth byte
    // of each is ignored); the same from the pi step on.
    bool pushRgba(const uint8_t* rgba, const float* keypoints, FrameResult& out);
    // The composed window into four-byte pixels of the canvas (fourth byte
    // 255); a skipped result changes nothing.
    void writeBackRgba(uint8_t* rgba, const FrameResult& result) const;
    // Slots on an accelerator and the executor's name: this borrow runs on
    // the CPU only.
    int32_t acceleratorSlots() const { return 0; }
    const char* executorName() const { return "cpu"; }

    const TeethPass& teethPass() const { return pass; }
    bool lipContour() const { return lipMap != nullptr; }
    int32_t nextFrameIndex() const { return frameIndex; }

private:
    friend struct StreamBorrowAccess;

    TeethPass pass;
    UnifiedPi pi;
    std::unique_ptr<LipMap> lipMap;
    double canonX = 0, canonY = 0;
    int32_t canvas = 0;
    int32_t frameIndex = 0;
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> mask;
    int32_t roiY0 = 0, roiY1 = 0, roiX0 = 0, roiX1 = 0;

    bool pushBytes(const float* keypoints, FrameResult& out);
};

// 256 floats, entry i = i x float(1/255) (entry 255 is exactly 1).
const float* writeBackLut();

// Adds the composed window's change, in bytes, to the crop's window (three
// planes with rows of `canvas` floats): v' = (lut[new] - lut[old]) + v,
// clamped to [0, 1] (NaN to 0), where old is the byte v rounds to. A skipped
// result changes nothing; a window of another size is refused before any
// value changes.
void writeBackWindow(float* crop, int32_t canvas, const FrameResult& result, const StreamBorrow& borrow);

}  // namespace zo::tessera
