// B-spline weights, the elapsed-time one-hot, the piecewise-linear eye path
// and rotation vectors to matrices.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <vector>

#include "defs.h"
#include "npl.h"

namespace m2u {

namespace {

// Python's a ** b through operator.pow, so each operand keeps its own power rules: (-1) ** k stays
// an exact Python int, and a NumPy scalar or array takes NumPy's power.
py::object opPow(const py::object& base, const py::object& exponent) {
    return py::module_::import("operator").attr("pow")(base, exponent);
}

// A float64 array of the given shape, C-ordered.
py::array newF64(const std::vector<py::ssize_t>& shape) { return py::array_t<double>(shape); }

std::vector<py::ssize_t> shapeOf(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

// Both assume the array holds float64 in C order, as newF64 makes it, so index i is the i-th
// element; the pointer stays valid only while the array lives.
const double* f64In(const py::array& a) { return static_cast<const double*>(a.data()); }
double* f64Out(py::array& a) { return static_cast<double*>(a.mutable_data()); }

// A ufunc's result for 0-d operands is a NumPy scalar, not an array; the
// steps after it then take NumPy's scalar paths, so they get one here too.
py::object unwrap0d(const py::array& a) {
    // a[()] is NumPy's indexing that takes the lone element out of a 0-d array.
    return a.ndim() == 0 ? py::object(a[py::tuple()]) : py::object(a);
}

// The cardinal B-spline of degree p by truncated powers, as a C-ordered array.
py::array basisArray(const py::array& x, const py::object& p) {
    // Evaluates (1/p!) · Σ over k = 0..p+1 of (-1)^k · C(p+1, k) · max(x − k, 0)^p; s accumulates
    // the sum and t holds one clipped shift at a time.
    const std::size_t n = static_cast<std::size_t>(x.size());
    py::array s = newF64(shapeOf(x));
    py::array t = newF64(shapeOf(x));
    const double* xv = f64In(x);
    double* sv = f64Out(s);
    // newF64 leaves its memory unset, so the sum must start from zero.
    std::fill(sv, sv + n, 0.0);
    py::object comb = py::module_::import("math").attr("comb");
    // k comes from Python's range, so p must be an integer object. For p = 1 and x = 1: k = 0 adds
    // 1·1·1, k = 1 adds −2·0, k = 2 adds 1·0, and dividing by 1! leaves 1, the peak of the hat on
    // (0, 2).
    for (py::handle kh : builtin("range")(p + py::int_(2))) {
        py::object k = py::reinterpret_borrow<py::object>(kh);
        const double coef = py::float_(opPow(py::int_(-1), k) * comb(p + py::int_(1), k));
        const double kd = py::float_(k);
        double* tv = f64Out(t);
        {
            // The GIL is dropped only around loops over buffers already in hand; the pow call
            // below needs it, so this scope closes first.
            py::gil_scoped_release nogil;
            for (std::size_t i = 0; i < n; ++i) {
                const double v = xv[i] - kd;
                tv[i] = v < 0.0 ? 0.0 : v;  // NaN stays NaN, as np.clip keeps it
            }
        }
        // With p = 0, 0.0 ** 0 is 1, so every term counts, clipped or not.
        py::array pw = f64Array(opPow(unwrap0d(t), p));
        const double* pv = f64In(pw);
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < n; ++i) sv[i] += coef * pv[i];
    }
    // math.factorial raises a Python error for a negative or non-integral p.
    const double fact = py::float_(py::module_::import("math").attr("factorial")(p));
    py::gil_scoped_release nogil;
    for (std::size_t i = 0; i < n; ++i) sv[i] = sv[i] / fact;
    return s;
}

py::object npBasis(py::object x, py::object p) { return unwrap0d(basisArray(f64Array(x), p)); }

// Weights of the p + 1 control points acting at local parameter u, on a new last axis: the result
// has shape u.shape + (p + 1,).
py::array bweights(py::object u, py::object p) {
    py::array ua = f64Array(u);
    const std::size_t n = static_cast<std::size_t>(ua.size());
    const double* uv = f64In(ua);
    std::vector<py::ssize_t> shape = shapeOf(ua);
    // The cubic case uses the closed form; at u = 0 the four weights are 1/6, 4/6, 1/6 and 0,
    // which sum to 1.
    if (p.equal(py::int_(3))) {
        py::array om = newF64(shape);
        double* omv = f64Out(om);
        for (std::size_t i = 0; i < n; ++i) omv[i] = 1.0 - uv[i];
        py::array c0 = f64Array(opPow(unwrap0d(om), py::int_(3)));
        py::array u3 = f64Array(opPow(ua, py::int_(3)));
        const double* c0v = f64In(c0);
        const double* u3v = f64In(u3);
        shape.push_back(4);
        py::array out = newF64(shape);
        double* o = f64Out(out);
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = uv[i], x2 = x * x, x3 = u3v[i];
            o[4 * i + 0] = c0v[i] / 6.0;
            o[4 * i + 1] = (3.0 * x3 - 6.0 * x2 + 4.0) / 6.0;
            o[4 * i + 2] = (-3.0 * x3 + 3.0 * x2 + 3.0 * x + 1.0) / 6.0;
            o[4 * i + 3] = x3 / 6.0;
        }
        return out;
    }
    // Column i holds B_p(u + p − i). For p = 1 and u = 0.25: column 0 is B_1(1.25) = 0.75 and
    // column 1 is B_1(0.25) = 0.25.
    std::vector<py::array> cols;
    const double pd = py::float_(p);
    // One scratch array serves every column: basisArray returns a new array, so rewriting arg
    // later leaves earlier columns intact.
    py::array arg = newF64(shapeOf(ua));
    for (py::handle ih : builtin("range")(p + py::int_(1))) {
        const double id = py::float_(py::reinterpret_borrow<py::object>(ih));
        double* av = f64Out(arg);
        for (std::size_t i = 0; i < n; ++i) av[i] = (uv[i] + pd) - id;
        cols.push_back(basisArray(arg, p));
    }
    const std::size_t w = cols.size();
    shape.push_back(static_cast<py::ssize_t>(w));
    py::array out = newF64(shape);
    double* o = f64Out(out);
    for (std::size_t c = 0; c < w; ++c) {
        const double* cv = f64In(cols[c]);
        for (std::size_t i = 0; i < n; ++i) o[w * i + c] = cv[i];
    }
    return out;
}

// A float32 vector of 2·nb zeros with one 1: tau's time bin in the first half while not started,
// in the second half once started; with bin 2 and started, entry nb + 2 is set. started goes
// through Python truthiness.
py::array tauFeat(py::object tau, py::object started) {
    const double t = py::float_(tau);
    if (std::isnan(t) || t < 0.0) throw py::value_error("tau_feat: tau out of range");
    const int nb = int(kTimeBins.size()) - 1;
    const int k = timeBin(t);
    py::array_t<float> out(2 * nb);
    float* o = out.mutable_data();
    std::fill(o, o + 2 * nb, 0.0f);
    o[k + (py::bool_(started) ? nb : 0)] = 1.0f;
    return out;
}

// np.searchsorted(c, q) (side "left") as NumPy's binary search runs it, NaN
// sorting last.
std::ptrdiff_t searchLeft(const double* c, std::ptrdiff_t n, double q) {
    // Orders NaN after every number: a comes first if a < b, or if b is NaN and a is not, so a NaN
    // query lands after all non-NaN knots.
    auto less = [](double a, double b) { return a < b || (b != b && a == a); };
    std::ptrdiff_t lo = 0, hi = n;
    while (lo < hi) {
        // Lower bound: the result is the first index whose knot is not less than q. For c = [0, 1,
        // 2], q = 1 gives 1 and q = 1.5 gives 2.
        const std::ptrdiff_t mid = lo + ((hi - lo) >> 1);
        if (less(c[mid], q))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Knot differences are taken in the knot array's own dtype before NumPy
// promotes them against float64 scalars: float32 and float16 round there.
enum class DiffKind { Exact, Single, Half };

// Only the input's dtype tells this, so it is read before the conversion to float64; integers and
// float64 give Exact.
DiffKind diffKind(const py::array& a) {
    const char kind = a.dtype().kind();
    if (kind == 'f' && a.itemsize() == 4) return DiffKind::Single;
    if (kind == 'f' && a.itemsize() == 2) return DiffKind::Half;
    return DiffKind::Exact;
}

// Values from a float32 or float16 array convert back to float exactly, so the subtraction rounds
// as the narrow dtype would.
double knotDiff(double a, double b, DiffKind k) {
    switch (k) {
        case DiffKind::Single: return double(float(a) - float(b));
        case DiffKind::Half: return double(halfRoundTrip(float(a) - float(b)));
        default: return a - b;
    }
}

// For each position, D values along a piecewise-linear path through knot rows d at knot positions
// c: scaled toward zero at or below 0, interpolated between knots, extended with slope u past the
// last knot. The result has shape (len(p), D).
py::array pathDelta(py::object p, py::object d, py::object c, py::object u) {
    py::array pa = f64Array(npAttr("atleast_1d")(asArray(p, "float64")));
    py::array dIn = asArray(d), cIn = asArray(c);
    const DiffKind dk = diffKind(dIn), ck = diffKind(cIn);
    py::array da = f64Array(dIn);
    py::array ca = f64Array(cIn);
    py::array ua = f64Array(u);
    if (pa.ndim() != 1) throw py::value_error("path_delta: positions must be a scalar or one-dimensional");
    if (da.ndim() < 2) throw py::index_error("tuple index out of range");
    if (da.ndim() > 2) throw py::value_error("path_delta: knot values must be two-dimensional");
    if (ca.ndim() != 1) throw py::value_error("path_delta: knot positions must be one-dimensional");
    const std::ptrdiff_t np_ = pa.shape(0), K = da.shape(0), D = da.shape(1), nc = ca.shape(0);
    // u acts on a row of D values: one value for all, or one per column.
    if (ua.size() != 1 && !(ua.size() == D && ua.ndim() >= 1 && ua.shape(ua.ndim() - 1) == D))
        throw py::value_error("path_delta: slope does not broadcast against a knot row");
    py::array out = newF64({np_, D});
    double* o = f64Out(out);
    std::fill(o, o + np_ * D, 0.0);
    const double* pv = f64In(pa);
    const double* dv = f64In(da);
    const double* cv = f64In(ca);
    const double* uv = f64In(ua);
    const bool uOne = ua.size() == 1;
    auto row = [&](std::ptrdiff_t j) { return dv + wrapIndex(j, K) * D; };
    auto knot = [&](std::ptrdiff_t j) { return cv[wrapIndex(j, nc)]; };
    for (std::ptrdiff_t i = 0; i < np_; ++i) {
        const double q = pv[i];
        double* oi = o + i * D;
        // The result is row 1 scaled by q / max(c[1], 1e-9): for c[1] = 2 and q = −1 that is −0.5
        // · d[1], and q = 0 gives zeros. The floor keeps a zero knot from dividing by zero.
        if (q <= 0.0) {
            const double c1 = knot(1);
            const double den = 1e-9 > c1 ? 1e-9 : c1;
            const double* d1 = row(1);
            const double f = q / den;
            for (std::ptrdiff_t k = 0; k < D; ++k) oi[k] = f * d1[k];
        } else if (q >= knot(-1)) {
            const double* dl = row(-1);
            const double f = q - knot(-1);
            for (std::ptrdiff_t k = 0; k < D; ++k) oi[k] = dl[k] + f * uv[uOne ? 0 : k];
        } else {
            // j is the first knot not below q. For c = [0, 1, 3] and q = 2: j = 2, gap 2, w = 0.5,
            // halfway from row 1 to row 2. The 1e-12 floor keeps repeated knots from dividing by
            // zero.
            const std::ptrdiff_t j = searchLeft(cv, nc, q);
            const double cj = knot(j), cp = knot(j - 1);
            const double gap = knotDiff(cj, cp, ck);
            const double w = (q - cp) / (1e-12 > gap ? 1e-12 : gap);
            const double* dp = row(j - 1);
            const double* dj = row(j);
            for (std::ptrdiff_t k = 0; k < D; ++k) oi[k] = dp[k] + w * knotDiff(dj[k], dp[k], dk);
        }
    }
    return out;
}

// Rodrigues' formula R = I + (sin θ/θ)K + ((1 − cos θ)/θ²)K², with K the cross-product matrix of
// the unnormalised w and θ its length; any input is read as N rows of 3. For w = (0, 0, π/2), A =
// 2/π and B = 4/π² give rows [0, −1, 0], [1, 0, 0], [0, 0, 1], a quarter turn about z.
py::array rotvecToRotmat(py::object w) {
    py::array wa = contiguous(asArray(w, "float64").attr("reshape")(-1, 3));
    const std::ptrdiff_t N = wa.shape(0);
    py::array th = f64Array(npAttr("linalg").attr("norm")(wa, py::arg("axis") = 1));
    const double* tv = f64In(th);
    const double* wv = f64In(wa);
    py::array ths = newF64({N});
    double* sv = f64Out(ths);
    // Tiny angles get θ = 1 only so sin and cos see a harmless value; below 1e-08 the loop uses
    // the limits A = 1 and B = 1/2 instead.
    for (std::ptrdiff_t i = 0; i < N; ++i) sv[i] = tv[i] < 1e-08 ? 1.0 : tv[i];
    py::array sn = f64Array(npAttr("sin")(ths));
    py::array cs = f64Array(npAttr("cos")(ths));
    py::array K = newF64({N, 3, 3});
    double* kv = f64Out(K);
    for (std::ptrdiff_t i = 0; i < N; ++i) {
        const double x = wv[3 * i], y = wv[3 * i + 1], z = wv[3 * i + 2];
        double* k = kv + 9 * i;
        k[0] = 0.0, k[1] = -z, k[2] = y;
        k[3] = z, k[4] = 0.0, k[5] = -x;
        k[6] = -y, k[7] = x, k[8] = 0.0;
    }
    py::array KK = f64Array(npAttr("matmul")(K, K));
    const double* kkv = f64In(KK);
    const double* snv = f64In(sn);
    const double* csv = f64In(cs);
    py::array out = newF64({N, 3, 3});
    double* o = f64Out(out);
    py::gil_scoped_release nogil;
    for (std::ptrdiff_t i = 0; i < N; ++i) {
        const bool small = tv[i] < 1e-08;
        const double t = sv[i];
        const double A = small ? 1.0 : snv[i] / t;
        const double B = small ? 0.5 : (1.0 - csv[i]) / (t * t);
        for (int e = 0; e < 9; ++e) {
            // Indices 0, 4 and 8 are the diagonal of a row-major 3×3, where the identity adds 1.
            const double eye = (e % 4 == 0) ? 1.0 : 0.0;
            o[9 * i + e] = (eye + A * kv[9 * i + e]) + B * kkv[9 * i + e];
        }
    }
    return out;
}

}  // namespace

// Scans edges kTimeBins[1] to kTimeBins[nb − 1]: k rises while the next edge is at or below tau,
// so the result lies in 0 to nb − 1 and tau below kTimeBins[1] gives 0. kTimeBins[0] is never
// compared.
int timeBin(double tau) {
    const int nb = int(kTimeBins.size()) - 1;
    int k = 0;
    while (k + 1 < nb && double(kTimeBins[k + 1]) <= tau) ++k;  // past the last edge: the last bin
    return k;
}

void defSplines(py::module_& m) {
    m.def("_Np", &npBasis, py::arg("x"), py::arg("p"), "_Np(x, p)");
    m.def("bweights", &bweights, py::arg("u"), py::arg("p") = 3, "bweights(u, p=3)");
    m.def("tau_feat", &tauFeat, py::arg("tau"), py::arg("started"), "tau_feat(tau, started)");
    m.def("path_delta", &pathDelta, py::arg("p"), py::arg("d"), py::arg("c"), py::arg("u"),
          "path_delta(p, d, c, u)");
    m.def("rotvec_to_rotmat", &rotvecToRotmat, py::arg("w"), "rotvec_to_rotmat(w)");
}

}  // namespace m2u
