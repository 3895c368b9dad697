/* libzo_core: the public C interface of the vantorix engine library.
 * Every exported function is named zo_<verb> or zo_<family>_<verb>, never
 * throws, and reports failure through its result. */
#ifndef ZO_ZO_H
#define ZO_ZO_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(ZO_BUILDING_CORE)
#define ZO_API __attribute__((visibility("default")))
#else
#define ZO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* UTF-8 file and environment access. Every file the engine opens itself and
 * every environment variable it reads go through these two. */

/* fopen with UTF-8 path and mode; NULL for NULL or empty arguments or a
 * failed open (errno tells why). The stream belongs to the caller. */
ZO_API FILE* zo_win_fopen_u8(const char* path, const char* mode);

/* The variable's value as UTF-8, or NULL when name is NULL or the variable is
 * unset. The text belongs to the library: the pointer stays valid and
 * unchanged while the variable keeps its value; after a call that finds a
 * changed value only the newly returned pointer is to be used. */
ZO_API const char* zo_win_getenv_u8(const char* name);

/* Teeth members of an avatar bundle.
 *
 * A bundle arms the teeth borrow only when it carries all four members:
 * slot 0 "bank_track" (the reference bank video), 1 "bank_sidecar" (its JSON
 * tables), 2 "head_weights" (the blend head's torch archive) and
 * 3 "head_config" (the head's settings). The carriage calls report which of
 * them a bundle carries; zo_tessera_members_open loads and checks them all.
 * Returned texts and arrays belong to the library and live until the handle
 * is closed (a carriage path only until the next path call on that handle). */
typedef struct zo_tessera_carriage zo_tessera_carriage;
typedef struct zo_tessera_members zo_tessera_members;

/* 4, and the key of a slot (NULL outside 0..3). */
ZO_API int zo_tessera_slot_count(void);
ZO_API const char* zo_tessera_slot_key(int slot);

/* Which members a bundle (directory or packed container) carries; NULL only
 * for a NULL path or no memory. A bundle that cannot be resolved reports all
 * four missing. */
ZO_API zo_tessera_carriage* zo_tessera_carriage_open(const char* bundle_dir);
ZO_API void zo_tessera_carriage_close(zo_tessera_carriage* h);
ZO_API int zo_tessera_carriage_complete(const zo_tessera_carriage* h);
ZO_API int zo_tessera_carriage_declared(const zo_tessera_carriage* h);
/* The member path of a slot key; "" for NULL arguments or an unknown key. */
ZO_API const char* zo_tessera_carriage_path(zo_tessera_carriage* h, const char* slot_key);
ZO_API int zo_tessera_carriage_missing_count(const zo_tessera_carriage* h);
ZO_API const char* zo_tessera_carriage_missing(const zo_tessera_carriage* h, int i);

/* Loads the four members; NULL on refusal with the reason copied into err
 * (at most err_len - 1 bytes, always terminated; nothing for NULL or
 * err_len < 1). */
ZO_API zo_tessera_members* zo_tessera_members_open(const char* bundle_dir, char* err, int err_len);
ZO_API void zo_tessera_members_close(zo_tessera_members* h);
ZO_API int zo_tessera_members_n_donors(const zo_tessera_members* h);
ZO_API const double* zo_tessera_members_cent(const zo_tessera_members* h);      /* 2 n: x, y */
ZO_API const double* zo_tessera_members_c_canon(const zo_tessera_members* h);   /* x, y */
ZO_API const double* zo_tessera_members_aperture(const zo_tessera_members* h);  /* n */
/* The geometry stamp: canvas_w, canvas_h, window_x0, window_y0, window_w,
 * window_h, pad, band_r0, band_r1, band_c0, band_c1, shift_margin. */
