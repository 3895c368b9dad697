// vantorix._m2u.host: building blocks of the m2u unified edition (model
// package, identity, motion generators, keypoints and frame rendering) for a
// Python caller that holds the frame loop. Names are bound in a fixed order.
#include <pybind11/pybind11.h>

#include <cmath>

#include "defs.h"
#include "pyclass.h"

namespace py = pybind11;

PYBIND11_MODULE(host, m) {
    m2u::setHostModule(m);
    py::options options;
    options.disable_function_signatures();

    for (const char* name : {"hashlib", "json", "math", "os"}) m.attr(name) = py::module_::import(name);
    m.attr("np") = py::module_::import("numpy");

    m.attr("HOP") = 640;
    m.attr("C") = 4;
    m.attr("SWIN") = 32000;
    m.attr("TW") = 200;
    m.attr("SP8") = 1598.0 / 199.0;
    m.attr("GROUPS") = py::make_tuple(py::make_tuple(0, 4), py::make_tuple(4, 8), py::make_tuple(8, 12));
    py::list bins;
    for (long long e : m2u::kTimeBins) bins.append(e);
    m.attr("TBINS") = bins;
    m.attr("RAD2DEG") = 180.0 / M_PI;
    m.attr("BURN") = 200;
    m.attr("ROT") = py::make_tuple(63, 64, 65);

    m2u::defSeeds(m);
    m2u::defSplines(m);
    m2u::defSession(m);
    m.attr("LEGACY_TRUNK_CROP_R") = 5;
    m2u::defTrunkExact(m);
    m2u::defPack(m);
    m2u::defM3Params(m);
    m2u::defIdentity(m);
    m2u::defEyeMap(m);
    m2u::defXCal(m);
    m2u::defNoise(m);
    m2u::defAR2Noise(m);
    m2u::defEncoder(m);
    m2u::defDetS(m);
    m2u::defHeadL(m);
    m2u::defM3COpen(m);
    m2u::defRetr(m);
    m2u::defCompose(m);
    m.attr("ROWS_L") = py::make_tuple(11, 13);
    m.attr("ROWS_R") = py::make_tuple(15, 16);
    m2u::defRenderer(m);
    m2u::defComposite(m);
    m2u::defPoseTrack(m);
}
