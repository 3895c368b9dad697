// The whole teeth borrow over a clip held in memory, in one call.
#include <cstring>
#include <stdexcept>

#include "zo/tessera/members.h"
#include "zo/tessera/teeth_pass.h"
#include "zo/zo.h"

namespace {

using namespace zo::tessera;

// Validates the stamp and counts, copies the bank arrays, parses the head config and weights, then
// pushes every frame through one TeethPass and writes each emitted window to outFrames in emission
// order. Failures throw; only a count mismatch at the end is reported through rc and err instead.
void runShift(const uint8_t* track, int32_t n, const double* cent, const double* canon, const double* aperture,
              const int32_t* stampValues, const uint8_t* headPt, int32_t headPtLen, const char* headJson,
              const uint8_t* frames, const uint8_t* masks, const int32_t* shifts, int32_t nFrames,
              uint8_t* outFrames, int32_t* outFlags, char* err, int32_t errLen, int& rc) {
    const GeometryStamp stamp = stampFromArray(stampValues);
    stamp.validate();
    // Counts are checked before anything is sized or copied from them.
    if (n < 1) throw std::runtime_error("teeth: the bank holds " + std::to_string(n) + " donors; at least one is needed");
    if (nFrames < 0) throw std::runtime_error("teeth: nFrames is " + std::to_string(nFrames) + ", below 0");
    if (headPtLen < 0) throw std::runtime_error("teeth: headPtLen is " + std::to_string(headPtLen) + ", below 0");
    const BankArrays bank = copyBankArrays(track, n, cent, canon, aperture, stamp);
    // A null headJson is parsed as an empty text.
    const HeadConfig config = readHeadConfig(headJson ? headJson : "");
    // The head weights are copied into a string, and loadHeadPt reads that copy through its begin
    // and end pointers.
    const std::string pt(reinterpret_cast<const char*>(headPt), size_t(headPtLen));
    const HeadWeights head = loadHeadPt(reinterpret_cast<const uint8_t*>(pt.data()),
                                        reinterpret_cast<const uint8_t*>(pt.data()) + pt.size());
    TeethPass pass(bank, head, config);
    const GeometryStamp& s = bank.stamp;
    // Input frames are canvas-sized RGB24 with a one-byte-per-pixel mask, while outputs are
    // window-sized RGB24, so input and output strides differ.
    const size_t frameBytes = size_t(s.canvas_w) * s.canvas_h * 3, maskBytes = size_t(s.canvas_w) * s.canvas_h;
    const size_t windowBytes = size_t(s.window_w) * s.window_h * 3;
    FrameResult result;
    int32_t k = 0;
    // k counts emitted frames; a skipped frame gets flag 1 and its window bytes in outFrames are
    // left unwritten.
    auto deliver = [&] {
        outFlags[k] = result.skipped ? 1 : 0;
        if (!result.skipped) std::memcpy(outFrames + size_t(k) * windowBytes, result.pixels.data(), windowBytes);
        ++k;
    };
    for (int32_t i = 0; i < nFrames; ++i) {
        // A first shift entry of -10000 pushes that frame with no shift, as does a null shifts
        // array.
        const int32_t* shift = shifts && shifts[2 * size_t(i)] != -10000 ? shifts + 2 * size_t(i) : nullptr;
        // push can hold a frame back and emit an earlier one, so k can trail i; flush emits
        // whatever is still held.
        if (pass.push(i, frames + size_t(i) * frameBytes, masks + size_t(i) * maskBytes, shift, result)) deliver();
    }
    if (pass.flush(result)) deliver();
    // Every pushed frame should be emitted exactly once; any other count returns 1 with a message,
    // but keeps the outputs already written.
    if (k != nFrames) {
        copyErrorText("teeth: emitted " + std::to_string(k) + " of " + std::to_string(nFrames) + " frames", err, errLen);
        rc = 1;
    }
    result.reset();
}

}  // namespace

extern "C" {

// C entry point: any exception becomes return code 1 with its text copied into err, so nothing
// propagates across the C boundary.
ZO_API int zo_tessera_run_shift(const uint8_t* track, int32_t n, const double* cent, const double* canon,
                                const double* aperture, const int32_t* stamp, const uint8_t* headPt,
                                int32_t headPtLen, const char* headJson, const uint8_t* frames,
                                const uint8_t* masks, const int32_t* shifts, int32_t nFrames, uint8_t* outFrames,
                                int32_t* outFlags, char* err, int32_t errLen) {
    int rc = 0;
    try {
        runShift(track, n, cent, canon, aperture, stamp, headPt, headPtLen, headJson, frames, masks, shifts, nFrames,
                 outFrames, outFlags, err, errLen, rc);
    } catch (const std::exception& e) {
        copyErrorText(e.what(), err, errLen);
        return 1;
    } catch (...) {
        copyErrorText("teeth: unknown failure", err, errLen);
        return 1;
    }
    return rc;
}

ZO_API int zo_tessera_run(const uint8_t* track, int32_t n, const double* cent, const double* canon,
                          const double* aperture, const int32_t* stamp, const uint8_t* headPt, int32_t headPtLen,
                          const char* headJson, const uint8_t* frames, const uint8_t* masks, int32_t nFrames,
                          uint8_t* outFrames, int32_t* outFlags, char* err, int32_t errLen) {
    // Same run with no per-frame shifts.
    return zo_tessera_run_shift(track, n, cent, canon, aperture, stamp, headPt, headPtLen, headJson, frames, masks,
                                nullptr, nFrames, outFrames, outFlags, err, errLen);
}

}  // extern "C"
