// Composing one held frame: the donor list (carried-over donors, the next
// frame's candidates, the frame's own), the donors' placed planes, the blend
// head, and the window written back over the frame's own bytes by its mask.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "zo/bundle/pool.h"
#include "zo/tessera/teeth_pass.h"

namespace zo::tessera {

namespace {

// Entry v = v / 255 in single precision.
const float* byteToUnit() {
    // The table is filled exactly once, even when first called from several threads at the same
    // time.
    static float table[256];
    static std::once_flag once;
    std::call_once(once, [] {
        for (int v = 0; v < 256; ++v) table[v] = float(v) / 255.0f;
    });
    return table;
}

bool contains(const std::vector<int32_t>& v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The count is clamped to [0, size], so n <= 0 gives an empty list and n > size gives the whole
// vector.
std::vector<int32_t> firstN(const std::vector<int32_t>& v, int32_t n) {
    return {v.begin(), v.begin() + std::clamp<int64_t>(n, 0, int64_t(v.size()))};
}

}  // namespace

// Builds the donor list, lays each donor's stored image into unit-float planes shifted for this
// frame, runs the blend head against the frame's own window, records synth statistics and the
// donors to carry over, then writes the window back, mixing frame and blend by the frame's mask.
void TeethPass::emit(const Pending& p, const std::vector<int32_t>* lookahead, FrameResult& result) {
    result.pixels.clear();
    result.skipped = false;
    result.note.clear();
    // A pending frame that failed earlier is emitted as skipped, with its note and no pixels.
    if (!p.ok) {
        result.skipped = true;
        result.note = p.note;
        result.donorsUsed = 0;
        return;
    }

    // A count of 0 or less gives an empty list, never a negative one.
    const std::vector<int32_t> cur = firstN(p.candidates, config.K);
    const std::vector<int32_t> look =
        lookahead && config.useLookahead ? firstN(*lookahead, config.lookahead) : std::vector<int32_t>{};
    // rest holds the current candidates not already in the lookahead list, keeping their order.
    std::vector<int32_t> rest;
    for (int32_t d : cur)
        if (!contains(look, d)) rest.push_back(d);
    std::vector<int32_t> list;
    // Without donors carried from the directly preceding frame, the list is lookahead then rest.
    // Otherwise carried donors come first. Example: prevDonors {4, 7} from frame 9, frame 10, look
    // {7, 2}, rest {5}, K 3 gives {4, 7, 2, 5}, cut to {4, 7, 2}.
    if (prevDonors.empty() || prevFrame != p.frame - 1) {
        list = look;
        list.insert(list.end(), rest.begin(), rest.end());
    } else {
        list = prevDonors;
        for (int32_t d : look)
            if (!contains(prevDonors, d)) list.push_back(d);
        for (int32_t d : rest)
            if (!contains(prevDonors, d)) list.push_back(d);
    }
    list = firstN(list, config.K);
    const int32_t D = int32_t(list.size());

    checkReadRect(stamp.window_y0, stamp.window_x0, "emit");
    const float* unit = byteToUnit();
    const size_t P = size_t(winH) * winW;
    const size_t cw = size_t(stamp.canvas_w);
    const int64_t pad = stamp.pad;
    // Clamps pad + offset - frameShift to [0, 2 * pad], then subtracts pad, so each shift lies in
    // [-pad, pad]. Example: pad 8, offset 5, frameShift -6 gives 19, clamped to 16, so the shift
    // is 8.
    auto shiftOf = [&](int32_t offset, int32_t frameShift) {
        return int32_t(std::min<int64_t>(2 * pad, std::max<int64_t>(0, pad + int64_t(offset) - frameShift)) - pad);
    };
    std::vector<int32_t> sY(static_cast<size_t>(D)), sX(static_cast<size_t>(D));
    for (int32_t i = 0; i < D; ++i) {
        sY[size_t(i)] = shiftOf(donorDy[size_t(list[size_t(i)])], p.shiftDy);
        sX[size_t(i)] = shiftOf(donorDx[size_t(list[size_t(i)])], p.shiftDx);
    }
    // Maps a window row or column to the donor's stored image, moved by its shift and offset by
    // the band origin and shift margin.
    auto storedRow = [&](int32_t i, int32_t y) { return y + sY[size_t(i)] - stamp.band_r0 + stamp.shift_margin; };
    auto storedCol = [&](int32_t i, int32_t x) { return x + sX[size_t(i)] - stamp.band_c0 + stamp.shift_margin; };
    auto covers = [&](int32_t i, int32_t y, int32_t x) {
        const int32_t r = storedRow(i, y), c = storedCol(i, x);
        return r >= 0 && r < storedH && c >= 0 && c < storedW;
    };

    // Donor i owns 3 * P floats: three planes of P values, one per byte channel. Pixels the
    // shifted donor does not cover get 0.
    std::vector<float> cands(size_t(D) * 3 * P);
    // Each worker writes only its own donors' slices of cands, so no lock is needed.
    pool::parallelFor(uint64_t(D), 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            const uint8_t* patch = bankBytes.data() + size_t(list[i]) * storedH * storedW * 3;
            float* planes = cands.data() + i * 3 * P;
            for (int32_t y = 0; y < winH; ++y) {
                const int32_t r = storedRow(int32_t(i), y);
                const bool rowIn = r >= 0 && r < storedH;
                for (int32_t x = 0; x < winW; ++x) {
                    const int32_t c = storedCol(int32_t(i), x);
                    const size_t at = size_t(y) * winW + x;
                    if (rowIn && c >= 0 && c < storedW) {
                        const uint8_t* px = patch + (size_t(r) * storedW + c) * 3;
                        planes[at] = unit[px[0]];
                        planes[P + at] = unit[px[1]];
                        planes[2 * P + at] = unit[px[2]];
                    } else {
                        planes[at] = planes[P + at] = planes[2 * P + at] = unit[0];
                    }
                }
            }
        }
    });

