/*
 * Builds and drives the per-stream teeth pass. The constructor validates a bank against its stamp
 * and a memory budget, copies it, turns each donor centre into an integer offset from the
 * canonical centre, marks the band in a window-sized mask and builds a quarter-size fp16 thumbnail
 * of every placed donor. push copies a frame, finds its shift and retrieves candidates. It then
 * emits the frame held from the previous push, with the new candidates as look-ahead, and holds
 * the new frame; flush emits the held frame alone. Helpers place donor patches in window
 * coordinates, as fp16 planes or as raw bytes, with offsets clamped to plus or minus pad.
 */
#include "zo/tessera/teeth_pass.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "zo/bundle/pool.h"
#include "zo/simd/teeth_kernels.h"
#include "zo/zo.h"

namespace zo::tessera {

namespace {

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return std::min(hi, std::max(lo, v)); }

// round(a - b) to nearest, ties to even, saturated to int32.
int32_t roundOffset(double a, double b) {
    // nearbyint rounds in the current rounding mode, ties to even under the default mode: 2.5
    // gives 2 and 3.5 gives 4. Results at or past the int32 limits saturate.
    const double r = std::nearbyint(a - b);
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

// Off only when set and its value begins with '0'.
bool envOn(const char* name) {
    const char* v = zo_win_getenv_u8(name);
    return !(v && v[0] == '0');
}

}  // namespace

void FrameResult::reset() {
    // Swapping with empty containers frees the capacity as well, which clear() would keep.
    std::vector<uint8_t>().swap(pixels);
    std::string().swap(note);
}

const float* byteDiffLut() {
    static std::vector<float> table;
    static std::once_flag once;
    // Each level is first rounded through fp16. The difference is then narrowed to fp16 too, so
    // entry a*256+b equals entry b*256+a, and the diagonal is 0.
    std::call_once(once, [] {
        float levels[256];
        uint16_t h[256];
        for (int v = 0; v < 256; ++v) levels[v] = float(v) / 255.0f;
        simd::narrowToHalf(levels, h, 256);
        simd::widenHalf(h, levels, 256);
        std::vector<float> diff(256 * 256);
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) diff[a * 256 + b] = levels[b] - levels[a];
        std::vector<uint16_t> hd(diff.size());
        simd::narrowToHalf(diff.data(), hd.data(), diff.size());
        // Bit 15 of an fp16 value is its sign, so clearing it gives the magnitude.
        for (uint16_t& x : hd) x &= 0x7FFF;  // the absolute value
        table.resize(diff.size());
        simd::widenHalf(hd.data(), table.data(), hd.size());
    });
    return table.data();
}

// f must be at least 1. Example: h = w = 8 with f = 4 gives a 2x2 output, and out[0] is the mean
// of rows 0-3 and columns 0-3. With h = 10, rows 8 and 9 are dropped. The dy, dx, py, px loop
// order fixes the summation order.
void boxDownsample(const float* in, int32_t channels, int32_t h, int32_t w, int32_t f, std::vector<float>& out) {
    const int32_t ph = h / f, pw = w / f;
    out.assign(size_t(channels) * ph * pw, 0.0f);
    for (int32_t c = 0; c < channels; ++c) {
        const float* src = in + size_t(c) * h * w;
        float* dst = out.data() + size_t(c) * ph * pw;
        for (int32_t dy = 0; dy < f; ++dy)
            for (int32_t dx = 0; dx < f; ++dx)
                for (int32_t py = 0; py < ph; ++py) {
                    const float* row = src + size_t(py * f + dy) * w + dx;
                    float* o = dst + size_t(py) * pw;
                    for (int32_t px = 0; px < pw; ++px) o[px] += row[size_t(px) * f];
                }
    }
    const float scale = 1.0f / float(f * f);
    for (float& v : out) v *= scale;
}

std::vector<int32_t> stableOrderByKey(const std::vector<float>& keys) {
    std::vector<int32_t> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int32_t(i);
    // NaN compares greater than everything, and two NaNs compare equal, so the stable sort keeps
    // them in index order at the end. Keys {2, NaN, 1, 2} give {2, 0, 3, 1}.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        const float x = keys[size_t(a)], y = keys[size_t(b)];
        if (std::isnan(x)) return false;
        if (std::isnan(y)) return true;
        return x < y;
    });
    return order;
}

