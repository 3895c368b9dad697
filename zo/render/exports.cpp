// The exported engine-handle and warp-prior functions. None lets an exception
// out: failures return NULL, 0 or -1 with the reason in the engine family's
// per-thread last-error text.
#include <cstring>
#include <string>

#include "zo/bundle/imx.h"
#include "zo/bundle/members.h"
#include "zo/bundle/pool.h"
#include "zo/render/engine.h"
#include "zo/render/last_error.h"
#include "zo/zo.h"

using zo::ApiFamily;
using zo::Engine;
using zo::Prior;

namespace {

// The opaque C handles are the C++ objects themselves, created by `new` in `zo_create` and
// `zo_prior_open` and cast back here.
Engine* E(zo_engine* e) { return reinterpret_cast<Engine*>(e); }
const Engine* E(const zo_engine* e) { return reinterpret_cast<const Engine*>(e); }
Prior* P(zo_prior* p) { return reinterpret_cast<Prior*>(p); }
const Prior* P(const zo_prior* p) { return reinterpret_cast<const Prior*>(p); }

// Most entry points call this first, so a stale error from an earlier call is not reported for a
// later success.
void clear() { zo::clearLastError(ApiFamily::Engine); }
void refuse(const char* text) { zo::setLastError(ApiFamily::Engine, text); }

// Marked `noexcept`: the body runs under `guardApi` with `fail` as the result to return when the
// body does not complete.
template <class R, class F>
R guarded(const char* fn, R fail, F&& body) noexcept {
    return zo::guardApi(ApiFamily::Engine, fn, fail, std::forward<F>(body));
}

// Valid target indices run from 0 to nt-1; with nt = 0, every index is refused.
bool siInRange(const Engine* e, int si) { return si >= 0 && si < e->manifest.nt; }

}  // namespace