    std::vector<uint8_t> blendMask = bandMask;
    for (int32_t y = 0; y < stamp.band_r0; ++y)
        for (int32_t x = stamp.band_c0; x < stamp.band_c1; ++x) {
            if (!p.mask[size_t(stamp.window_y0 + y) * cw + size_t(stamp.window_x0 + x)]) continue;
            bool all = true;
            // A pixel joins the blend mask only if the frame's mask is nonzero there and every
            // listed donor covers it; with D = 0 the check passes trivially.
            for (int32_t i = 0; i < D && all; ++i) all = covers(i, y, x);
            if (all) blendMask[size_t(y) * winW + x] = 1;
        }

    std::vector<float> query(3 * P);
    pool::parallelFor(uint64_t(winH), 8, [&](uint64_t begin, uint64_t end) {
        for (uint64_t y = begin; y < end; ++y)
            for (int32_t x = 0; x < winW; ++x) {
                const uint8_t* px = p.rgb.data() + 3 * ((size_t(stamp.window_y0) + y) * cw + size_t(stamp.window_x0 + x));
                const size_t at = y * winW + x;
                for (int c = 0; c < 3; ++c) query[c * P + at] = unit[px[c]];
            }
    });

    std::vector<float> blended, weights;
    // weights holds a plane per donor followed by one more plane at offset D * P, read below as
    // the synth weight.
    headForward(cands, D, query, blendMask, &blended, &weights);

    uint64_t count = 0;
    double sum = 0.0, mx = 0.0;
    const float* synth = weights.data() + size_t(D) * P;
    for (size_t i = 0; i < P; ++i)
        if (blendMask[i]) {
            ++count;
            sum += double(synth[i]);
            mx = std::max(mx, double(synth[i]));
        }
    // Statistics cover only blend-mask pixels; with none, neither result's synth fields nor the
    // pass totals change.
    if (count > 0) {
        result.synthMean = float(sum / double(count));
        result.synthMax = float(mx);
        synthFrames += 1;
        synthPixels += int64_t(count);
        synthMeanSum += sum / double(count);
        if (mx > synthMax) synthMax = mx;
    }

    // Each donor's total weight is negated, so an ascending order by key ranks the donor with the
    // most weight first.
    std::vector<float> negMass(static_cast<size_t>(D));
    pool::parallelFor(uint64_t(D), 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            float mass = 0.0f;
            for (size_t j = 0; j < P; ++j) mass += weights[i * P + j];
            negMass[i] = -mass;
        }
    });
    const std::vector<int32_t> order = stableOrderByKey(negMass);
    prevDonors.clear();
    // The top hysteresis donors become prevDonors, used only if the next emitted frame is p.frame
    // + 1.
    for (int32_t j = 0; j < std::min(config.hysteresis, D); ++j) prevDonors.push_back(list[size_t(order[size_t(j)])]);
    prevFrame = p.frame;

    result.pixels.assign(P * 3, 0);
    pool::parallelFor(uint64_t(winH), 4, [&](uint64_t begin, uint64_t end) {
        for (uint64_t y = begin; y < end; ++y)
            for (int32_t x = 0; x < winW; ++x) {
                const size_t at = y * winW + x;
                // alpha is mask / 255. Example: mask 128 with query 0.2 and blend 0.6 gives about
                // 0.401, so the byte is 102; where the mask is 0, the frame's own bytes return
                // unchanged.
                const float alpha =
                    float(p.mask[(size_t(stamp.window_y0) + y) * cw + size_t(stamp.window_x0 + x)]) / 255.0f;
                for (int c = 0; c < 3; ++c) {
                    float v = (1.0f - alpha) * query[c * P + at] + alpha * blended[c * P + at];
                    v = v > 0.0f ? v : 0.0f;  // NaN to 0
                    v = v < 1.0f ? v : 1.0f;
                    result.pixels[at * 3 + c] = uint8_t(std::nearbyint(v * 255.0f));
                }
            }
    });
    // donorsUsed is the length of the final list, at most K.
    result.donorsUsed = D;
}

}  // namespace zo::tessera