ZO_API const int32_t* zo_tessera_members_stamp(const zo_tessera_members* h);
ZO_API const uint8_t* zo_tessera_members_head_pt(const zo_tessera_members* h);
ZO_API int zo_tessera_members_head_pt_len(const zo_tessera_members* h);
ZO_API const char* zo_tessera_members_head_json(const zo_tessera_members* h);
ZO_API const char* zo_tessera_members_manifest_json(const zo_tessera_members* h);
ZO_API const char* zo_tessera_members_bank_track_path(const zo_tessera_members* h);
ZO_API const char* zo_tessera_members_bank_container(const zo_tessera_members* h);
ZO_API const char* zo_tessera_members_bank_codec(const zo_tessera_members* h);
ZO_API const char* zo_tessera_members_bank_pix_fmt(const zo_tessera_members* h);
ZO_API const char* zo_tessera_members_bank_packing(const zo_tessera_members* h);
/* Stored donor image size (band grown by the shift margin) and the bank's
 * byte count n x band_h x band_w x 3. */
ZO_API int zo_tessera_members_band_w(const zo_tessera_members* h);
ZO_API int zo_tessera_members_band_h(const zo_tessera_members* h);
ZO_API int64_t zo_tessera_members_band_bytes(const zo_tessera_members* h);
/* Puts donor images decoded in track order (src) into donor order (dst);
 * band_bytes each, distinct buffers. 0 on success, 1 with err filled. */
ZO_API int zo_tessera_members_reorder(const zo_tessera_members* h, const uint8_t* src, uint8_t* dst, char* err,
                                      int err_len);

/* The teeth borrow over a clip in memory: the bank in donor order (track:
 * n x band_h x band_w x 3 bytes, cent 2n, canon 2, aperture n, the 12 stamp
 * values), the head's archive bytes and settings text, and nFrames canvas
 * frames (canvas_h x canvas_w x 3) with their pi masks (canvas_h x canvas_w,
 * 128 and up inside). shifts: NULL, or a (row, column) pair per frame, a row
 * shift of -10000 meaning "measure it from the mask". Frame k's composed
 * window_h x window_w x 3 window goes to outFrames + k x that size, and
 * outFlags[k] is 1 when the frame was skipped (its slot is not written).
 * 0 on success, 1 with err filled (as zo_tessera_members_open does). */
ZO_API int zo_tessera_run_shift(const uint8_t* track, int32_t n, const double* cent, const double* canon,
                                const double* aperture, const int32_t* stamp, const uint8_t* headPt,
                                int32_t headPtLen, const char* headJson, const uint8_t* frames,
                                const uint8_t* masks, const int32_t* shifts, int32_t nFrames, uint8_t* outFrames,
                                int32_t* outFlags, char* err, int32_t errLen);
ZO_API int zo_tessera_run(const uint8_t* track, int32_t n, const double* cent, const double* canon,
                          const double* aperture, const int32_t* stamp, const uint8_t* headPt, int32_t headPtLen,
                          const char* headJson, const uint8_t* frames, const uint8_t* masks, int32_t nFrames,
                          uint8_t* outFrames, int32_t* outFlags, char* err, int32_t errLen);

/* ---- Engine handle ------------------------------------------------------
 * One opened avatar bundle: zo_create opens it, zo_destroy frees it. Calls on
 * one handle come from one thread at a time. Keypoint sets are 21 rows of
 * (x, y, z) floats, row-major (63 floats); xs the source set, xd the driving
 * set. A crop is 3 planes (R, G, B) of crop x crop floats in 0..1; a frame is
 * RGB24, width x height x 3 bytes; an RGBA frame width x height x 4 bytes with
 * alpha 255. Failures return NULL, 0 or -1 and leave "<function>: <why>" in
 * the calling thread's zo_last_error text. */
typedef struct zo_engine zo_engine;

/* bundle_dir: a bundle directory or a packed container; model_key names the
 * director member "model_<key>.onnx"; threads <= 0 picks the engine's worker
 * count; ep NULL or "" is the CPU provider. */
