#include "zo/bundle/cnum.h"

#include <locale.h>
#include <stdlib.h>

namespace zo {

double strtodC(const char* text, char** end) {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return strtod_l(text, end, c);
}

}  // namespace zo
