// The exported a2x calls: argument checks and the a2x family's last error
// around zo::A2x.
#include <algorithm>
#include <memory>

#include "zo/audio/a2x.h"
#include "zo/render/last_error.h"
#include "zo/zo_a2x.h"

namespace {

using zo::ApiFamily;

// Stores "<fn>: <why>" and returns `fail`.
template <class R>
R refuse(const char* fn, const char* why, R fail) {
    // The stored text joins the function name and the reason, for example "zo_a2x_push: null
    // handle".
    zo::setLastError(ApiFamily::A2x, std::string(fn) + ": " + why);
    return fail;
}

void refuseVoid(const char* fn, const char* why) { zo::setLastError(ApiFamily::A2x, std::string(fn) + ": " + why); }

constexpr const char* kNullHandle = "null handle";

}  // namespace

extern "C" {

ZO_API ZoA2x* zo_a2x_create(const char* a2x_dir, int threads) {
    // Checked before guardApi, so a null directory is refused without building a handle.
    if (!a2x_dir) return refuse<ZoA2x*>("zo_a2x_create", "null directory", nullptr);
    return zo::guardApi(ApiFamily::A2x, "zo_a2x_create", static_cast<ZoA2x*>(nullptr), [&] {
        // The unique_ptr owns the handle while open and reset run, so a throw from either frees
        // it. release hands ownership to the caller only once both succeed; reset(0, 1, 1) is the
        // final creation step.
        auto h = std::make_unique<ZoA2x>();
        h->open(a2x_dir, threads);
        h->reset(0, 1, 1);
        return h.release();
    });
}

ZO_API void zo_a2x_reset(ZoA2x* h, int start, int direction, int loop) {
    if (!h) return refuseVoid("zo_a2x_reset", kNullHandle);
    zo::guardApi(ApiFamily::A2x, "zo_a2x_reset", 0, [&] {
        h->reset(start, direction, loop);
        return 0;
    });
}

// Deleting a null pointer does nothing, so destroy needs no null check.
ZO_API void zo_a2x_destroy(ZoA2x* h) { delete h; }

ZO_API const char* zo_a2x_last_error(void) { return zo::lastErrorText(ApiFamily::A2x); }

// A null handle reads as zero frames and sets no last error.
ZO_API int zo_a2x_nt(const ZoA2x* h) { return h ? h->nt : 0; }

ZO_API int zo_a2x_push(ZoA2x* h, const float* samples, int n) {
    if (!h) return refuse("zo_a2x_push", kNullHandle, 0);
    // A null sample pointer is accepted when n is zero or negative.
    if (!samples && n > 0) return refuse("zo_a2x_push", "null samples", 0);
    return zo::guardApi(ApiFamily::A2x, "zo_a2x_push", 0, [&] {
        h->push(samples, n);
        return 1;
    });
}

// finish and set_eager only store a field, so they run outside guardApi.
ZO_API void zo_a2x_finish(ZoA2x* h) {
    if (!h) return refuseVoid("zo_a2x_finish", kNullHandle);
    h->finish();
}

ZO_API void zo_a2x_set_eager(ZoA2x* h, int value) {
    if (!h) return refuseVoid("zo_a2x_set_eager", kNullHandle);
    h->eager = value;
}

ZO_API int zo_a2x_avail(ZoA2x* h) {
    if (!h) return refuse("zo_a2x_avail", kNullHandle, 0);
    return zo::guardApi(ApiFamily::A2x, "zo_a2x_avail", 0, [&] { return h->avail(); });
}

// A null handle gives -1 here, where most other calls return 0.
ZO_API int zo_a2x_total(const ZoA2x* h) {
    if (!h) return refuse("zo_a2x_total", kNullHandle, -1);
    return h->total();
}

ZO_API int zo_a2x_pull_wn(ZoA2x* h, int* source_index, float* xs, float* xd, float* wn, int n) {
    if (!h) return refuse("zo_a2x_pull_wn", kNullHandle, 0);
    // wn may be null; zo_a2x_pull is this same call with wn fixed to nullptr.
    if (n > 0 && (!source_index || !xs || !xd)) return refuse("zo_a2x_pull_wn", "null buffer", 0);
    return zo::guardApi(ApiFamily::A2x, "zo_a2x_pull_wn", 0,
                        [&] { return h->pullFrames(source_index, xs, xd, wn, n); });
}

ZO_API int zo_a2x_pull(ZoA2x* h, int* source_index, float* xs, float* xd, int n) {
    if (!h) return refuse("zo_a2x_pull", kNullHandle, 0);
    if (n > 0 && (!source_index || !xs || !xd)) return refuse("zo_a2x_pull", "null buffer", 0);
    return zo::guardApi(ApiFamily::A2x, "zo_a2x_pull", 0,
                        [&] { return h->pullFrames(source_index, xs, xd, nullptr, n); });
}

ZO_API int zo_a2x_width(const ZoA2x* h) {
    if (!h) return refuse("zo_a2x_width", kNullHandle, 0);
    return h->width;
}

ZO_API int zo_a2x_deltas(ZoA2x* h, const float* samples, int n, float* out, int max_frames) {
    if (!h) return refuse("zo_a2x_deltas", kNullHandle, -1);
    if (n > 0 && (!samples || !out)) return refuse("zo_a2x_deltas", "null buffer", -1);
    return zo::guardApi(ApiFamily::A2x, "zo_a2x_deltas", -1, [&] { return h->deltas(samples, n, out, max_frames); });
}

ZO_API int zo_a2x_deltas_wn(ZoA2x* h, const float* samples, int n, float* out, float* wn, int max_frames) {
    if (!h) return refuse("zo_a2x_deltas_wn", kNullHandle, -1);
    // -3 marks an encoder without a width output, apart from -1 for bad arguments, and is checked
    // before the buffers.
    if (!h->width) return refuse("zo_a2x_deltas_wn", "encoder declares no wn output", -3);
    if (n > 0 && (!samples || !out || !wn)) return refuse("zo_a2x_deltas_wn", "null buffer", -1);
    // The clip runs through zo_a2x_deltas, so its checks and errors apply; zero or negative
    // results are passed back unchanged.
    const int r = zo_a2x_deltas(h, samples, n, out, max_frames);
    if (r <= 0) return r;
    // Only as many wn values as clipWn holds are copied; with 3 held and r = 5, wn[3] and wn[4]
    // are set to zero.
    const size_t copied = std::min(static_cast<size_t>(r), h->clipWn.size());
    std::copy_n(h->clipWn.begin(), copied, wn);
    std::fill(wn + copied, wn + r, 0.0f);
    return r;
}

}  // extern "C"
