// The engine adapters an Avatar drives: _SessionEngine (morvane2 light and
// golden through the package's session module) and _FixtureEngine (morvane1
// through its fixture runtime), with the morvane1 runtime probe.
#pragma once

#include <pybind11/pybind11.h>

namespace vantorix_open {

namespace py = pybind11;

void registerAdapters(py::module_& m);

}  // namespace vantorix_open