ZO_API zo_engine* zo_create(const char* bundle_dir, const char* model_key, int threads, const char* ep);
ZO_API void zo_destroy(zo_engine* e);
/* The calling thread's last engine-family message; "" when none; never NULL. */
ZO_API const char* zo_last_error(void);
/* Rows of a keypoint set: 21. */
ZO_API int zo_host_kp_rows(void);
ZO_API int zo_nt(const zo_engine* e);
ZO_API int zo_width(const zo_engine* e);
ZO_API int zo_height(const zo_engine* e);
ZO_API int zo_crop(const zo_engine* e);
/* Frames of the bundle's idle loop. */
ZO_API int zo_drive_frames(const zo_engine* e);

/* Renders source frame si (0 <= si < zo_nt) with the keypoint sets; the crop
 * stays valid until the next render on the handle. */
ZO_API const float* zo_render_kp_crop(zo_engine* e, int si, const float* xs, const float* xd);
/* Renders frame i of the idle loop. */
ZO_API const float* zo_render_drive_crop(zo_engine* e, int i);
/* Driver frame si with `crop` pasted into it, written to out (RGB24). 1 done, 0 failed. */
ZO_API int zo_paste_crop(zo_engine* e, int si, const float* crop, uint8_t* out, size_t out_bytes);
/* The latest rendered crop pasted into driver frame si, in the handle's own
 * frame buffer (valid until the next paste). */
ZO_API const uint8_t* zo_paste_last(zo_engine* e, int si);
/* Render and paste, widened to RGBA. 1 done, 0 failed. */
ZO_API int zo_render_drive_rgba(zo_engine* e, int i, uint8_t* out, size_t out_bytes);
ZO_API int zo_render_kp_rgba(zo_engine* e, int si, const float* xs, const float* xd, uint8_t* out, size_t out_bytes);
/* Driver frame i (RGB24), valid until the driver is moved again on the handle. */
ZO_API const uint8_t* zo_target_frame(zo_engine* e, int i);
/* The directory members are read from (a container is unwrapped). 1, or -1. */
ZO_API int zo_bundle_resolve_handle(const char* path, char* out, size_t cap);
/* The path of a bundle member in out: 1 it exists, 0 missing, -1 refused
 * (NULL argument, cap 0, path too long, or a member name leaving the bundle). */
ZO_API int zo_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap);

/* ---- Warp-prior reader ----------------------------------------------------
 * Rows of a bundle's prior video, decoded in place: row i is the fp16 warp
 * prior of source frame i (3 planes of crop x crop values). */
typedef struct zo_prior zo_prior;
/* ahead <= 0 reads 2 frames ahead; behind <= 0 keeps no history. */
ZO_API zo_prior* zo_prior_open(const char* bundle_dir, int ahead, int behind);
ZO_API uint64_t zo_prior_row_bytes(const zo_prior* p);
ZO_API int zo_prior_row(zo_prior* p, int i, void* out, size_t cap);
/* The decoder's description; "" for NULL; valid until zo_prior_close. */
ZO_API const char* zo_prior_backend(const zo_prior* p);
ZO_API void zo_prior_close(zo_prior* p);

/* Audio-to-motion model (motion family; last error: zo_motion_last_error).
 * 16 kHz mono float32 speech in (int16 values times 2^-15), one source-frame
 * index and two keypoint sets of 21 x (x, y, z) floats out per 640-sample
 * frame. One thread at a time per handle. */
typedef struct zo_motion zo_motion;

/* Opens the model of a motion directory. threads below 1: the engine's
 * worker count; ep NULL or "": CPU, "coreml[:cpu|gpu|ane|all]": CoreML.
 * NULL with the reason in the last error. Clears the last error. */
ZO_API zo_motion* zo_motion_create(const char* motion_dir, int threads, const char* ep);
ZO_API void zo_motion_destroy(zo_motion* handle);
ZO_API const char* zo_motion_last_error(void);
/* Source frames of the model (0 for NULL). */
ZO_API int zo_motion_nt(zo_motion* handle);
/* Starts a new utterance: start frame clamped to [0, nt - 1], direction -1
 * when negative else +1, loop nonzero wraps, 0 bounces at the ends. */
