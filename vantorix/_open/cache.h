// The avatar cache: where it lies, its cap, content keys, holds against
// eviction, the sweep and unfolding packed avatars into it.
#pragma once

#include <pybind11/pybind11.h>

namespace vantorix_open {

namespace py = pybind11;

py::object materialise(py::object source);

void registerCache(py::module_& m);

}  // namespace vantorix_open