extern "C" {

ZO_API zo_engine* zo_create(const char* bundle_dir, const char* model_key, int threads, const char* ep) {
    clear();
    if (!bundle_dir || !model_key) {
        refuse("zo_create: NULL bundle_dir/model_key");
        return nullptr;
    }
    return guarded("zo_create", static_cast<zo_engine*>(nullptr), [&] {
        // Zero or a negative count means "not chosen". The core thread count is used instead, and
        // the director may later cap its intra-op threads to 2.
        const bool chosen = threads > 0;
        const int count = chosen ? threads : zo::pool::coreThreads();
        // A null ep becomes an empty string, which is the "no ep" case that `director()` tests
        // for.
        return reinterpret_cast<zo_engine*>(new Engine(bundle_dir, model_key, count, ep ? ep : "", chosen));
    });
}

ZO_API void zo_destroy(zo_engine* e) {
    if (!e) return;
    delete E(e);
    // The engine's buffers are freed first, then the pool is asked to return freed memory.
    zo::pool::returnFreedMemory();
}

ZO_API const char* zo_last_error(void) { return zo::lastErrorText(ApiFamily::Engine); }

ZO_API int zo_host_kp_rows(void) { return zo::kHostKpRows; }

// These getters report 0 for a null handle instead of setting an error.
ZO_API int zo_nt(const zo_engine* e) { return e ? E(e)->manifest.nt : 0; }
ZO_API int zo_width(const zo_engine* e) { return e ? E(e)->manifest.w : 0; }
ZO_API int zo_height(const zo_engine* e) { return e ? E(e)->manifest.h : 0; }
ZO_API int zo_crop(const zo_engine* e) { return e ? E(e)->manifest.crop : 0; }
ZO_API int zo_drive_frames(const zo_engine* e) { return e ? E(e)->drive.frames : 0; }

ZO_API const float* zo_render_kp_crop(zo_engine* h, int si, const float* xs, const float* xd) {
    clear();
    Engine* e = E(h);
    if (!e || si < 0 || !xs || !xd || !siInRange(e, si)) {
        refuse("zo_render_kp_crop: bad args");
        return nullptr;
    }
    // The first render on a handle also loads the director, so a load failure surfaces through
    // this call.
    return guarded("zo_render_kp_crop", static_cast<const float*>(nullptr), [&] {
        const int32_t index = si;
        const float* crop = e->director().render(&index, xs, xd, 1);
        // Kept so that `zo_paste_last` and `pasteRgba` can paste the most recent crop. The pointer
        // belongs to the director, not to the caller.
        e->lastCrop = crop;
        return crop;
    });
}

ZO_API const float* zo_render_drive_crop(zo_engine* h, int i) {
    clear();
    Engine* e = E(h);
    if (!e || i < 0 || i >= e->drive.frames) {
        refuse("zo_render_drive_crop: bad frame index");
        return nullptr;
    }
    // Each drive frame owns `kDriveKeypointFloats` floats in `xs` and in `xd`; frame 3 starts at 3
    // times that count.
    const size_t row = size_t(i) * zo::kDriveKeypointFloats;
    // The frame's stored target index goes through the same checks as a direct keypoint render,
    // and also clears the error again.
    return zo_render_kp_crop(h, e->drive.si[i], e->drive.xs.data() + row, e->drive.xd.data() + row);
}

// `out` is a caller buffer of w*h*3 RGB bytes. It receives the driver frame with `crop` pasted
// over it, and `lastCrop` is left unchanged.
ZO_API int zo_paste_crop(zo_engine* h, int si, const float* crop, uint8_t* out, size_t out_bytes) {
    clear();
    Engine* e = E(h);
    if (!e || !siInRange(e, si) || !crop || !out ||
        out_bytes < size_t(e->manifest.w) * size_t(e->manifest.h) * 3) {
        refuse("zo_paste_crop: bad args / out too small");
        return 0;
    }
    return guarded("zo_paste_crop", 0, [&] {
        e->driver->copyFrame(si, out);
        e->paste->apply(crop, 255.0f, e->identity.pasteMatrix(si), out, e->manifest.w, e->manifest.h);
        return 1;
    });
}

ZO_API const uint8_t* zo_paste_last(zo_engine* h, int si) {
    clear();
    Engine* e = E(h);
    if (!e || !siInRange(e, si) || !e->lastCrop) {
        refuse("zo_paste_last: bad args / no prior render");
        return nullptr;
    }
    // The returned pointer is the engine's canvas. It is rewritten by the next paste on this
    // handle.
    return guarded("zo_paste_last", static_cast<const uint8_t*>(nullptr), [&] {
        e->driver->copyFrame(si, e->canvas.data());
        e->paste->apply(e->lastCrop, 255.0f, e->identity.pasteMatrix(si), e->canvas.data(), e->manifest.w,
                        e->manifest.h);
        return static_cast<const uint8_t*>(e->canvas.data());
    });
}

// Renders drive frame i, which sets `lastCrop`, then pastes it into that frame's target index as
// RGBA. A null handle returns 0 without touching the error text.
ZO_API int zo_render_drive_rgba(zo_engine* h, int i, uint8_t* out, size_t out_bytes) {
    if (!h) return 0;
    if (!zo_render_drive_crop(h, i)) return 0;
    return E(h)->pasteRgba(E(h)->drive.si[i], out, out_bytes);
}

// A caller with a null handle gets 0 here without any error text being set.
ZO_API int zo_render_kp_rgba(zo_engine* h, int si, const float* xs, const float* xd, uint8_t* out,
                             size_t out_bytes) {
    if (!h) return 0;
    if (!zo_render_kp_crop(h, si, xs, xd)) return 0;
    return E(h)->pasteRgba(si, out, out_bytes);
}

ZO_API const uint8_t* zo_target_frame(zo_engine* h, int i) {
    clear();
    Engine* e = E(h);
    if (!e || i < 0 || i >= e->manifest.nt) {
        refuse("zo_target_frame: bad args");
        return nullptr;
    }
    return guarded("zo_target_frame", static_cast<const uint8_t*>(nullptr), [&] {
        int32_t got = -1;
        // Returns the driver's own frame buffer without copying it. `got` is filled but not used.
        return e->driver->frame(i, got);
    });
}

ZO_API int zo_bundle_resolve_handle(const char* path, char* out, size_t cap) {
    clear();
    // These three refusals return -1 without setting any error text.
    if (!path || !out || cap == 0) return -1;
    try {
        const std::string dir = zo::resolveBundleDir(path);
        // One byte is reserved for the terminator. With cap 10, paths of up to 9 characters fit.
        if (dir.size() > cap - 1) {
            out[0] = 0;
            refuse("zo_bundle_resolve_handle: buffer too small");
            return -1;
        }
        std::memcpy(out, dir.c_str(), dir.size() + 1);
        return 1;
    } catch (...) {
        out[0] = 0;
        zo::setLastErrorFromCurrent(ApiFamily::Engine, "zo_bundle_resolve_handle");
        return -1;
    }
}

// The member's path is written even when the file cannot be opened. The result is 1 when the file
// opens, 0 when it does not, and -1 on refusal or error.
ZO_API int zo_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap) {
    if (!bundle || !member || !out || cap == 0) return -1;
    // A member name that is absolute or climbs out with ".." would make this
    // call report (and its caller open) a file outside the bundle.
    if (!zo::memberNameStaysInBundle(member)) {
        out[0] = 0;
        return -1;
    }
    try {
        const std::string path = zo::bundleMemberPath(zo::resolveBundleDir(bundle), member);
        if (path.size() > cap - 1) {
            out[0] = 0;
            return -1;
        }
        std::memcpy(out, path.c_str(), path.size() + 1);
        // Opening and closing the file only tests that it exists and is readable.
        if (FILE* f = zo_win_fopen_u8(path.c_str(), "rb")) {
            std::fclose(f);
            return 1;
        }
        return 0;
    } catch (...) {
        out[0] = 0;
        zo::setLastErrorFromCurrent(ApiFamily::Engine, "zo_bundle_resolve_member");
        return -1;
    }
}

