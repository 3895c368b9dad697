// Exported functions of the audio-to-motion model.
#include "zo/audio/motion.h"
#include "zo/render/last_error.h"
#include "zo/zo.h"

using zo::ApiFamily;
using zo::motion::Motion;

namespace {

// A handle is the Motion pointer itself, cast by zo_motion_create, with no wrapper between them.
Motion* asMotion(zo_motion* h) { return reinterpret_cast<Motion*>(h); }

}  // namespace

extern "C" {

ZO_API zo_motion* zo_motion_create(const char* motion_dir, int threads, const char* ep) {
    zo::clearLastError(ApiFamily::Motion);
    // A null directory is refused before the Motion is built. A null ep becomes the empty text,
    // which selects no CoreML provider.
    if (!motion_dir) {
        zo::setLastError(ApiFamily::Motion, "zo_motion_create: NULL motion_dir");
        return nullptr;
    }
    // guardApi runs the body and returns nullptr as its fallback value.
    return zo::guardApi<zo_motion*>(ApiFamily::Motion, "zo_motion_create", nullptr, [&] {
        return reinterpret_cast<zo_motion*>(new Motion(motion_dir, threads, ep ? ep : ""));
    });
}

// Destroying a null handle is a no-op, since deleting a null pointer does nothing.
ZO_API void zo_motion_destroy(zo_motion* handle) { delete asMotion(handle); }

ZO_API const char* zo_motion_last_error(void) { return zo::lastErrorText(ApiFamily::Motion); }

// A null handle reads 0 frames.
ZO_API int zo_motion_nt(zo_motion* handle) { return handle ? asMotion(handle)->nt() : 0; }

ZO_API void zo_motion_reset(zo_motion* handle, int start_frame, int direction, int loop) {
    if (handle) asMotion(handle)->reset(start_frame, direction, loop);
}

ZO_API void zo_motion_set_eager(zo_motion* handle, int eager) {
    if (handle) asMotion(handle)->setEager(eager);
}

ZO_API int zo_motion_push(zo_motion* handle, const float* samples, int n) {
    zo::clearLastError(ApiFamily::Motion);
    Motion* m = asMotion(handle);
    // Pushing after finish is refused. A count of zero with a non-null buffer is accepted.
    if (!m || !samples || n < 0 || m->finished()) {
        zo::setLastError(ApiFamily::Motion, "zo_motion_push: bad args / already finished");
        return 0;
    }
    return zo::guardApi<int>(ApiFamily::Motion, "zo_motion_push", 0, [&] {
        m->push(samples, n);
        return 1;
    });
}

// Unlike the other calls, finish leaves the last error uncleared and reports nothing for a null
// handle.
ZO_API void zo_motion_finish(zo_motion* handle) {
    if (!handle) return;
    zo::guardApi<int>(ApiFamily::Motion, "zo_motion_finish", 0, [&] {
        asMotion(handle)->finish();
        return 0;
    });
}

ZO_API int zo_motion_avail(zo_motion* handle) {
    zo::clearLastError(ApiFamily::Motion);
    if (!handle) return 0;
    return zo::guardApi<int>(ApiFamily::Motion, "zo_motion_avail", 0, [&] { return asMotion(handle)->avail(); });
}

ZO_API int zo_motion_total(zo_motion* handle) { return handle ? asMotion(handle)->total() : -1; }

ZO_API int zo_motion_pull(zo_motion* handle, int* source_indices, float* xs, float* xd, int n) {
    zo::clearLastError(ApiFamily::Motion);
    // Only the keypoint buffers are checked. source_indices is passed through as given, null or
    // not.
    if (!handle || !xs || !xd || n < 1) {
        zo::setLastError(ApiFamily::Motion, "zo_motion_pull: bad args");
        return 0;
    }
    return zo::guardApi<int>(ApiFamily::Motion, "zo_motion_pull", 0,
                             [&] { return asMotion(handle)->pull(source_indices, xs, xd, n); });
}

}  // extern "C"
