// ONNX Runtime keeps a few bytes of its custom-domain schema registration for
// the life of the process; LeakSanitizer is told to skip allocations made
// inside the runtime library so that leaks of our own code stay visible.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