ZO_API void zo_motion_reset(zo_motion* handle, int start_frame, int direction, int loop);
/* 0 off, above 0 a fixed eager step in frames, below 0 automatic. */
ZO_API void zo_motion_set_eager(zo_motion* handle, int eager);
/* Appends n samples; 1, or 0 for bad arguments or after finish. */
ZO_API int zo_motion_push(zo_motion* handle, const float* samples, int n);
/* Marks the end of the utterance's audio. */
ZO_API void zo_motion_finish(zo_motion* handle);
/* Runs what the audio allows; frames ready to pull. */
ZO_API int zo_motion_avail(zo_motion* handle);
/* Frames of the finished utterance (ceil(samples / 640)); -1 before finish. */
ZO_API int zo_motion_total(zo_motion* handle);
/* Writes up to n frames: source_indices[j] (may be NULL), xs and xd 63
 * floats a frame; returns the frames written. */
ZO_API int zo_motion_pull(zo_motion* handle, int* source_indices, float* xs, float* xd, int n);

/* Two-model delta estimator (fca family; last error: zo_fca_last_error).
 * A whole clip of 16 kHz mono float32 speech in, one 63-float keypoint delta
 * per 640-sample frame out. One call at a time per handle. */
typedef struct zo_fca zo_fca;

/* Opens the 8 s audio encoder (model_a) and the frame decoder (model_b);
 * threads 0 or less: the engine's worker count. NULL on failure. */
ZO_API zo_fca* zo_fca_create(const char* model_a, const char* model_b, int threads);
/* Writes T = ceil(n / 640) frames of 63 floats to out and returns T; 0 when
 * n < 1; -1 when T > out_frames (no text) or on failure (text set). */
ZO_API int zo_fca_deltas(zo_fca* handle, const float* audio, int n, float* out, int out_frames);
ZO_API void zo_fca_destroy(zo_fca* handle);
ZO_API const char* zo_fca_last_error(void);

/* ---- Offline stream renderer (stream family; last error:
 * zo_stream_last_error) -------------------------------------------------
 * A whole clip of 16 kHz mono float32 speech rendered at once: keypoint
 * deltas for the clip from the bundle's delta estimator, added to the
 * avatar's target keypoints, each crop rendered on a thread of the run's own
 * and pasted into its driver frame on the calling thread. */
typedef struct zo_stream zo_stream;

/* Receives output frame `index` (from 0) as RGB24, width x height x 3 bytes,
 * valid only during the call; called on the thread that runs the clip. */
typedef void (*zo_stream_frame_fn)(void* user, int32_t index, const uint8_t* rgb, int32_t width, int32_t height);

/* Opens the bundle (directory or packed container) with its director
 * "model_render.onnx", the delta estimator over `encoder_onnx` (the 8 s audio
 * encoder) and the bundle's "fca_stream.onnx", and the bundle's target
 * keypoints (xs_target.bin, NT x 63 floats). threads <= 0: the engine's
 * worker count. Every clip's first lead_frames frames are estimated but not
 * rendered (a negative count is refused). NULL with the reason in the last
 * error. */
ZO_API zo_stream* zo_stream_create(const char* bundle_dir, const char* encoder_onnx, int32_t threads,
                                   float delta_scale, int32_t lead_frames);
/* Frees the handle with its engine and estimator; NULL is ignored. */
ZO_API void zo_stream_destroy(zo_stream* s);
/* The calling thread's last stream-family message; "" when none; never NULL. */
ZO_API const char* zo_stream_last_error(void);
/* Output frame size; 0 for NULL. */
ZO_API int32_t zo_stream_width(const zo_stream* s);
ZO_API int32_t zo_stream_height(const zo_stream* s);
/* Renders ceil(n / 640) - lead_frames frames of the clip (none for n <= 0 or
 * a clip no longer than the lead) and hands each to `frame` (may be NULL) in
 * order. Returns the frames delivered, or -1 with the reason in the last
 * error (frames handed over before a failure stay delivered). One run at a
 * time per handle. */
ZO_API int32_t zo_stream_run(zo_stream* s, const float* audio, int32_t n, zo_stream_frame_fn frame, void* user);

