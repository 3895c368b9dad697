// vantorix._open: opening avatars and rendering them from Python.
#include <pybind11/pybind11.h>

#include "vantorix/_open/adapters.h"
#include "vantorix/_open/audio.h"
#include "vantorix/_open/cache.h"
#include "vantorix/_open/common.h"
#include "vantorix/_open/generator.h"
#include "vantorix/_open/opening.h"
#include "vantorix/_open/render.h"

namespace py = pybind11;

PYBIND11_MODULE(_open, m) {
    m.doc() = "Opening an avatar and rendering it: open(), Avatar, audio input and the avatar cache.";
    vantorix_open::setModule(m);
    // The error classes and refuse are copied onto this module because the other parts look them
    // up as module globals at each use.
    py::module_ errors = py::module_::import("vantorix._errors");
    for (const char* name : {"AvatarError", "Failed", "InvalidAvatar", "NotSupported", "refuse"})
        m.attr(name) = errors.attr(name);
    // This sets up the `_Step` type and the driver that the generators made by the later parts
    // need.
    vantorix_open::registerGenerators(m);
    vantorix_open::registerAudio(m);
    vantorix_open::registerCache(m);
    vantorix_open::registerRender(m);
    vantorix_open::registerAdapters(m);
    vantorix_open::registerOpening(m);
}
