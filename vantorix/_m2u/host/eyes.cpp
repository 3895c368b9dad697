// Eye-event building blocks: the eye-openness key map (EyeMap), the eye
// calibration (XCal) and the seeded AR(2) noise track (AR2Noise).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "defs.h"
#include "npl.h"
#include "pyclass.h"

namespace m2u {

namespace {

// Every AR(2) column is run this many steps from a zero state before its first delivered value,
// and only the final two values are kept as its starting state.
constexpr int kBurn = 200;  // burn-in draws of every column (the module constant BURN)

// x(t) = a1 x(t-1) + a2 x(t-2) + e[t] over e[from:], writing each value to
// out[t * stride] when out is given.
void recur(double a1, double a2, const double* e, long long from, long long n, double& x1, double& x2, double* out,
           long long stride) {
    // The frame index and the write position differ by `from`, so out[0] always receives the value
    // for e[from], whatever `from` is.
    for (long long t = from; t < n; ++t) {
        // The state pair rolls forward: x1 becomes the new value and x2 the old x1. After the call
        // the pair holds the last two values, so a later call continues the same series.
        const double v = (a1 * x1 + a2 * x2) + e[t];
        x2 = x1;
        x1 = v;
        if (out) out[(t - from) * stride] = v;
    }
}

// sg times `count` standard normal draws of generator g, in float64.
std::vector<double> draws(const py::object& g, long long count, double sg) {
    // f64Array turns whatever standard_normal returns into a float64 array, so the scaling below
    // reads plain doubles.
    py::array z = f64Array(g.attr("standard_normal")(count));
    const double* zv = static_cast<const double*>(z.data());
    std::vector<double> e(static_cast<std::size_t>(count));
    for (long long i = 0; i < count; ++i) e[i] = zv[i] * sg;
    return e;
}

void ar2Init(py::object self, py::object res, py::object seed) {
    py::list ar;
    for (py::handle rec : res["ar"]) {
        py::object f = builtin("float");
        ar.append(py::make_tuple(f(rec["a1"]), f(rec["a2"]), f(rec["sig"])));
    }
    self.attr("ar") = ar;
    // The seed is mixed with a fixed constant and reduced modulo 2^32. Column j then gets its own
    // generator seeded with [base, j], so the columns are independent yet reproducible from one
    // seed.
    py::object mixed = builtin("int")(seed ^ py::int_(1515870810));
    py::object base = py::reinterpret_steal<py::object>(PyNumber_Remainder(mixed.ptr(), py::int_(4294967296LL).ptr()));
    if (!base) throw py::error_already_set();
    py::list rngs, state;
    for (std::size_t j = 0; j < ar.size(); ++j) {
        py::list s;
        s.append(base);
        s.append(j);
        rngs.append(npAttr("random").attr("default_rng")(s));
    }
    self.attr("rng") = rngs;
    py::object f64 = npAttr("float64");
    for (std::size_t j = 0; j < ar.size(); ++j) {
        py::tuple c = ar[j];
        const double a1 = c[0].cast<double>(), a2 = c[1].cast<double>(), sg = c[2].cast<double>();
        // Burn-in uses a separate draw of kBurn values per column. The recursion starts at index
        // 2, so the first two draws advance the generator but never enter the state.
        std::vector<double> e = draws(rngs[j], kBurn, sg);
        double x1 = 0.0, x2 = 0.0;
        recur(a1, a2, e.data(), 2, kBurn, x1, x2, nullptr, 0);
        py::list pair;
        // The state is stored as NumPy float64 scalars in a mutable list, which _grow updates in
        // place.
        pair.append(f64(x1));
        pair.append(f64(x2));
        state.append(pair);
    }
    self.attr("state") = state;
    // The buffer starts with zero rows and one column per AR record. b0 is the absolute frame
    // index of its row 0.
    self.attr("buf") = npAttr("zeros")(py::make_tuple(0, ar.size()));
    self.attr("b0") = 0;
}

void ar2Grow(py::object self, py::object upto) {
    const long long want = llOf(upto);
    // BLOCK is read through self, so an instance or subclass value overrides the class default of
    // 1024.
    const long long block = llOf(self.attr("BLOCK"));
    py::list ar = self.attr("ar"), rngs = self.attr("rng"), state = self.attr("state");
    const long long n = static_cast<long long>(ar.size());
    py::object f64 = npAttr("float64");
    // Whole blocks are appended until the buffer reaches `want` frames. For example, with BLOCK
    // 1024, b0 0, an empty buffer and want 1500, two blocks are added, giving 2048 rows.
    while (llOf(self.attr("b0")) + builtin("len")(self.attr("buf")).cast<long long>() < want) {
        py::array_t<double> blk({block, n});
        double* bv = blk.mutable_data();
        std::fill(bv, bv + block * n, 0.0);
        for (long long j = 0; j < n; ++j) {
            py::tuple c = ar[j];
            const double a1 = c[0].cast<double>(), a2 = c[1].cast<double>(), sg = c[2].cast<double>();
            std::vector<double> e = draws(rngs[j], block, sg);
            py::list pair = state[j];
            double x1 = pair[0].cast<double>(), x2 = pair[1].cast<double>();
            // Output starts at column j with stride n, so each column fills its own interleaved
            // slot of the row-major block.
            recur(a1, a2, e.data(), 0, block, x1, x2, bv + j, n);
            // The pair is written back so the next block resumes from this block's final values.
            pair[0] = f64(x1);
            pair[1] = f64(x2);
        }
        self.attr("buf") = npAttr("concatenate")(py::make_tuple(self.attr("buf"), blk), py::arg("axis") = 0);
    }
}

py::array ar2Rows(py::object self, py::object t0obj, py::object t1obj) {
    const long long t0 = llOf(t0obj), t1 = llOf(t1obj);
    if (t0 < llOf(self.attr("b0"))) throw py::index_error("AR2Noise: rows already released");
    // Growing to the later of the two keeps every generated row at its own
    // index, also for a reversed range.
    self.attr("_grow")(std::max(t0, t1));
    const long long b0 = llOf(self.attr("b0"));
    py::object buf = self.attr("buf");
    // The slice uses max(t0, t1), so a reversed range slices nothing. Its empty result is then
    // replaced by a (0, columns) array.
    py::array out = buf[py::slice(t0 - b0, std::max(t0, t1) - b0, 1)].attr("copy")();
    if (t1 < t0) out = npAttr("zeros")(py::make_tuple(0, py::tuple(buf.attr("shape"))[1]));
    // Rows before t0 are released only once more than 4*BLOCK of them have piled up. For example,
    // with b0 0 and t0 5000 the buffer is cut to start at 5000, and any later t0 below 5000 is
    // refused.
    const long long drop = t0 - b0;
    if (drop > 4 * llOf(self.attr("BLOCK"))) {
        self.attr("buf") = buf[py::slice(drop, py::ssize_t(builtin("len")(buf).cast<long long>()), 1)];
        self.attr("b0") = b0 + drop;
    }
    return out;
}

// --- eye-openness key map and eye calibration -------------------------------------

py::object rJoin(py::object first, py::object rest) {
    return npAttr("concatenate")(py::make_tuple(npAttr("atleast_1d")(first), npAttr("atleast_1d")(rest)));
}

void eyeMapInit(py::object self, py::object eImg, py::object P, py::object aRef) {
    py::object Pa = asArray(P, "float64"), e = asArray(eImg, "float64");
    self.attr("P") = Pa;
    py::list knots, A, rest;
    py::object all = py::slice(py::none(), py::none(), py::none());
    for (int s = 0; s < 2; ++s) {
        // For each eye column s, the running maximum makes the openness envelope non-decreasing
        // along the rows of e_img.
        py::object env = npAttr("maximum").attr("accumulate")(e[py::make_tuple(all, s)]);
        // Only the first row and the rows where the envelope rises by more than 0.001 are kept.
        // This gives np.interp increasing knot positions, each paired with the P value of the same
        // row, so e_img and P need the same row count.
        py::object keep = rJoin(py::bool_(true), npAttr("greater")(npAttr("diff")(env), 0.001));
        knots.append(py::make_tuple(env[keep], Pa[keep]));
        rest.append(builtin("float")(env[py::int_(0)]));
        // The top of the key range is the smaller of a_ref and the envelope's last value. Rest is
        // its first value.
        A.append(builtin("float")(builtin("min")(aRef, env[py::int_(-1)])));
    }
    self.attr("knots") = knots;
    self.attr("A") = A;
    self.attr("rest") = rest;
}

py::array eyeMapKey(py::object self, py::object f) {
    // Negative inputs are clipped to 0, while values above 1 pass through, so y can run past A.
    py::object fr = npAttr("clip")(asArray(f, "float64"), 0.0, py::none());
    py::array out = npAttr("zeros")(py::make_tuple(builtin("len")(fr), 2));
    py::list knots = self.attr("knots"), A = self.attr("A"), rest = self.attr("rest");
    py::object all = py::slice(py::none(), py::none(), py::none());
    for (int s = 0; s < 2; ++s) {
        py::object r0 = rest[s], a0 = A[s];
        // The input is mapped linearly from rest at 0 to A at 1. For example, rest 0.3, A 0.7 and
        // f 0.5 give y 0.5, which is then looked up on the envelope knots to get a P value.
        py::object y = r0 + fr * (a0 - r0);
        py::tuple k = knots[s];
        py::object ek = k[0], pk = k[1];
        // With fewer than two knots, the key for that eye is 0 for every frame.
        out[py::make_tuple(all, s)] = builtin("len")(ek).cast<long long>() < 2 ? py::object(py::float_(0.0))
                                                                             : npAttr("interp")(y, ek, pk);
    }
    return out;
}

void xcalInit(py::object self, py::object m, py::object P) {
    py::object Pa = asArray(P, "float64");
    self.attr("P") = Pa;
    const long long E = builtin("len")(Pa).cast<long long>();
    py::array ma = asArray(m, "float64");
    // m must be a 1-D array of exactly E-1 finite values, one for each level above level 0.
    const bool shapeOk = ma.ndim() == 1 && ma.shape(0) == E - 1;
    if (!shapeOk || !npAttr("all")(npAttr("isfinite")(ma)).cast<bool>())
        throw py::value_error("xcal_m must hold " + std::to_string(E - 1) + " finite floats");
    self.attr("E") = E;
    // a holds the level indices 0 to E-1, and b holds 0 followed by m. s is their midpoint. For
    // example, with E 3 and m [1.2, 1.8], a is [0, 1, 2], b is [0, 1.2, 1.8] and s is [0, 1.1,
    // 1.9].
    py::object a = rJoin(py::float_(0.0), npAttr("arange")(1, E, py::arg("dtype") = npAttr("float64")));
    py::object b = rJoin(py::float_(0.0), ma);
    self.attr("a") = a;
    self.attr("b") = b;
    self.attr("s") = py::float_(0.5) * (a + b);
}

py::object levels(py::object self) { return npAttr("arange")(self.attr("E"), py::arg("dtype") = npAttr("float64")); }

py::object xcalLev(py::object self, py::object p) {
    // P is treated as ascending, as np.interp expects, and each parameter value becomes a
    // fractional level index. par below is the inverse mapping.
    return npAttr("interp")(asArray(p, "float64"), self.attr("P"), levels(self));
}

py::object xcalPar(py::object self, py::object lv) {
    return npAttr("interp")(asArray(lv, "float64"), levels(self), self.attr("P"));
}

py::object xcalKeys(py::object self, py::object kfl) {
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object lev = self.attr("lev"), par = self.attr("par");
    py::object k = asArray(kfl);
    // The two raw keys are averaged in level space.
    py::object sstar = py::float_(0.5) * (lev(k[py::make_tuple(all, 0)]) + lev(k[py::make_tuple(all, 1)]));
    py::object s = self.attr("s"), a = self.attr("a"), b = self.attr("b");
    // Consecutive s points that do not rise by more than 1e-9 are dropped before s is inverted. In
    // the example above, a mean level of 1.1 gives A 1 and B 1.2, and both are returned as
    // parameters through par.
    py::object keep = rJoin(py::bool_(true), npAttr("greater")(npAttr("diff")(s), 1e-09));
    py::object A = npAttr("interp")(sstar, s[keep], a[keep]);
    py::object B = npAttr("interp")(A, a, b);
    return npAttr("column_stack")(py::make_tuple(par(A), par(B)));
}

}  // namespace

void defEyeMap(py::module_& m) {
    py::object cls = defineClass(m, "EyeMap");
    defineMethod(cls, "__init__", "__init__(self, e_img, P, a_ref=0.73)", &eyeMapInit, py::arg("e_img"), py::arg("P"),
                 py::arg("a_ref") = 0.73);
    defineMethod(cls, "key", "key(self, f)", &eyeMapKey, py::arg("f"));
}

void defXCal(py::module_& m) {
    py::object cls = defineClass(m, "XCal");
    defineMethod(cls, "__init__", "__init__(self, m, P)", &xcalInit, py::arg("m"), py::arg("P"));
    defineMethod(cls, "lev", "lev(self, p)", &xcalLev, py::arg("p"));
    defineMethod(cls, "par", "par(self, lv)", &xcalPar, py::arg("lv"));
    defineMethod(cls, "keys", "keys(self, kfl)", &xcalKeys, py::arg("kfl"));
}

void defAR2Noise(py::module_& m) {
    py::object cls = defineClass(m, "AR2Noise");
    // Every AR2Noise instance reads this value through self.BLOCK, both for block size and for the
    // release threshold.
    cls.attr("BLOCK") = 1024;
    defineMethod(cls, "__init__", "__init__(self, res, seed)", &ar2Init, py::arg("res"), py::arg("seed"));
    defineMethod(cls, "_grow", "_grow(self, upto)", &ar2Grow, py::arg("upto"));
    defineMethod(cls, "rows", "rows(self, t0, t1)", &ar2Rows, py::arg("t0"), py::arg("t1"));
}

}  // namespace m2u
