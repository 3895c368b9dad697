// Number parsing that ignores the host process's locale. The engine is loaded
// into processes that may set a decimal-comma LC_NUMERIC; every number read
// from text uses the runtime's strtod syntax in the "C" locale.
#pragma once

#include <string>

namespace zo {

double strtodC(const char* text, char** end);

// `v` with `decimals` digits after the point, as "%.Nf" prints it in the "C"
// locale ("nan", "inf" and "-inf" for the values that are not finite).
std::string formatFixed(double v, int decimals);

}  // namespace zo