/* ---- Playout scheduler ---------------------------------------------------
 * Which frame ordinal is still worth rendering, given the
 * audio sample the host is playing now. Frame ordinal n covers samples
 * n * samples_per_frame up to (n + 1) * samples_per_frame. Every call reads
 * the steady clock itself; none reports an error, and a NULL handle does
 * nothing (first_due and first_due_ready return the ordinal, note_skipped 0,
 * latency_ms -1). Skipping is off when ZO_PLAYOUT_SKIP is exactly "0" at
 * creation. Any thread may call any of them on one handle. */
typedef struct zo_playout zo_playout;

/* 0 or less gives 640 samples a frame and 16000 Hz; NULL only without memory. */
ZO_API zo_playout* zo_playout_create(int32_t samples_per_frame, int32_t sample_rate);
ZO_API void zo_playout_destroy(zo_playout* h);
/* Forgets the anchor, the latency estimate and pending hand-ons; the skipped
 * total stays. */
ZO_API void zo_playout_reset(zo_playout* h);
/* Sample `samples` is being played now. An anchor is trusted for one second. */
ZO_API void zo_playout_set(zo_playout* h, int64_t samples);
/* The frame of this ordinal was handed on now / reached the host now. */
ZO_API void zo_playout_pushed(zo_playout* h, int64_t ordinal);
ZO_API void zo_playout_delivered(zo_playout* h, int64_t ordinal);
/* The first ordinal, never below the one given, still worth rendering. */
ZO_API int64_t zo_playout_first_due(zo_playout* h, int64_t ordinal);
/* The smaller of first_due(ordinal) and max(ordinal, ready). */
ZO_API int64_t zo_playout_first_due_ready(zo_playout* h, int64_t ordinal, int64_t ready);
/* Adds a positive count to the skipped total; returns the total. */
ZO_API int64_t zo_playout_note_skipped(zo_playout* h, int64_t count);
/* Smoothed hand-on-to-delivery latency in ms, -1 while there is none. */
ZO_API double zo_playout_latency_ms(zo_playout* h);


/* ---- Live utterance session ------------------------------------------------
 * A session over an engine handle (which must outlive it): 16 kHz mono int16
 * speech is pushed in pieces, finished RGB24 frames (zo_width x zo_height x 3
 * bytes) are pulled one at a time from an 8-slot ring in playout order. The
 * session runs its own threads; every call may come from any host thread.
 * Failures return NULL, 0 or -1 and leave "<function>: <why>" in the calling
 * thread's zo_utt_last_error text. */
typedef struct zo_utt zo_utt;

/* Options read once by zo_utt_create (all-zero except motion_dir gives every
 * default). */
typedef struct zo_utt_opts {
    const char* motion_dir;   /* audio model directory; required */
    int32_t threads;          /* audio model threads; < 1: the engine's count */
    const char* ep;           /* provider text for the audio model; NULL: "" */
    const char* steady_model; /* steady-chunk director key; NULL or "": "b24_fp32" */
    int32_t hybrid;           /* -2 hybrid stepping; >= 1 fixed eager step; else ZO_UTT_HYBRID */
    double gap_s;             /* silence ending an utterance; 0: 0.6 s; < 0: off */
    int32_t ramp_frames;      /* ramp back to idle after an utterance; < 1: 6 */
    int32_t interrupt_ramp_frames; /* ramp after an interrupt; < 1: 4 */
} zo_utt_opts;

/* Written beside the pixels by zo_utt_pull_frame (first 20 bytes). */
typedef struct zo_utt_frame_info {
    int64_t seq;      /* per-session frame number, from 0, never reset */
    uint32_t kind;    /* 0 idle, 1 speech, 2 ramp */
    int32_t si;       /* source frame the picture was built on */
    int32_t ordinal;  /* speech: frame n of its utterance; idle and ramp: -1 */
    int32_t reserved;
} zo_utt_frame_info;

