#include "npl.h"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace m2u {

const py::module_& np() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> store;
    return store.call_once_and_store_result([] { return py::module_::import("numpy"); }).get_stored();
}

py::object npAttr(const char* name) { return np().attr(name); }

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object intOf(py::handle v) { return builtin("int")(v); }

long long llOf(py::handle v) { return intOf(v).cast<long long>(); }

py::array asArray(py::handle x, const char* dtype) {
    return npAttr("asarray")(x, py::arg("dtype") = dtype);
}

py::array asArray(py::handle x) { return npAttr("asarray")(x); }

py::array contiguous(py::handle a) {
    py::array arr = py::reinterpret_borrow<py::array>(a);
    if (arr.flags() & py::array::c_style) return arr;
    return arr.attr("copy")("C");
}

py::array f64Array(py::handle x) { return contiguous(asArray(x, "float64")); }

py::array emptyLike(const py::array& a, const char* dtype) {
    return npAttr("empty_like")(a, py::arg("dtype") = dtype);
}

py::dict loadArchive(py::handle file) {
    py::object z = npAttr("load")(file, py::arg("allow_pickle") = false);
    py::dict members;
    try {
        for (py::handle name : z.attr("files")) members[name] = z[name];
    } catch (...) {
        z.attr("close")();
        throw;
    }
    z.attr("close")();
    return members;
}

py::object readJsonFile(py::handle path) {
    py::object f = builtin("open")(path, "r", py::arg("encoding") = "utf-8");
    py::object doc;
    try {
        doc = py::module_::import("json").attr("load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return doc;
}

double meanOf(const py::array& a) { return a.attr("mean")().cast<double>(); }

namespace {

// True when a's elements fill one dense block (strides of any sign order).
bool isDense(const py::array& a) {
    std::vector<std::pair<py::ssize_t, py::ssize_t>> axes;  // (stride, extent)
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        if (a.shape(k) == 0) return true;  // nothing to walk
        if (a.shape(k) == 1) continue;     // any stride is fine for one element
        if (a.strides(k) <= 0) return false;
        axes.emplace_back(a.strides(k), a.shape(k));
    }
    std::sort(axes.begin(), axes.end());
    py::ssize_t expect = a.itemsize();
    for (const auto& [stride, extent] : axes) {
        if (stride != expect) return false;
        expect *= extent;
    }
    return true;
}

}  // namespace

bool sameDenseLayout(const py::array& a, const py::array& b) {
    if (a.ndim() != b.ndim()) return false;
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        if (a.shape(k) != b.shape(k)) return false;
        if (a.shape(k) > 1 && a.strides(k) / a.itemsize() != b.strides(k) / b.itemsize()) return false;
    }
    return isDense(a) && isDense(b);
}

std::ptrdiff_t wrapIndex(std::ptrdiff_t i, std::ptrdiff_t n, int axis) {
    if (i < -n || i >= n)
        throw py::index_error("index " + std::to_string(i) + " is out of bounds for axis " +
                              std::to_string(axis) + " with size " + std::to_string(n));
    return i < 0 ? i + n : i;
}

std::ptrdiff_t argminOf(const double* v, std::ptrdiff_t n) {
    if (n == 0) throw py::value_error("attempt to get argmin of an empty sequence");
    std::ptrdiff_t b = 0;
    for (std::ptrdiff_t i = 1; i < n && !std::isnan(v[b]); ++i)
        if (v[i] < v[b] || std::isnan(v[i])) b = i;
    return b;
}

std::ptrdiff_t nearestHeld(const double* dist, std::ptrdiff_t n, bool havePrev, std::ptrdiff_t prev, double ratio,
                           int axis) {
    const std::ptrdiff_t b = argminOf(dist, n);
    if (havePrev && dist[wrapIndex(prev, n, axis)] <= dist[b] / ratio) return prev;
    return b;
}

}  // namespace m2u
