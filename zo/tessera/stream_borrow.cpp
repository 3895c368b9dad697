/*
 * Feeds the teeth pass from a live stream. The constructor checks the pass's geometry against the
 * pi, chooses the lip contour or the pi ellipse as the mask source, sizes one canvas of RGB bytes
 * and one of mask bytes, and fixes the read rectangle. Each push turns the frame's pixels into the
 * shared rgb buffer. pushBytes then draws the mask and shift into the shared mask buffer and hands
 * both to the pass, which answers one frame late. writeBackRgba copies an emitted window back into
 * the canvas-sized image, and writeBackWindow adds its change to that image.
 */
#include "zo/tessera/stream_borrow.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "zo/bundle/pool.h"
#include "zo/render/log.h"
#include "zo/simd/teeth_kernels.h"
#include "zo/zo.h"

namespace zo::tessera {

StreamBorrow::StreamBorrow(const BankArrays& bank, const HeadWeights& head, const HeadConfig& config,
                           const UnifiedPi& unifiedPi, const std::string& lipTemplateText)
    : pass(bank, head, config), pi(unifiedPi) {
    // The pass has already validated the stamp, so these checks only tie it to the square canvas
    // and the pi this stream was given.
    const GeometryStamp& s = pass.geometry();
    if (s.canvas_w != s.canvas_h)
        throw std::runtime_error("teeth stream: non-square compose canvas " + std::to_string(s.canvas_w) + "x" +
                                 std::to_string(s.canvas_h) + " \u2014 zo_core renders a square crop");
    if (pi.canvas != s.canvas_w)
        throw std::runtime_error("teeth stream: manifest pi canvas " + std::to_string(pi.canvas) +
                                 " != bank compose canvas " + std::to_string(s.canvas_w) +
                                 " \u2014 refusing to compose a mouth on a canvas the stamp does not name");
    canvas = s.canvas_w;
    canonX = bank.canon[0];
    canonY = bank.canon[1];
    // An empty template text is the only case that leaves lipMap null. That null is what sends
    // pushBytes to the pi ellipse for the whole session.
    if (!lipTemplateText.empty()) {
        LipMap::load(lipMap, lipTemplateText, canvas);
        std::fprintf(logStream(),
                     "[borrow] delivery mask: LIP CONTOUR (%d verts, feather %.1f px) \u2014 the ellipse is not "
                     "reachable in this session\n",
                     lipMap->vertexCount(), double(lipMap->featherPx()));
    } else {
        std::fprintf(stderr,
                     "[borrow] !!! delivery mask: ELLIPSE \u2014 this bundle carries no %s, so it serves the "
                     "over-covering elliptical mask the contour replaces. BACKFILL IT: "
                     "models/morvane-2/tools/bake_lip_templates\n",
                     "lip_template.v1.json");
    }
    // Both buffers are sized once and reused by every frame. Bytes that a push never rewrites keep
    // their earlier value, or zero before the first frame.
    rgb.assign(size_t(canvas) * canvas * 3, 0);
    mask.assign(size_t(canvas) * canvas, 0);
    // The ROI is on unless the variable is set and begins with '0'. When it is off, the four roi
    // bounds stay 0, and push converts the whole canvas instead.
    const char* roi = zo_win_getenv_u8("ZO_TESS_CPU_ROI");
    if (!(roi && roi[0] == '0')) pass.cpuRoi(roiY0, roiY1, roiX0, roiX1);
}

bool StreamBorrow::push(const float* crop, const float* keypoints, FrameResult& out) {
    const size_t plane = size_t(canvas) * canvas;
    // Only the window grown by pad is converted. checkReadRect refuses any read outside that
    // rectangle, so stale bytes beyond it are never used.
    if (roiY1 > roiY0 && roiX1 > roiX0) {
        for (int32_t y = roiY0; y < roiY1; ++y)
            for (int c = 0; c < 3; ++c)
                simd::planeToInterleavedBytes(crop + c * plane + size_t(y) * canvas + roiX0,
                                              rgb.data() + 3 * (size_t(y) * canvas + roiX0) + c,
                                              uint64_t(roiX1 - roiX0));
    } else {
        // Converts the whole canvas, one channel at a time, in parallel chunks of 4096 pixels.
        for (int c = 0; c < 3; ++c)
            pool::parallelFor(plane, 4096, [&](uint64_t begin, uint64_t end) {
                for (uint64_t i = begin; i < end; ++i) rgb[3 * i + c] = simd::toByte(crop[c * plane + i]);
            });
    }
    return pushBytes(keypoints, out);
}

bool StreamBorrow::pushRgba(const uint8_t* rgba, const float* keypoints, FrameResult& out) {
    const size_t plane = size_t(canvas) * canvas;
    // Unlike push, this always converts the whole canvas and ignores the ROI.
    for (size_t i = 0; i < plane; ++i)
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = rgba[4 * i + c];
    return pushBytes(keypoints, out);
}

bool StreamBorrow::pushBytes(const float* keypoints, FrameResult& out) {
    int32_t shift[2] = {0, 0};
    // With no pi, shift is passed as nullptr, and the pass then derives its shift from the
    // centroid of the mask.
    const bool havePi = lipMap ? lipMap->contourPi(keypoints, pi, canonX, canonY, mask.data(), shift[0], shift[1])
                               : pi.framePi(keypoints, canonX, canonY, mask.data(), shift[0], shift[1]);
    const bool emitted = pass.push(frameIndex, rgb.data(), mask.data(), havePi ? shift : nullptr, out);
    // Counts every push, whether or not a frame was emitted, so the index names the frame just
    // pushed.
    frameIndex += 1;
    return emitted;
}

bool StreamBorrow::flush(FrameResult& out) { return pass.flush(out); }

void StreamBorrow::writeBackRgba(uint8_t* rgba, const FrameResult& result) const {
    if (result.skipped) return;
    const GeometryStamp& s = pass.geometry();
    // A window of the wrong size is skipped silently here, whereas writeBackWindow throws.
    if (result.pixels.size() != size_t(s.window_w) * s.window_h * 3) return;
    for (int32_t j = 0; j < s.window_h; ++j)
        for (int32_t l = 0; l < s.window_w; ++l) {
            // Window pixel (j, l) lands at canvas pixel (window_y0 + j, window_x0 + l). Alpha is
            // forced to 255.
            uint8_t* px = rgba + 4 * (size_t(s.window_y0 + j) * canvas + size_t(s.window_x0 + l));
            const uint8_t* src = result.pixels.data() + 3 * (size_t(j) * s.window_w + l);
            px[0] = src[0], px[1] = src[1], px[2] = src[2], px[3] = 255;
        }
}

const float* writeBackLut() {
    static float table[256];
    static std::once_flag once;
    // call_once fills the table a single time, even when several threads ask for it at once.
    std::call_once(once, [] {
        const float r = 1.0f / 255.0f;
        for (int i = 0; i < 256; ++i) table[i] = float(i) * r;
    });
    return table;
}

void writeBackWindow(float* crop, int32_t canvas, const FrameResult& result, const StreamBorrow& borrow) {
    if (result.skipped) return;
    const GeometryStamp& s = borrow.teethPass().geometry();
    const size_t want = size_t(s.window_w) * s.window_h * 3;
    if (result.pixels.size() != want)
        throw std::runtime_error("teeth stream: window " + std::to_string(result.pixels.size()) +
                                 " bytes does not match the stamp window " + std::to_string(s.window_h) + "x" +
                                 std::to_string(s.window_w) + " \u2014 refusing to write back");
    const float* lut = writeBackLut();
    const size_t plane = size_t(canvas) * canvas;
    std::vector<uint8_t> row(size_t(s.window_w) * 3);
    for (int c = 0; c < 3; ++c)
        for (int32_t j = 0; j < s.window_h; ++j) {
            float* seg = crop + c * plane + size_t(s.window_y0 + j) * canvas + s.window_x0;
            // row receives the bytes the current floats convert to (the "old" bytes), at a stride
            // of 3, so only row[3*l] is read. Example: seg 0.5 with old byte 128 (0.50196) and new
            // byte 140 (0.54902) gives 0.5 + 0.04706 = 0.54706.
            simd::planeToInterleavedBytes(seg, row.data(), uint64_t(s.window_w));
            for (int32_t l = 0; l < s.window_w; ++l) {
                const uint8_t fresh = result.pixels[3 * (size_t(j) * s.window_w + l) + c];
                const float v = (lut[fresh] - lut[row[3 * size_t(l)]]) + seg[l];
                // Comparisons with NaN are false, so a NaN falls to 0.
                seg[l] = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN to 0
            }
        }
}

}  // namespace zo::tessera
