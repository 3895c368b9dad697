/* Arming a live session's teeth borrow from an avatar's teeth members with
 * the exported functions only, as a host does: the members opened and
 * checked, the bank track's frames (decoded in track order into raw RGB24,
 * for instance by the ffmpeg tool) put into donor order, then attached. */
#ifndef ZO_DEMO_TEETH_ARM_H
#define ZO_DEMO_TEETH_ARM_H

#include "zo/zo.h"

/* 0 when armed (prints the geometry name), 1 with the reason on stderr. */
int demo_teeth_arm(zo_utt* s, const char* bundle, const char* bank_rgb_path);

/* Prints what zo_utt_tessera_stats and zo_utt_tessera_geometry report. */
void demo_teeth_report(zo_utt* s);

#endif
