/* zo_stream_demo: renders a whole speech clip at once through the offline
 * stream renderer (zo_stream_*, zo/zo.h only).
 *
 *   zo_stream_demo <bundle or container> <audio_encoder.onnx> <audio.f32> <out.rgb> [threads] [delta scale]
 *
 * audio.f32: 16 kHz mono float samples; threads 0 (the default) lets the
 * engine choose; the delta scale (default 1) multiplies the estimated
 * keypoint deltas. Writes the RGB24 frames one after
 * the other, prints the frames per second on stderr and "frames <n> size
 * <w>x<h>" on stdout. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "demo_io.h"
#include "zo/zo.h"

struct sink {
    FILE* out;
    int failed;
};

static void write_frame(void* user, int32_t index, const uint8_t* rgb, int32_t w, int32_t h) {
    struct sink* s = user;
    const size_t bytes = (size_t)w * (size_t)h * 3;
    (void)index;
    if (!s->failed && fwrite(rgb, 1, bytes, s->out) != bytes) s->failed = 1;
}

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7) {
        fprintf(stderr, "usage: zo_stream_demo <bundle or container> <audio_encoder.onnx> <audio.f32> <out.rgb> "
                        "[threads] [delta scale]\n");
        return 2;
    }
    long n = 0;
    float* x = demo_read_samples(argv[3], &n);
    if (!x || n > INT32_MAX) {
        fprintf(stderr, "zo_stream_demo: cannot read %s\n", argv[3]);
        return 1;
    }
    const int threads = argc > 5 ? atoi(argv[5]) : 0;
    const float scale = argc > 6 ? strtof(argv[6], NULL) : 1.0f;
    const double t0 = demo_now_s();
    zo_stream* s = zo_stream_create(argv[1], argv[2], threads, scale, 0);
    if (!s) {
        fprintf(stderr, "zo_stream_demo: %s\n", zo_stream_last_error());
        return 1;
    }
    const double t1 = demo_now_s();
    struct sink sink = {fopen(argv[4], "wb"), 0};
    if (!sink.out) {
        fprintf(stderr, "zo_stream_demo: cannot write %s\n", argv[4]);
        return 1;
    }
    const int frames = zo_stream_run(s, x, (int32_t)n, write_frame, &sink);
    const double secs = demo_now_s() - t1;
    const int written = fclose(sink.out) == 0 && !sink.failed;
    int status = 0;
    if (frames < 0) {
        fprintf(stderr, "zo_stream_demo: %s\n", zo_stream_last_error());
        status = 1;
    } else if (!written) {
        fprintf(stderr, "zo_stream_demo: cannot write %s\n", argv[4]);
        status = 1;
    } else {
        fprintf(stderr,
                "zo_stream_demo: %.2f s of speech, %d frames in %.2f s (%.1f fps, real-time factor %.2f; "
                "opening took %.2f s)\n",
                (double)n / 16000.0, frames, secs, frames / (secs > 0 ? secs : 1), secs / ((double)n / 16000.0),
                t1 - t0);
        printf("frames %d size %dx%d\n", frames, zo_stream_width(s), zo_stream_height(s));
    }
    zo_stream_destroy(s);
    free(x);
    return status;
}
