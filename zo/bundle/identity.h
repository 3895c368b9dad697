// An avatar's identity: per source frame si (0 <= si < nt) a pooled feature
// row, the warp prior the director warps, optionally an fs_red row, and the
// 2x3 paste matrix placing the rendered face crop into the output frame.
// Raw members are read whole at construction; a warp prior stored as a video
// member is decoded on demand through a read-ahead cursor opened on first use.
// Also here: the idle-loop arrays (drive/*).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zo/bundle/half.h"
#include "zo/bundle/manifest.h"

namespace zo {

namespace driver {
class DriverCursor;
}

// An owned block of fp16 values (bit patterns), read whole from a member.
struct HalfBlock {
    std::unique_ptr<uint16_t[]> data;
    uint64_t bytes = 0;
    bool empty() const { return !data; }
    const uint16_t* get() const { return data.get(); }
};

// Per-frame member sizes.
constexpr uint64_t kPooledHalvesPerFrame = 65536;   // pooled64.f16
constexpr uint64_t kFsRedHalvesPerFrame = 262144;   // fs_red.f16
constexpr int kPasteFloatsPerFrame = 6;             // M.f32

class Identity {
public:
    // Reads every identity member of the bundle the manifest describes.
    // Throws a runtime error on a missing or mis-sized member or a bundle
    // without a usable warp prior; nothing is left behind.
    explicit Identity(const Manifest& manifest);
    ~Identity();
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    // Rows of frame si; si is not range-checked (callers pass 0 <= si < nt).
    const uint16_t* pooled(int32_t si) const;  // 65,536 values
    const uint16_t* fsRed(int32_t si) const;   // 262,144 values; only when present
    const float* pasteMatrix(int32_t si) const;  // m0..m5, in canvas coordinates

    // crop x crop x 3 values (planes R, G, B) of the warp prior of frame si.
    // With a raw prior the pointer lives as long as the identity; a video
    // prior's points into the cursor's ring: copy it before the next call
    // that moves the cursor.
    const uint16_t* P(int32_t si);

    // Lets the prior video decode toward si ahead of use when si lies at most
    // half the loop ahead of the cursor; a jump backwards is left to P(si).
    void prefetch(int32_t si);

    // The prior cursor, opened on the first call (the others wait for it). A
    // failed open reaches its caller and the next call tries again.
    driver::DriverCursor& priorSource();

    // Installs the prior cursor instead of opening the bundle's video (tests
    // play the prior from a source of their own); ignored once one exists.
    void usePriorCursor(std::unique_ptr<driver::DriverCursor> cursor);

    // Rescales the paste matrices from the manifest's paste space to its canvas.
    void scalePasteMatrices(const Manifest& m);

    bool hasRawPrior() const { return !rawPrior.empty(); }
    bool hasFsRed() const { return !fsRedHalves.empty(); }
    bool priorFromVideo() const { return rawPrior.empty() && !priorPath.empty(); }

    int32_t nt = 0;
    int32_t crop = 0;
    HalfBlock pooledHalves;
    HalfBlock rawPrior;                 // empty when the bundle has no P.f16
    HalfBlock fsRedHalves;              // empty when the bundle has no fs_red.f16
    std::vector<float> pasteMatrices;   // nt x 6, rescaled to the canvas
    std::string priorPath;              // the prior video member, when the prior plays from it
    Manifest manifest;

private:
    struct PriorOnce {
        std::mutex mutex;                                  // held while the cursor is opened
        std::atomic<driver::DriverCursor*> ready{nullptr};  // set once it stands
    };
    PriorOnce priorOnce;
    std::unique_ptr<driver::DriverCursor> priorCursor;
};

// Refuses (throws) a bundle that has no usable warp prior: no P.f16 (nor the
// name its "P_rgb" key gives), no fs_red.f16 and no existing "P_hevc" video.
void checkWarpPrior(const Manifest& m);

// A member of exactly `bytes` bytes as fp16 values ("cannot open " + path,
// "size mismatch " + path).
HalfBlock readExactHalves(const std::string& path, uint64_t bytes);
// A member of exactly `count` floats (same errors).
std::vector<float> readExactFloats(const std::string& path, uint64_t count);

// The idle loop: per drive frame the 21 source and 21 driven keypoints (x, y,
// z) and the source frame it is built on.
struct DriveArrays {
    std::vector<float> xs;    // frames x 63, drive/xs.f32
    std::vector<float> xd;    // frames x 63, drive/xd.f32
    std::vector<int32_t> si;  // frames values in [0, nt), drive/si.i32
    int32_t frames = 0;
};

constexpr int kDriveKeypointFloats = 63;

// Reads drive/xs.f32, drive/xd.f32 and drive/si.i32 for the manifest's
// `frames`; a source index outside [0, nt) throws "drive: si out of range".
DriveArrays loadDriveArrays(const Manifest& m);

}  // namespace zo
