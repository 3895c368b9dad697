// Donor retrieval: thumbnails rank every donor, the best kshort are scored
// again at full resolution in exact fp16 arithmetic, and the final K are
// taken in that order among donors of similar aperture.
#include <algorithm>
#include <cmath>

#include "zo/bundle/pool.h"
#include "zo/simd/teeth_kernels.h"
#include "zo/tessera/teeth_pass.h"

namespace zo::tessera {

namespace {

// Two scratch rows per worker thread, grown as needed and kept for the
// thread's life.
struct ScratchRows {
    // p holds per-pixel differences and terms holds their weighted fp16 products; they only grow,
    // so one allocation serves every later score of that size.
    std::vector<float> p, terms;
    void fit(size_t n) {
        if (p.size() < n) {
            p.resize(n);
            terms.resize(n);
        }
    }
};
// Each pool worker has its own rows, so listScore and denseScore can run concurrently without
// sharing buffers.
thread_local ScratchRows tScratch;

}  // namespace

// The window origin is the stamp's window plus the shift, and it is checked before any read. A
// pixel gets weight 1 when its mask is over half and it passes the luma and tint tests. For
// example, R=200, G=190, B=180 gives luma 191.85 and |G-R| = 10.
void TeethPass::buildQuery(const uint8_t* rgb, const uint8_t* mask, int32_t shiftDy, int32_t shiftDx, Query& q) {
    q.top = stamp.window_y0 + shiftDy;
    q.left = stamp.window_x0 + shiftDx;
    checkReadRect(q.top, q.left, "retrieve");
    const size_t P = size_t(winH) * winW;
    const size_t cw = size_t(stamp.canvas_w);
    std::vector<float> planes(3 * P);
    q.weights.assign(P, 0.0f);
    const float lumaMin = float(config.lumaMin), tintMax = float(config.tintMax);
    for (int32_t r = 0; r < winH; ++r)
        for (int32_t c = 0; c < winW; ++c) {
            const size_t at = size_t(q.top + r) * cw + size_t(q.left + c), i = size_t(r) * winW + c;
            const float R = rgb[3 * at], G = rgb[3 * at + 1], B = rgb[3 * at + 2], M = mask[at];
            planes[i] = R / 255.0f;
            planes[P + i] = G / 255.0f;
            planes[2 * P + i] = B / 255.0f;
            const float luma = (R * 0.299f + G * 0.587f) + B * 0.114f;
            q.weights[i] = (M / 255.0f > 0.5f && luma >= lumaMin && std::fabs(G - R) < tintMax) ? 1.0f : 0.0f;
        }
    float sum = 0.0f;
    for (float w : q.weights) sum += w;
    // When too few pixels pass, the colour tests are dropped and the mask alone decides the
    // weight.
    if (sum < float(config.minTeethPixels))
        for (int32_t r = 0; r < winH; ++r)
            for (int32_t c = 0; c < winW; ++c) {
                const float M = mask[size_t(q.top + r) * cw + size_t(q.left + c)];
                q.weights[size_t(r) * winW + c] = M / 255.0f > 0.5f ? 1.0f : 0.0f;
            }
    // Keeps the decayed weights of the previous call where they are larger. For example, with
    // decay 0.8 a pixel weighted 1 last call holds 0.8 now. prevWeights is replaced on every call,
    // so results depend on call order.
    if (!q.weights.empty() && havePrevWeights) {
        const float decay = float(config.maskDecay);
        for (size_t i = 0; i < P; ++i) {
            const float held = decay * prevWeights[i];
            if (held > q.weights[i]) q.weights[i] = held;
        }
    }
    prevWeights = q.weights;
    havePrevWeights = true;
    float total = 0.0f;
    for (float w : q.weights) total += w;
    // A floor of 1 keeps the later division by weightSum finite when no pixel is weighted.
    q.weightSum = std::max(1.0f, total);
    q.rowFirst = 0;
    q.rowEnd = winH;
    // Finds the first and last rows with any nonzero weight, so scoring can skip empty rows; with
    // no such row the whole window is kept.
    int32_t first = -1, last = -1;
    for (int32_t r = 0; r < winH; ++r)
        for (int32_t c = 0; c < winW; ++c)
            if (q.weights[size_t(r) * winW + c] != 0.0f) {  // NaN counts
                if (first < 0) first = r;
                last = r;
                break;
            }
    if (first >= 0) {
        q.rowFirst = first;
        q.rowEnd = last + 1;
    }
    // The RGB planes and the weights are pooled with factor 4 and narrowed to fp16, giving the
    // thumbnail query that is compared with thumbIndex.
    std::vector<float> pooled;
    boxDownsample(planes.data(), 3, winH, winW, 4, pooled);
    q.thumb.resize(pooled.size());
    simd::narrowToHalf(pooled.data(), q.thumb.data(), pooled.size());
    boxDownsample(q.weights.data(), 1, winH, winW, 4, pooled);
    q.thumbWeights.resize(pooled.size());
    simd::narrowToHalf(pooled.data(), q.thumbWeights.data(), pooled.size());
    float tsum = 0.0f;
    for (uint16_t h : q.thumbWeights) tsum += simd::floatOfHalf(h);
    q.thumbWeightSum = std::max(0.0001f, tsum);
}

// A sparse list of the pixels with nonzero weight inside rowFirst..rowEnd: position, the query
// byte times 256 as the row offset into byteDiffLut, and the weight.
void TeethPass::buildQueryList(const uint8_t* rgb, const Query& q) {
    QueryList& l = queryList;
    l.row.clear();
    l.col.clear();
    l.lutR.clear();
    l.lutG.clear();
    l.lutB.clear();
    l.weight.clear();
    const size_t cw = size_t(stamp.canvas_w);
    for (int32_t i = q.rowFirst; i < q.rowEnd; ++i)
        for (int32_t c = 0; c < winW; ++c) {
            const float w = q.weights[size_t(i) * winW + c];
            if (w == 0.0f) continue;  // NaN is listed
            const uint8_t* px = rgb + 3 * (size_t(q.top + i) * cw + size_t(q.left + c));
            l.row.push_back(i);
            l.col.push_back(c);
            l.lutR.push_back(px[0] * 256);
            l.lutG.push_back(px[1] * 256);
            l.lutB.push_back(px[2] * 256);
            l.weight.push_back(w);
        }
    l.count = l.weight.size();
    // The weights are padded with zeros to a multiple of 64 while count keeps the real length; for
    // example, 70 pixels give 128 weights.
    l.weight.resize((l.count + 63) / 64 * 64, 0.0f);
}

// Pixels that fall outside donor d's stored patch are compared with bytes of zero. Each difference
// is the mean of three table lookups, and it is then weighted and narrowed to fp16 in one call
// over the padded length. Only the first count terms are summed.
float TeethPass::listScore(int32_t d) const {
    const QueryList& l = queryList;
    const float* T = byteDiffLut();
    const int32_t rowOff = placedRowOffset(d), colOff = placedColOffset(d);
    const uint8_t* patch = bankBytes.data() + size_t(d) * storedH * storedW * 3;
    ScratchRows& s = tScratch;
    const size_t padded = l.weight.size();
    s.fit(padded);
    for (uint64_t k = 0; k < l.count; ++k) {
        const int32_t sr = l.row[k] + rowOff, sc = l.col[k] + colOff;
        uint8_t dR = 0, dG = 0, dB = 0;
        if (sr >= 0 && sr < storedH && sc >= 0 && sc < storedW) {
            const uint8_t* px = patch + (size_t(sr) * storedW + sc) * 3;
            dR = px[0], dG = px[1], dB = px[2];
        }
        s.p[k] = ((T[l.lutR[k] + dR] + T[l.lutG[k] + dG]) + T[l.lutB[k] + dB]) / 3.0f;
    }
    // Zeros the padding so that the padded call narrows defined values.
    std::fill(s.p.begin() + l.count, s.p.begin() + padded, 0.0f);
    simd::narrowToHalfScaled(s.p.data(), l.weight.data(), s.terms.data(), padded);
    float sum = 0.0f;
    for (uint64_t k = 0; k < l.count; ++k) sum += s.terms[k];
    return sum;
}

// The same score as listScore, computed over every column of the rows rowFirst..rowEnd; colStart
// and colEnd clip to the columns that land inside the stored patch.
float TeethPass::denseScore(int32_t d, const uint8_t* rgb, int32_t top, int32_t left, int32_t canvasW,
                            const std::vector<float>& weights, int32_t rowFirst, int32_t rowEnd) const {
    const float* T = byteDiffLut();
    const int32_t rowOff = placedRowOffset(d), colOff = placedColOffset(d);
    const int32_t colStart = std::max(-colOff, 0), colEnd = std::min(storedW - colOff, winW);
    const uint8_t* patch = bankBytes.data() + size_t(d) * storedH * storedW * 3;
    ScratchRows& s = tScratch;
    s.fit(size_t(winW));
    float sum = 0.0f;
    for (int32_t i = rowFirst; i < rowEnd; ++i) {
        const uint8_t* q = rgb + 3 * (size_t(top + i) * size_t(canvasW) + size_t(left));
        const int32_t sr = i + rowOff;
        const bool rowIn = sr >= 0 && sr < storedH;
        for (int32_t c = 0; c < winW; ++c) {
            const uint8_t* qp = q + 3 * size_t(c);
            uint8_t dR = 0, dG = 0, dB = 0;
            if (rowIn && c >= colStart && c < colEnd) {
                const uint8_t* px = patch + (size_t(sr) * storedW + size_t(c + colOff)) * 3;
                dR = px[0], dG = px[1], dB = px[2];
            }
            s.p[size_t(c)] = ((T[qp[0] * 256 + dR] + T[qp[1] * 256 + dG]) + T[qp[2] * 256 + dB]) / 3.0f;
        }
        const float* w = weights.data() + size_t(i) * winW;
        simd::narrowToHalfScaled(s.p.data(), w, s.terms.data(), uint64_t(winW));
        for (int32_t c = 0; c < winW; ++c)
            if (w[c] != 0.0f) sum += s.terms[size_t(c)];
    }
    return sum;
}

// Shortlists the first kshort donors by s1 and reorders them by s2, so the first of that order is
// best. Within the first min(m, cut) of that order, donors whose aperture is within tol of the
// best's are kept until K are found.
std::vector<int32_t> TeethPass::selectDonors(const std::vector<float>& s1, const std::vector<float>& s2) const {
    const std::vector<int32_t> order = stableOrderByKey(s1);
    const int32_t m = std::min(config.kshort, nDonors);
    std::vector<float> shortS2(static_cast<size_t>(m));
    for (int32_t j = 0; j < m; ++j) shortS2[size_t(j)] = s2[size_t(order[size_t(j)])];
    const std::vector<int32_t> order2 = stableOrderByKey(shortS2);
    const int32_t best = order[size_t(order2[0])];
    const double x = aperture[size_t(best)];
    // The floor of 0.000001 keeps the tolerance above zero when the best aperture is 0 or
    // negative.
    const double tol = std::max(0.000001, x) * config.aperture_tol;
    std::vector<int32_t> chosen;
    const int32_t limit = std::min(m, config.cut);
    for (int32_t i = 0; i < limit && int32_t(chosen.size()) < config.K; ++i) {
        const int32_t cand = order[size_t(order2[size_t(i)])];
        if (tol >= std::fabs(aperture[size_t(cand)] - x)) chosen.push_back(cand);
    }
    if (chosen.empty()) chosen.push_back(best);
    while (int32_t(chosen.size()) < config.K) chosen.push_back(chosen.back());
    return chosen;
}

// First every donor is scored on thumbnails, rounded to fp16 and divided by thumbWeightSum. Then
// only the first m donors by that score are scored at full size, with the sparse list or the dense
// path. s2 stays 0 for the others, but selectDonors reads only the shortlisted ones.
std::vector<int32_t> TeethPass::retrieve(const uint8_t* rgb, const uint8_t* mask, int32_t shiftDy, int32_t shiftDx) {
    Query q;
    buildQuery(rgb, mask, shiftDy, shiftDx, q);
    const size_t n = size_t(nDonors), thumb = size_t(thumbH) * thumbW;
    std::vector<float> s1(n), s2(n, 0.0f);
    pool::parallelFor(n, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t d = begin; d < end; ++d) {
            const float score = simd::halfPatchScore(thumbIndex.data() + d * 3 * thumb, q.thumb.data(),
                                                     q.thumbWeights.data(), thumb);
            s1[d] = simd::roundToHalf(score) / q.thumbWeightSum;
        }
    });
    const std::vector<int32_t> order = stableOrderByKey(s1);
    const size_t m = std::min(n, size_t(config.kshort));
    if (exactList) buildQueryList(rgb, q);
    pool::parallelFor(m, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t j = begin; j < end; ++j) {
            const int32_t d = order[j];
            const float sum = exactList ? listScore(d)
                                        : denseScore(d, rgb, q.top, q.left, stamp.canvas_w, q.weights, q.rowFirst,
                                                     q.rowEnd);
            // Each worker writes only the s2 slots of its own donors, so the workers write no
            // common element.
            s2[size_t(d)] = sum / q.weightSum;
        }
    });
    return selectDonors(s1, s2);
}

}  // namespace zo::tessera