BankArrays copyBankArrays(const uint8_t* track, int32_t n, const double* cent, const double* canon,
                          const double* aperture, const GeometryStamp& stamp) {
    BankArrays bank;
    bank.stamp = stamp;
    bank.nDonors = n;
    // The caller must supply exactly this many track bytes, plus 2n centres and n apertures. No
    // size is checked here.
    const size_t trackBytes = size_t(n) * size_t(stamp.storedH()) * size_t(stamp.storedW()) * 3;
    bank.trackBytes.assign(track, track + trackBytes);
    bank.cent.assign(cent, cent + 2 * size_t(n));
    bank.aperture.assign(aperture, aperture + size_t(n));
    bank.canon[0] = canon[0];
    bank.canon[1] = canon[1];
    return bank;
}

TeethPass::TeethPass(const BankArrays& bank, const HeadWeights& headWeights, const HeadConfig& cfg)
    : stamp(bank.stamp), config(cfg), head(headWeights), nDonors(bank.nDonors) {
    // The stamp's own rules are checked first, because every size that follows is derived from it.
    stamp.validate();
    // Counts the later steps index by: refused here rather than read past.
    if (nDonors < 1) refuse("teeth: the bank holds " + std::to_string(nDonors) + " donors; the pass needs at least one");
    if (config.kshort < 1)
        refuse("teeth: kshort is " + std::to_string(config.kshort) + "; the shortlist needs at least one donor");
    // An odd window size is refused here.
    if (stamp.window_w % 2 || stamp.window_h % 2)
        refuse("teeth: window " + std::to_string(stamp.window_w) + "x" + std::to_string(stamp.window_h) +
               " is not even in both directions; the blend head works at half size and comes back at twice it");
    const int64_t sh = stamp.storedH(), sw = stamp.storedW();
    // The product is computed in 64 bits, so a large stamp cannot wrap before the comparison.
    const uint64_t need = uint64_t(nDonors) * uint64_t(sh) * uint64_t(sw) * 3;
    if (bank.trackBytes.size() != need)
        refuse("teeth: reference track is " + std::to_string(bank.trackBytes.size()) + " bytes, the stamp requires " +
               std::to_string(need) +
               " (n * stored_h * stored_w * 3) \u2014 a decoder that delivered a different pixel format would land "
               "here");
    if (bank.aperture.size() != size_t(nDonors) || bank.cent.size() != 2 * size_t(nDonors))
        refuse("teeth: bank sidecar arrays disagree with n_donors");
    {
        // Sized from the stamp before anything is allocated from it.
        const uint64_t needed = passMemory(stamp, nDonors, config.K, pool::coreThreads());
        const uint64_t limit = passMemoryLimit(bank.trackBytes.size());
        if (needed > limit)
            refuse("teeth: a pass over " + std::to_string(nDonors) + " donors with a " +
                   std::to_string(stamp.window_w) + "x" + std::to_string(stamp.window_h) + " window needs " +
                   std::to_string(needed) + " bytes, more than the " + std::to_string(limit) +
                   " a bank of " + std::to_string(bank.trackBytes.size()) +
                   " bytes may take (512 MiB plus twice the bank) \u2014 refusing");
    }
    if (!std::isfinite(bank.canon[0]) || !std::isfinite(bank.canon[1]))
        refuse("teeth: the canonical mouth centre is not finite");
    // cent holds x, y pairs, so i / 2 is the donor index.
    for (size_t i = 0; i < bank.cent.size(); ++i)
        if (!std::isfinite(bank.cent[i]))
            refuse("teeth: donor " + std::to_string(i / 2) + " has a mouth centre that is not finite");

    storedH = int32_t(sh);
    storedW = int32_t(sw);
    bankBytes = bank.trackBytes;
    aperture = bank.aperture;
    canonX = bank.canon[0];
    canonY = bank.canon[1];
    donorDx.resize(size_t(nDonors));
    donorDy.resize(size_t(nDonors));
    // Each offset is the donor centre minus the canonical centre, rounded with ties to even.
    // Example: x 101.5 against 100 gives 2, and 100.5 gives 0.
    for (int32_t i = 0; i < nDonors; ++i) {
        donorDx[size_t(i)] = roundOffset(bank.cent[2 * size_t(i)], canonX);
        donorDy[size_t(i)] = roundOffset(bank.cent[2 * size_t(i) + 1], canonY);
    }
    winH = stamp.window_h;
    winW = stamp.window_w;
    // The thumbnail is a quarter of the window, truncated. boxDownsample uses f = 4 with the same
    // truncation, so the index sizes agree.
    thumbH = winH / 4;
    thumbW = winW / 4;
    exactList = envOn("ZO_TESS_EXACT_LIST");
    // bandMask is 1 at window rows [band_r0, band_r1) and columns [band_c0, band_c1), and 0
    // elsewhere.
    bandMask.assign(size_t(winH) * winW, 0);
    for (int32_t r = stamp.band_r0; r < stamp.band_r1; ++r)
        std::fill_n(bandMask.begin() + size_t(r) * winW + stamp.band_c0, stamp.band_c1 - stamp.band_c0, 1);
    // Runs last, because the index reads winH, winW, the donor offsets and the bank copied above.
    buildIndex();
}

