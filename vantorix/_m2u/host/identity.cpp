// Identity (one avatar's arrays, loaded from its archive) and cone (a
// feature image with its second differences, for the renderer's warp).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "defs.h"
#include "npl.h"
#include "pyclass.h"

namespace m2u {

namespace {

// Value plane and second differences of each (n, c) plane of a C-ordered
// (N, C, H, W) array, in T's arithmetic, written as float32 to the four
// channel blocks of out (N, 4C, H, W).
template <class T>
void conePlanes(const T* src, float* out, py::ssize_t N, py::ssize_t C, py::ssize_t H, py::ssize_t W) {
    // plane is the size of one (n, ch) image. dy holds that image's vertical second differences.
    // It is filled completely in the first pass before the second pass reads it, so one buffer
    // serves every plane.
    const py::ssize_t plane = H * W;
    std::vector<T> dy(static_cast<std::size_t>(plane));
    for (py::ssize_t n = 0; n < N; ++n)
        for (py::ssize_t ch = 0; ch < C; ++ch) {
            const T* p = src + (n * C + ch) * plane;
            // Block k of sample n starts at channel k*C. For C=2, n=0, ch=1 the four outputs land
            // in channels 1, 3, 5 and 7, the same order as concatenating (P, d2x, d2y, d2xy) on
            // axis 1 in coneNumpy.
            float* o0 = out + ((n * 4 + 0) * C + ch) * plane;
            float* o1 = out + ((n * 4 + 1) * C + ch) * plane;
            float* o2 = out + ((n * 4 + 2) * C + ch) * plane;
            float* o3 = out + ((n * 4 + 3) * C + ch) * plane;
            for (py::ssize_t y = 0; y < H; ++y) {
                // Clamping the neighbour row reproduces edge padding. At y=0 the upper row is row
                // 0 itself, so dy there is c - 2c + down.
                const T* up = p + std::max<py::ssize_t>(y - 1, 0) * W;
                const T* row = p + y * W;
                const T* down = p + std::min<py::ssize_t>(y + 1, H - 1) * W;
                for (py::ssize_t x = 0; x < W; ++x) {
                    const T c = row[x];
                    const T l = row[std::max<py::ssize_t>(x - 1, 0)], r = row[std::min<py::ssize_t>(x + 1, W - 1)];
                    o0[y * W + x] = float(c);
                    // Grouped as (l - 2c) + r, like coneNumpy's left-to-right a - two*c + b, so
                    // both paths add in the same order.
                    o1[y * W + x] = float((l - T(2.0) * c) + r);
                    dy[y * W + x] = (up[x] - T(2.0) * c) + down[x];
                }
            }
            // The second pass needs every value of dy first. d2xy is the horizontal second
            // difference of d2y, and its left and right neighbours are clamped d2y values,
            // matching coneNumpy's use of the padded columns of d2yFull.
            for (py::ssize_t y = 0; y < H; ++y) {
                const T* d = dy.data() + y * W;
                for (py::ssize_t x = 0; x < W; ++x) {
                    const T l = d[std::max<py::ssize_t>(x - 1, 0)], r = d[std::min<py::ssize_t>(x + 1, W - 1)];
                    o2[y * W + x] = float(d[x]);
                    o3[y * W + x] = float((l - T(2.0) * d[x]) + r);
                }
            }
        }
}

py::slice all() { return py::slice(py::none(), py::none(), py::none()); }
// An empty optional leaves that end of the slice open, so cut({}, -2) is [:-2] and cut(1, -1) is
// [1:-1].
py::slice cut(std::optional<py::ssize_t> a, std::optional<py::ssize_t> b) {
    return py::slice(a ? py::object(py::int_(*a)) : py::none(), b ? py::object(py::int_(*b)) : py::none(), py::none());
}

// The same steps in NumPy itself, for dtypes other than float32 and float64.
py::object coneNumpy(py::object P) {
    py::object two = py::float_(2.0);
    py::tuple widths = py::make_tuple(py::make_tuple(0, 0), py::make_tuple(0, 0), py::make_tuple(1, 1),
                                      py::make_tuple(1, 1));
    // Only the two spatial axes get one edge-replicated cell on each side, so c below equals P.
    py::object q = npAttr("pad")(P, widths, py::arg("mode") = "edge");
    auto at = [&](const py::object& a, py::slice s2, py::slice s3) -> py::object { return a[py::make_tuple(all(), all(), s2, s3)]; };
    py::object c = at(q, cut(1, -1), cut(1, -1));
    py::object d2x = at(q, cut(1, -1), cut({}, -2)) - two * c + at(q, cut(1, -1), cut(2, {}));
    // d2yFull keeps the padded columns so that d2xy can take horizontal differences of d2y whose
    // edge neighbours repeat the edge values.
    py::object d2yFull = at(q, cut({}, -2), all()) - two * at(q, cut(1, -1), all()) + at(q, cut(2, {}), all());
    py::object d2y = at(d2yFull, all(), cut(1, -1));
    py::object d2xy = at(d2yFull, all(), cut({}, -2)) - two * d2y + at(d2yFull, all(), cut(2, {}));
    py::object joined = npAttr("concatenate")(py::make_tuple(P, d2x, d2y, d2xy), py::arg("axis") = 1);
    return npAttr("ascontiguousarray")(joined.attr("astype")(npAttr("float32")));
}

py::object cone(py::object Pin) {
    py::array P = asArray(Pin);
    const char kind = P.dtype().kind();
    // Only float32 and float64 take the C++ loops. Every other dtype goes through coneNumpy, so
    // its arithmetic and promotion are NumPy's.
    const bool native = kind == 'f' && (P.itemsize() == 4 || P.itemsize() == 8);
    if (!native) return coneNumpy(Pin);
    if (P.ndim() != 4) throw py::value_error("cone: P must have four axes (N, C, H, W)");
    const py::ssize_t N = P.shape(0), C = P.shape(1), H = P.shape(2), W = P.shape(3);
    // An empty spatial axis is rejected here with the text np.pad gives for edge mode. Clamping on
    // a zero-length axis would otherwise index outside the array.
    for (int axis : {2, 3})
        if (P.shape(axis) == 0)
            throw py::value_error("can't extend empty axis " + std::to_string(axis) +
                                  " using modes other than 'constant' or 'empty'");
    // conePlanes walks the data by flat offsets, so P must be C-ordered.
    P = contiguous(P);
    py::array_t<float> out({N, 4 * C, H, W});
    float* o = out.mutable_data();
    if (P.itemsize() == 4) {
        const float* s = static_cast<const float*>(P.data());
        // The GIL is dropped only around the pure C++ loop. P and out stay referenced by this
        // frame while it runs.
        py::gil_scoped_release nogil;
        conePlanes(s, o, N, C, H, W);
    } else {
        const double* s = static_cast<const double*>(P.data());
        py::gil_scoped_release nogil;
        conePlanes(s, o, N, C, H, W);
    }
    return out;
}

void identityInit(py::object self, py::object npz, py::object doc) {
    py::dict a = loadArchive(npz);
    auto member = [&](const char* name) { return py::object(a[py::str(name)]); };
    auto f64 = [&](const char* name) { return member(name).attr("astype")(npAttr("float64")); };
    auto f32 = [&](const char* name) {
        return npAttr("ascontiguousarray")(member(name).attr("astype")(npAttr("float32")));
    };
    auto pyFloat = [&](const char* name) { return builtin("float")(member(name)); };
    // For the optional members, an empty array (size 0) becomes None instead of a float64 array.
    auto f64OrNone = [&](const char* name) {
        return member(name).attr("size").cast<py::ssize_t>() != 0 ? f64(name) : py::none();
    };
    self.attr("doc") = doc;
    py::dict src;
    src["kp_c"] = f64("src_kp_c");
    src["R"] = f64("src_R");
    src["exp"] = f64("src_exp");
    src["t"] = f64("src_t");
    src["scale"] = pyFloat("src_scale");
    src["x_s"] = f32("src_x_s");
    self.attr("src") = src;
    self.attr("idv") = f64("idv");
    self.attr("pose") = f64("pose");
    self.attr("shift") = pyFloat("shift");
    self.attr("e_img") = f64("e_img");
    self.attr("xcal_m") = f64OrNone("xcal_m");
    self.attr("bank_key") = f64("bank_key");
    self.attr("bank_sd") = f64("bank_sd");
    self.attr("bank_proj") = f64OrNone("bank_proj");
    self.attr("bank_mu") = f64OrNone("bank_mu");
    // The two roi arrays are cast to float32 without the contiguous copy that f32 makes.
    self.attr("roi_m") = member("bank_roi").attr("astype")(npAttr("float32"));
    self.attr("roi_e") = member("eb_roi").attr("astype")(npAttr("float32"));
    py::dict r;
    for (const char* name : {"g_src", "g_f32", "g_f128", "x_s_t", "b_rgb", "b_mask", "b_x", "b_f32", "e_rgb", "e_mL",
                             "e_mR", "e_x"})
        r[name] = f32(name);
    self.attr("r") = r;
    // r["g_src"] is already a contiguous float32 copy, so cone takes the native float32 path here.
    self.attr("planes") = cone(r["g_src"]);
}

}  // namespace

void defIdentity(py::module_& m) {
    py::object cls = defineClass(m, "Identity");
    defineMethod(cls, "__init__", "__init__(self, npz, doc)", &identityInit, py::arg("npz"), py::arg("doc"));
    m.def("cone", &cone, py::arg("P"), "cone(P)");
}

}  // namespace m2u
