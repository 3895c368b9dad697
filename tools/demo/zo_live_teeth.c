/* zo_live_teeth: speaks a clip through a live utterance session with the
 * teeth borrow armed, with the engine library's exported functions only
 * (zo/zo.h), as a host does: the session opened on the avatar, the teeth set
 * attached from the avatar's teeth members, the speech pushed in 40 ms
 * pieces and the frames pulled as they come.
 *
 *   zo_live_teeth <bundle or container> <bank.rgb> <speech.s16> <out.rgb>
 *
 * bank.rgb: the bank track's frames decoded in track order as raw RGB24
 * ("-": no teeth set, the same session without the borrow, for comparison);
 * speech.s16: 16 kHz mono int16 samples; the audio encoder is named by
 * $W2V_ONNX. Writes the RGB24 frames from the first speech frame through the
 * ramp back to idle (up to the first idle frame), then prints the teeth statistics, the geometry name and
 * "frames <n> size <w>x<h> fps <f>" on stdout. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tools/demo/teeth_arm.h"
#include "zo/zo.h"

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void nap_ms(int ms) {
    struct timespec t = {0, (long)ms * 1000000L};
    nanosleep(&t, NULL);
}

static int16_t* read_samples(const char* path, long* n) {
    FILE* f = fopen(path, "rb");
    int16_t* x = NULL;
    if (!f) return NULL;
    if (fseek(f, 0, SEEK_END) == 0) {
        const long bytes = ftell(f);
        *n = bytes > 0 ? bytes / 2 : 0;
        x = malloc((size_t)(*n > 0 ? *n : 1) * 2);
        if (x && (fseek(f, 0, SEEK_SET) != 0 || fread(x, 2, (size_t)*n, f) != (size_t)*n)) {
            free(x);
            x = NULL;
        }
    }
    fclose(f);
    return x;
}

struct run {
    zo_utt* s;
    uint8_t* rgb;
    size_t bytes;
    FILE* out;
    int started, ended, frames, speech;
};

/* Pulls every waiting frame; writes those from the first speech frame up to
 * the first idle frame after it (the ramp back to idle is in between). */
static int drain(struct run* r) {
    zo_utt_frame_info info;
    while (zo_utt_pull_frame(r->s, r->rgb, r->bytes, &info) == 1) {
        if (info.kind == 1) {
            r->started = 1;
            ++r->speech;
        }
        if (!r->started || r->ended) continue;
        if (info.kind == 0) {
            r->ended = 1;
            continue;
        }
        if (fwrite(r->rgb, 1, r->bytes, r->out) != r->bytes) return -1;
        ++r->frames;
    }
    return 0;
}

int main(int argc, char** argv) {
    char dir[4096];
    zo_engine* e;
    struct run r = {0};
    zo_utt_stats st;
    int16_t* pcm;
    long n = 0, at;
    int w, h, ok = 1;
    double t0;
    if (argc != 5) {
        fprintf(stderr, "usage: zo_live_teeth <bundle or container> <bank.rgb> <speech.s16> <out.rgb>\n");
        return 2;
    }
    pcm = read_samples(argv[3], &n);
    if (!pcm || n < 1) {
        fprintf(stderr, "zo_live_teeth: cannot read %s\n", argv[3]);
        return 1;
    }
    e = zo_create(argv[1], "render", 0, NULL);
    if (!e || zo_bundle_resolve_handle(argv[1], dir, sizeof dir) != 1) {
        fprintf(stderr, "zo_live_teeth: %s\n", zo_last_error());
        return 1;
    }
    r.s = zo_utt_open(e, dir);
    if (!r.s) {
        fprintf(stderr, "zo_live_teeth: %s\n", zo_utt_last_error());
        zo_destroy(e);
        return 1;
    }
    if (strcmp(argv[2], "-") != 0 && demo_teeth_arm(r.s, argv[1], argv[2]) != 0) ok = 0;
    w = zo_width(e);
    h = zo_height(e);
    r.bytes = (size_t)w * (size_t)h * 3;
    r.rgb = malloc(r.bytes);
    r.out = fopen(argv[4], "wb");
    if (!ok || !r.rgb || !r.out) {
        fprintf(stderr, "zo_live_teeth: set-up failed\n");
        ok = 0;
    }
    while (ok && zo_utt_ready(r.s) == 0) nap_ms(5);
    if (ok && zo_utt_ready(r.s) != 1) {
        fprintf(stderr, "zo_live_teeth: %s\n", zo_utt_last_error());
        ok = 0;
    }
    t0 = now_s();
    for (at = 0; ok && at < n; at += 640) {
        zo_utt_push_audio(r.s, pcm + at, (int32_t)(n - at < 640 ? n - at : 640));
        if (drain(&r) != 0) ok = 0;
        nap_ms(2);
    }
    zo_utt_end_utterance(r.s);
    /* Until every speech frame is out and stage A is back at the idle drive. */
    while (ok) {
        if (drain(&r) != 0) ok = 0;
        zo_utt_get_stats(r.s, &st);
        if (r.ended && st.state == 0) break;
        if (now_s() - t0 > 300) {
            fprintf(stderr, "zo_live_teeth: gave up waiting for the utterance to finish\n");
            ok = 0;
        }
        nap_ms(2);
    }
    if (ok) {
        const double secs = now_s() - t0;
        demo_teeth_report(r.s);
        printf("frames %d size %dx%d fps %.1f\n", r.frames, w, h, secs > 0 ? r.frames / secs : 0.0);
    }
    if (r.out) fclose(r.out);
    free(r.rgb);
    free(pcm);
    zo_utt_destroy(r.s);
    zo_destroy(e);
    return ok ? 0 : 1;
}