uint64_t TeethPass::passMemory(const GeometryStamp& s, int32_t nDonors, int32_t k, int workers) {
    using U = unsigned __int128;
    const U n = U(uint32_t(std::max(nDonors, 0)));
    const U window = U(uint32_t(std::max(s.window_w, 0))) * uint32_t(std::max(s.window_h, 0));
    const U thumb = U(uint32_t(std::max(s.window_w, 0) / 4)) * uint32_t(std::max(s.window_h, 0) / 4);
    const U canvas = U(uint32_t(std::max(s.canvas_w, 0))) * uint32_t(std::max(s.canvas_h, 0));
    const U stored = U(uint64_t(std::max<int64_t>(s.storedH(), 0))) * uint64_t(std::max<int64_t>(s.storedW(), 0));
    // Index scratch is counted for at most one task per worker, and never for more tasks than
    // there are donors.
    const U tasks = std::min<U>(n, U(uint32_t(std::max(workers, 1))));
    const U bank = n * stored * 3;
    // Example: a 64x32 window gives 16x8 = 128 thumb pixels, so 100 donors take 100 * 3 * 128 * 2
    // = 76,800 index bytes.
    const U index = n * 3 * thumb * sizeof(uint16_t);
    // Per task: three fp16 and three float planes of the window, the pooled planes.
    const U scratch = tasks * (window * 3 * (sizeof(uint16_t) + sizeof(float)) + thumb * 3 * sizeof(float));
    // Per frame: the held canvas (RGB and mask), the band mask, weight maps,
    // query and blend planes, and the candidates' planes through the head.
    const U frame = canvas * 4 + window * 64 + window * U(uint32_t(std::max(k, 1))) * 64;
    const U total = bank + index + scratch + frame;
    return total > U(UINT64_MAX) ? UINT64_MAX : uint64_t(total);
}

uint64_t TeethPass::passMemoryLimit(uint64_t bankBytes) {
    const uint64_t base = uint64_t{512} << 20;
    // 512 MiB is 536,870,912 bytes. A 100 MiB bank gives a limit of 712 MiB. A bank so large that
    // doubling it would overflow gets UINT64_MAX.
    return bankBytes > (UINT64_MAX - base) / 2 ? UINT64_MAX : base + 2 * bankBytes;
}

void TeethPass::cpuRoi(int32_t& rowBegin, int32_t& rowEnd, int32_t& colBegin, int32_t& colEnd) const {
    const int64_t y0 = stamp.window_y0, x0 = stamp.window_x0, p = stamp.pad;
    // Example: window_y0 100, window_h 32, pad 8 and canvas 256 give rows [92, 140). The bounds
    // are clipped to 0 and the canvas edges.
    rowBegin = int32_t(std::max<int64_t>(y0 - p, 0));
    rowEnd = int32_t(std::min<int64_t>(y0 + stamp.window_h + p, stamp.canvas_h));
    colBegin = int32_t(std::max<int64_t>(x0 - p, 0));
    colEnd = int32_t(std::min<int64_t>(x0 + stamp.window_w + p, stamp.canvas_w));
}

