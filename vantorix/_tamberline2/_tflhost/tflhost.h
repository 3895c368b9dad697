// Shared declarations of the render host module vantorix._tamberline2._tflhost.
// Each share of the module registers its names through a function of its own,
// called in the module's import sequence. State lives in the module
// namespace and is looked up there when used: no C++ static holds a Python
// object, so tests can swap _IN, _OUT, _SED or _STAGED.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tflhost {

namespace py = pybind11;

inline constexpr const char* kModuleName = "vantorix._tamberline2._tflhost";

// The module object (after import; through sys.modules).
py::module_ self();

inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }
inline py::object osPath() { return py::module_::import("os").attr("path"); }

// Runs body(file) on Python's open(path, mode), closing the file on every way
// out; read errors are the interpreter's own.
template <class F>
auto withOpen(const py::object& path, const char* mode, F&& body) {
    py::object f = builtin("open")(path, mode);
    try {
        auto result = body(f);
        f.attr("close")();
        return result;
    } catch (...) {
        f.attr("close")();
        throw;
    }
}

// The whole content of a file (bytes for "rb", text for "r").
inline py::object readWhole(const py::object& path, const char* mode) {
    return withOpen(path, mode, [](py::object& f) { return py::object(f.attr("read")()); });
}

// One diagnostic line on the current sys.stderr: the tag, then each item's
// str() form, blank-separated; flushed.
void elogItems(const py::args& items);
void elog(const std::string& text);

// One colour correction; never changed after construction, shared
// read-only by the conversion threads.
struct ColorCorrect {
    py::object kind, lut, gain, bias, source;
};

void registerColour(py::module_& m);
void registerWsola(py::module_& m);
void registerChain(py::module_& m);
void registerMembers(py::module_& m);
void registerHost(py::module_& m);
void registerRgb(py::module_& m);
void registerPcm(py::module_& m);
void registerRenderer(py::module_& m);
void registerVariant(py::module_& m);
void registerBundle(py::module_& m);
void registerStaging(py::module_& m);
void registerThreads(py::module_& m);

}  // namespace tflhost
