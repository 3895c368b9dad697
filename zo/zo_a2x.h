/* libzo_core: the audio-to-expression model.
 *
 * Speech (16 kHz mono float samples, int16 x 2^-15) is pushed in pieces into
 * a handle and comes out as one motion row a video frame (640 samples, 25
 * frames a second): a source-frame index of the avatar, that frame's source
 * keypoints xs and the driving keypoints xd = xs + the decoded expression
 * delta, 63 floats each (21 keypoints x, y, z).
 *
 * The audio features come from a shared audio encoder named by $W2V_ONNX
 * (loaded once per process) or from its short-window trunk/head pair
 * ($ZO_A2X_W2V_WIN_ONNX / $ZO_A2X_W2V_HEAD_ONNX, or found beside it).
 *
 * No call throws. Failures return the call's failure value (NULL, 0 or a
 * negative count) and leave "zo_a2x_<call>: <why>" (streaming steps:
 * "zo_a2x extend: <why>") in the calling thread's text, read back with
 * zo_a2x_last_error. No call empties that text on success. A NULL handle is
 * refused by every call that takes one (zo_a2x_destroy: a no-op). One handle
 * is used by one thread at a time. */
#ifndef ZO_ZO_A2X_H
#define ZO_ZO_A2X_H

#include "zo/zo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZoA2x ZoA2x;

/* Opens the model directory (or packed container) a2x_dir: a2x_meta.json,
 * a2x_pos.f32, a2x_norm.f32, xs_target.bin, a2x_enc_stream.onnx,
 * a2x_dec.onnx. threads <= 0: the engine worker count; more is capped at it.
 * The stream starts reset to source frame 0, forward, looping. NULL on
 * failure. */
ZO_API ZoA2x* zo_a2x_create(const char* a2x_dir, int threads);

/* Restarts the stream: audio, features and frames dropped, decoder state back
 * to its silence prime (or zeros). start < 0 continues the source-frame walk
 * where it stands; direction < 0 walks backwards; loop 0 runs back and forth
 * instead of wrapping. */
ZO_API void zo_a2x_reset(ZoA2x* h, int start, int direction, int loop);

ZO_API void zo_a2x_destroy(ZoA2x* h);

/* The calling thread's last a2x error; "" when none. */
ZO_API const char* zo_a2x_last_error(void);

/* Source frames of the avatar (rows of xs_target.bin); 0 for NULL. */
ZO_API int zo_a2x_nt(const ZoA2x* h);

/* Loads the shared 8 s audio encoder now (from path, or $W2V_ONNX when path
 * is NULL or empty): 1 when it is loaded, else 0. The first load serves the
 * whole process. */
ZO_API int zo_a2x_preload_w2v(const char* path);

/* Always 1: the shared 8 s encoder is loaded on first need. */
ZO_API int zo_a2x_w2v8_lazy(void);

/* Appends n samples (n <= 0: nothing). 1; 0 for a NULL handle, or NULL
 * samples with n > 0. */
ZO_API int zo_a2x_push(ZoA2x* h, const float* samples, int n);

/* Marks the end of the audio: every pushed sample then counts, the last
 * partial frame included. */
ZO_API void zo_a2x_finish(ZoA2x* h);

/* Stored; changes nothing. */
ZO_API void zo_a2x_set_eager(ZoA2x* h, int value);

/* Runs one bounded step of model work and returns the frames decoded and not
 * yet pulled (0 for NULL). */
ZO_API int zo_a2x_avail(ZoA2x* h);

/* -1 until zo_a2x_finish, then the number of frames the stream hands out
 * (-1 for NULL). */
ZO_API int zo_a2x_total(const ZoA2x* h);

/* Hands out up to n frames (running the model work they need when nothing is
 * decoded yet): source_index[n], xs[n * 63], xd[n * 63], and for _wn one
 * width value a frame into wn (may be NULL; 0 when the encoder has no width
 * output). Returns the frames handed out; 0 when none is ready, the model
 * failed (text set), or for a NULL handle or buffer. */
ZO_API int zo_a2x_pull(ZoA2x* h, int* source_index, float* xs, float* xd, int n);
ZO_API int zo_a2x_pull_wn(ZoA2x* h, int* source_index, float* xs, float* xd, float* wn, int n);

/* 1 when the streaming encoder has a width output, else 0 (0 for NULL). */
ZO_API int zo_a2x_width(const ZoA2x* h);

/* Whole clip at once, always through the 8 s encoder, leaving the handle's
 * stream untouched: writes F = ceil(n / 640) rows of 63 deltas into out and
 * returns F; 0 when n <= 0; -2 when F > max_frames (nothing written, no
 * text); -1 on failure (also a NULL handle, or a NULL samples/out buffer
 * with n > 0). _wn also writes F width values into wn and returns -3 when
 * the encoder has no width output. */
ZO_API int zo_a2x_deltas(ZoA2x* h, const float* samples, int n, float* out, int max_frames);
ZO_API int zo_a2x_deltas_wn(ZoA2x* h, const float* samples, int n, float* out, float* wn, int max_frames);

#ifdef __cplusplus
}
#endif

#endif
