// Registration of the module's names, one function per source file; host.cpp
// calls them in the order the names are bound.
#pragma once

#include <pybind11/pybind11.h>

#include <array>

namespace m2u {

namespace py = pybind11;

// Bin edges of the elapsed-time features (the module constant TBINS).
inline constexpr std::array<long long, 14> kTimeBins = {0, 4, 8, 12, 16, 20, 25, 30, 38, 50, 63, 88, 125, 1000000000};

// The bin of an elapsed time tau >= 0 among kTimeBins (the last bin past
// the last edge): tau_feat sets one-hot entry timeBin(tau), shifted by the
// bin count once an event has started.
int timeBin(double tau);

// float -> half -> float as NumPy casts it (nearest, ties to even; NaN kept).
float halfRoundTrip(float x);

// ort_session and trunk_exact, for the classes that call them.
py::object ortSession(py::object path, py::object threads);
bool trunkExact(py::object cropR, py::object R, py::object R0);
// The path of graph `name` of a package: its file name from j["graphs"]
// joined to root; a name that would leave the package is refused.
py::object graphPath(const py::object& root, const py::object& j, const char* name);

void defSeeds(py::module_& m);        // _md5, item_seed, seed_of, f16rt, zscore_native
void defSplines(py::module_& m);      // _Np, bweights, tau_feat, path_delta, rotvec_to_rotmat
void defSession(py::module_& m);      // ort_session
void defTrunkExact(py::module_& m);   // trunk_exact
void defPack(py::module_& m);         // Pack
void defM3Params(py::module_& m);     // M3Params
void defIdentity(py::module_& m);     // Identity, cone
void defStitch(py::object& packClass);  // Pack.stitch
void defEyeMap(py::module_& m);       // EyeMap
void defXCal(py::module_& m);         // XCal
void defNoise(py::module_& m);        // NumpyNoise, RecNoise
void defAR2Noise(py::module_& m);     // AR2Noise
void defEncoder(py::module_& m);      // EncPair, Enc
void defDetS(py::module_& m);         // DetS
void defHeadL(py::module_& m);        // HeadL
void defM3COpen(py::module_& m);      // M3COpen, M3XBOpen
void defRetr(py::module_& m);         // Retr
void defCompose(py::module_& m);      // compose
void defRenderer(py::module_& m);     // Renderer
void defComposite(py::module_& m);    // _composite
void defPoseTrack(py::module_& m);    // pose_track

}  // namespace m2u
