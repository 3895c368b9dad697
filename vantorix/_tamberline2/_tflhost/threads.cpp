// Thread counts: the CPUs this process may really use (logical count,
// affinity, cgroup v2 quotas up the hierarchy, cgroup v1 fallback) and the
// interpreter thread count derived from it. The file locations are module
// attributes (_PROC_SELF_CGROUP, _CGROUP_ROOT) read at each call, so tests
// can point them at a fake tree.
#include "tflhost.h"

namespace tflhost {
namespace {

// True when e is any of the given types or a subclass of one.
bool isOneOf(py::error_already_set& e, std::initializer_list<PyObject*> kinds) {
    for (PyObject* k : kinds)
        if (e.matches(k)) return true;
    return false;
}

py::str readText(const py::object& path) { return readWhole(path, "r"); }

int effectiveCpuCount() {
    py::module_ os = py::module_::import("os");
    py::module_ builtins = py::module_::import("builtins");
    py::object m = self();
    // 1. Logical CPUs.
    py::object count = os.attr("cpu_count")();
    // An unknown or zero CPU count is taken as 8.
    py::object n = (count.is_none() || count.cast<long long>() == 0) ? py::int_(8) : count;
    // 2. Affinity.
    try {
        // sched_getaffinity is absent on some platforms, so AttributeError is tolerated along with
        // OSError.
        py::object aff = os.attr("sched_getaffinity")(0);
        n = builtins.attr("min")(n, py::len(aff));
    } catch (py::error_already_set& e) {
        if (!isOneOf(e, {PyExc_AttributeError, PyExc_OSError})) throw;
    }
    // 3. The process's own cgroup.
    py::str rel("");
    try {
        // The v2 entry is the line starting '0::'; its path without trailing slashes becomes rel,
        // e.g. '0::/app/w' gives '/app/w' and '0::/' gives ''. An unreadable file leaves rel
        // empty, so only the root is examined.
        rel = withOpen(m.attr("_PROC_SELF_CGROUP"), "r", [](py::object& f) {
            for (py::handle line : f) {
                py::str l = py::reinterpret_borrow<py::str>(line);
                if (l.attr("startswith")("0::").cast<bool>()) {
                    py::str stripped = l.attr("strip")();
                    return py::str(py::str(stripped[py::slice(3, static_cast<py::ssize_t>(py::len(stripped)), 1)]).attr("rstrip")("/"));
                }
            }
            return py::str("");
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    // 4. cgroup v2: own level, each ancestor, the root; the tightest ratio.
    const py::str root = m.attr("_CGROUP_ROOT");
    const size_t rootLen = py::len(root);
    py::object quota = py::none();
    bool found = false;
    // Walks up by dropping the last path component; e.g. rel '/a/b' reads root/a/b, then root/a,
    // then root, and stops once d is no longer than root.
    for (py::str d = root + rel;;) {
        try {
            py::list fields = readText(d + py::str("/cpu.max")).attr("split")();
            const bool twoFields = py::len(fields) >= 2;  // fewer: the level counts as unreadable
            if (twoFields) found = true;
            // 'max 100000' is unlimited and adds no quota, while '150000 100000' gives 1.5. The
            // smallest ratio over all levels is kept.
            if (twoFields && !py::object(fields[0]).equal(py::str("max")) &&
                builtins.attr("int")(fields[1]).cast<py::int_>() > py::int_(0)) {
                py::object q = fields[0], p = fields[1];
                py::object ratio = builtins.attr("int")(q).attr("__truediv__")(builtins.attr("int")(p));
                quota = quota.is_none() ? ratio : builtins.attr("min")(quota, ratio);
            }
        } catch (py::error_already_set& e) {
            if (!isOneOf(e, {PyExc_OSError, PyExc_ValueError})) throw;
        }
        if (py::len(d) <= rootLen) break;
        d = py::str(d[py::slice(0, d.attr("rfind")("/").cast<py::ssize_t>(), 1)]);
    }
    // 5. cgroup v1 fallback.
    if (!found) {
        try {
            py::object q = builtins.attr("int")(readText(root + py::str("/cpu/cpu.cfs_quota_us")).attr("strip")());
            py::object p = builtins.attr("int")(readText(root + py::str("/cpu/cpu.cfs_period_us")).attr("strip")());
            if (q.cast<py::int_>() > py::int_(0) && p.cast<py::int_>() > py::int_(0)) quota = q.attr("__truediv__")(p);
        } catch (py::error_already_set& e) {
            if (!isOneOf(e, {PyExc_OSError, PyExc_ValueError})) throw;
        }
    }
    // 6. Cap by the quota, 7. at least 1.
    if (!quota.is_none() && quota.cast<double>() > 0) {
        // Rounded up, so 1.5 gives 2 and 0.3 gives 1: a fractional quota still allows one whole
        // thread.
        py::object ceil = py::module_::import("math").attr("ceil")(quota);
        n = builtins.attr("min")(n, builtins.attr("max")(1, ceil));
    }
    return builtins.attr("max")(1, n).cast<int>();
}

long long defaultThreads(const py::object& nInterpreters, const py::object& requested) {
    py::module_ builtins = py::module_::import("builtins");
    // A truthy request wins; otherwise LIBSTREAM_THREADS is used, with empty or '0' meaning unset.
    // A non-integer setting raises ValueError, uncaught here.
    long long t = PyObject_IsTrue(requested.ptr()) ? builtins.attr("int")(requested).cast<long long>() : 0;
    if (t <= 0) {
        py::str env = py::module_::import("os").attr("environ").attr("get")("LIBSTREAM_THREADS", "0");
        t = py::len(env) == 0 ? 0 : builtins.attr("int")(env).cast<long long>();
    }
    // The fallback is the usable CPU count, at most 24.
    if (t <= 0) t = std::min<long long>(effectiveCpuCount(), 24);
    // With more than one interpreter, any count, requested ones included, is capped at half the
    // usable CPUs (at least 1). E.g. 16 CPUs, two interpreters and no request give min(16, 8) = 8.
    if (nInterpreters.cast<py::int_>() > py::int_(1)) t = std::min<long long>(t, std::max(1, effectiveCpuCount() / 2));
    return std::max<long long>(1, t);
}

}  // namespace

void registerThreads(py::module_& m) {
    m.attr("_PROC_SELF_CGROUP") = "/proc/self/cgroup";
    m.attr("_CGROUP_ROOT") = "/sys/fs/cgroup";
    m.def("effective_cpu_count", &effectiveCpuCount,
          "effective_cpu_count()\n\nThe CPUs this process may use: logical count, affinity and cgroup quota.");
    m.def("default_threads", &defaultThreads, py::arg("n_interpreters") = 1, py::arg("requested") = 0,
          "default_threads(n_interpreters=1, requested=0)\n\nThe thread count for each model interpreter.");
}

}  // namespace tflhost