ZO_API zo_prior* zo_prior_open(const char* bundle_dir, int ahead, int behind) {
    clear();
    if (!bundle_dir) {
        refuse("zo_prior_open: NULL bundle_dir");
        return nullptr;
    }
    return guarded("zo_prior_open", static_cast<zo_prior*>(nullptr), [&] {
        const std::string dir = zo::resolveBundleDir(bundle_dir);
        // A non-positive `ahead` becomes 2 and a non-positive `behind` becomes 0. The bundle path
        // is resolved before the prior is built.
        return reinterpret_cast<zo_prior*>(new Prior(dir, ahead <= 0 ? 2 : ahead, behind <= 0 ? 0 : behind));
    });
}

// Callers size the `zo_prior_row` buffer from this; a null prior gives 0.
ZO_API uint64_t zo_prior_row_bytes(const zo_prior* p) { return p ? uint64_t(P(p)->cursor->frameBytes()) : 0; }

ZO_API int zo_prior_row(zo_prior* h, int i, void* out, size_t cap) {
    clear();
    Prior* p = P(h);
    if (!p || !out) {
        refuse("zo_prior_row: NULL prior/out");
        return 0;
    }
    const uint64_t row = uint64_t(p->cursor->frameBytes());
    // The message carries both numbers, such as "cap 100 < row bytes 4096".
    if (cap < row) {
        zo::setLastError(ApiFamily::Engine,
                         "zo_prior_row: cap " + std::to_string(cap) + " < row bytes " + std::to_string(row));
        return 0;
    }
    return guarded("zo_prior_row", 0, [&] {
        p->cursor->copyFrame(i, static_cast<uint8_t*>(out));
        return 1;
    });
}

ZO_API const char* zo_prior_backend(const zo_prior* p) { return p ? P(p)->backend.c_str() : ""; }

// Deleting a null prior does nothing.
ZO_API void zo_prior_close(zo_prior* p) { delete P(p); }

}  // extern "C"
