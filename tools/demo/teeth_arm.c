/*
 * Arms a live session's teeth borrow and reports on it through exported functions only.
 * demo_teeth_arm resolves the bundle to a directory, opens its teeth members, reads the whole bank
 * track file and checks its size against the members' band size. It then has the members reorder
 * the track into a separate bank buffer and attaches that bank, with the members' geometry and
 * head data, to the session. Each failure prints a "teeth: " line and returns 1. demo_teeth_report
 * prints the session's teeth counters, note, geometry and synthesis weights.
 */
#include "tools/demo/teeth_arm.h"

#include <stdio.h>
#include <stdlib.h>

/* The whole file, or NULL; its size in *n. */
static unsigned char* read_all(const char* path, long* n) {
    FILE* f = fopen(path, "rb");
    unsigned char* data = NULL;
    if (!f) return NULL;
    /* *n takes ftell's value before the positive check, so an empty file returns NULL with *n at
       0, the same result as a failed read. */
    if (fseek(f, 0, SEEK_END) == 0 && (*n = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0) {
        data = malloc((size_t)*n);
        if (data && fread(data, 1, (size_t)*n, f) != (size_t)*n) {
            free(data);
            data = NULL;
        }
    }
    fclose(f);
    return data;
}

int demo_teeth_arm(zo_utt* s, const char* bundle, const char* bank_rgb_path) {
    char dir[4096], err[1024];
    zo_tessera_members* m;
    unsigned char *track, *bank;
    long n = 0;
    int rc = 1;
    if (zo_bundle_resolve_handle(bundle, dir, sizeof dir) != 1) {
        fprintf(stderr, "teeth: cannot resolve %s\n", bundle);
        return 1;
    }
    m = zo_tessera_members_open(dir, err, sizeof err);
    if (!m) {
        fprintf(stderr, "teeth: %s\n", err);
        return 1;
    }
    track = read_all(bank_rgb_path, &n);
    /* The track must be exactly the band size; when the file cannot be opened, n keeps its initial
       0, which the message then prints. */
    if (!track || n != zo_tessera_members_band_bytes(m)) {
        fprintf(stderr, "teeth: %s holds %ld bytes, not the bank's %lld\n", bank_rgb_path, n,
                (long long)zo_tessera_members_band_bytes(m));
    } else if (!(bank = malloc((size_t)n))) {
        fprintf(stderr, "teeth: out of memory\n");
    } else {
        if (zo_tessera_members_reorder(m, track, bank, err, sizeof err) != 0 ||
            zo_utt_tessera_attach(s, bank, zo_tessera_members_n_donors(m), zo_tessera_members_cent(m),
                                  zo_tessera_members_c_canon(m), zo_tessera_members_aperture(m),
                                  zo_tessera_members_stamp(m), zo_tessera_members_head_pt(m),
                                  zo_tessera_members_head_pt_len(m), zo_tessera_members_head_json(m),
                                  zo_tessera_members_manifest_json(m), err, sizeof err) != 0) {
            fprintf(stderr, "teeth: %s\n", err);
        } else {
            char geometry[64];
            zo_utt_tessera_geometry(s, geometry, sizeof geometry);
            printf("teeth armed: %d donors, corpus pi geometry %s\n", zo_tessera_members_n_donors(m), geometry);
            rc = 0;
        }
        free(bank);
    }
    free(track);
    zo_tessera_members_close(m);
    return rc;
}

void demo_teeth_report(zo_utt* s) {
    int64_t composed = 0, skipped = 0, frames = 0;
    double mean = 0, max = 0;
    char note[256], geometry[64];
    const int state = zo_utt_tessera_stats(s, &composed, &skipped, note, sizeof note);
    zo_utt_tessera_geometry(s, geometry, sizeof geometry);
    printf("teeth: state %d, %lld frames composed, %lld skipped, note \"%s\", geometry %s\n", state,
           (long long)composed, (long long)skipped, note, geometry);
    /* The synthesis weight line is printed only when this call returns 1. */
    if (zo_utt_tessera_synth_w(s, &mean, &max, &frames) == 1)
        printf("teeth: synthesis weight mean %.4f max %.4f over %lld frames\n", mean, max, (long long)frames);
}
