// The frame renderer (Renderer: feeds, feature warp, run) and the patch
// compositor (_composite).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "defs.h"
#include "npl.h"
#include "pyclass.h"

namespace m2u {

namespace {

py::slice all() { return py::slice(py::none(), py::none(), py::none()); }
py::slice span(py::ssize_t a, py::ssize_t b) { return py::slice(a, b, 1); }

// Sets the Python error first, so pybind11 hands this exact exception type and message back to the
// caller.
[[noreturn]] void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

// Python's own unpacking of `value` into n items.
py::tuple unpack(py::handle value, std::size_t n) {
    // builtins.tuple consumes any iterable, so arrays and generators unpack as in Python; a wrong
    // count raises ValueError.
    py::tuple t = builtin("tuple")(value);
    if (t.size() > n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    if (t.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(t.size()) + ")");
    return t;
}

bool isF32(const py::array& a) { return a.dtype().is(py::dtype::of<float>()); }
bool isF64(const py::array& a) { return a.dtype().is(py::dtype::of<double>()); }

// --- _composite ----------------------------------------------------------------

struct Box {
    // Half-open ranges: rows [ra, rb) and columns [ca, cb) of the grid. When any is false, the
    // ranges stay zero and mean nothing.
    py::ssize_t ra = 0, rb = 0, ca = 0, cb = 0;
    bool any = false;
};

// Patch coordinates of a grid pixel in the grid's arithmetic T.
template <class T>
struct PatchMap {
    // ax, bx, ay, by are composite's fx1, fx2, fy1, fy2; tw, th are the patch width and height.
    // Example: roi x0=128, x1=384 and tw=64 give ax=2, bx=1. Grid x 0 then gives cx=0 and vx=31.5,
    // the patch centre in pixel-centre coordinates.
    T ax, bx, ay, by, tw, th;
    void at(const T* p, T& vx, T& vy) const {
        const T cx = (p[0] * ax + bx) - T(1.0), cy = (p[1] * ay + by) - T(1.0);
        vx = (cx + T(1.0)) * tw * T(0.5) - T(0.5);
        vy = (cy + T(1.0)) * th * T(0.5) - T(0.5);
    }
};

// The box of the grid pixels whose sample position sees the patch, then the
// patch coordinates of the box's pixels as float32 maps.
template <class T>
Box patchCoords(const py::array& g, double fx1, double fx2, double fy1, double fy2, py::ssize_t h, py::ssize_t w,
                std::vector<float>& X, std::vector<float>& Y) {
    const py::ssize_t H = g.shape(0), W = g.shape(1), ch = g.shape(2);
    const T* gv = static_cast<const T*>(g.data());
    const PatchMap<T> pm{T(fx1), T(fx2), T(fy1), T(fy2), T(w), T(h)};
    std::vector<char> rows(H, 0), cols(W, 0);
    py::gil_scoped_release nogil;
    for (py::ssize_t y = 0; y < H; ++y) {
        char any = 0;
        const T* gr = gv + y * W * ch;
        for (py::ssize_t x = 0; x < W; ++x) {
            T vx, vy;
            pm.at(gr + x * ch, vx, vy);
            // A sample strictly between -1 and the patch size gets some bilinear weight from a
            // patch pixel. At exactly -1 or tw that weight is zero.
            const char in = char((vx > T(-1)) & (vx < pm.tw) & (vy > T(-1)) & (vy < pm.th));
            // Columns are OR-ed over all rows, so the box is a bounding rectangle. It can hold
            // pixels that miss the patch; these get mask 0 from remap's constant border.
            cols[x] |= in;
            any |= in;
        }
        rows[y] = any;
    }
    Box box;
    for (py::ssize_t y = 0; y < H; ++y)
        if (rows[y]) {
            if (!box.any) box.ra = y;
            box.rb = y + 1;
            box.any = true;
        }
    if (!box.any) return box;
    bool seen = false;
    for (py::ssize_t x = 0; x < W; ++x)
        if (cols[x]) {
            if (!seen) box.ca = x;
            box.cb = x + 1;
            seen = true;
        }
    const py::ssize_t bh = box.rb - box.ra, bw = box.cb - box.ca;
    X.resize(bh * bw);
    Y.resize(bh * bw);
    // A second pass is needed because the box is only known after the scan. The maps are
    // row-major, bh by bw, and hold the patch position of pixel (ra+y, ca+x).
    for (py::ssize_t y = 0; y < bh; ++y)
        for (py::ssize_t x = 0; x < bw; ++x) {
            T vx, vy;
            pm.at(gv + ((y + box.ra) * W + x + box.ca) * ch, vx, vy);
            X[y * bw + x] = float(vx);
            Y[y * bw + x] = float(vy);
        }
    return box;
}

// The result type of a NumPy operation on two float arrays.
template <class A, class B>
using Promoted = std::conditional_t<std::is_same_v<A, float> && std::is_same_v<B, float>, float, double>;

// ob = m * wv + (1 - m) * ob with NumPy's types operation by operation:
// m * wv in the promotion of the two, 1 - m in the mask's type, its product
// with ob in the promotion of those, the sum in the wider of the two terms,
// stored in the frame's type.
template <class M, class V, class O>
void blend(const M* m, const V* wv, O* ob, py::ssize_t bh, py::ssize_t bw, py::ssize_t oStrideC,
           py::ssize_t oStrideY) {
    using Patch = Promoted<M, V>;
    using Keep = Promoted<M, O>;
    using Sum = Promoted<Patch, Keep>;
    for (int c = 0; c < 3; ++c)
        for (py::ssize_t y = 0; y < bh; ++y)
            for (py::ssize_t x = 0; x < bw; ++x) {
                const M mm = m[y * bw + x];
                // x steps by one element, which composite guarantees by requiring unit stride on
                // the frame's last axis; ob already points at the box corner.
                O& dst = ob[c * oStrideC + y * oStrideY + x];
                const Patch patch = Patch(mm) * Patch(wv[(y * bw + x) * 3 + c]);
                // NumPy keeps 1 - m in the mask's dtype because 1 is a Python int.
                const M rest = M(1) - mm;
                const Keep keep = Keep(rest) * Keep(dst);
                // Example: with a float32 mask, float64 patch and float32 frame, patch is double
                // and keep is float. The sum is done in double and rounded to float on store.
                dst = O(Sum(patch) + Sum(keep));
            }
}

// Blends patch rgb, shaped (C, h, w), into frame o, shaped (3, H, W), in place. Only frame pixels
// whose grid sample lands on the patch change. roi is (y0, y1, x0, x1) in a 512-pixel frame, and
// mask[0] weights each pixel.
py::object composite(py::object o, py::object gm, py::object roi, py::object rgb, py::object mask) {
    py::tuple r = unpack(roi, 4);
    const double y0 = py::float_(r[0]), y1 = py::float_(r[1]), x0 = py::float_(r[2]), x1 = py::float_(r[3]);
    // h and w are the last two axes of rgb; fewer than two axes raises ValueError from unpack.
    py::tuple hw = unpack(py::tuple(rgb.attr("shape"))[py::slice(py::int_(-2), py::none(), py::none())], 2);
    const py::ssize_t h = hw[0].cast<py::ssize_t>(), w = hw[1].cast<py::ssize_t>();
    // A zero-width or zero-height roi raises the same error that Python's own float division
    // would.
    if (x1 - x0 == 0.0 || y1 - y0 == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
    const double S = 512.0;
    // With S=512, these fold the frame pixel (g+1)*256, the roi offset and the roi size into one
    // scale and shift. For example, x0=128 and x1=384 give fx1=2 and fx2=1.
    const double fx1 = S / (x1 - x0), fx2 = (S - 2 * x0) / (x1 - x0);
    const double fy1 = S / (y1 - y0), fy2 = (S - 2 * y0) / (y1 - y0);
    py::array g = asArray(gm);
    // Any other dtype becomes float64, so patchCoords only needs its float and double instances.
    if (!isF32(g)) g = asArray(g, "float64");
    if (g.ndim() != 3) raise(PyExc_ValueError, "_composite: the grid must be (H, W, 2)");
    if (g.shape(2) < 2)
        raise(PyExc_IndexError, "index 1 is out of bounds for axis 2 with size " + std::to_string(g.shape(2)));
    g = contiguous(g);
    std::vector<float> X, Y;
    const Box box = isF32(g) ? patchCoords<float>(g, fx1, fx2, fy1, fy2, h, w, X, Y)
                             : patchCoords<double>(g, fx1, fx2, fy1, fy2, h, w, X, Y);
    if (!box.any) return py::none();
    py::module_ cv2 = py::module_::import("cv2");
    const py::ssize_t bh = box.rb - box.ra, bw = box.cb - box.ca;
    py::array_t<float> Xa({bh, bw}), Ya({bh, bw});
    std::copy(X.begin(), X.end(), Xa.mutable_data());
    std::copy(Y.begin(), Y.end(), Ya.mutable_data());
    py::object mask0 = npAttr("ascontiguousarray")(mask[py::int_(0)]);
    // The constant border of 0 gives samples off the patch a mask of 0, so blending keeps those
    // frame pixels at their own value.
    py::array m = cv2.attr("remap")(mask0, Xa, Ya, cv2.attr("INTER_LINEAR"), py::arg("borderMode") = cv2.attr("BORDER_CONSTANT"),
                                    py::arg("borderValue") = 0);
    py::object rgbT = npAttr("ascontiguousarray")(rgb.attr("transpose")(1, 2, 0));
    // Channels go last for cv2. The replicate border gives fringe pixels, where the mask fades,
    // the edge colour rather than black.
    py::array wvHWC = cv2.attr("remap")(rgbT, Xa, Ya, cv2.attr("INTER_LINEAR"), py::arg("borderMode") = cv2.attr("BORDER_REPLICATE"));
    // For a NumPy frame, this basic slice is a view, so assigning through ob writes into o.
    py::object ob = o[py::make_tuple(all(), span(box.ra, box.rb), span(box.ca, box.cb))];
    py::array oa = py::reinterpret_borrow<py::object>(o).cast<py::array>();
    // The C++ blend runs only for float32 or float64 arrays with box-sized shapes and a writable
    // frame with unit stride on its last axis. Everything else goes through NumPy.
    const bool fast = py::isinstance<py::array>(o) && oa.ndim() == 3 && oa.shape(0) == 3 && oa.shape(1) >= box.rb &&
                      oa.shape(2) >= box.cb && oa.writeable() && (isF32(oa) || isF64(oa)) && m.ndim() == 2 &&
                      m.shape(0) == bh && m.shape(1) == bw && (isF32(m) || isF64(m)) && wvHWC.ndim() == 3 &&
                      wvHWC.shape(2) == 3 && (isF32(wvHWC) || isF64(wvHWC)) && oa.strides(2) == oa.itemsize();
    if (!fast) {  // NumPy's own arithmetic, broadcasting and errors
        py::object wv = wvHWC.attr("transpose")(2, 0, 1);
        ob[py::ellipsis()] = m * wv + (py::int_(1) - m) * ob;
        return py::none();
    }
    m = contiguous(m);
    wvHWC = contiguous(wvHWC);
    const py::ssize_t sc = oa.strides(0) / oa.itemsize(), sy = oa.strides(1) / oa.itemsize();
    char* base = static_cast<char*>(oa.mutable_data()) + box.ra * oa.strides(1) + box.ca * oa.strides(2);
    const bool m32 = isF32(m), v32 = isF32(wvHWC);
    auto run = [&](auto* out) {
        auto go = [&](auto* mv, auto* vv) { blend(mv, vv, out, bh, bw, sc, sy); };
        const void* mp = m.data();
        const void* vp = wvHWC.data();
        // The GIL is dropped only around the loops; m, wvHWC and oa stay referenced by locals
        // throughout.
        py::gil_scoped_release nogil;
        if (m32 && v32) go((const float*)mp, (const float*)vp);
        else if (m32) go((const float*)mp, (const double*)vp);
        else if (v32) go((const double*)mp, (const float*)vp);
        else go((const double*)mp, (const double*)vp);
    };
    if (isF32(oa)) run(reinterpret_cast<float*>(base));
    else run(reinterpret_cast<double*>(base));
    return py::none();
}

// --- Renderer ------------------------------------------------------------------

void rendererInit(py::object self, py::object pk, py::object idn, py::object threads) {
    // Both sessions come from paths in pk and share the thread count; for string or path-like
    // paths, ortSession checks that the file is regular first.
    self.attr("s_mot") = ortSession(pk.attr("motion_path"), threads);
    self.attr("s_lite") = ortSession(pk.attr("lite_path"), threads);
    self.attr("idn") = idn;
    // planes[0] is made channels-last, then split below into three contiguous 4-channel arrays
    // (channels 0-3, 4-7 and 8-11), which _warp_cone remaps one by one.
    py::object hwc = npAttr("ascontiguousarray")(idn.attr("planes")[py::int_(0)].attr("transpose")(1, 2, 0));
    py::list planes4;
    for (py::ssize_t k : {0, 4, 8})
        planes4.append(npAttr("ascontiguousarray")(hwc[py::make_tuple(all(), all(), span(k, k + 4))]));
    self.attr("planes4") = planes4;
    py::object r = idn.attr("r");
    // These inputs are the same every run; run copies them into each motion feed.
    py::dict fixed;
    fixed["f32"] = r["g_f32"];
    fixed["x_s"] = r["x_s_t"];
    self.attr("fixed") = fixed;
    self.attr("f128") = r["g_f128"];
    // roi_m and roi_e become tuples of Python floats, in the (y0, y1, x0, x1) order that
    // _composite unpacks.
    for (const char* name : {"roi_m", "roi_e"}) {
        py::list vals;
        for (py::handle v : idn.attr(name)) vals.append(builtin("float")(v));
        self.attr(name) = py::tuple(vals);
    }
}

// Builds run's feeds. xk takes the sel rows of b_x. For each item where sL or sR is above zero,
// rows 11 and 13 come from e_x at sL, and rows 15 and 16 from e_x at sR.
py::dict rendererInputs(py::object self, py::object xd, py::object sel, py::object sL, py::object sR) {
    py::array s = asArray(sel), l = asArray(sL), rr = asArray(sR);
    py::object r = self.attr("idn").attr("r");
    py::array xk = r["b_x"][s];
    py::array xeL = r["e_x"][l];
    py::array xeR = r["e_x"][rr];
    py::array act = asArray(npAttr("greater")(l, 0) | npAttr("greater")(rr, 0), "bool");
    // The fast path needs float32 arrays that agree past the first axis, one act entry per item,
    // and more than 16 rows, since row 16 is copied.
    const bool fast = isF32(xk) && isF32(xeL) && isF32(xeR) && xk.ndim() >= 2 && xeL.ndim() == xk.ndim() &&
                      xeR.ndim() == xk.ndim() && act.ndim() == 1 && s.ndim() == 1 &&
                      xk.shape(0) == act.shape(0) && xeL.shape(0) == act.shape(0) && xeR.shape(0) == act.shape(0) &&
                      xk.shape(1) > 16 && xeL.shape(1) > 16 &&
                      std::equal(xk.shape() + 1, xk.shape() + xk.ndim(), xeL.shape() + 1) &&
                      std::equal(xk.shape() + 1, xk.shape() + xk.ndim(), xeR.shape() + 1);
    if (fast) {
        xk = contiguous(xk);
        xeL = contiguous(xeL);
        xeR = contiguous(xeR);
        act = contiguous(act);
        // cell is the element count of one row. The max avoids dividing by zero. Example: xk of
        // shape (4, 20, 3) gives cell = 240 / 80 = 3.
        const py::ssize_t n = xk.shape(0), rows = xk.shape(1), cell = xk.size() / std::max<py::ssize_t>(n * rows, 1);
        // xk comes from NumPy indexing with a 1-D array, which returns a new array, so writing
        // into it leaves b_x unchanged.
        float* k = static_cast<float*>(xk.mutable_data());
        const float* le = static_cast<const float*>(xeL.data());
        const float* re = static_cast<const float*>(xeR.data());
        const bool* a = static_cast<const bool*>(act.data());
        for (py::ssize_t i = 0; i < n; ++i) {
            if (!a[i]) continue;
            for (int row : {11, 13, 15, 16}) {
                // Rows below 15 come from the left index and the rest from the right, as in the
                // NumPy branch, where rows 15 and 16 of xe are replaced first.
                const float* from = (row < 15 ? le : re) + (i * rows + row) * cell;
                std::copy(from, from + cell, k + (i * rows + row) * cell);
            }
        }
    } else {  // NumPy's own indexing, broadcasting and errors
        py::object xe = xeL.attr("copy")();
        for (int row : {15, 16}) xe[py::make_tuple(all(), row)] = xeR[py::make_tuple(all(), row)];
        for (int row : {11, 13, 15, 16}) xk[py::make_tuple(act, row)] = xe[py::make_tuple(act, row)];
    }
    py::dict feeds;
    feeds["x_d"] = npAttr("ascontiguousarray")(xd, npAttr("float32"));
    feeds["xk"] = xk;
    feeds["sel"] = s;
    feeds["sL"] = l;
    feeds["sR"] = rr;
    // True if any item uses eye rows; run composites eye patches only then.
    feeds["eyes"] = py::bool_(act.attr("any")().cast<bool>());
    return feeds;
}

// Resamples the twelve channels of planes4 by grid g512, whose last axis holds normalised x and y.
// It then mixes four groups of three as c0 - ax*c3 - ay*c6 + ax*ay*c9, with ax = fx(1 - fx)/2 for
// the sub-pixel fraction fx. For example, fx = 0.5 gives ax = 0.125.
py::object warpCone(py::object self, py::object g512) {
    py::module_ cv2 = py::module_::import("cv2");
    py::list planes4 = self.attr("planes4");
    py::array g = asArray(g512);
    bool fast = isF32(g) && g.ndim() == 3 && g.shape(2) >= 2 && planes4.size() == 3;
    for (py::handle p : planes4) {
        py::array pa = py::reinterpret_borrow<py::object>(p).cast<py::array>();
        fast = fast && isF32(pa) && pa.ndim() == 3 && pa.shape(2) == 4;
    }
    if (!fast) {  // the same steps through NumPy, for other dtypes and layouts
        py::object one = py::float_(1.0), half = py::float_(0.5);
        py::object gx = g[py::make_tuple(py::ellipsis(), 0)], gy = g[py::make_tuple(py::ellipsis(), 1)];
        // Normalised -1 maps to -0.5 and 1 maps to 511.5, which are pixel-centre coordinates on a
        // 512 grid.
        py::object xs = ((gx + one) * py::int_(512) - one) * half;
        py::object ys = ((gy + one) * py::int_(512) - one) * half;
        py::list parts;
        for (py::handle p : planes4)
            parts.append(cv2.attr("remap")(p, xs, ys, cv2.attr("INTER_LINEAR"), py::arg("borderMode") = cv2.attr("BORDER_REPLICATE")));
        py::object sm = npAttr("concatenate")(parts, py::arg("axis") = 2);
        py::object fx = xs - npAttr("floor")(xs), fy = ys - npAttr("floor")(ys);
        py::object ax = (fx * (one - fx) * half)[py::make_tuple(py::ellipsis(), py::none())];
        py::object ay = (fy * (one - fy) * half)[py::make_tuple(py::ellipsis(), py::none())];
        auto ch = [&](int a) { return py::object(sm[py::make_tuple(py::ellipsis(), span(a, a + 3))]); };
        py::object out = ch(0) - ax * ch(3);
        out = out - ay * ch(6);
        out = out + (ax * ay) * ch(9);
        return out.attr("transpose")(2, 0, 1);
    }
    g = contiguous(g);
    const py::ssize_t H = g.shape(0), W = g.shape(1), gc = g.shape(2);
    py::array_t<float> xs({H, W}), ys({H, W});
    const float* gv = static_cast<const float*>(g.data());
    float* xv = xs.mutable_data();
    float* yv = ys.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < H * W; ++i) {
            xv[i] = ((gv[i * gc] + 1.0f) * 512.0f - 1.0f) * 0.5f;
            yv[i] = ((gv[i * gc + 1] + 1.0f) * 512.0f - 1.0f) * 0.5f;
        }
    }
    py::array sm[3];
    for (int k = 0; k < 3; ++k)
        sm[k] = contiguous(cv2.attr("remap")(planes4[k], xs, ys, cv2.attr("INTER_LINEAR"),
                                             py::arg("borderMode") = cv2.attr("BORDER_REPLICATE")));
    py::array_t<float> out({H, W, py::ssize_t(3)});
    float* o = out.mutable_data();
    const float* s0 = static_cast<const float*>(sm[0].data());
    const float* s1 = static_cast<const float*>(sm[1].data());
    const float* s2 = static_cast<const float*>(sm[2].data());
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < H * W; ++i) {
            // channel c of the twelve: group c / 4, slot c % 4
            float c12[12];
            for (int s = 0; s < 4; ++s) c12[s] = s0[i * 4 + s], c12[4 + s] = s1[i * 4 + s], c12[8 + s] = s2[i * 4 + s];
            const float fx = xv[i] - std::floor(xv[i]), fy = yv[i] - std::floor(yv[i]);
            const float ax = fx * (1.0f - fx) * 0.5f, ay = fy * (1.0f - fy) * 0.5f;
            for (int c = 0; c < 3; ++c) {
                float v = c12[c] - ax * c12[3 + c];
                v = v - ay * c12[6 + c];
                o[i * 3 + c] = v + (ax * ay) * c12[9 + c];
            }
        }
    }
    return out.attr("transpose")(2, 0, 1);
}

