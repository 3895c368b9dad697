// SIMD kernels compiled per target with Highway and chosen at run time.
// Files in zo/simd are built without the engine's AVX2 baseline so that every
// x86 target Highway offers (SSSE3 upward) is generated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zo::simd {

// Highway targets this build generated that the running CPU supports, best
// first. Tests run each kernel on every one of them.
std::vector<int64_t> supportedTargets();

std::string targetName(int64_t target);

}  // namespace zo::simd