typedef struct zo_utt_stats {
    int64_t frames_pulled;
    int64_t speech_frames_pulled;
    int64_t utterances;       /* utterances whose first speech frame entered the ring */
    double first_frame_ms;    /* latest such utterance: first push to first frame */
    double frame_ms_avg;      /* moving average of stage A's time per speech frame */
    int32_t state;            /* 0 idle, 1 starting, 2 speaking, 3 ramping */
    int32_t reserved;
} zo_utt_stats;

#ifdef __cplusplus
#define ZO_UTT_LAYOUT(cond, what) static_assert(cond, what)
#else
#define ZO_UTT_LAYOUT(cond, what) _Static_assert(cond, what)
#endif
ZO_UTT_LAYOUT(offsetof(zo_utt_opts, motion_dir) == 0, "zo_utt_opts.motion_dir");
ZO_UTT_LAYOUT(offsetof(zo_utt_opts, threads) == 8, "zo_utt_opts.threads");
ZO_UTT_LAYOUT(offsetof(zo_utt_opts, ep) == 16, "zo_utt_opts.ep");
ZO_UTT_LAYOUT(offsetof(zo_utt_opts, steady_model) == 24, "zo_utt_opts.steady_model");
ZO_UTT_LAYOUT(offsetof(zo_utt_opts, hybrid) == 32, "zo_utt_opts.hybrid");
ZO_UTT_LAYOUT(offsetof(zo_utt_opts, gap_s) == 40, "zo_utt_opts.gap_s");
ZO_UTT_LAYOUT(offsetof(zo_utt_opts, ramp_frames) == 48, "zo_utt_opts.ramp_frames");
ZO_UTT_LAYOUT(offsetof(zo_utt_opts, interrupt_ramp_frames) == 52, "zo_utt_opts.interrupt_ramp_frames");
ZO_UTT_LAYOUT(sizeof(zo_utt_opts) == 56, "zo_utt_opts size");
ZO_UTT_LAYOUT(offsetof(zo_utt_frame_info, seq) == 0, "zo_utt_frame_info.seq");
ZO_UTT_LAYOUT(offsetof(zo_utt_frame_info, kind) == 8, "zo_utt_frame_info.kind");
ZO_UTT_LAYOUT(offsetof(zo_utt_frame_info, si) == 12, "zo_utt_frame_info.si");
ZO_UTT_LAYOUT(offsetof(zo_utt_frame_info, ordinal) == 16, "zo_utt_frame_info.ordinal");
ZO_UTT_LAYOUT(sizeof(zo_utt_frame_info) == 24, "zo_utt_frame_info size");
ZO_UTT_LAYOUT(offsetof(zo_utt_stats, frames_pulled) == 0, "zo_utt_stats.frames_pulled");
ZO_UTT_LAYOUT(offsetof(zo_utt_stats, speech_frames_pulled) == 8, "zo_utt_stats.speech_frames_pulled");
ZO_UTT_LAYOUT(offsetof(zo_utt_stats, utterances) == 16, "zo_utt_stats.utterances");
ZO_UTT_LAYOUT(offsetof(zo_utt_stats, first_frame_ms) == 24, "zo_utt_stats.first_frame_ms");
ZO_UTT_LAYOUT(offsetof(zo_utt_stats, frame_ms_avg) == 32, "zo_utt_stats.frame_ms_avg");
ZO_UTT_LAYOUT(offsetof(zo_utt_stats, state) == 40, "zo_utt_stats.state");
ZO_UTT_LAYOUT(sizeof(zo_utt_stats) == 48, "zo_utt_stats size");
#undef ZO_UTT_LAYOUT

/* Builds the engine's director if needed and starts the session's threads;
 * the audio model loads in the background (see zo_utt_ready). NULL with the
 * last error set ("zo_utt_create: ..."). Clears the last error. */
ZO_API zo_utt* zo_utt_create(zo_engine* engine, const zo_utt_opts* opts);
/* zo_utt_create with every option at its default. */
ZO_API zo_utt* zo_utt_open(zo_engine* engine, const char* motion_dir);
/* Stops and joins every thread of the session and frees it; NULL ignored. */
ZO_API void zo_utt_destroy(zo_utt* s);
/* The calling thread's last utterance-family message; "" when none. */
ZO_API const char* zo_utt_last_error(void);

