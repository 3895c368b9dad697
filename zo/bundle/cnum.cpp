/*
 * Converts numbers without regard to the process locale. strtodC parses through strtod_l in a "C"
 * locale created once, on its first call. formatFixed prints fixed notation through std::to_chars,
 * which does not read the locale.
 */
#include "zo/bundle/cnum.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>

namespace zo {

double strtodC(const char* text, char** end) {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return strtod_l(text, end, c);
}

std::string formatFixed(double v, int decimals) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[400];  // the longest double in fixed notation, with its decimals
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

}  // namespace zo
