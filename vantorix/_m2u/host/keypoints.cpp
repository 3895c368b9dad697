// Keypoints: the package's stitch network (Pack.stitch), composition of
// motion rows into driving keypoints (compose), bank retrieval (Retr) and the
// full-body pose track (pose_track).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "defs.h"
#include "npl.h"
#include "pyclass.h"

namespace m2u {

namespace {


py::slice all() { return py::slice(py::none(), py::none(), py::none()); }

// Each frame's flattened xs and xd are joined and run through the layers in stw as y = x @ W.T +
// b, with ReLU between layers. The final output's first 63 columns are added to xd as
// per-coordinate offsets, and columns 63 and 64 are added to the x and y of all 21 keypoints.
py::array stitch(py::object self, py::object xs, py::object xd) {
    // Rows flattened; an empty batch keeps its row width (reshape(0, -1)
    // cannot infer it).
    auto flat = [](const py::object& v) -> py::object {
        // Example: v of shape (0, 21, 3) has no frame to infer from, so its width is taken as
        // prod((21, 3)) = 63 and it becomes (0, 63).
        const py::ssize_t n = builtin("len")(v).cast<py::ssize_t>();
        if (n != 0) return v.attr("reshape")(n, -1);
        py::object width = npAttr("prod")(py::tuple(v.attr("shape"))[py::slice(py::int_(1), py::none(), py::none())]);
        return v.attr("reshape")(0, builtin("int")(width));
    };
    py::object a = flat(xs), b = flat(xd);
    py::array x = npAttr("concatenate")(py::make_tuple(a, b), py::arg("axis") = 1).attr("astype")(npAttr("float32"));
    py::list stw = self.attr("stw");
    const py::ssize_t L = static_cast<py::ssize_t>(stw.size());
    for (py::ssize_t i = 0; i < L; ++i) {
        py::object Wi = stw[i][py::int_(0)], bi = stw[i][py::int_(1)];
        py::array y = contiguous(npAttr("matmul")(x, Wi.attr("T")));
        py::array bias = asArray(bi);
        // The in-place loop runs only when both arrays are float32 and b has one value per output
        // column. Any other case falls back to NumPy's + below.
        const bool plain = y.dtype().is(py::dtype::of<float>()) && bias.dtype().is(py::dtype::of<float>()) &&
                           y.ndim() == 2 && bias.ndim() == 1 && bias.shape(0) == y.shape(1);
        if (plain) {
            bias = contiguous(bias);
            float* yv = static_cast<float*>(y.mutable_data());
            const float* bv = static_cast<const float*>(bias.data());
            const py::ssize_t rows = y.shape(0), cols = y.shape(1);
            for (py::ssize_t r = 0; r < rows; ++r)
                for (py::ssize_t c = 0; c < cols; ++c) yv[r * cols + c] += bv[c];
        } else {
            y = y + bi;  // NumPy's broadcasting and its errors
        }
        x = y;
        // With an empty stw the loop never runs, and x stays the concatenated input. The width
        // check below then decides whether it is usable.
        if (i < L - 1) x = npAttr("maximum")(x, 0);
    }
    // A C-ordered copy whatever xd's layout: the loop below walks it flat.
    py::array res = xd.attr("reshape")(-1, 21, 3).attr("astype")(npAttr("float32"), py::arg("order") = "C");
    const py::ssize_t N = res.shape(0);
    // Columns 0 to 62 are per-coordinate offsets and 63 and 64 are shared shifts. Extra columns
    // are ignored.
    if (x.ndim() != 2 || x.shape(0) != N || x.shape(1) < 65)
        throw py::value_error("stitch: the network gives " + py::str(x.attr("shape")).cast<std::string>() +
                              " for " + std::to_string(N) + " frames; each frame needs at least 65 outputs");
    x = contiguous(asArray(x, "float32"));
    const float* ov = static_cast<const float*>(x.data());
    float* rv = static_cast<float*>(res.mutable_data());
    const py::ssize_t cols = x.shape(1);
    py::gil_scoped_release nogil;
    for (py::ssize_t n = 0; n < N; ++n) {
        const float* on = ov + n * cols;
        float* rn = rv + n * 63;
        // Example: on[63]=0.5 and on[64]=-1 move every keypoint 0.5 in x and -1 in y, on top of
        // its own three offsets. The z coordinates get only their own offsets.
        for (int i = 0; i < 63; ++i) rn[i] += on[i];
        for (int k = 0; k < 21; ++k) {
            rn[3 * k] += on[63];
            rn[3 * k + 1] += on[64];
        }
    }
    return res;
}

// Each row of m is one frame. Columns 63 to 65 are a rotation vector, and the DRIVEN and EYE_DIMS
// columns are added to the source expression. The resulting keypoints go through pk.stitch.
py::array compose(py::object pk, py::object src, py::object m) {
    const py::ssize_t T = builtin("len")(m).cast<py::ssize_t>();
    py::object rot = m[py::make_tuple(all(), py::slice(63, 66, 1))];
    py::array Rn = contiguous(npAttr("matmul")(hostAttr("rotvec_to_rotmat")(rot),
                                               src["R"][py::make_tuple(py::none())]));
    py::array expRow = f64Array(src["exp"].attr("reshape")(1, 63));
    // The gather-add-scatter over DRIVEN then EYE_DIMS: a negative column
    // counts from the end of each array on its own (63 for the offsets, the
    // row width for m), as NumPy's indexing does.
    py::array mv = f64Array(m);
    // A 1-D m is refused with the error NumPy would raise when indexing it with two axes.
    if (mv.ndim() != 2) throw py::index_error("too many indices for array");
    std::vector<py::ssize_t> dims, mcols;
    for (const char* list : {"DRIVEN", "EYE_DIMS"}) {
        py::array idx = contiguous(asArray(pk.attr(list), "int64"));
        const int64_t* v = static_cast<const int64_t*>(idx.data());
        for (py::ssize_t i = 0; i < idx.size(); ++i) {
            // Example: index -1 becomes 62 among the offsets and 65 in a 66-wide m.
            dims.push_back(wrapIndex(v[i], 63, 1));
            mcols.push_back(wrapIndex(v[i], mv.shape(1), 1));
        }
    }
    // E[t] = kp_c @ Rn[t], the source keypoints rotated for frame t. It must come out as (T, 21,
    // 3) for the flat offsets below.
    py::array E = contiguous(asArray(npAttr("einsum")("kc,tcd->tkd", src["kp_c"], Rn), "float64"));
    if (E.ndim() != 3 || E.shape(0) != T || E.shape(1) != 21 || E.shape(2) != 3)
        throw py::value_error("compose: source keypoints must hold 21 rows of 3 values");
    py::object t = src["t"];
    // Only the first two entries of t are used, so z gets no translation (tc = 0).
    const double t0 = py::float_(t[py::int_(0)]), t1 = py::float_(t[py::int_(1)]);
    const double scale = py::float_(src["scale"]);
    py::array_t<double> xd({T, py::ssize_t(21), py::ssize_t(3)});
    {
        const double* ev = static_cast<const double*>(E.data());
        const double* xv = static_cast<const double*>(expRow.data());
        const double* mm = static_cast<const double*>(mv.data());
        const py::ssize_t mc = mv.shape(1);
        double* o = xd.mutable_data();
        // delta is rebuilt from the source expression for every row. A dimension listed twice
        // takes the value from its last listing instead of adding twice, as a NumPy
        // gather-add-scatter would.
        std::vector<double> delta(63);
        py::gil_scoped_release nogil;
        for (py::ssize_t r = 0; r < T; ++r) {
            for (int i = 0; i < 63; ++i) delta[i] = xv[i];
            for (std::size_t j = 0; j < dims.size(); ++j) delta[dims[j]] = xv[dims[j]] + mm[r * mc + mcols[j]];
            for (int i = 0; i < 63; ++i) {
                const double tc = i % 3 == 0 ? t0 : i % 3 == 1 ? t1 : 0.0;
                // Example: scale 2, E = 1, exp 0.1, m value 0.2 and t0 = 3 give 2*(1 + 0.3) + 3 =
                // 5.6 for an x coordinate.
                o[r * 63 + i] = scale * (ev[r * 63 + i] + delta[i]) + tc;
            }
        }
    }
    // x_s gains a leading axis and is repeated T times, so every frame is stitched against the
    // same source features.
    py::object xs = npAttr("repeat")(src["x_s"][py::make_tuple(py::none())], T, py::arg("axis") = 0);
    return pk.attr("stitch")(xs, xd).attr("astype")(npAttr("float32"));
}

void retrInit(py::object self, py::object idn, py::object hyst) {
    py::object Kb = idn.attr("bank_key");
    py::object proj = idn.attr("bank_proj"), mu = idn.attr("bank_mu");
    self.attr("Kb") = Kb;
    self.attr("proj") = proj;
    self.attr("mu") = mu;
    // When a projection exists, the bank keys are centred by mu and projected once here, and
    // retrCall applies the same transform to each query. Without one, Kb is used as loaded.
    if (!proj.is_none()) self.attr("Kb") = npAttr("matmul")(Kb - mu, proj);
    self.attr("sd") = idn.attr("bank_sd");
    self.attr("hyst") = hyst;
    // None means no earlier choice, so the first frame of the first call has nothing to hold.
    self.attr("prev") = py::none();
}

py::array retrCall(py::object self, py::object keys) {
    py::object Q = asArray(keys, "float64");
    py::object proj = self.attr("proj");
    if (!proj.is_none()) Q = npAttr("matmul")(Q - self.attr("mu"), proj);
    py::array q = f64Array(Q);
    py::array kb = f64Array(self.attr("Kb"));
    py::array sd = f64Array(self.attr("sd"));
    py::array scaled;
    // The fast path accepts sd either per key dimension (K,) or per bank entry (B, K). Anything
    // else goes to NumPy's broadcasting.
    const bool plain = q.ndim() == 2 && kb.ndim() == 2 && q.shape(1) == kb.shape(1) &&
                       ((sd.ndim() == 1 && sd.shape(0) == q.shape(1)) ||
                        (sd.ndim() == 2 && sd.shape(0) == kb.shape(0) && sd.shape(1) == q.shape(1)));
    if (plain) {
        const py::ssize_t T = q.shape(0), B = kb.shape(0), K = q.shape(1);
        scaled = py::array_t<double>({T, B, K});
        const double *qv = static_cast<const double*>(q.data()), *kv = static_cast<const double*>(kb.data()),
                     *sv = static_cast<const double*>(sd.data());
        double* o = static_cast<double*>(scaled.mutable_data());
        const bool perEntry = sd.ndim() == 2;
        py::gil_scoped_release nogil;
        for (py::ssize_t t = 0; t < T; ++t)
            for (py::ssize_t b = 0; b < B; ++b)
                for (py::ssize_t k = 0; k < K; ++k)
                    o[(t * B + b) * K + k] = (qv[t * K + k] - kv[b * K + k]) / sv[perEntry ? b * K + k : k];
    } else {  // NumPy's own broadcasting and its errors
        py::object none = py::none();
        scaled = (Q[py::make_tuple(all(), none)] - self.attr("Kb")[py::make_tuple(none)]) /
                 self.attr("sd")[py::make_tuple(none)];
    }
    // D[t, b] is the Euclidean length over k of that scaled difference. It is one distance per
    // frame and bank entry.
    py::array D = f64Array(npAttr("linalg").attr("norm")(scaled, py::arg("axis") = -1));
    if (D.ndim() != 2) throw py::value_error("Retr: keys must form a (T, K) block");
    const py::ssize_t T = D.shape(0), B = D.shape(1);
    const double* dv = static_cast<const double*>(D.data());
    const double hyst = py::float_(self.attr("hyst"));
    py::object prevObj = self.attr("prev");
    bool havePrev = !prevObj.is_none();
    // prev survives between calls, so the choice for a block's first frame is passed the last
    // choice of the previous block.
    py::ssize_t prev = havePrev ? intOf(prevObj).cast<py::ssize_t>() : 0;
    std::vector<py::ssize_t> out;
    for (py::ssize_t t = 0; t < T; ++t) {
        const py::ssize_t b = nearestHeld(dv + t * B, B, havePrev, prev, hyst, 1);
        out.push_back(b);
        // Each frame's choice becomes the held index passed to nearestHeld for the next frame.
        prev = b;
        havePrev = true;
    }
    // An empty block leaves prev as it was.
    if (T > 0) self.attr("prev") = py::int_(prev);
    py::list result;
    for (py::ssize_t b : out) result.append(b);
    return npAttr("array")(result);
}

py::object poseTrack(py::object pk, py::object idn, py::object rows) {
    py::dict globals;
    globals["__name__"] = "vantorix._m2u.host";
    globals["__package__"] = "vantorix._m2u";
    // The level-1 import resolves fullbody relative to __package__, that is
    // vantorix._m2u.fullbody. It runs at call time, not at module load.
    py::object mod = builtin("__import__")("fullbody", globals, py::none(), py::make_tuple("pose_T"), 1);
    // A module without pose_T raises the same ImportError text that Python's from-import gives.
    if (!py::hasattr(mod, "pose_T")) {
        std::string file = py::hasattr(mod, "__file__") ? py::str(mod.attr("__file__")).cast<std::string>() : "unknown location";
        PyErr_SetImportError(py::str("cannot import name 'pose_T' from 'vantorix._m2u.fullbody' (" + file + ")").ptr(),
                             py::str("vantorix._m2u.fullbody").ptr(), py::str(file).ptr());
        throw py::error_already_set();
    }
    py::object poseT = mod.attr("pose_T");
    const py::ssize_t T = builtin("len")(rows).cast<py::ssize_t>();
    py::array_t<double> rig({T, py::ssize_t(69)});
    double* rv = rig.mutable_data();
    // Every column except 63 to 65 stays zero. The composed keypoints therefore take the source
    // expression plus whatever zero columns add, together with the head rotation from rows_m.
    std::fill(rv, rv + T * 69, 0.0);
    py::array m = f64Array(rows);
    if (m.ndim() != 2) throw py::index_error("too many indices for array");
    for (int c : {63, 64, 65}) wrapIndex(c, m.shape(1), 1);
    if (m.shape(0) != T) throw py::value_error("pose_track: rows do not match their length");
    const double* mv = static_cast<const double*>(m.data());
    for (py::ssize_t t = 0; t < T; ++t)
        for (int c : {63, 64, 65}) rv[t * 69 + c] = mv[t * m.shape(1) + c];
    py::object src = idn.attr("src");
    py::object xs = src["x_s"];
    // compose is looked up on the host module at call time.
    py::object xd = hostAttr("compose")(pk, src, rig);
    return poseT(xs, xd);
}

}  // namespace

void defStitch(py::object& packClass) {
    defineMethod(packClass, "stitch", "stitch(self, xs, xd)", &stitch, py::arg("xs"), py::arg("xd"));
}

void defRetr(py::module_& m) {
    py::object cls = defineClass(m, "Retr");
    defineMethod(cls, "__init__", "__init__(self, idn, hyst=0.85)", &retrInit, py::arg("idn"), py::arg("hyst") = 0.85);
    defineMethod(cls, "__call__", "__call__(self, keys)", &retrCall, py::arg("keys"));
}

void defCompose(py::module_& m) { m.def("compose", &compose, py::arg("pk"), py::arg("src"), py::arg("m"), "compose(pk, src, m)"); }

void defPoseTrack(py::module_& m) {
    m.def("pose_track", &poseTrack, py::arg("pk"), py::arg("idn"), py::arg("rows_m"), "pose_track(pk, idn, rows_m)");
}

}  // namespace m2u
