// The eye-event process: a seeded blink process driven by per-frame audio
// features (M3COpen), which writes the eye columns of the motion rows it
// hands back, and its variant that keys both eyes through an eye calibration
// (M3XBOpen). The state lives in the instance's __dict__; draws, index sorts
// and matrix products are NumPy's own, the per-frame loops are native.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "defs.h"
#include "npl.h"
#include "pyclass.h"

namespace m2u {

namespace {

constexpr long long kSeedModulus = 4294967296LL;  // seeds are taken modulo 2^32
constexpr long long kHeadroom = 4096;             // closure-buffer frames beyond the latest need
constexpr long long kTrimStep = 2048;             // prefix-sum rows that must be droppable before a trim
constexpr int kRowWidth = 69;                     // columns of a motion row
constexpr const char* kAddRefusal = "M3COpen.add: rows, fp and fe must hold the same number of frames";

py::slice all() { return py::slice(py::none(), py::none(), py::none()); }
py::object slice(py::handle start, py::handle stop) { return builtin("slice")(start, stop); }
py::object col(py::handle a, py::handle c) { return a[py::make_tuple(all(), c)]; }
long long lenOf(py::handle v) { return builtin("len")(v).cast<long long>(); }

// operator.index(v): ints and integer NumPy scalars, never a float.
long long indexOf(py::handle v) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    return i.cast<long long>();
}

py::array_t<std::int64_t> intArray(const std::vector<std::ptrdiff_t>& v) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// A float64 array of 2-D shape (rows, cols), C-ordered, when a is one.
bool f64Block(const py::object& a, py::ssize_t rows, py::ssize_t cols) {
    if (!py::isinstance<py::array_t<double>>(a)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(a);
    return arr.ndim() == 2 && arr.shape(0) == rows && arr.shape(1) == cols &&
           arr.dtype().equal(py::dtype::of<double>());
}

// np.c_[p, e[:, None]] for float64 p of k rows (one column when 1-D) and e
// of k values, copied natively; other shapes go to np.c_ itself (and its
// errors).
py::object columnsThen(const py::array& p, const py::array& e, py::ssize_t k) {
    if (p.ndim() > 2 || e.ndim() != 1)
        return npAttr("c_")[py::make_tuple(p, e[py::make_tuple(all(), py::none())])];
    const py::array pc = contiguous(p), ec = contiguous(e);
    const py::ssize_t m = p.ndim() == 2 ? p.shape(1) : 1;
    py::array_t<double> blk({k, m + 1});
    const double *pv = static_cast<const double*>(pc.data()), *ev = static_cast<const double*>(ec.data());
    double* b = blk.mutable_data();
    for (py::ssize_t r = 0; r < k; ++r) {
        std::copy_n(pv + r * m, m, b + r * (m + 1));
        b[r * (m + 1) + m] = ev[r];
    }
    return blk;
}

// (Rr + np.c_[dL, dR]).astype(float32): natively when all three are float64
// blocks of N rows (12, 6 and 6 columns), through NumPy otherwise.
py::object eyeSum(const py::object& Rr, const py::object& dL, const py::object& dR) {
    const py::ssize_t N = py::isinstance<py::array>(Rr) ? py::reinterpret_borrow<py::array>(Rr).shape(0) : -1;
    if (N < 0 || !f64Block(Rr, N, 12) || !f64Block(dL, N, 6) || !f64Block(dR, N, 6))
        return (Rr + npAttr("c_")[py::make_tuple(dL, dR)]).attr("astype")(npAttr("float32"));
    const py::array r = contiguous(Rr), l = contiguous(dL), d = contiguous(dR);
    const double *rv = static_cast<const double*>(r.data()), *lv = static_cast<const double*>(l.data()),
                 *dv = static_cast<const double*>(d.data());
    py::array_t<float> out({N, py::ssize_t(12)});
    float* o = out.mutable_data();
    for (py::ssize_t t = 0; t < N; ++t)
        for (int j = 0; j < 12; ++j)
            o[t * 12 + j] = static_cast<float>(rv[t * 12 + j] + (j < 6 ? lv[t * 6 + j] : dv[t * 6 + j - 6]));
    return out;
}

// --- construction and intake ----------------------------------------------------------

void m3Init(py::object self, py::object g, py::object emap, py::object P, py::object d, py::object c,
            py::object seed, py::object shift, py::object noise, py::object ehyst, py::object keepOnsets) {
    if (llOf(keepOnsets) < 1) throw py::value_error("M3COpen: keep_onsets must be at least 1");
    self.attr("g") = g;
    self.attr("emap") = emap;
    self.attr("P") = asArray(P, "float64");
    self.attr("d") = d;
    self.attr("c") = c;
    self.attr("shift") = shift;
    self.attr("ehyst") = ehyst;
    self.attr("noise") = noise;
    py::object s = py::reinterpret_steal<py::object>(PyNumber_Remainder(intOf(seed).ptr(), py::int_(kSeedModulus).ptr()));
    if (!s) throw py::error_already_set();
    self.attr("rng") = npAttr("random").attr("default_rng")(s);

    // Blink shapes come from the g.k library rows whose starting openness
    // lies nearest the mean rest openness, split by their flutter flag; the
    // order is argsort's, and the hazard draws positions in it.
    py::object rest = emap.attr("rest");
    py::object mid = py::float_(0.5) * (rest[py::int_(0)] + rest[py::int_(1)]);
    py::object nn = npAttr("argsort")(npAttr("abs")(py::object(g.attr("pre")) - mid))[slice(py::none(), g.attr("k"))];
    py::object flut = g.attr("flut")[nn];
    self.attr("pool_f") = nn[flut];
    self.attr("pool_s") = nn[flut.attr("__invert__")()];

    py::object NX = py::tuple(g.attr("lib").attr("shape"))[1];
    self.attr("NX") = NX;
    py::object res = g.attr("res");
    self.attr("B") = asArray(res["B"]);
    self.attr("V") = asArray(res["V"]);
    py::object aw = g.attr("aw");
    self.attr("aw") = aw;
    // Without windows the hazard reads time features only, and the prefix
    // sums need keep nothing before the frame under evaluation.
    py::list starts;
    for (py::handle w : aw) starts.append(w[py::int_(0)]);
    self.attr("amin") = starts.empty() ? py::object(py::int_(0)) : builtin("min")(starts);
    self.attr("f") = npAttr("zeros")(py::int_(kHeadroom) + NX);
    self.attr("fb") = 0;
    self.attr("on") = py::list();
    self.attr("n_on") = 0;
    self.attr("last") = py::none();
    self.attr("th") = 0;
    self.attr("keep_onsets") = keepOnsets;
    self.attr("cs_last") = py::none();
    self.attr("cs") = py::none();
    self.attr("cb") = 0;
    self.attr("pend") = npAttr("zeros")(py::make_tuple(0, kRowWidth), py::arg("dtype") = npAttr("float32"));
    self.attr("n") = 0;
    self.attr("done") = 0;
    self.attr("prev") = py::none();
}

// The whole block is built before the state changes, so a refused or failed
// block leaves the process as it was.
void m3Add(py::object self, py::object rows, py::object fp, py::object fe) {
    py::array r = asArray(rows, "float32"), p = asArray(fp, "float64"), e = asArray(fe, "float64");
    auto frames = [](const py::array& a) -> py::ssize_t { return a.ndim() == 0 ? -1 : a.shape(0); };
    const py::ssize_t k = frames(r);
    if (k < 1 || frames(p) != k || frames(e) != k) throw py::value_error(kAddRefusal);
    py::object blk = columnsThen(p, e, k);
    py::object csLast = self.attr("cs_last"), cs = self.attr("cs");
    if (csLast.is_none()) {
        csLast = npAttr("zeros")(py::make_tuple(1, py::tuple(blk.attr("shape"))[1]), py::arg("dtype") = npAttr("float64"));
        cs = csLast.attr("copy")();
    }
    py::object csNew = csLast + npAttr("cumsum")(blk, 0);
    py::object csAll = npAttr("concatenate")(py::make_tuple(cs, csNew));
    py::object pend = npAttr("concatenate")(py::make_tuple(self.attr("pend"), r));
    self.attr("cs") = csAll;
    self.attr("cs_last") = csNew[slice(py::int_(-1), py::none())];
    self.attr("pend") = pend;
    self.attr("n") = py::object(self.attr("n")) + py::int_(k);
}

void m3FNeed(py::object self, py::object hiObj) {
    py::object f = self.attr("f");
    const long long hi = llOf(hiObj), fb = llOf(self.attr("fb")), len = lenOf(f);
    if (hi - fb <= len) return;
    const long long done = llOf(self.attr("done"));
    py::object keep = f[slice(py::int_(std::max(done - fb, 0LL)), py::none())];
    const long long nfb = std::max(fb, done), kept = lenOf(keep);
    py::object nf = npAttr("zeros")(std::max(hi - nfb + kHeadroom, 2 * kept));
    nf[slice(py::int_(0), py::int_(kept))] = keep;
    self.attr("fb") = nfb;
    self.attr("f") = nf;
}

// --- blink hazard -------------------------------------------------------------------

// The feature standardisation (x - mu_x) / sd_x, set up once per hazard
// pass: done natively into one reused array when mu_x and sd_x are flat
// vectors of the feature length (or single values); any other shape takes
// NumPy's own broadcasting and errors.
class Standardiser {
public:
    Standardiser(py::object muObj, py::object sdObj, py::ssize_t L)
        : muObj_(std::move(muObj)), sdObj_(std::move(sdObj)), mu_(f64Array(muObj_)), sd_(f64Array(sdObj_)), out_(L) {
        auto flat = [L](const py::array& a) { return a.ndim() <= 1 && (a.size() == L || a.size() == 1); };
        native_ = flat(mu_) && flat(sd_);
    }
    // The standardised features; the native result's storage is reused by
    // the next call.
    py::object operator()(const py::array_t<double>& x) {
        if (!native_) return (x - muObj_) / sdObj_;
        const py::ssize_t L = x.size();
        const double *xv = x.data(), *mv = static_cast<const double*>(mu_.data()),
                     *sv = static_cast<const double*>(sd_.data());
        double* o = out_.mutable_data();
        const bool mOne = mu_.size() == 1, sOne = sd_.size() == 1;
        for (py::ssize_t i = 0; i < L; ++i) o[i] = (xv[i] - mv[mOne ? 0 : i]) / sv[sOne ? 0 : i];
        return out_;
    }

private:
    py::object muObj_, sdObj_;
    py::array mu_, sd_;
    py::array_t<double> out_;
    bool native_ = false;
};

// An onset at frame t: a closure profile from the chosen pool merged into the
// closure buffer by maximum. An empty pool makes an onset with no profile.
void onset(py::object& self, const py::object& g, long long t) {
    py::object poolF = self.attr("pool_f"), poolS = self.attr("pool_s");
    py::object q = g.attr("q");
    py::object pool = poolS;
    if (!q.is_none() && lenOf(poolF) > 0) {
        const double r2 = py::float_(self.attr("rng").attr("random")());
        if (r2 < py::float_(q).cast<double>()) pool = poolF;
    }
    const long long size = lenOf(pool);
    if (size > 0) {
        py::object i = self.attr("rng").attr("integers")(size);
        py::object seg = g.attr("lib")[intOf(pool[i])];
        const long long L = lenOf(seg);
        self.attr("_f_need")(t + L);
        const long long a0 = t - llOf(self.attr("fb"));
        py::object span = slice(py::int_(a0), py::int_(a0 + L));
        py::object f = self.attr("f");
        f[span] = npAttr("maximum")(f[span], seg);
    }
    py::list on = self.attr("on");
    on.append(t);
    self.attr("n_on") = py::object(self.attr("n_on")) + py::int_(1);
    const long long keep = llOf(self.attr("keep_onsets"));
    if (static_cast<long long>(on.size()) > keep) self.attr("on") = on[slice(py::int_(-keep), py::none())];
    self.attr("last") = t;
}

void m3Hazard(py::object self) {
    py::object g = self.attr("g");
    py::object cs = self.attr("cs");
    const long long cb = llOf(self.attr("cb"));
    const double ref = py::float_(g.attr("REF"));
    py::object muX = g.attr("mu_x"), sdX = g.attr("sd_x"), w = g.attr("w"), b = g.attr("b");
    std::vector<std::pair<long long, long long>> wins;
    for (py::handle win : self.attr("aw")) wins.emplace_back(indexOf(win[py::int_(0)]), indexOf(win[py::int_(1)]));
    py::array sums;
    py::ssize_t rows = 0, D = 0;
    if (!wins.empty() && !cs.is_none()) {
        sums = f64Array(cs);
        if (sums.ndim() != 2) throw py::value_error("M3COpen: prefix sums must form a (frames, features) block");
        rows = sums.shape(0);
        D = sums.shape(1);
    }
    const int nb = int(kTimeBins.size()) - 1;
    const py::ssize_t L = 2 * nb + D * static_cast<py::ssize_t>(wins.size());
    // What every frame of the pass uses, looked up once: the feature vector
    // (rewritten per frame), the standardisation, the product and the draw.
    py::array_t<double> x(L);
    Standardiser standardise(muX, sdX, L);
    py::object matmul = npAttr("matmul"), toFloat = builtin("float");
    py::object draw = self.attr("rng").attr("random");
    py::object shift = self.attr("shift");
    // (dot + b) + shift in doubles, as Python adds floats, when both are
    // floats (NumPy's float64 included); other numbers take Python's addition.
    const bool plainFloats = PyFloat_Check(b.ptr()) && PyFloat_Check(shift.ptr());
    const double bD = plainFloats ? PyFloat_AS_DOUBLE(b.ptr()) : 0.0, shiftD = plainFloats ? PyFloat_AS_DOUBLE(shift.ptr()) : 0.0;
    while (true) {
        const long long t = llOf(self.attr("th")), n = llOf(self.attr("n"));
        if (t >= n) break;
        self.attr("th") = t + 1;  // the frame is consumed whatever follows
        py::object lastObj = self.attr("last");
        const bool started = !lastObj.is_none();
        const long long tau = started ? t - llOf(lastObj) : t;
        if (started && double(tau) < ref) continue;  // refractory: no draw
        if (tau < 0) throw py::value_error("tau_feat: tau out of range");
        if (!wins.empty() && sums.ndim() != 2) throw py::value_error("M3COpen: no feature rows were added");

        double* xv = x.mutable_data();
        std::fill(xv, xv + L, 0.0);
        xv[timeBin(double(tau)) + (started ? nb : 0)] = 1.0;
        const double* sv = static_cast<const double*>(sums.data());
        double* wv = xv + 2 * nb;
        for (const auto& [a, bw] : wins) {
            const long long lo = std::min(std::max(t + a, 0LL), n), hi = std::min(std::max(t + bw, 0LL), n);
            const double count = double(std::max(hi - lo, 1LL));
            const double* rh = sv + wrapIndex(hi - cb, rows) * D;
            const double* rl = sv + wrapIndex(lo - cb, rows) * D;
            for (py::ssize_t k = 0; k < D; ++k) wv[k] = (rh[k] - rl[k]) / count;
            wv += D;
        }
        py::object dot = toFloat(matmul(standardise(x), w));
        const double logit = plainFloats ? (PyFloat_AS_DOUBLE(dot.ptr()) + bD) + shiftD
                                         : py::float_((dot + b) + shift).cast<double>();
        // A logit far below zero overflows exp(-logit) to infinity: h is 0.
        const double h = 1.0 / (1.0 + std::exp(-logit));
        const double r1 = py::float_(draw());
        if (r1 < h) onset(self, g, t);
    }
    py::object loKeep = builtin("max")(py::object(self.attr("th")) + self.attr("amin") - py::int_(1), py::int_(0));
    py::object cbObj = self.attr("cb");
    if (loKeep - cbObj > py::int_(kTrimStep)) {
        self.attr("cs") = py::object(self.attr("cs"))[slice(loKeep - cbObj, py::none())];
        self.attr("cb") = loKeep;
    }
}

// --- eye rows and pop ---------------------------------------------------------------

// The pending block is taken out of `pend` only once it is fully built, so a
// failure on the way (the noise source refusing, for one) loses no rows.
py::object m3Base(py::object self) {
    self.attr("_hazard")();
    py::object t0 = self.attr("done"), t1 = self.attr("n");
    if (t1 <= t0) return py::none();
    py::object N = t1 - t0;
    py::object pend = self.attr("pend");
    py::object out = npAttr("array")(pend[slice(py::none(), N)], py::arg("dtype") = npAttr("float32"),
                                     py::arg("copy") = true);
    py::object pose = asArray(col(out, slice(py::int_(63), py::int_(66))), "float64");
    py::object matmul = npAttr("matmul");
    py::object Rr = matmul(pose, self.attr("B")) + matmul(self.attr("noise").attr("rows")(t0, t1), self.attr("V"));
    self.attr("_f_need")(t1);
    py::object fb = self.attr("fb");
    py::object f = self.attr("f")[slice(t0 - fb, t1 - fb)];
    self.attr("pend") = pend[slice(N, py::none())];
    return py::make_tuple(out, Rr, f, t1);
}

void m3Eyes(py::object self, py::object out, py::object Rr, py::object keys, py::object EYE4) {
    py::object pathDelta = hostAttr("path_delta");
    py::object d = self.attr("d"), c = self.attr("c"), u = self.attr("g").attr("u");
    py::object dL = col(pathDelta(col(keys, py::int_(0)), d, c, u), slice(py::int_(0), py::int_(6)));
    py::object dR = col(pathDelta(col(keys, py::int_(1)), d, c, u), slice(py::int_(6), py::int_(12)));
    py::object eyes = eyeSum(Rr, dL, dR);
    out[py::make_tuple(all(), EYE4)] = eyes;
}

struct Prev {
    bool have = false;
    std::ptrdiff_t left = 0, right = 0;
};

Prev prevOf(const py::object& self) {
    py::object p = self.attr("prev");
    if (p.is_none()) return {};
    return {true, static_cast<std::ptrdiff_t>(llOf(p[py::int_(0)])), static_cast<std::ptrdiff_t>(llOf(p[py::int_(1)]))};
}

// Runs a pop's body after _base; should the body fail, the taken rows and
// the previous choice go back, so the pop can be retried.
template <class Body>
py::object popWith(py::object self, Body body) {
    py::object pend = self.attr("pend"), prev = self.attr("prev");
    try {
        py::object b = self.attr("_base")();
        if (b.is_none()) return py::none();
        py::tuple parts = b;
        if (parts.size() != 4) throw py::value_error("M3COpen: _base must return (out, Rr, f, t1)");
        return body(parts[0], parts[1], parts[2], parts[3]);
    } catch (...) {
        self.attr("pend") = pend;
        self.attr("prev") = prev;
        throw;
    }
}

py::object m3Pop(py::object self, py::object EYE4) {
    return popWith(self, [&](py::object out, py::object Rr, py::object f, py::object t1) -> py::object {
        py::object keys = self.attr("emap").attr("key")(f);
        self.attr("_eyes")(out, Rr, keys, EYE4);
        const py::ssize_t N = lenOf(out);
        py::array k = f64Array(keys);
        if (k.ndim() != 2 || k.shape(0) < N || k.shape(1) < 2)
            throw py::index_error("M3COpen.pop: eye keys must hold a (left, right) pair per frame");
        py::array P = f64Array(self.attr("P"));
        const py::ssize_t E = P.size();
        const double* pv = static_cast<const double*>(P.data());
        const double* kv = static_cast<const double*>(k.data());
        const double ratio = py::float_(self.attr("ehyst"));
        Prev prev = prevOf(self);
        std::vector<double> dl(E), dr(E);
        std::vector<std::ptrdiff_t> sL, sR;
        for (py::ssize_t t = 0; t < N; ++t) {
            const double kl = kv[t * k.shape(1)], kr = kv[t * k.shape(1) + 1];
            for (py::ssize_t i = 0; i < E; ++i) {
                dl[i] = std::fabs(kl - pv[i]);
                dr[i] = std::fabs(kr - pv[i]);
            }
            const std::ptrdiff_t bl = nearestHeld(dl.data(), E, prev.have, prev.left, ratio);
            const std::ptrdiff_t br = nearestHeld(dr.data(), E, prev.have, prev.right, ratio);
            prev = {true, bl, br};
            sL.push_back(bl);
            sR.push_back(br);
        }
        if (prev.have) self.attr("prev") = py::make_tuple(prev.left, prev.right);
        self.attr("done") = t1;
        return py::make_tuple(out, intArray(sL), intArray(sR));
    });
}

// --- calibrated variant -------------------------------------------------------------

void xbInit(py::object self, py::args a, py::kwargs kw) {
    if (!kw.contains("xc")) throw py::type_error("__init__() missing 1 required keyword-only argument: 'xc'");
    py::object xc = kw["xc"];
    py::dict rest;
    for (auto item : kw)
        if (py::str(item.first).cast<std::string>() != "xc") rest[item.first] = item.second;
    builtin("super")(hostAttr("M3XBOpen"), self).attr("__init__")(*a, **rest);
    self.attr("xc") = xc;
}

// One level for both eyes: the level nearest the mean level of the two raw
// keys, with the eye paths written from the calibrated key pairs.
py::object xbPop(py::object self, py::object EYE4) {
    return popWith(self, [&](py::object out, py::object Rr, py::object f, py::object t1) -> py::object {
        py::object keys = self.attr("emap").attr("key")(f);
        py::object xc = self.attr("xc");
        py::object kc = xc.attr("keys")(keys);
        py::object lev = xc.attr("lev");
        py::object sstar = py::float_(0.5) * (lev(col(keys, py::int_(0))) + lev(col(keys, py::int_(1))));
        self.attr("_eyes")(out, Rr, kc, EYE4);
        const py::ssize_t E = lenOf(self.attr("P"));
        py::array s = f64Array(sstar);
        if (s.ndim() != 1) throw py::value_error("M3XBOpen.pop: mean levels must be one per frame");
        const double* sv = static_cast<const double*>(s.data());
        const double ratio = py::float_(self.attr("ehyst"));
        Prev prev = prevOf(self);
        std::vector<double> dist(E);
        std::vector<std::ptrdiff_t> sel;
        for (py::ssize_t t = 0; t < s.shape(0); ++t) {
            for (py::ssize_t i = 0; i < E; ++i) dist[i] = std::fabs(sv[t] - double(i));
            const std::ptrdiff_t b = nearestHeld(dist.data(), E, prev.have, prev.left, ratio);
            prev = {true, b, b};
            sel.push_back(b);
        }
        if (prev.have) self.attr("prev") = py::make_tuple(prev.left, prev.right);
        py::array bst = intArray(sel);
        self.attr("done") = t1;
        return py::make_tuple(out, bst, bst.attr("copy")());
    });
}

}  // namespace

void defM3COpen(py::module_& m) {
    py::object cls = defineClass(m, "M3COpen");
    defineMethod(cls, "__init__",
                 "__init__(self, g, emap, P, d, c, seed, shift, noise, ehyst=0.95, keep_onsets=64)", &m3Init,
                 py::arg("g"), py::arg("emap"), py::arg("P"), py::arg("d"), py::arg("c"), py::arg("seed"),
                 py::arg("shift"), py::arg("noise"), py::arg("ehyst") = 0.95, py::arg("keep_onsets") = 64);
    defineMethod(cls, "add", "add(self, rows, fp, fe)", &m3Add, py::arg("rows"), py::arg("fp"), py::arg("fe"));
    defineMethod(cls, "_f_need", "_f_need(self, hi)", &m3FNeed, py::arg("hi"));
    defineMethod(cls, "_hazard", "_hazard(self)", &m3Hazard);
    defineMethod(cls, "_base", "_base(self)", &m3Base);
    defineMethod(cls, "_eyes", "_eyes(self, out, Rr, keys, EYE4)", &m3Eyes, py::arg("out"), py::arg("Rr"),
                 py::arg("keys"), py::arg("EYE4"));
    defineMethod(cls, "pop", "pop(self, EYE4)", &m3Pop, py::arg("EYE4"));

    py::object xb = defineClass(m, "M3XBOpen", py::make_tuple(cls));
    defineMethod(xb, "__init__", "__init__(self, *a, xc, **kw)", &xbInit);
    defineMethod(xb, "pop", "pop(self, EYE4)", &xbPop, py::arg("EYE4"));
}

}  // namespace m2u
