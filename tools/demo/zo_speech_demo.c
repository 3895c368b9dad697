/* zo_speech_demo: speaks a clip through an avatar with the engine library's
 * exported functions only (zo/zo.h and zo/zo_a2x.h), fed live: one frame of
 * audio (640 samples) pushed at a time, motion pulled a frame at a time and
 * rendered with zo_render_kp_rgba, as a host does.
 *
 *   zo_speech_demo <bundle or container> <audio.f32> <out.rgba>
 *
 * audio.f32: 16 kHz mono float samples; the a2x model is the bundle's own,
 * its audio encoder named by $W2V_ONNX. Writes the RGBA frames one after the
 * other and prints "frames <n> size <w>x<h>" on stdout. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "demo_io.h"
#include "zo/zo.h"
#include "zo/zo_a2x.h"

/* Renders every frame the stream hands out now; -1 on a failed render or write. */
static int drain(zo_engine* e, ZoA2x* a, uint8_t* rgba, size_t bytes, FILE* out, int* frames) {
    int si;
    float xs[63], xd[63];
    while (zo_a2x_pull(a, &si, xs, xd, 1) == 1) {
        if (!zo_render_kp_rgba(e, si, xs, xd, rgba, bytes)) {
            fprintf(stderr, "zo_speech_demo: %s\n", zo_last_error());
            return -1;
        }
        if (fwrite(rgba, 1, bytes, out) != bytes) return -1;
        ++*frames;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: zo_speech_demo <bundle or container> <audio.f32> <out.rgba>\n");
        return 2;
    }
    long n = 0;
    float* x = demo_read_samples(argv[2], &n);
    if (!x) {
        fprintf(stderr, "zo_speech_demo: cannot read %s\n", argv[2]);
        return 1;
    }
    zo_engine* e = zo_create(argv[1], "render", 0, NULL);
    if (!e) {
        fprintf(stderr, "zo_speech_demo: %s\n", zo_last_error());
        return 1;
    }
    ZoA2x* a = zo_a2x_create(argv[1], 0);
    if (!a) {
        fprintf(stderr, "zo_speech_demo: %s\n", zo_a2x_last_error());
        return 1;
    }
    const int w = zo_width(e), h = zo_height(e);
    const size_t bytes = (size_t)w * (size_t)h * 4;
    uint8_t* rgba = malloc(bytes);
    FILE* out = fopen(argv[3], "wb");
    if (!rgba || !out) {
        fprintf(stderr, "zo_speech_demo: cannot write %s\n", argv[3]);
        return 1;
    }
    const double t0 = demo_now_s();
    int frames = 0, status = 0;
    for (long at = 0; at < n && status == 0; at += 640) {
        zo_a2x_push(a, x + at, (int)(n - at < 640 ? n - at : 640));
        zo_a2x_avail(a);
        status = drain(e, a, rgba, bytes, out, &frames);
    }
    zo_a2x_finish(a);
    if (status == 0) status = drain(e, a, rgba, bytes, out, &frames);
    const int total = zo_a2x_total(a);
    if (status == 0 && frames != total) {
        fprintf(stderr, "zo_speech_demo: %d frames of %d: %s\n", frames, total, zo_a2x_last_error());
        status = -1;
    }
    const double secs = demo_now_s() - t0;
    fprintf(stderr, "zo_speech_demo: %.2f s of speech, %d frames in %.2f s (%.1f fps, real-time factor %.2f)\n",
            (double)n / 16000.0, frames, secs, frames / (secs > 0 ? secs : 1), secs / ((double)n / 16000.0));
    printf("frames %d size %dx%d\n", frames, w, h);
    fclose(out);
    free(rgba);
    free(x);
    zo_a2x_destroy(a);
    zo_destroy(e);
    return status == 0 ? 0 : 1;
}
