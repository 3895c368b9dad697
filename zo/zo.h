/* libzo_core: the public C interface of the vantorix engine library.
 * Every exported function is named zo_<verb> or zo_<family>_<verb>, never
 * throws, and reports failure through its result. */
#ifndef ZO_ZO_H
#define ZO_ZO_H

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

#ifdef __cplusplus
}
#endif

#endif