// Turns (N, C, H, W) values in [-1, 1] into (N, H, W, C) uint8 as round((v + 1) * 127.5), clipped
// to 0..255. Example: -1 gives 0, 0 gives 127.5 (rounded to 128), and 1 gives 255.
py::array toFrames(py::object o) {
    py::array a = asArray(o);
    if (!isF32(a) || a.ndim() != 4) {
        py::object c = npAttr("clip")(a, -1, 1);
        py::object v = npAttr("clip")(npAttr("round")((c + py::int_(1)) * py::float_(127.5)), 0, 255);
        return npAttr("ascontiguousarray")(v.attr("astype")(npAttr("uint8")).attr("transpose")(0, 2, 3, 1));
    }
    a = contiguous(a);
    const py::ssize_t n = a.shape(0), C = a.shape(1), H = a.shape(2), W = a.shape(3);
    py::array_t<uint8_t> out({n, H, W, C});
    const float* in = static_cast<const float*>(a.data());
    uint8_t* dst = out.mutable_data();
    py::gil_scoped_release nogil;
    for (py::ssize_t b = 0; b < n; ++b)
        for (py::ssize_t c = 0; c < C; ++c)
            for (py::ssize_t i = 0; i < H * W; ++i) {
                float v = in[(b * C + c) * H * W + i];
                // NaN passes both clips unchanged, as with np.clip, and is written as 0.
                if (!std::isnan(v)) v = std::min(std::max(v, -1.0f), 1.0f);
                // nearbyint under the default rounding mode rounds halves to even, as np.round
                // does.
                v = std::nearbyint((v + 1.0f) * 127.5f);
                if (!std::isnan(v)) v = std::min(std::max(v, 0.0f), 255.0f);
                dst[(b * H * W + i) * C + c] = std::isnan(v) ? 0 : uint8_t(v);
            }
    return out;
}

