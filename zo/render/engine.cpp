#include "zo/render/engine.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "zo/bundle/members.h"
#include "zo/bundle/pool.h"
#include "zo/bundle/select.h"
#include "zo/render/last_error.h"
#include "zo/render/rgba.h"
#include "zo/zo.h"

namespace zo {

namespace {

Manifest openManifest(const std::string& dir) {
    Manifest m;
    loadManifest(m, dir, 0);
    return m;
}

std::vector<uint8_t> readPasteMask(const Manifest& m) {
    const size_t bytes = size_t(m.crop) * size_t(m.crop);
    std::vector<uint8_t> mask(bytes, 0);
    FILE* f = zo_win_fopen_u8(bundleMemberPath(m.bundleDir, "mask_512.u8").c_str(), "rb");
    if (!f) throw std::runtime_error("mask read failed");
    const size_t got = std::fread(mask.data(), 1, bytes, f);
    std::fclose(f);
    if (got != bytes) throw std::runtime_error("mask read failed");
    return mask;
}

}  // namespace

Engine::Engine(const std::string& bundleDir, const std::string& key, int threads, const std::string& epText,
               bool chosen)
    : manifest(openManifest(bundleDir)),
      identity(manifest),
      drive(loadDriveArrays(manifest)),
      threadCount(threads),
      ep(epText),
      threadsChosen(chosen),
      modelKey(key) {
    paste = std::make_unique<Paste>(readPasteMask(manifest), manifest.crop,
                                    PasteParams{manifest.amount, manifest.sigma, manifest.ksize});
    driver = driver::openDriverSource(manifest, 2, 11);
    canvas.assign(size_t(manifest.w) * size_t(manifest.h) * 3, 0);
}

// Members go in reverse order: the canvas and the driver cursor first, the
// director before the identity it borrows.
Engine::~Engine() = default;

Renderer& Engine::director() {
    if (directorPtr) return *directorPtr;
    int intra = threadCount;
    if (!threadsChosen && ep.empty()) {
        intra = std::min(threadCount, 2);
        std::fprintf(stderr,
                     "[zo] director intra-op %d of pool %d: the caller did not choose, the core sized it for the "
                     "zo_utt pipeline\n",
                     intra, threadCount);
    }
    std::unique_ptr<Renderer> r;
    Renderer::load(r, manifest, identity, modelKey, intra, ep);
    directorPtr = std::move(r);
    return *directorPtr;
}

int Engine::pasteRgba(int si, uint8_t* out, size_t outBytes) {
    const size_t pixels = size_t(manifest.w) * size_t(manifest.h);
    if (!out || outBytes < pixels * 4) {
        setLastError(ApiFamily::Engine, "zo_render_*_rgba: out buffer too small");
        return 0;
    }
    const uint8_t* frame = zo_paste_last(reinterpret_cast<zo_engine*>(this), si);
    if (!frame) return 0;
    pool::parallelFor(pixels, 65536, [&](uint64_t begin, uint64_t end) {
        rgbToRgba(frame + begin * 3, out + begin * 4, end - begin);
    });
    return 1;
}

Prior::Prior(const std::string& bundleDir, int ahead, int behind) : manifest(openManifest(bundleDir)) {
    cursor = driver::openPriorSource(manifest, ahead, behind);
    backend = cursor->describe();
}

}  // namespace zo
