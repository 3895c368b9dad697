// The avatar object and its render loop: RenderStats, the render clock,
// Avatar.render with its short-render check and the engine error mapping.
#pragma once

#include <pybind11/pybind11.h>

namespace vantorix_open {

namespace py = pybind11;

void registerRender(py::module_& m);

}  // namespace vantorix_open