// Runs one batch. The motion session gives five outputs, and each grid64 item is resized to 512
// and warped into wrgb. The lite session renders frames from these, patches are composited into
// each frame, and toFrames returns uint8.
py::array rendererRun(py::object self, py::object feeds) {
    py::module_ cv2 = py::module_::import("cv2");
    py::object r = self.attr("idn").attr("r");
    py::object s = feeds["sel"], l = feeds["sL"], rr = feeds["sR"];
    const py::ssize_t n = builtin("len")(s).cast<py::ssize_t>();
    py::dict mf;
    // This is a copy, so the per-run entries below are not written into self.fixed.
    for (auto item : py::dict(self.attr("fixed"))) mf[item.first] = item.second;
    mf["x_d"] = feeds["x_d"];
    mf["bf32"] = r["b_f32"][s];
    mf["xk"] = feeds["xk"];
    // None asks ONNX Runtime for all outputs; any count other than five raises ValueError.
    py::tuple outs = unpack(self.attr("s_mot").attr("run")(py::none(), mf), 5);
    py::object grid64 = outs[0], occ = outs[1], z = outs[2], y0 = outs[3], gm64 = outs[4];
    py::array wrgb = npAttr("empty")(py::make_tuple(n, 3, 512, 512), npAttr("float32"));
    py::object size = py::make_tuple(512, 512);
    // _warp_cone is looked up on self, so a subclass's version is used.
    py::object warp = self.attr("_warp_cone");
    for (py::ssize_t b = 0; b < n; ++b) {
        py::object g = cv2.attr("resize")(grid64[py::int_(b)], size, py::arg("interpolation") = cv2.attr("INTER_LINEAR"));
        wrgb[py::int_(b)] = warp(g);
    }
    py::dict lf;
    lf["wrgb"] = wrgb;
    lf["grid64"] = grid64;
    lf["occ"] = occ;
    lf["y0"] = y0;
    lf["z"] = z;
    lf["f128"] = self.attr("f128");
    py::object o = self.attr("s_lite").attr("run")(py::none(), lf)[py::int_(0)];
    // _composite is fetched from the host module, so setHostModule must have run.
    py::object comp = hostAttr("_composite");
    const bool eyes = py::bool_(feeds["eyes"]);
    py::object roiM = self.attr("roi_m"), roiE = self.attr("roi_e");
    for (py::ssize_t b = 0; b < n; ++b) {
        py::object gm = cv2.attr("resize")(gm64[py::int_(b)], size, py::arg("interpolation") = cv2.attr("INTER_LINEAR"));
        py::object ob = o[py::int_(b)];
        py::object sb = s[py::int_(b)];
        // The mouth goes first, then the left and right eyes, each drawn over earlier patches
        // where boxes overlap. ob is o[b], which _composite changes in place.
        comp(ob, gm, roiM, r["b_rgb"][sb], r["b_mask"][sb]);
        if (eyes) {
            comp(ob, gm, roiE, r["e_rgb"][l[py::int_(b)]], r["e_mL"][l[py::int_(b)]]);
            comp(ob, gm, roiE, r["e_rgb"][rr[py::int_(b)]], r["e_mR"][rr[py::int_(b)]]);
        }
    }
    return toFrames(o);
}

}  // namespace

void defRenderer(py::module_& m) {
    py::object cls = defineClass(m, "Renderer");
    defineMethod(cls, "__init__", "__init__(self, pk, idn, threads=1)", &rendererInit, py::arg("pk"), py::arg("idn"),
                 py::arg("threads") = 1);
    defineMethod(cls, "inputs", "inputs(self, xd, sel, sL, sR)", &rendererInputs, py::arg("xd"), py::arg("sel"),
                 py::arg("sL"), py::arg("sR"));
    defineMethod(cls, "_warp_cone", "_warp_cone(self, g512)", &warpCone, py::arg("g512"));
    defineMethod(cls, "run", "run(self, feeds)", &rendererRun, py::arg("feeds"));
}

void defComposite(py::module_& m) {
    m.def("_composite", &composite, py::arg("o"), py::arg("gm"), py::arg("roi"), py::arg("rgb"), py::arg("mask"),
          "_composite(o, gm, roi, rgb, mask)");
}

}  // namespace m2u
