// Number parsing that ignores the host process's locale. The engine is loaded
// into processes that may set a decimal-comma LC_NUMERIC; every number read
// from text uses the runtime's strtod syntax in the "C" locale.
#pragma once

namespace zo {

double strtodC(const char* text, char** end);

}  // namespace zo