void TeethPass::checkReadRect(int32_t top, int32_t left, const char* what) const {
    int32_t rb, re, cb, ce;
    cpuRoi(rb, re, cb, ce);
    // Computed in 64 bits, so a top or left near the int32 limit cannot wrap past the check.
    const int64_t bottom = int64_t(top) + winH, right = int64_t(left) + winW;
    if (rb > top || bottom > re || cb > left || right > ce)
        throw std::logic_error(std::string("teeth: ") + what + " would read synth rows [" + std::to_string(top) + "," +
                               std::to_string(bottom) + ") cols [" + std::to_string(left) + "," +
                               std::to_string(right) + ") outside the window +/- pad rect rows [" +
                               std::to_string(rb) + "," + std::to_string(re) + ") cols [" + std::to_string(cb) + "," +
                               std::to_string(ce) +
                               ") \u2014 the only bytes the stream quantises for this body; refusing rather than "
                               "reading stale bytes");
}

int32_t TeethPass::placedRowOffset(int32_t d) const {
    const int64_t p = stamp.pad;
    // The donor's offset is clamped to [-pad, pad], moved from band coordinates into stored
    // coordinates by shift_margin, and taken relative to band_r0. Example: pad 8, donorDy 11,
    // margin 8 and band_r0 4 give 8 + 8 - 4 = 12, so window row 4 reads stored row 16.
    return int32_t(clamp64(int64_t(donorDy[size_t(d)]) + p, 0, 2 * p) - p + stamp.shift_margin - stamp.band_r0);
}

int32_t TeethPass::placedColOffset(int32_t d) const {
    const int64_t p = stamp.pad;
    return int32_t(clamp64(int64_t(donorDx[size_t(d)]) + p, 0, 2 * p) - p + stamp.shift_margin - stamp.band_c0);
}

void TeethPass::donorPlanes(int32_t d, uint16_t* out) const {
    // Zero fill is needed because donorPlanesRows leaves unreached rows and columns untouched.
    std::fill_n(out, size_t(3) * winH * winW, uint16_t(0));
    donorPlanesRows(d, out, 0, winH);
}

void TeethPass::donorPlanesRows(int32_t d, uint16_t* out, int32_t rowBegin, int32_t rowEnd) const {
    const int32_t rowOff = placedRowOffset(d), colOff = placedColOffset(d);
    // [colStart, colEnd) are the window columns whose stored column falls inside [0, storedW). An
    // empty span makes every row skip.
    const int32_t colStart = std::max(-colOff, 0), colEnd = std::min(storedW - colOff, winW);
    const uint64_t plane = uint64_t(winH) * winW;
    const uint8_t* patch = bankBytes.data() + size_t(d) * storedH * storedW * 3;
    for (int32_t i = rowBegin; i < rowEnd; ++i) {
        const int32_t sr = i + rowOff;
        if (sr < 0 || sr >= storedH || colEnd <= colStart) continue;
        const uint8_t* src = patch + (size_t(sr) * storedW + size_t(colStart + colOff)) * 3;
        // One call writes a run of columns into all three planes, which lie plane apart in out.
        simd::rgbBytesToHalfPlanes(src, out + size_t(i) * winW + colStart, plane, uint64_t(colEnd - colStart));
    }
}

void TeethPass::placeDonorBytes(const std::vector<int32_t>& donors, int32_t dy, int32_t dx,
                                std::vector<uint8_t>& out) const {
    const size_t window = size_t(winH) * winW * 3;
    out.assign(donors.size() * window, 0);
    const int64_t p = stamp.pad;
    for (size_t k = 0; k < donors.size(); ++k) {
        const int32_t d = donors[k];
        // Unlike placedRowOffset, the offset here is taken relative to the frame's shift (dy, dx)
        // before the clamp to [-pad, pad].
        const int32_t sY = int32_t(clamp64(int64_t(donorDy[size_t(d)]) - dy + p, 0, 2 * p) - p);
        const int32_t sX = int32_t(clamp64(int64_t(donorDx[size_t(d)]) - dx + p, 0, 2 * p) - p);
        const uint8_t* patch = bankBytes.data() + size_t(d) * storedH * storedW * 3;
        for (int32_t y = 0; y < winH; ++y) {
            const int32_t sr = y + sY - stamp.band_r0 + stamp.shift_margin;
            if (sr < 0 || sr >= storedH) continue;
            for (int32_t x = 0; x < winW; ++x) {
                const int32_t sc = x + sX - stamp.band_c0 + stamp.shift_margin;
                if (sc < 0 || sc >= storedW) continue;
                std::copy_n(patch + (size_t(sr) * storedW + sc) * 3, 3, out.data() + k * window + (size_t(y) * winW + x) * 3);
            }
        }
    }
}

