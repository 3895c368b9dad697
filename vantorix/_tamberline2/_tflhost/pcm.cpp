// The render host's audio store: an append-only stream of float32 samples
// addressed by absolute offsets, of which a trailing window stays live in
// one contiguous array (grown geometrically, compacted in place, shrunk when
// mostly empty), with counters of what it copies.
#include <pybind11/numpy.h>

#include <cstring>

#include "tflhost.h"

namespace tflhost {
namespace {

using F32 = py::array_t<float, py::array::c_style>;

struct SlidingPcm {
    py::object minimumCapacity;
    py::object storage;
    long long start = 0, end = 0, base = 0, fed = 0;
    long long appended = 0, moved = 0, allocations = 0, aliased = 0, peak = 0;

    long long capacity() const { return static_cast<long long>(py::len(storage)); }
    float* data() { return static_cast<float*>(py::array(storage).mutable_data()); }
};

bool exactInt(const py::handle& v) { return Py_IS_TYPE(v.ptr(), &PyLong_Type); }

py::module_ np() { return py::module_::import("numpy"); }

SlidingPcm make(const py::object& minimumCapacity) {
    if (!exactInt(minimumCapacity) || minimumCapacity.cast<py::int_>() <= py::int_(0))
        throw py::value_error("positive capacity required");
    SlidingPcm s;
    s.minimumCapacity = minimumCapacity;
    s.storage = np().attr("empty")(0, np().attr("float32"));
    return s;
}

py::object live(SlidingPcm& s) {
    py::object slice = py::module_::import("builtins").attr("slice");
    return s.storage.attr("__getitem__")(slice(s.start, s.end));
}

void allocate(SlidingPcm& s, long long capacity) {
    const long long k = s.end - s.start;
    F32 fresh(capacity);  // uninitialised
    if (k) std::memcpy(fresh.mutable_data(), s.data() + s.start, static_cast<size_t>(k) * 4);
    s.moved += k;
    s.storage = fresh;
    s.start = 0;
    s.end = k;
    s.allocations += 1;
    s.peak = std::max(s.peak, capacity);
}

void append(SlidingPcm& s, const py::object& pcm) {
    py::object a = np().attr("asarray")(pcm, py::arg("dtype") = np().attr("float32"));
    const long long n = a.attr("size").cast<long long>();
    if (n == 0) return;
    if (a.attr("ndim").cast<int>() != 1) throw py::value_error("one-dimensional PCM required");
    if (np().attr("may_share_memory")(a, s.storage).cast<bool>()) {
        a = a.attr("copy")();
        s.aliased += n;
    }
    F32 in = F32::ensure(a);  // contiguous float32 (a strided view is gathered here)
    const long long liveCount = s.end - s.start, cap = s.capacity();
    if (cap - s.end < n) {
        if (cap >= liveCount + n) {
            float* d = s.data();
            std::memmove(d, d + s.start, static_cast<size_t>(liveCount) * 4);
            s.moved += liveCount;
            s.start = 0;
            s.end = liveCount;
        } else {
            const long long minCap = s.minimumCapacity.cast<long long>();
            allocate(s, std::max({liveCount + n, 2 * cap, minCap}));
        }
    }
    std::memcpy(s.data() + s.end, in.data(), static_cast<size_t>(n) * 4);
    s.end += n;
    s.fed += n;
    s.appended += n;
}

void discardBefore(SlidingPcm& s, const py::object& absolute) {
    if (!exactInt(absolute) || absolute.cast<py::int_>() < py::int_(0))
        throw py::value_error("nonnegative absolute sample offset required");
    const long long at = absolute.cast<long long>();
    const long long drop = std::min(std::max(0LL, at - s.base), s.end - s.start);
    s.start += drop;
    s.base += drop;
    const long long liveCount = s.end - s.start, cap = s.capacity();
    const long long minCap = s.minimumCapacity.cast<long long>();
    if (cap > minCap && liveCount <= cap / 4) allocate(s, std::max(2 * liveCount, minCap));
}

py::dict counters(const SlidingPcm& s) {
    py::dict d;
    d["live_samples"] = s.end - s.start;
    d["backing_bytes"] = 4 * static_cast<long long>(py::len(s.storage));
    d["peak_backing_bytes"] = 4 * s.peak;
    d["input_samples_copied"] = s.appended;
    d["retained_samples_moved"] = s.moved;
    d["aliased_samples_snapshotted"] = s.aliased;
    d["allocations"] = s.allocations;
    d["absolute_base"] = s.base;
    d["absolute_fed"] = s.fed;
    return d;
}

}  // namespace

void registerPcm(py::module_& m) {
    py::class_<SlidingPcm>(m, "_SlidingPCM", "An append-only float32 PCM stream with a live trailing window.")
        .def(py::init(&make), py::arg("minimum_capacity") = 51200)
        .def_readwrite("minimum_capacity", &SlidingPcm::minimumCapacity)
        .def_readwrite("storage", &SlidingPcm::storage)
        .def_readwrite("start", &SlidingPcm::start)
        .def_readwrite("end", &SlidingPcm::end)
        .def_readwrite("base", &SlidingPcm::base)
        .def_readwrite("fed", &SlidingPcm::fed)
        .def_readwrite("appended_samples", &SlidingPcm::appended)
        .def_readwrite("moved_samples", &SlidingPcm::moved)
        .def_readwrite("allocations", &SlidingPcm::allocations)
        .def_readwrite("aliased_samples_snapshotted", &SlidingPcm::aliased)
        .def_readwrite("peak_capacity", &SlidingPcm::peak)
        .def_property_readonly("live", &live)
        .def("append", &append, py::arg("pcm"))
        .def("discard_before", &discardBefore, py::arg("absolute_sample"))
        .def("counters", &counters)
        .def("_allocate", [](SlidingPcm& s, long long capacity) { allocate(s, capacity); }, py::arg("capacity"));
}

}  // namespace tflhost
