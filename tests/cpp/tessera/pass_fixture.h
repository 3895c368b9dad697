// A small synthetic teeth bank, head and frames built in memory.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "zo/tessera/teeth_pass.h"

namespace zo::tessera {

// Reaches the pass's private steps and state.
struct TeethPassAccess {
    // Forwards to the pass's private retrieve with the frame's RGB, its pi mask and the shift (dy,
    // dx). The result is the selected donor list.
    static std::vector<int32_t> retrieve(TeethPass& p, const uint8_t* rgb, const uint8_t* mask, int32_t dy,
                                         int32_t dx) {
        return p.retrieve(rgb, mask, dy, dx);
    }
    static void buildQuery(TeethPass& p, const uint8_t* rgb, const uint8_t* mask, int32_t dy, int32_t dx, Query& q) {
        p.buildQuery(rgb, mask, dy, dx, q);
    }
    // Fills the query's per-donor list scores. listScore then reads them back from the pass's
    // state, so listScore is only meaningful after this call.
    static void buildQueryList(TeethPass& p, const uint8_t* rgb, const Query& q) { p.buildQueryList(rgb, q); }
    static float listScore(const TeethPass& p, int32_t d) { return p.listScore(d); }
    static float denseScore(const TeethPass& p, int32_t d, const uint8_t* rgb, const Query& q) {
        // Scores donor d against the query window at (top, left). Rows are strided by the canvas
        // width, and only rows rowFirst to rowEnd of the weight map are used.
        return p.denseScore(d, rgb, q.top, q.left, p.stamp.canvas_w, q.weights, q.rowFirst, q.rowEnd);
    }
    // Runs selection on caller-built stage-one and stage-two scores, one entry per donor. This
    // isolates ordering from scoring.
    static std::vector<int32_t> select(const TeethPass& p, const std::vector<float>& s1, const std::vector<float>& s2) {
        return p.selectDonors(s1, s2);
    }
    static void donorPlanes(const TeethPass& p, int32_t d, uint16_t* out) { p.donorPlanes(d, out); }
    // Writes the result for the held frame into r. look is an optional lookahead donor list and
    // may be null.
    static void emit(TeethPass& p, const TeethPass::Pending& pending, const std::vector<int32_t>* look,
                     FrameResult& r) {
        p.emit(pending, look, r);
    }
    // Returns a mutable reference, so tests can read or overwrite the held frame's fields.
    static TeethPass::Pending& pending(TeethPass& p) { return p.pending; }
    static const std::vector<int32_t>& donorDx(const TeethPass& p) { return p.donorDx; }
    static const std::vector<int32_t>& donorDy(const TeethPass& p) { return p.donorDy; }
    static const std::vector<uint16_t>& thumbIndex(const TeethPass& p) { return p.thumbIndex; }
    static const std::vector<float>& prevWeights(const TeethPass& p) { return p.prevWeights; }
    // Mutable references to the hysteresis and config state, for tests that adjust a live pass.
    static std::vector<int32_t>& prevDonors(TeethPass& p) { return p.prevDonors; }
    static int32_t& prevFrame(TeethPass& p) { return p.prevFrame; }
    static HeadConfig& config(TeethPass& p) { return p.config; }
    static bool exactList(const TeethPass& p) { return p.exactList; }
    static int32_t thumbH(const TeethPass& p) { return p.thumbH; }
    static int32_t thumbW(const TeethPass& p) { return p.thumbW; }
};

}  // namespace zo::tessera

