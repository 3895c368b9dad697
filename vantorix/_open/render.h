// The avatar object and its render loop: RenderStats, the render clock,
// Avatar.render with its short-render check and the engine error mapping.
#pragma once

#include <pybind11/pybind11.h>

namespace vantorix_open {

namespace py = pybind11;

void registerRender(py::module_& m);

// Records on an Avatar (anything else is left alone) the path it was opened from.
void noteSource(py::handle avatar, py::handle source);

}  // namespace vantorix_open