/* 1 the audio model is loaded, 0 still loading, -1 the load failed (the
 * model's message, unprefixed, in the last error) or a NULL session. Audio
 * pushed before 1 is discarded. */
ZO_API int32_t zo_utt_ready(zo_utt* s);
/* Appends n int16 samples (n = 0 only restarts the silence timer); 1, or 0
 * for bad arguments. Never blocks on the pipeline. */
ZO_API int32_t zo_utt_push_audio(zo_utt* s, const int16_t* samples, int32_t n);
/* Marks the end of the current utterance; NULL ignored. */
ZO_API void zo_utt_end_utterance(zo_utt* s);
/* Drops pending audio and every waiting frame and ramps back to idle from the
 * last frame pulled; the sample clock restarts at 0. NULL ignored. */
ZO_API void zo_utt_interrupt(zo_utt* s);
/* Frames waiting in the ring, 0..8. */
ZO_API int32_t zo_utt_frames_available(zo_utt* s);
/* Copies the oldest waiting frame (RGB24) into out: 1 done; 0 when none waits
 * (no error) or on bad arguments / a buffer too small (the frame stays). info
 * may be NULL. */
ZO_API int32_t zo_utt_pull_frame(zo_utt* s, uint8_t* out, uint64_t out_bytes, zo_utt_frame_info* info);
/* The host is playing pushed sample `position` now (same clock as the pushed
 * samples, restarted by an interrupt). 0, or -1 for a NULL session. */
ZO_API int32_t zo_utt_set_playout_position(zo_utt* s, int64_t position);

/* Fills the statistics record; nothing for NULL arguments. */
ZO_API void zo_utt_get_stats(zo_utt* s, zo_utt_stats* out);
/* -1 once a fatal stage error was recorded, else 0; *count the stage errors;
 * buf the last one as "ep=<provider> <stage>: <message>" (cut to size - 1
 * bytes, terminated). */
ZO_API int32_t zo_utt_render_status(zo_utt* s, char* buf, int32_t size, int64_t* count);
/* 1 when the host has reported a playout position, else 0 (-1 NULL):
 * skipped total, sample position of the last pulled speech frame (-1 none),
 * latency estimate in ms (-1 none). NULL pointers are skipped. */
ZO_API int32_t zo_utt_playout_stats(zo_utt* s, int64_t* skipped, int64_t* last_pulled_sample, double* latency_ms);

/* Teeth borrow of a session. attach arms it from members read through
 * zo_tessera_members_* (stamp: the 12 values of zo_tessera_members_stamp):
 * 0 armed, 1 refused with the reason in err (at most err_len - 1 bytes,
 * terminated). stats: 0 not armed, 1 armed, -1 armed and failed; frames
 * written back with teeth, frames skipped, and the pass's last note.
 * synth_w: 1 with the mean and largest synthesis weight and their frame
 * count once the pass has counted a frame, else 0. geometry: 1 when armed,
 * with the teeth geometry text. */
ZO_API int32_t zo_utt_tessera_attach(zo_utt* s, const uint8_t* bank, int32_t n_donors, const double* cent,
                                     const double* c_canon, const double* aperture, const int32_t* stamp,
                                     const uint8_t* head_pt, int32_t head_pt_len, const char* head_json,
                                     const char* manifest_json, char* err, int32_t err_len);
ZO_API int32_t zo_utt_tessera_stats(zo_utt* s, int64_t* composed, int64_t* skipped, char* note, int32_t note_len);
ZO_API int32_t zo_utt_tessera_synth_w(zo_utt* s, double* mean, double* max, int64_t* frames);
ZO_API int32_t zo_utt_tessera_geometry(zo_utt* s, char* buf, int32_t size);

#ifdef __cplusplus
}

namespace zo {
/* Rows of the keypoint sets the engine feeds its directors. */
inline constexpr int kHostKpRows = 21;
}  // namespace zo
#endif

#endif