void TeethPass::buildIndex() {
    const size_t window = size_t(winH) * winW, thumb = size_t(thumbH) * thumbW;
    thumbIndex.assign(size_t(nDonors) * 3 * thumb, 0);
    // Each donor writes only its own slice of thumbIndex, and each worker has its own scratch, so
    // workers share no writable state.
    pool::parallelFor(uint64_t(nDonors), 1, [&](uint64_t begin, uint64_t end) {
        std::vector<uint16_t> halves(3 * window);
        std::vector<float> planes(3 * window), pooled;
        for (uint64_t d = begin; d < end; ++d) {
            donorPlanes(int32_t(d), halves.data());
            simd::widenHalf(halves.data(), planes.data(), planes.size());
            boxDownsample(planes.data(), 3, winH, winW, 4, pooled);
            simd::narrowToHalf(pooled.data(), thumbIndex.data() + d * 3 * thumb, pooled.size());
        }
    });
}

bool TeethPass::piShift(const uint8_t* mask, const int32_t* shift, int32_t& dy, int32_t& dx,
                        std::string& note) const {
    int64_t y, x;
    if (shift) {
        y = shift[0];
        x = shift[1];
    } else {
        // With no given shift, the centroid of the mask pixels >= 128 is used. Example: centroid
        // row 130.5 against canonY 128 gives 2.5, which becomes 2.
        double sr = 0, sc = 0;
        uint64_t count = 0;
        for (int32_t r = 0; r < stamp.canvas_h; ++r) {
            const uint8_t* row = mask + size_t(r) * stamp.canvas_w;
            for (int32_t c = 0; c < stamp.canvas_w; ++c)
                if (row[c] >= 128) {
                    sr += r;
                    sc += c;
                    ++count;
                }
        }
        if (count == 0) {
            note = "empty-pi";
            return false;
        }
        y = roundOffset(sr / double(count), canonY);
        x = roundOffset(sc / double(count), canonX);
    }
    // The range check applies to a given shift as well as to a computed one.
    if (std::llabs(y) > stamp.pad || std::llabs(x) > stamp.pad) {
        note = "shift-out-of-range";
        return false;
    }
    dy = int32_t(y);
    dx = int32_t(x);
    return true;
}

bool TeethPass::push(int32_t frame, const uint8_t* rgb, const uint8_t* mask, const int32_t* shift, FrameResult& out) {
    const size_t pixels = size_t(stamp.canvas_h) * stamp.canvas_w;
    Pending p;
    p.frame = frame;
    // The frame is copied because the caller reuses its buffers for the next push.
    p.rgb.assign(rgb, rgb + pixels * 3);
    p.mask.assign(mask, mask + pixels);
    p.ok = piShift(mask, shift, p.shiftDy, p.shiftDx, p.note);
    // A refused frame keeps an empty candidate list and passes no look-ahead to the frame it
    // emits.
    if (p.ok) p.candidates = retrieve(rgb, mask, p.shiftDy, p.shiftDx);
    const bool emitted = hasPending;
    // The held frame must be emitted before pending is overwritten by the move below.
    if (emitted) emit(pending, p.ok ? &p.candidates : nullptr, out);
    pending = std::move(p);
    hasPending = true;
    return emitted;
}

bool TeethPass::flush(FrameResult& out) {
    if (!hasPending) return false;
    emit(pending, nullptr, out);
    // Clearing the held flag makes a second flush return false and write nothing.
    hasPending = false;
    return true;
}

}  // namespace zo::tessera
