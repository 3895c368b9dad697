// Decoded frames (3 planes of 720 x 416 floats, 0 black, 1 full) to RGB888:
// v -> trunc(clip(v * 255, 0, 255)), NaN -> 0, interleaved per pixel, with the
// bundle's colour correction, spread over one process-wide "t2-rgb" pool.
#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "tflhost.h"
#include "rgb_frames.h"
#include "zo/simd/rgb888.h"

namespace tflhost {
namespace {

constexpr py::ssize_t FH = kFrameH, FW = kFrameW;

py::module_ np() { return py::module_::import("numpy"); }

// One frame, any numeric type, any shape (C, H, W): a new array scaled in the
// input's own precision, clipped, truncated to bytes, interleaved.
py::bytes pxToRgb888(const py::object& px, const py::object& cc) {
    // The multiply yields a new array, so px itself is never modified on this path.
    py::object a = np().attr("asarray")(px);
    py::object scaled = a.attr("__mul__")(255.0);
    // Clipped in place; e.g. 1.2 becomes 306 and then 255, and -0.1 becomes 0.
    np().attr("clip")(scaled, 0.0, 255.0, py::arg("out") = scaled);
    if (np().attr("issubdtype")(scaled.attr("dtype"), np().attr("floating")).cast<bool>())
        scaled.attr("__setitem__")(np().attr("isnan")(scaled), 0);  // NaN has no byte: 0
    // The cast truncates: 0.5 gives 127.5 and so byte 127.
    py::object u8 = scaled.attr("astype")(np().attr("uint8"));
    // (C, H, W) becomes (H, W, C), made contiguous so tobytes yields R, G, B per pixel. Any
    // correction is applied to that interleaved form.
    py::object out = np().attr("ascontiguousarray")(np().attr("transpose")(u8, py::make_tuple(1, 2, 0)));
    if (!cc.is_none()) out = cc.attr("apply")(out);
    return out.attr("tobytes")();
}

py::object rgbThreads() {
    py::object m = self();
    // A setting in the variable named by RGB_THREADS_ENV wins, raised to at least 1 ('0' or '-3'
    // give 1). A non-integer is logged and ignored.
    py::str raw = py::str(py::module_::import("os").attr("environ").attr("get")(m.attr("RGB_THREADS_ENV"), "")).attr("strip")();
    if (py::len(raw)) {
        try {
            py::object v = py::module_::import("builtins").attr("int")(raw);
            return py::module_::import("builtins").attr("max")(1, v);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            elogItems(py::make_tuple(py::str("{}={!r} is not an integer \u2014 using the default").format(m.attr("RGB_THREADS_ENV"), raw)));
        }
    }
    const int cpus = m.attr("effective_cpu_count")().cast<int>();
    // Default is a third of the usable CPUs, kept between 1 and 8; e.g. 12 CPUs give 4, 2 give 1
    // and 30 give 8.
    return py::int_(std::max(1, std::min(8, cpus / 3)));
}

// The pool is made once, by the first caller, with that caller's n; later calls get the same pool
// whatever n they pass. acquire and release are called by hand, so the catch must release before
// rethrowing.
py::object rgbPool(const py::object& n) {
    py::object m = self();
    py::object lock = m.attr("_RGB_POOL_LOCK");
    lock.attr("acquire")();
    try {
        if (m.attr("_RGB_POOL").is_none())
            m.attr("_RGB_POOL") = m.attr("ThreadPoolExecutor")(py::arg("max_workers") = n, py::arg("thread_name_prefix") = "t2-rgb");
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return m.attr("_RGB_POOL");
}

// The colour table made ready for the row kernel. A renderer passes the same
// table with every chunk: each thread keeps its last one (compared by
// content, as the array may have been changed since) and its formulas.
zo::simd::Rgb888Table preparedTable(const uint8_t* lut) {
    thread_local std::array<uint8_t, 768> lastBytes{};
    thread_local zo::simd::Rgb888Table last{};
    if (!last.lut || std::memcmp(lastBytes.data(), lut, lastBytes.size()) != 0) {
        last = zo::simd::rgb888Table(lut);
        std::memcpy(lastBytes.data(), lut, lastBytes.size());
    }
    zo::simd::Rgb888Table t = last;
    // The cached lut pointer may refer to memory freed or reused since, so the returned copy
    // points at the caller's bytes and reuses only the formulas derived from them.
    t.lut = lut;
    return t;
}

void rgbConvertRange(const py::object& px, const py::object& u8obj, const py::object& loObj, const py::object& hiObj,
                     const py::object& cc) {
    py::object m = self();
    py::object tls = m.attr("_RGB_TLS");
    // The scratch is kept on _RGB_TLS and made on first use; convertFrame touches it only for
    // strided frames.
    if (!py::hasattr(tls, "planar"))
        tls.attr("planar") = np().attr("empty")(py::make_tuple(3, FH, FW), np().attr("uint8"));
    auto planar = tls.attr("planar").cast<py::array_t<uint8_t>>();
    auto u8 = u8obj.cast<py::array_t<uint8_t>>();
    // The exact C-contiguous shape lets frame i be addressed at i * frameBytes below.
    if (u8.ndim() != 4 || u8.shape(1) != FH || u8.shape(2) != FW || u8.shape(3) != 3 || !(u8.flags() & py::array::c_style))
        throw py::value_error("_rgb_convert_range: the output must be a contiguous (n, 720, 416, 3) uint8 array");
    // Only a correction of kind 'lut' is folded into the byte kernel; any other kind is applied
    // afterwards through cc.apply.
    const bool isLut = !cc.is_none() && py::str(cc.attr("kind")).equal(py::str("lut"));
    py::array_t<uint8_t, py::array::c_style | py::array::forcecast> lut;
    if (isLut) {
        // forcecast turns a table of another dtype or layout into a contiguous uint8 copy, which
        // lut keeps alive through the loop.
        lut = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(cc.attr("lut"));
        if (!lut || lut.size() != 768 || lut.ndim() != 2 || lut.shape(0) != 3)
            throw py::value_error("_rgb_convert_range: the colour table must be (3, 256) bytes");
    }
    const py::ssize_t lo = loObj.cast<py::ssize_t>(), hi = hiObj.cast<py::ssize_t>();
    // The range must lie within the output; a range with hi <= lo converts nothing.
    if (lo < 0 || hi > u8.shape(0)) throw py::index_error("_rgb_convert_range: frame range outside the output");
    const size_t frameBytes = static_cast<size_t>(FH) * FW * 3;
    const zo::simd::Rgb888Table table = isLut ? preparedTable(lut.data()) : zo::simd::Rgb888Table{};
    for (py::ssize_t i = lo; i < hi; ++i) {
        py::object f = px.attr("__getitem__")(i);
        uint8_t* out = u8.mutable_data() + static_cast<size_t>(i) * frameBytes;
        // The kernel path needs a writeable float32 (3, 720, 416) array, because convertFrame
        // overwrites the input floats with their scaled values. Anything else goes through
        // pxToRgb888, which applies cc itself.
        const bool fast = py::isinstance<py::array>(f) && py::array(f).dtype().is(py::dtype::of<float>()) &&
                          py::array(f).ndim() == 3 && py::array(f).shape(0) == 3 && py::array(f).shape(1) == FH &&
                          py::array(f).shape(2) == FW && py::array(f).writeable();
        if (!fast) {
            py::bytes b = pxToRgb888(f, cc);
            const std::string_view v = b;
            if (v.size() != frameBytes) {
                // As a reshape to (720, 416, 3) would refuse it.
                throw py::value_error(py::str("cannot reshape array of size {} into shape (720,416,3)").format(v.size()));
            }
            std::memcpy(out, v.data(), frameBytes);
            continue;
        }
        py::array a(f);
        const std::ptrdiff_t strides[3] = {a.strides(0), a.strides(1), a.strides(2)};
        float* data = static_cast<float*>(a.mutable_data());
        {
            // Only the pure C++ kernel runs without the GIL; a keeps the frame alive meanwhile,
            // letting other pool threads convert their ranges in parallel.
            py::gil_scoped_release nogil;
            convertFrame(data, strides, planar.mutable_data(), isLut ? &table : nullptr, out);
        }
        // A non-table correction is applied through Python to the frame just written, replacing
        // its bytes in place.
        if (!cc.is_none() && !isLut) {
            py::object frame = u8.attr("__getitem__")(i);
            frame.attr("__setitem__")(py::ellipsis(), cc.attr("apply")(frame));
        }
    }
}

// The name of the RGB888 row kernel copy the conversion runs; given a name
// (one of this machine's copies, "scalar", or "auto" for the CPU's own
// choice), switches the conversion to that copy first. For benchmarks and
// tests that compare the copies in one process: every copy writes the same
// bytes.
py::str rgb888Target(const py::object& name) {
    if (!name.is_none()) {
        const std::string want = py::str(name);
        const std::vector<zo::simd::Rgb888Kernels> copies = zo::simd::rgb888Copies();
        auto it = std::find_if(copies.begin(), copies.end(), [&](const auto& k) { return want == k.target; });
        // 'auto' is tested first, so it always selects the CPU's own choice; an unknown name
        // raises and lists the copies available.
        if (want == "auto")
            zo::simd::rgb888Use({});
        else if (it != copies.end())
            zo::simd::rgb888Use(*it);
        else {
            std::string known;
            for (const auto& k : copies) known += std::string(k.target) + ", ";
            throw py::value_error("_rgb888_target: no copy named '" + want + "' here (" + known + "auto)");
        }
    }
    // With no name this only reports the copy in use.
    return py::str(zo::simd::rgb888Current().target);
}

py::object pxToRgb888Chunk(const py::object& px, const py::object& cc, const py::object& threads) {
    py::object m = self();
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(px));
    py::object out = np().attr("empty")(py::make_tuple(n, FH, FW, 3), np().attr("uint8"));
    const long long want = py::module_::import("builtins").attr("int")(threads).cast<long long>();
    // Workers are clamped to 1..n. With n = 0, w is 0 and the single-thread path converts an empty
    // range.
    const py::ssize_t w = std::min<py::ssize_t>(n, std::max<long long>(1, want));
    py::object convert = m.attr("_rgb_convert_range");
    // One worker converts in the calling thread without touching the pool.
    if (w <= 1) {
        convert(px, out, 0, n, cc);
        return out;
    }
    py::object pool = m.attr("_rgb_pool")(w);
    py::list tasks;
    // Each task writes a disjoint run of out; e.g. n = 8, w = 3 gives [0,3), [3,6), [6,8). A pool
    // made earlier with fewer workers just queues the extra tasks.
    for (const auto& [lo, hi] : frameRanges(n, w)) tasks.append(pool.attr("submit")(convert, px, out, lo, hi, cc));
    m.attr("_futures_wait")(tasks);  // waits without the GIL
    for (py::handle t : tasks) t.attr("result")();  // the lowest failed range's error first
    return out;
}

}  // namespace

void registerRgb(py::module_& m) {
    m.def("px_to_rgb888", &pxToRgb888, py::arg("px_chw"), py::arg("cc") = py::none(),
          "px_to_rgb888(px_chw, cc=None)\n\nOne (C, H, W) frame as H x W x C bytes.");
    m.def("rgb_threads", &rgbThreads, "rgb_threads()\n\nThe RGB888 conversion thread count.");
    m.def("_rgb_pool", &rgbPool, py::arg("n"), "_rgb_pool(n)\n\nThe shared conversion pool (n workers when it is made).");
    m.def("_rgb_convert_range", &rgbConvertRange, py::arg("px"), py::arg("u8"), py::arg("lo"), py::arg("hi"), py::arg("cc"),
          "_rgb_convert_range(px, u8, lo, hi, cc)\n\nConverts frames lo to hi - 1 into u8.");
    m.def("_rgb888_target", &rgb888Target, py::arg("name") = py::none(),
          "_rgb888_target(name=None)\n\nThe conversion's kernel copy; a name ('AVX2', 'scalar', 'auto'...) switches to it.");
    m.def("px_to_rgb888_chunk", &pxToRgb888Chunk, py::arg("px"), py::arg("cc") = py::none(), py::arg("threads") = 1,
          "px_to_rgb888_chunk(px, cc=None, threads=1)\n\nThe chunk's frames as an (n, 720, 416, 3) uint8 array.");
}

}  // namespace tflhost
