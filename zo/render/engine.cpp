/*
 * Builds the engine handle from an opened bundle and composites rendered crops back into full
 * driver frames. The constructor reads the manifest once and derives the identity, drive arrays,
 * paste compositor, driver cursor and an RGB canvas from it. The director is built only when
 * `director()` is first called. `pasteRgba` relies on `lastCrop`, which the exported render calls
 * set, and writes through the canvas only inside the paste footprint. `Prior` opens the same
 * manifest with a prior source cursor and keeps that cursor's backend description.
 */
#include "zo/render/engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "zo/bundle/members.h"
#include "zo/bundle/pool.h"
#include "zo/bundle/select.h"
#include "zo/render/last_error.h"
#include "zo/render/rgba.h"
#include "zo/zo.h"

namespace zo {

namespace {

// Returns the loaded manifest by value, so the constructor can initialize the `manifest` member
// from it before any member that reads it.
Manifest openManifest(const std::string& dir) {
    Manifest m;
    loadManifest(m, dir, 0);
    return m;
}

// The mask is one byte per pixel of a crop-by-crop square; a crop of 512 needs 262144 bytes. A
// missing member and a short read both throw the same message.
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

// Members are built in declaration order, and `manifest` is declared first. That order is what
// lets `identity` and `drive` read the manifest from the initializer list.
Engine::Engine(const std::string& bundleDir, const std::string& key, int threads, const std::string& epText,
               bool chosen)
    : manifest(openManifest(bundleDir)),
      identity(manifest),
      drive(loadDriveArrays(manifest)),
      threadCount(threads),
      ep(epText),
      threadsChosen(chosen),
      modelKey(key) {
    // Runs in the body, after every initializer has succeeded. If the mask read throws here, the
    // members already built are destroyed and nothing is leaked.
    paste = std::make_unique<Paste>(readPasteMask(manifest), manifest.crop,
                                    PasteParams{manifest.amount, manifest.sigma, manifest.ksize});
    driver = driver::openDriverSource(manifest, 2, 11);
    // Zero-filled RGB, three bytes per pixel; a 1920 by 1080 frame gives 6220800 bytes.
    canvas.assign(size_t(manifest.w) * size_t(manifest.h) * 3, 0);
}

// Members go in reverse order: the canvas and the driver cursor first, the
// director before the identity it borrows.
Engine::~Engine() = default;

// The director is loaded into a local first and stored only once `load` returns. If the load
// throws, `directorPtr` stays null and the next call tries again.
Renderer& Engine::director() {
    if (directorPtr) return *directorPtr;
    int intra = threadCount;
    // The intra-op count is cut only when the caller passed no thread count and no ep. For
    // example, a pool of 8 gives the director 2.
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

// The paste changes only the pixels of its box, so only the box's pixels of
// the driver frame go through the canvas: every other pixel is widened
// straight out of the cursor's slot, which the driver keeps until it moves
// again. The canvas is left holding a stale frame outside the box;
// zo_paste_last copies the whole frame before it pastes.
int Engine::pasteRgba(int si, uint8_t* out, size_t outBytes) {
    // Sizes are computed in `size_t` so that w*h*4 cannot overflow `int`.
    const size_t width = size_t(manifest.w), height = size_t(manifest.h), pixels = width * height;
    if (!out || outBytes < pixels * 4) {
        setLastError(ApiFamily::Engine, "zo_render_*_rgba: out buffer too small");
        return 0;
    }
    if (si < 0 || si >= manifest.nt || !lastCrop) {
        setLastError(ApiFamily::Engine, "zo_paste_last: bad args / no prior render");
        return 0;
    }
    return guardApi(ApiFamily::Engine, "zo_paste_last", 0, [&] {
        int32_t got = -1;
        const uint8_t* frame = driver->frame(si, got);
        const float* m = identity.pasteMatrix(si);
        PasteBox box;
        // `footprint` reports whether the paste touches the frame at all, and fills an inclusive
        // box when it does.
        const bool pasted = paste->footprint(m, manifest.w, manifest.h, box);
        if (pasted) {
            // The box bounds are inclusive, hence the +1. With x0 = 100 and x1 = 611, each row
            // copies 512 pixels, which is 1536 bytes.
            const size_t boxBytes = (size_t(box.x1) - size_t(box.x0) + 1) * 3;
            for (size_t y = size_t(box.y0); y <= size_t(box.y1); ++y) {
                const size_t at = (y * width + size_t(box.x0)) * 3;
                std::memcpy(canvas.data() + at, frame + at, boxBytes);
            }
            // The crop goes onto the canvas rows that were just refreshed, so the canvas inside
            // the box holds this frame plus the paste.
            paste->apply(lastCrop, 255.0f, m, canvas.data(), manifest.w, manifest.h);
        }
        // Rows go out in chunks of 32. Each task writes only its own rows of `out` and only reads
        // `frame` and the canvas.
        pool::parallelFor(height, 32, [&](uint64_t begin, uint64_t end) {
            for (size_t y = begin; y < end; ++y) {
                const uint8_t* src = frame + y * width * 3;
                uint8_t* dst = out + y * width * 4;
                if (!pasted || y < size_t(box.y0) || y > size_t(box.y1)) {
                    rgbToRgba(src, dst, width);
                    continue;
                }
                // A box row is split into three spans: [0, x0) and [x1, width) come from the
                // frame, and [x0, x1) comes from the canvas. With width 1920, x0 = 100 and x1 =
                // 612, the spans are 100, 512 and 1308 pixels.
                const size_t x0 = size_t(box.x0), x1 = size_t(box.x1) + 1;
                rgbToRgba(src, dst, x0);
                rgbToRgba(canvas.data() + y * width * 3 + x0 * 3, dst + x0 * 4, x1 - x0);
                rgbToRgba(src + x1 * 3, dst + x1 * 4, width - x1);
            }
        });
        return 1;
    });
}

// `ahead` and `behind` are passed straight to the prior source. `backend` is filled once and later
// returned by pointer from `zo_prior_backend`.
Prior::Prior(const std::string& bundleDir, int ahead, int behind) : manifest(openManifest(bundleDir)) {
    cursor = driver::openPriorSource(manifest, ahead, behind);
    backend = cursor->describe();
}

}  // namespace zo
