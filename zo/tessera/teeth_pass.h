// The per-stream object of the teeth borrow: one avatar's reference bank
// (donor patches of the mouth band with their centres and apertures), the
// head's settings and weights, a thumbnail index of every donor, and the
// state carried from frame to frame. Frames go in through push (one frame
// behind: pushing frame n composes frame n - 1 with frame n's candidates as
// look-ahead) and flush.
//
// All geometry is in canvas pixels; band rows and columns are window
// coordinates; a stored donor patch is the band grown by shift_margin.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zo/tessera/geometry_stamp.h"
#include "zo/tessera/head_config.h"
#include "zo/tessera/head_weights.h"

namespace zo::tessera {

// The bank as the caller hands it over (patches in donor order).
struct BankArrays {
    std::vector<uint8_t> trackBytes;  // n patches of stored_h x stored_w interleaved RGB
    std::vector<double> cent;         // 2n: x, y per donor
    double canon[2] = {0, 0};         // canonical mouth centre x, y
    std::vector<double> aperture;     // n
    GeometryStamp stamp;
    int32_t nDonors = 0;
};

// Copies a bank handed over as caller pointers: n (at least 1) patches of the
// stamp's stored size (3 bytes a pixel) in donor order, 2n centres, the
// canonical centre and n apertures. The stamp is taken as it is; the pass
// checks it.
BankArrays copyBankArrays(const uint8_t* track, int32_t n, const double* cent, const double* canon,
                          const double* aperture, const GeometryStamp& stamp);

// One emitted frame: the composed teeth window, or a skipped frame's note.
struct FrameResult {
    std::vector<uint8_t> pixels;  // winH x winW x 3, row 0 / column 0 at (window_y0, window_x0)
    bool skipped = false;
    std::string note;
    int32_t donorsUsed = 0;
    float synthMean = -1.0f;
    float synthMax = -1.0f;

    // Releases the pixel storage and empties the note.
    void reset();
};

// The frame's sparse list of counted pixels (rebuilt per retrieval).
struct QueryList {
    std::vector<int32_t> row, col;
    std::vector<int32_t> lutR, lutG, lutB;  // byte * 256: the row of the byte-difference table
    std::vector<float> weight;              // zero-padded to a multiple of 64
    uint64_t count = 0;
};

struct Query {
    std::vector<float> weights;        // winH x winW
    std::vector<uint16_t> thumb;       // 3 x thumbH x thumbW fp16
    std::vector<uint16_t> thumbWeights;  // thumbH x thumbW fp16
    float weightSum = 1.0f;
    float thumbWeightSum = 0.0001f;
    int32_t rowFirst = 0;
    int32_t rowEnd = 0;
    int32_t top = 0;
    int32_t left = 0;
};

// The process-wide 256 x 256 table |half(h(b) - h(a))|, h(v) = half(v / 255).
const float* byteDiffLut();

// f x f block means of `channels` planes of h x w: sums in block row-major
// order from 0, times 1 / (f * f). Rows and columns past whole blocks are
// ignored.
void boxDownsample(const float* in, int32_t channels, int32_t h, int32_t w, int32_t f, std::vector<float>& out);

// Indices 0..n-1 by ascending key, equal keys in index order (NaN last).
std::vector<int32_t> stableOrderByKey(const std::vector<float>& keys);

class TeethPass {
public:
    struct Pending {
        int32_t frame = 0;
        std::vector<uint8_t> rgb;   // canvas_h x canvas_w x 3
        std::vector<uint8_t> mask;  // canvas_h x canvas_w, >= 128 inside
        std::vector<int32_t> candidates;
        int32_t shiftDy = 0;
        int32_t shiftDx = 0;
        bool ok = false;
        std::string note;  // "", "empty-pi" or "shift-out-of-range"

        Pending() = default;
        Pending(Pending&& o) noexcept = default;
        Pending& operator=(Pending&& o) noexcept = default;
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
    };

    // Copies the bank, weights and settings and builds the donor index.
    // Throws std::runtime_error on a bad bank (stamp rules, track size,
    // array sizes, no donors, kshort < 1, an odd window, centres that are
    // not finite, or a pass that would take more than passMemoryLimit).
    TeethPass(const BankArrays& bank, const HeadWeights& head, const HeadConfig& config);

    TeethPass(const TeethPass&) = delete;
    TeethPass& operator=(const TeethPass&) = delete;

    // Bytes a pass over `nDonors` donors of stamp `s` takes, from the stamp
    // alone: the bank copy, the donor index (which covers the whole window
    // for every donor), one set of index scratch per worker and a frame's
    // working planes for `k` candidates. Saturates at UINT64_MAX.
    static uint64_t passMemory(const GeometryStamp& s, int32_t nDonors, int32_t k, int workers);
    // The most a pass over a bank of `bankBytes` bytes may take: 512 MiB
    // plus twice the bank. The index grows with the window, the bank only
    // with the band, so a small bank under a vast window is refused.
    static uint64_t passMemoryLimit(uint64_t bankBytes);

