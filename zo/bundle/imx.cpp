#include "zo/bundle/imx.h"

namespace zo {

std::string resolveBundleDir(const std::string& path) { return path; }

}  // namespace zo
