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

// Absolute sample offsets map onto storage by base: storage[start] holds absolute sample base, and
// fed is the absolute offset just past the last sample appended. The counters only grow, except
// through their setters.
struct SlidingPcm {
    py::object minimumCapacity;
    py::object storage;
    long long start = 0, end = 0, base = 0, fed = 0;
    long long appended = 0, moved = 0, allocations = 0, aliased = 0, peak = 0;
};

// Checks the exact type, so bool and int subclasses are refused here, unlike countFrom's
// PyLong_Check, which accepts them (True becomes 1).
bool exactInt(const py::handle& v) { return Py_IS_TYPE(v.ptr(), &PyLong_Type); }

// The state is open to Python: anything may have been assigned to the
// attributes, and the backing array may have been reshaped or retyped in
// place since. Every operation checks first that storage is a writable
// contiguous float32 array and that 0 <= start <= end <= its length, so the
// copies below stay inside it.
const char* const kBadWindow = "0 <= start <= end <= capacity required";

// Every capacityOf and dataOf call repeats these checks, so a pointer from dataOf stays valid only
// until storage is replaced.
py::array_t<float> checkedStorage(const SlidingPcm& s) {
    if (!py::isinstance<py::array>(s.storage)) throw py::value_error("storage must be a float32 array");
    py::array a = py::reinterpret_borrow<py::array>(s.storage);
    if (!a.dtype().is(py::dtype::of<float>()) || !(a.flags() & py::array::c_style) || !a.writeable())
        throw py::value_error("storage must be a writable contiguous float32 array");
    if (s.start < 0 || s.start > s.end || s.end > static_cast<long long>(a.size())) throw py::value_error(kBadWindow);
    return py::reinterpret_borrow<py::array_t<float>>(a);
}

long long capacityOf(const SlidingPcm& s) { return static_cast<long long>(checkedStorage(s).size()); }
float* dataOf(const SlidingPcm& s) { return checkedStorage(s).mutable_data(); }

// A counter or offset assigned from Python: an integer from 0 to 2^62, so
// that the sums the operations form stay far from overflow.
constexpr long long kMaxCount = 1LL << 62;

long long countFrom(const py::object& v, const char* what) {
    long long out = -1;
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        // Overflow and values above 2^62 become -1, so every bad value ends in the same error
        // below.
        if (overflow || out > kMaxCount) out = -1;
    }
    if (out < 0) throw py::value_error(std::string(what) + " must be an integer from 0 to 2**62");
    return out;
}

py::module_ np() { return py::module_::import("numpy"); }

void checkMinimumCapacity(const py::object& minimumCapacity) {
    if (!exactInt(minimumCapacity) || minimumCapacity.cast<py::int_>() <= py::int_(0) ||
        minimumCapacity.cast<py::int_>() > py::int_(kMaxCount))
        throw py::value_error("positive capacity required");
}

SlidingPcm make(const py::object& minimumCapacity) {
    checkMinimumCapacity(minimumCapacity);
    SlidingPcm s;
    s.minimumCapacity = minimumCapacity;
    s.storage = np().attr("empty")(0, np().attr("float32"));
    return s;
}

// The slice is a NumPy view into storage, not a copy, so a later in-place compaction can change
// what it shows. Appending it back is caught by append's may_share_memory check.
py::object live(SlidingPcm& s) {
    py::object slice = py::module_::import("builtins").attr("slice");
    return s.storage.attr("__getitem__")(slice(s.start, s.end));
}

// Moves the live window to the front of a fresh array of the given capacity. Fails when capacity
// is below the live count, which also refuses a negative capacity passed through _allocate.
void allocate(SlidingPcm& s, long long capacity) {
    const float* from = dataOf(s);
    const long long k = s.end - s.start;
    if (capacity < k) throw py::value_error("capacity below the live sample count");
    // Only [0, k) is written here; the rest is filled by later appends before end reaches it.
    F32 fresh(capacity);  // uninitialised
    if (k) std::memcpy(fresh.mutable_data(), from + s.start, static_cast<size_t>(k) * 4);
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
    // An empty input returns before the ndim check, so an empty array of any shape is accepted
    // silently.
    if (n == 0) return;
    if (a.attr("ndim").cast<int>() != 1) throw py::value_error("one-dimensional PCM required");
    const long long cap = capacityOf(s);
    // The memmove or reallocation below could overwrite an input that aliases storage, such as the
    // live view, so it is snapshotted first.
    if (np().attr("may_share_memory")(a, s.storage).cast<bool>()) {
        a = a.attr("copy")();
        s.aliased += n;
    }
    F32 in = F32::ensure(a);  // contiguous float32 (a strided view is gathered here)
    const long long liveCount = s.end - s.start;
    // Example: with cap 51200, start 30000, end 50000 and n 4000, only 1200 slots follow end, but
    // 24000 fit in total. The window is compacted to [0, 20000) and the input is copied to [20000,
    // 24000).
    if (cap - s.end < n) {
        // With n 40000 instead, 60000 exceeds 51200, so the capacity becomes max(60000, 102400,
        // 51200) = 102400, doubling to keep repeated appends amortised.
        if (cap >= liveCount + n) {
            float* d = dataOf(s);
            std::memmove(d, d + s.start, static_cast<size_t>(liveCount) * 4);
            s.moved += liveCount;
            s.start = 0;
            s.end = liveCount;
        } else {
            const long long minCap = s.minimumCapacity.cast<long long>();
            allocate(s, std::max({liveCount + n, 2 * cap, minCap}));
        }
    }
    // dataOf is fetched again because allocate may have replaced storage.
    std::memcpy(dataOf(s) + s.end, in.data(), static_cast<size_t>(n) * 4);
    s.end += n;
    s.fed += n;
    s.appended += n;
}

