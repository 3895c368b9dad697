/*
 * Chooses where engine logging goes: stderr, or a shared null-device stream when quiet mode is on,
 * falling back to stderr if that device cannot be opened.
 */
#include "zo/render/log.h"

#include <cstring>
#include <mutex>

#include "zo/zo.h"

namespace zo {

namespace {

// An unset variable (null) or any text other than exactly "1", such as "true" or "01", counts as
// off.
bool isOne(const char* v) { return v && std::strcmp(v, "1") == 0; }

#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

}  // namespace

bool engineQuiet() {
    return isOne(zo_win_getenv_u8("VANTORIX_ENGINE_QUIET")) && !isOne(zo_win_getenv_u8("VANTORIX_DEBUG"));
}

FILE* logStream() {
    if (!engineQuiet()) return stderr;
    static std::once_flag once;
    static FILE* null = nullptr;
    // call_once lets concurrent first callers race safely.
    std::call_once(once, [] { null = zo_win_fopen_u8(kNullDevice, "w"); });
    return null ? null : stderr;
}

}  // namespace zo
