// open(source): the argument and location checks, the engine id, building
// the engine that serves it and mapping the engines' errors.
#pragma once

#include <pybind11/pybind11.h>

namespace vantorix_open {

namespace py = pybind11;

void registerOpening(py::module_& m);

}  // namespace vantorix_open