void discardBefore(SlidingPcm& s, const py::object& absolute) {
    if (!exactInt(absolute) || absolute.cast<py::int_>() < py::int_(0))
        throw py::value_error("nonnegative absolute sample offset required");
    const long long cap = capacityOf(s);
    const long long at = absolute.cast<long long>();
    // Offsets before base drop nothing. Offsets past fed drop only the live samples, so base never
    // passes fed.
    const long long drop = std::min(std::max(0LL, at - s.base), s.end - s.start);
    s.start += drop;
    s.base += drop;
    const long long liveCount = s.end - s.start;
    const long long minCap = s.minimumCapacity.cast<long long>();
    // Shrinks once at most a quarter is live. Example: cap 102400 with 20000 live gives max(40000,
    // 51200) = 51200, and the array never shrinks below minimum_capacity.
    if (cap > minCap && liveCount <= cap / 4) allocate(s, std::max(2 * liveCount, minCap));
}

py::dict counters(const SlidingPcm& s) {
    py::dict d;
    d["live_samples"] = s.end - s.start;
    // float32 takes 4 bytes per sample; the count is taken from the array's current length.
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

// A plain counter attribute: read as it is, assigned through countFrom.
template <long long SlidingPcm::*Field>
void counterProperty(py::class_<SlidingPcm>& cls, const char* name) {
    // Reads return the raw field; writes go through countFrom, so only integers from 0 to 2^62 are
    // stored.
    cls.def_property(
        name, [](const SlidingPcm& s) { return s.*Field; },
        [name](SlidingPcm& s, const py::object& v) { s.*Field = countFrom(v, name); });
}

}  // namespace

void registerPcm(py::module_& m) {
    py::class_<SlidingPcm> cls(m, "_SlidingPCM", "An append-only float32 PCM stream with a live trailing window.");
    // The default of 51200 samples is also the first capacity, since the initial storage is empty
    // and the first non-empty append allocates at least this much.
    cls.def(py::init(&make), py::arg("minimum_capacity") = 51200)
        .def_property(
            "minimum_capacity", [](const SlidingPcm& s) { return s.minimumCapacity; },
            [](SlidingPcm& s, const py::object& v) {
                checkMinimumCapacity(v);
                s.minimumCapacity = v;
            })
        .def_property(
            "storage", [](const SlidingPcm& s) { return s.storage; },
            [](SlidingPcm& s, const py::object& v) {
                // The new array is checked against the current start and end on a copy, so a
                // rejected assignment leaves the state untouched.
                SlidingPcm next = s;
                next.storage = v;
                if (checkedStorage(next).ndim() != 1) throw py::value_error("storage must be one-dimensional");
                s.storage = v;
            })
        .def_property(
            "start", [](const SlidingPcm& s) { return s.start; },
            [](SlidingPcm& s, const py::object& v) {
                const long long at = countFrom(v, "start");
                // start may not pass end and end may not fall below start. To move the window
                // later, set end before start; to move it earlier, set start first.
                if (at > s.end) throw py::value_error(kBadWindow);
                s.start = at;
            })
        .def_property(
            "end", [](const SlidingPcm& s) { return s.end; },
            [](SlidingPcm& s, const py::object& v) {
                const long long at = countFrom(v, "end");
                // end is bounded by the storage length, which also revalidates storage itself.
                if (at < s.start || at > capacityOf(s)) throw py::value_error(kBadWindow);
                s.end = at;
            });
    counterProperty<&SlidingPcm::base>(cls, "base");
    counterProperty<&SlidingPcm::fed>(cls, "fed");
    counterProperty<&SlidingPcm::appended>(cls, "appended_samples");
    counterProperty<&SlidingPcm::moved>(cls, "moved_samples");
    counterProperty<&SlidingPcm::allocations>(cls, "allocations");
    counterProperty<&SlidingPcm::aliased>(cls, "aliased_samples_snapshotted");
    counterProperty<&SlidingPcm::peak>(cls, "peak_capacity");
    cls.def_property_readonly("live", &live)
        .def("append", &append, py::arg("pcm"))
        .def("discard_before", &discardBefore, py::arg("absolute_sample"))
        .def("counters", &counters)
        .def("_allocate", [](SlidingPcm& s, long long capacity) { allocate(s, capacity); }, py::arg("capacity"));
}

}  // namespace tflhost
