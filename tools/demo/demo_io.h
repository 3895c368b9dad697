/* Small helpers the speech demos share: a monotonic clock and a whole file of
 * float samples. */
#ifndef ZO_DEMO_IO_H
#define ZO_DEMO_IO_H

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static inline double demo_now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* The file's float samples (malloc'd, *n of them), or NULL when it cannot be
 * read whole. */
static inline float* demo_read_samples(const char* path, long* n) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    float* x = NULL;
    if (fseek(f, 0, SEEK_END) == 0) {
        const long bytes = ftell(f);
        *n = bytes > 0 ? bytes / (long)sizeof(float) : 0;
        x = malloc((size_t)(*n > 0 ? *n : 1) * sizeof(float));
        if (x && (fseek(f, 0, SEEK_SET) != 0 || fread(x, sizeof(float), (size_t)*n, f) != (size_t)*n)) {
            free(x);
            x = NULL;
        }
    }
    fclose(f);
    return x;
}

#endif
