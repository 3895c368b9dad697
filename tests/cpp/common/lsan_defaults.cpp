// ONNX Runtime keeps a few bytes of its own (custom-domain schema
// registration, environment set-up) for the life of the process; LeakSanitizer
// is told to skip allocations made inside the runtime library so that leaks of
// our own code stay visible. Linked into every suite program.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
