// Audio input: every accepted form turned into 16 kHz mono s16le PCM.
#pragma once

#include <pybind11/pybind11.h>

namespace vantorix_open {

namespace py = pybind11;

constexpr int kSampleRate = 16000;

py::object pcm(py::handle obj);
py::object wholeClip(py::handle audio);
py::object chunks(py::object audio, py::object clip);
py::object expectedFrames(py::handle clip, py::handle fps);

void registerAudio(py::module_& m);

}  // namespace vantorix_open
