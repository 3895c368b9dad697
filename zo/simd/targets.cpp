/*
 * Thin wrappers over Highway: which generated targets this CPU runs, and their names.
 */
#include "zo/simd/targets.h"

#include <hwy/targets.h>

namespace zo::simd {

std::vector<int64_t> supportedTargets() { return hwy::SupportedAndGeneratedTargets(); }

std::string targetName(int64_t target) { return hwy::TargetName(target); }

}  // namespace zo::simd
