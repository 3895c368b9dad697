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