    // The window grown by pad, clipped to the canvas: the only part of a
    // frame's RGB bytes the pass reads.
    void cpuRoi(int32_t& rowBegin, int32_t& rowEnd, int32_t& colBegin, int32_t& colEnd) const;

    // Takes frame `frame` (canvas RGB bytes, canvas pi mask, an optional
    // (row, column) shift) and emits the frame held before it into `out`.
    // Returns false when nothing was held (nothing is written then).
    bool push(int32_t frame, const uint8_t* rgb, const uint8_t* mask, const int32_t* shift, FrameResult& out);
    // Emits the held frame with no look-ahead; false when none is held.
    bool flush(FrameResult& out);

    // The mouth shift of a frame: the given one, or the mask centroid minus
    // the canonical centre (ties to even); refused ("empty-pi",
    // "shift-out-of-range") past pad.
    bool piShift(const uint8_t* mask, const int32_t* shift, int32_t& dy, int32_t& dx, std::string& note) const;

    // Throws std::logic_error when a window read at (top, left) leaves cpuRoi.
    void checkReadRect(int32_t top, int32_t left, const char* what) const;

    // The blend head on K candidates' planes (K x 3 x P), the frame's window
    // (3 x P) and the blend mask (P): `out` 3 x P, `weights` (K + 1) x P.
    void headForward(const std::vector<float>& cands, int32_t K, const std::vector<float>& query,
                     const std::vector<uint8_t>& mask, std::vector<float>* out, std::vector<float>* weights) const;

    // Read-only views for callers and statistics.
    const GeometryStamp& geometry() const { return stamp; }
    const HeadConfig& settings() const { return config; }
    int32_t donorCount() const { return nDonors; }
    bool holding() const { return hasPending; }
    int64_t synthesisFrames() const { return synthFrames; }
    double synthesisMeanSum() const { return synthMeanSum; }
    double synthesisMax() const { return synthMax; }

private:
    friend struct TeethPassAccess;  // tests reach the steps below

    GeometryStamp stamp;
    HeadConfig config;
    HeadWeights head;
    int32_t nDonors = 0;
    std::vector<uint8_t> bankBytes;
    std::vector<int32_t> donorDy, donorDx;
    std::vector<double> aperture;
    double canonX = 0, canonY = 0;
    int32_t winH = 0, winW = 0, thumbH = 0, thumbW = 0;
    int32_t storedH = 0, storedW = 0;
    std::vector<uint16_t> thumbIndex;
    std::vector<uint8_t> bandMask;
    std::vector<float> prevWeights;
    bool havePrevWeights = false;
    bool exactList = true;
    QueryList queryList;
    std::vector<int32_t> prevDonors;
    int32_t prevFrame = -2;
    bool hasPending = false;
    Pending pending;
    int64_t synthFrames = 0;
    int64_t synthPixels = 0;
    double synthMeanSum = 0;
    double synthMax = 0;

    void buildIndex();
    void donorPlanes(int32_t d, uint16_t* out) const;
    // The same for window rows [rowBegin, rowEnd) only (other rows untouched).
    void donorPlanesRows(int32_t d, uint16_t* out, int32_t rowBegin, int32_t rowEnd) const;
    // Raw byte patches of `donors` placed at (dy, dx) into winH x winW x 3
    // bytes per donor (zeros where a patch does not reach).
    void placeDonorBytes(const std::vector<int32_t>& donors, int32_t dy, int32_t dx, std::vector<uint8_t>& out) const;

    std::vector<int32_t> retrieve(const uint8_t* rgb, const uint8_t* mask, int32_t shiftDy, int32_t shiftDx);
    void buildQuery(const uint8_t* rgb, const uint8_t* mask, int32_t shiftDy, int32_t shiftDx, Query& q);
    void buildQueryList(const uint8_t* rgb, const Query& q);
    float listScore(int32_t d) const;
    float denseScore(int32_t d, const uint8_t* rgb, int32_t top, int32_t left, int32_t canvasW,
                     const std::vector<float>& weights, int32_t rowFirst, int32_t rowEnd) const;
    std::vector<int32_t> selectDonors(const std::vector<float>& s1, const std::vector<float>& s2) const;

    void emit(const Pending& p, const std::vector<int32_t>* lookahead, FrameResult& result);

    // Placement of donor d for window row y / column x (stored row, column;
    // outside the patch when out of [0, stored)).
    int32_t placedRowOffset(int32_t d) const;
    int32_t placedColOffset(int32_t d) const;
};

}  // namespace zo::tessera
