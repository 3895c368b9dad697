// Numbers of the teeth members' JSON that the readers keep as int32.
#pragma once

#include <cstdint>
#include <string>

namespace zo::tessera {

// v truncated toward zero, after checking that it is finite and that the
// truncated value fits int32 (2.9 reads 2, -2.5 reads -2). Otherwise throws
// "teeth: <what> is <v>, not a number that fits a 32-bit integer".
int32_t truncToInt32(double v, const std::string& what);

}  // namespace zo::tessera
