// Generated bundles for the director suites, the renderer's private state for
// the ring tests, and small capture helpers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

#include "common/fixture.h"
#include "zo/bundle/half.h"
#include "zo/bundle/identity.h"
#include "zo/bundle/manifest.h"
#include "zo/render/renderer.h"

namespace zo {

// Reads and pokes the renderer's private state.
struct RendererProbe {
    Renderer& r;
    int32_t slotSi(int k) {
        std::lock_guard<std::mutex> lock(r.coneMutex);
        return r.coneRing[k].si;
    }
    int32_t pendingRequest() {
        std::lock_guard<std::mutex> lock(r.coneMutex);
        return r.coneRequestSi;
    }
    // Waits until no prefetch is pending.
    void settle() {
        std::unique_lock<std::mutex> lock(r.coneMutex);
        r.coneCv.wait(lock, [&] { return r.coneRequestSi < 0; });
    }
    int32_t callerJobs() { return r.coneCallerJobs; }
    void setIdentity(Identity* id) { r.identity = id; }
    const std::vector<float>& pooledIn() { return r.pooledIn; }
    const std::vector<float>& pRgbIn() { return r.pRgbIn; }
    const std::vector<float>& kpSourceIn() { return r.kpSourceIn; }
    const std::vector<float>& kpDrivingIn() { return r.kpDrivingIn; }
    const std::vector<float>& lipDeliveryIn() { return r.lipDeliveryIn; }
    const std::string& boundaryName() { return r.coneBoundaryName; }
    uint64_t boundaryElems() { return r.coneBoundaryElems; }
    LipMap& lipMap() { return *r.lipMap; }
    bool hasLipDelivery() { return r.hasLipDelivery; }
    void setEpName(const std::string& text) { r.epName_ = text; }
    void setLoadNote(const std::string& text) { r.loadNote_ = text; }
};

}  // namespace zo

namespace zotest {

constexpr int kCrop = 32;
constexpr int kNt = 5;

// A generated bundle (crop 32, NT 5 unless asked otherwise) with its manifest
// and identity.
struct GenBundle {
    TempDir dir;
    std::string path;
    zo::Manifest manifest;
    std::unique_ptr<zo::Identity> identity;

    explicit GenBundle(const std::string& extraJson = "{}", int crop = kCrop, int nt = kNt,
                       const std::string& more = "") {
        path = dir / "b";
        runAvatarGen("'" + path + "' --frames " + std::to_string(nt) + " --crop " + std::to_string(crop) +
                     " --width 64 --height 64 " + more + " --extra '" + extraJson + "'");
        reload();
    }
    void reload() {
        identity.reset();
        zo::loadManifest(manifest, path, 0);
        identity = std::make_unique<zo::Identity>(manifest);
    }
};

// The generator's rest keypoints (no sway) and the same with the mouth
// opened by `open` (upper lip up by open/2, lower lip down by open).
inline std::vector<float> restKeypoints() {
    // Mouth box of the generator: x 0.36..0.64, y 0.62..0.82 (crop fractions).
    const double mcy = 0.72;
    const double pts[21][2] = {{0.22, 0.45}, {0.26, 0.68}, {0.36, 0.85}, {0.5, 0.9},  {0.64, 0.85}, {0.74, 0.68},
                               {0.78, 0.45}, {0.34, 0.44}, {0.42, 0.44}, {0.58, 0.44}, {0.66, 0.44}, {0.5, 0.5},
                               {0.5, 0.6},   {0.36, mcy},  {0.64, mcy},  {0.45, mcy - 0.03}, {0.5, mcy - 0.035},
                               {0.55, mcy - 0.03}, {0.45, mcy + 0.03}, {0.5, mcy + 0.035}, {0.55, mcy + 0.03}};
    std::vector<float> kp(63);
    for (int k = 0; k < 21; ++k) {
        kp[k * 3] = float(2 * pts[k][0] - 1);
        kp[k * 3 + 1] = float(2 * pts[k][1] - 1);
        kp[k * 3 + 2] = float(-0.1 * (1 - std::fabs(2 * pts[k][0] - 1)));
    }
    return kp;
}

inline std::vector<float> openMouth(std::vector<float> kp, float open) {
    for (int k = 15; k < 18; ++k) kp[k * 3 + 1] -= open / 2;
    for (int k = 18; k < 21; ++k) kp[k * 3 + 1] += open;
    return kp;
}

// Threads of this process.
inline int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

}  // namespace zotest
