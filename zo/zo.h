/* libzo_core: the public C interface of the vantorix engine library.
 * Every exported function is named zo_<verb> or zo_<family>_<verb>, never
 * throws, and reports failure through its result. */
#ifndef ZO_ZO_H
#define ZO_ZO_H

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

#ifdef __cplusplus
}
#endif

#endif