namespace teethtest {

using zo::tessera::BankArrays;
using zo::tessera::GeometryStamp;
using zo::tessera::HeadConfig;
using zo::tessera::HeadWeights;

// canvas 64, a 24 x 16 window at (20, 36), pad 4, band rows 4..12 and
// columns 4..20, margin 2: stored patches of 12 rows by 20 columns.
inline GeometryStamp smallStamp() { return {64, 64, 20, 36, 24, 16, 4, 4, 12, 4, 20, 2}; }

// The canonical centre is the window's middle: 20 + 24 / 2 = 32 and 36 + 16 / 2 = 44. The track
// holds n stored patches of 12 * 20 * 3 bytes; four donors make 2880 bytes. Each centre lies
// within ±3 of canon, and apertures cycle 0.3, 0.35 to 0.5. A fixed seed makes each bank
// reproducible.
inline BankArrays smallBank(int n, unsigned seed = 1, GeometryStamp s = smallStamp()) {
    BankArrays b;
    b.stamp = s;
    b.nDonors = n;
    b.canon[0] = s.window_x0 + s.window_w / 2.0;
    b.canon[1] = s.window_y0 + s.window_h / 2.0;
    std::mt19937 rng(seed);
    const size_t image = size_t(s.storedH()) * size_t(s.storedW()) * 3;
    b.trackBytes.resize(size_t(n) * image);
    // 120 + rng() % 136 keeps every byte within 120..255.
    for (auto& v : b.trackBytes) v = uint8_t(120 + rng() % 136);  // mostly bright, untinted-ish
    for (int d = 0; d < n; ++d) {
        b.cent.push_back(b.canon[0] + double(int(rng() % 7) - 3));
        b.cent.push_back(b.canon[1] + double(int(rng() % 7) - 3));
        b.aperture.push_back(0.3 + 0.05 * (d % 5));
    }
    return b;
}

// Fills each weight and bias vector with normal draws of deviation 0.3. Weights are sized as
// outputs times inputs times 9. With synthesis false the syn vectors stay empty.
inline HeadWeights randomHead(unsigned seed = 2, bool synthesis = true) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.3f);
    auto fill = [&](std::vector<float>& v, size_t n) {
        v.resize(n);
        for (float& x : v) x = g(rng);
    };
    HeadWeights w;
    fill(w.cand0Weight, 16 * 7 * 9);
    fill(w.cand0Bias, 16);
    fill(w.cand2Weight, 16 * 16 * 9);
    fill(w.cand2Bias, 16);
    fill(w.cand4Weight, 16 * 9);
    fill(w.cand4Bias, 1);
    if (synthesis) {
        fill(w.syn0Weight, 16 * 3 * 9);
        fill(w.syn0Bias, 16);
        fill(w.syn2Weight, 16 * 9);
        fill(w.syn2Bias, 1);
    }
    return w;
}

inline HeadConfig smallConfig(int kshort = 6, int K = 3) {
    HeadConfig c;
    c.kshort = kshort;
    c.aperture_tol = 0.5;
    c.cut = 5;
    c.K = K;
    c.hysteresis = 2;
    c.lookahead = 2;
    return c;
}

// A canvas frame with a bright mouth and its pi mask (an ellipse around
// (cx, cy), bytes 255 inside, a 127 ring outside it).
struct Frame {
    std::vector<uint8_t> rgb, mask;
};

// The ellipse has semi-axes 9 in x and 5 in y, centred on (cx, cy). Inside it, pixels are bright
// and near-grey, with green and blue pulled down a little. Outside, pixels take a reddish colour,
// and only 1 < r <= 1.6 gets the 127 ring. Everything else in the mask stays 0. The seed fixes all
// pixel values.
inline Frame mouthFrame(const GeometryStamp& s, double cx, double cy, unsigned seed) {
    std::mt19937 rng(seed);
    Frame f;
    const size_t P = size_t(s.canvas_w) * s.canvas_h;
    f.rgb.resize(P * 3);
    f.mask.assign(P, 0);
    for (int y = 0; y < s.canvas_h; ++y)
        for (int x = 0; x < s.canvas_w; ++x) {
            const double ex = (x - cx) / 9.0, ey = (y - cy) / 5.0, r = ex * ex + ey * ey;
            uint8_t* px = &f.rgb[(size_t(y) * s.canvas_w + x) * 3];
            if (r <= 1.0) {
                const uint8_t v = uint8_t(150 + rng() % 100);
                px[0] = v, px[1] = uint8_t(v - rng() % 10), px[2] = uint8_t(v - rng() % 20);
                f.mask[size_t(y) * s.canvas_w + x] = 255;
            } else {
                px[0] = uint8_t(170 + rng() % 20), px[1] = uint8_t(100 + rng() % 20), px[2] = uint8_t(90 + rng() % 20);
                if (r <= 1.6) f.mask[size_t(y) * s.canvas_w + x] = 127;
            }
        }
    return f;
}

}  // namespace teethtest
