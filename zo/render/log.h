// The engine log stream: the director's load-time report, the warp-fuse
// verify lines and the teeth borrow's "[borrow]" lines go here.
#pragma once

#include <cstdio>

namespace zo {

// The null device when VANTORIX_ENGINE_QUIET is exactly "1" and VANTORIX_DEBUG
// is not exactly "1", otherwise stderr. Both switches are read on every call;
// the null stream is opened once and never closed (stderr if it cannot open).
FILE* logStream();

// The quiet switches: VANTORIX_ENGINE_QUIET exactly "1" and VANTORIX_DEBUG not
// exactly "1" (read on every call). ONNX Runtime environments of the engine
// log at error level when quiet, else at warning level.
bool engineQuiet();

}  // namespace zo
