/* The engine library from C: this program includes only zo/zo.h and links
 * only libzo_core.so. argv[1] is a generated bundle (crop 32). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zo/zo.h"

/* CHECK counts a failure and carries on, so one run reports every failed check; main's exit status
   comes only from the count at the end. */
static int failures = 0;
#define CHECK(cond)                                                         \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                     \
        }                                                                   \
    } while (0)

int main(int argc, char** argv) {
    /* Exit code 2 marks a wrong command line, apart from the 1 that failed checks or a failed
       create give. */
    if (argc != 2) return 2;
    /* A NULL bundle directory is refused with NULL, and the error text names both the call and the
       argument. */
    CHECK(zo_create(NULL, "render", 1, NULL) == NULL);
    CHECK(strcmp(zo_last_error(), "zo_create: NULL bundle_dir/model_key") == 0);
    CHECK(zo_host_kp_rows() == 21);

    /* Two threads are asked for here, against one in the refused call above. */
    zo_engine* e = zo_create(argv[1], "render", 2, NULL);
    if (!e) {
        fprintf(stderr, "zo_create: %s\n", zo_last_error());
        return 1;
    }
    /* The failed call above set an error, yet after this successful create the text is expected to
       be empty. */
    CHECK(strcmp(zo_last_error(), "") == 0);
    const int w = zo_width(e), h = zo_height(e), frames = zo_drive_frames(e);
    CHECK(w > 0 && h > 0 && frames > 0 && zo_crop(e) == 32 && zo_nt(e) > 0);
    /* Four bytes per RGBA pixel; a 32 x 32 frame would need 4096 bytes. */
    size_t bytes = (size_t)w * (size_t)h * 4;
    unsigned char* out = malloc(bytes);
    for (int i = 0; i < frames; ++i) {
        int ok = zo_render_drive_rgba(e, i, out, bytes);
        if (!ok) fprintf(stderr, "frame %d: %s\n", i, zo_last_error());
        CHECK(ok == 1);
        /* The alpha byte of the first pixel and of the last pixel must both be opaque. */
        CHECK(out[3] == 255 && out[bytes - 1] == 255);
    }
    /* 63 floats are the 21 host keypoint rows checked above, three values each. */
    float kp[63];
    memset(kp, 0, sizeof kp);
    /* Frame index zo_nt(e) is expected to be refused with "bad args" and a NULL result. */
    CHECK(zo_render_kp_crop(e, zo_nt(e), kp, kp) == NULL);
    CHECK(strcmp(zo_last_error(), "zo_render_kp_crop: bad args") == 0);
    char path[2048];
    CHECK(zo_bundle_resolve_member(argv[1], "model_render.onnx", path, sizeof path) == 1);
    /* A member name that climbs out with ".." resolves to -1, not to a path. */
    CHECK(zo_bundle_resolve_member(argv[1], "../x", path, sizeof path) == -1);
    free(out);
    zo_destroy(e);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
