// The module's one layer over NumPy: the calls whose results NumPy's own
// build decides (reductions, matrix products, transcendental functions,
// array conversion), plus small helpers for native loops over arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace m2u {

namespace py = pybind11;

// The numpy module, imported once.
const py::module_& np();
// np.<name>
py::object npAttr(const char* name);
// A builtins function by name (int, float, format, ...).
py::object builtin(const char* name);
// int(v), as a Python int and as a C++ long long.
py::object intOf(py::handle v);
long long llOf(py::handle v);

// np.asarray(x, dtype)
py::array asArray(py::handle x, const char* dtype);
// np.asarray(x)
py::array asArray(py::handle x);
// a itself when C-ordered, else a C-ordered copy; a 0-d array stays 0-d.
py::array contiguous(py::handle a);
// A C-ordered float64 array holding x (np.asarray, copied only when needed).
py::array f64Array(py::handle x);
// np.empty_like(a, dtype): same shape and memory order as a.
py::array emptyLike(const py::array& a, const char* dtype);
// a.mean() as a double.
double meanOf(const py::array& a);

// The regular file at `path` opened for binary reading (a Python file
// object); anything else (a FIFO, a device, a directory) raises OSError
// without blocking and without reading.
py::object openRegular(py::handle path);
// Every member of the .npz archive at `file` (a path to a regular file, or a
// file object), in the archive's order, read with pickled objects refused;
// the archive is closed before returning. Members whose declared sizes the
// archive's own size cannot account for, or whose array headers disagree
// with their zip entries, are refused (ValueError) before any is read.
py::dict loadArchive(py::handle file);
// The JSON document in the regular file at `path`, read as UTF-8 text (at
// most 64 MiB).
py::object readJsonFile(py::handle path);

// True when a and b have equal shapes, each fills one dense block and their
// axes are laid out in the same order, so element i of a flat walk over one
// is element i of a flat walk over the other (dtypes may differ).
bool sameDenseLayout(const py::array& a, const py::array& b);

// Raises IndexError worded as NumPy words it when i is outside an axis of
// length n; returns the index with a negative one counted from the end.
std::ptrdiff_t wrapIndex(std::ptrdiff_t i, std::ptrdiff_t n, int axis = 0);

// The index np.argmin gives over v[0..n): the first minimum, or the first
// NaN when there is one; NumPy's ValueError for an empty row.
std::ptrdiff_t argminOf(const double* v, std::ptrdiff_t n);

// The nearest of n distances, held back by hysteresis: with a previous
// choice, it stays while its distance is at most the nearest distance divided
// by ratio (ties stay too). `prev` is returned as given; it indexes `dist`
// the way NumPy would (negative from the end, IndexError on `axis`).
std::ptrdiff_t nearestHeld(const double* dist, std::ptrdiff_t n, bool havePrev, std::ptrdiff_t prev, double ratio,
                           int axis = 0);

}  // namespace m2u
