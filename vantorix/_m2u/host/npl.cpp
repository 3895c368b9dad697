/*
 * Wraps the NumPy and Python builtins calls the module needs behind cached lookups, and adds
 * guarded file loading and small index helpers for native loops. Module, dtype and type objects
 * are fetched once and kept for the life of the process, and asArray skips the Python call when
 * its input is already an exact ndarray of a cached dtype. Archive loading runs openRegular, then
 * checkArchive, then np.load; JSON loading runs openRegular, then a bounded read, then json.loads.
 * Both close what they opened on success and on exceptions. isDense and sameDenseLayout let
 * callers walk two buffers in lockstep, and nearestHeld builds on argminOf and wrapIndex.
 */
#include "npl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

namespace m2u {

const py::module_& np() {
    // The import runs once even when several threads arrive together; later calls return the
    // stored module.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> store;
    return store.call_once_and_store_result([] { return py::module_::import("numpy"); }).get_stored();
}

py::object npAttr(const char* name) { return np().attr(name); }

namespace {

const py::module_& builtinsModule() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> store;
    return store.call_once_and_store_result([] { return py::module_::import("builtins"); }).get_stored();
}

// The dtype a name of the few the module asks for stands for, parsed once
// per name (the objects live as long as the process); null for other names.
PyObject* knownDtype(const char* name) {
    static const char* const names[] = {"float64", "float32", "int64"};
    // Owned references filled lazily under the GIL and never released, so each returned pointer
    // stays valid.
    static PyObject* dtypes[std::size(names)] = {};
    for (size_t i = 0; i < std::size(names); ++i)
        if (std::strcmp(name, names[i]) == 0) {
            // release() hands the new reference to the table; for example "float32" fills slot 1
            // on its first request only.
            if (!dtypes[i]) dtypes[i] = py::dtype(name).release().ptr();
            return dtypes[i];
        }
    return nullptr;
}

PyTypeObject* ndarrayType() {
    static PyObject* type = nullptr;
    // Like the dtype table, the reference is kept for good, so the type comparison in asArray is a
    // pointer test.
    if (!type) type = py::object(np().attr("ndarray")).release().ptr();
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

py::object builtin(const char* name) { return builtinsModule().attr(name); }

// int(v); an int is its own value already.
py::object intOf(py::handle v) {
    // The exact check sends int subclasses such as bool through int(), so True comes back as a
    // plain 1.
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return builtin("int")(v);
}

long long llOf(py::handle v) { return intOf(v).cast<long long>(); }

// np.asarray(x, dtype) hands back a plain ndarray of an equivalent dtype as
// it is; so does this, without the call.
py::array asArray(py::handle x, const char* dtype) {
    // The exact type test leaves ndarray subclasses, and dtype names outside the cached three, to
    // np.asarray.
    if (PyObject* want = knownDtype(dtype); want && Py_TYPE(x.ptr()) == ndarrayType()) {
        py::array a = py::reinterpret_borrow<py::array>(x);
        if (a.dtype().equal(py::reinterpret_borrow<py::dtype>(want))) return a;
    }
    return npAttr("asarray")(x, py::arg("dtype") = dtype);
}

py::array asArray(py::handle x) { return npAttr("asarray")(x); }

py::array contiguous(py::handle a) {
    py::array arr = py::reinterpret_borrow<py::array>(a);
    // A 0-d array always carries the C-contiguous flag, so it is returned unchanged.
    if (arr.flags() & py::array::c_style) return arr;
    return arr.attr("copy")("C");
}

py::array f64Array(py::handle x) { return contiguous(asArray(x, "float64")); }

py::array emptyLike(const py::array& a, const char* dtype) {
    return npAttr("empty_like")(a, py::arg("dtype") = dtype);
}

namespace {

// 64 MiB cap for readJsonFile; one byte past it is read to detect larger files.
constexpr long long kJsonMaxBytes = 64ll << 20;
// An archive's members may declare at most this multiple of the archive's
// own size, plus the allowance: room for honest compression, not for a bomb.
constexpr long long kArchiveRatio = 8;
// For example, an archive of 10,000,000 bytes may declare 80,000,000 + 67,108,864 = 147,108,864
// bytes.
constexpr long long kArchiveAllowance = 64ll << 20;

[[noreturn]] void raiseOSError(int err, const char* text, py::handle path) {
    // The three-argument form fills the exception's errno, strerror and filename.
    PyErr_SetObject(PyExc_OSError, py::make_tuple(err, text, path).ptr());
    throw py::error_already_set();
}

bool isPath(py::handle file) {
    // Anything that is not str, bytes or os.PathLike is treated as an already open file object.
    return PyUnicode_Check(file.ptr()) || PyBytes_Check(file.ptr()) ||
           py::isinstance(file, py::module_::import("os").attr("PathLike"));
}

// Checks an open .npz archive before NumPy reads it: the members together
// declare no more than the archive's size allows, and each array member's
// header (shape and dtype) accounts for exactly the bytes its zip entry
// declares, so reading inflates nothing beyond what was checked. `label`
// names the archive in the refusals. The file position is kept.
void checkArchive(py::handle f, const std::string& label) {
    // The four bytes are read from the current position, the end is sought to learn the size, and
    // the caller's position is restored before any zip parsing.
    py::object pos = f.attr("tell")();
    py::bytes head = f.attr("read")(4);
    f.attr("seek")(0, 2);
    const long long size = f.attr("tell")().cast<long long>();
    f.attr("seek")(pos);
    // A zip local file header signature must start the data.
    if (head.cast<std::string>() != std::string("PK\x03\x04", 4))
        throw py::value_error(label + ": not an .npz archive (no zip header)");
    py::object zf = py::module_::import("zipfile").attr("ZipFile")(f);
    // NumPy's own header reader, the one np.load then uses.
    py::object fmt;
    // Only an ImportError falls back to numpy.lib.format; any other import failure propagates.
    try {
        fmt = py::module_::import("numpy.lib._format_impl");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        fmt = py::module_::import("numpy.lib.format");
    }
    try {
        py::list infos = zf.attr("infolist")();
        long long total = 0;
        // file_size is each entry's declared uncompressed size.
        for (py::handle info : infos) total += info.attr("file_size").cast<long long>();
        const long long allowed = kArchiveRatio * size + kArchiveAllowance;
        if (total > allowed)
            throw py::value_error(label + ": its members add up to " + std::to_string(total) +
                                  " bytes, more than an archive of " + std::to_string(size) + " bytes may hold (" +
                                  std::to_string(allowed) + " bytes) \u2014 refusing");
        const std::string magic = fmt.attr("MAGIC_PREFIX").cast<std::string>();
        for (py::handle info : infos) {
            const std::string name = info.attr("filename").cast<std::string>();
            const long long declared = info.attr("file_size").cast<long long>();
            py::object m = zf.attr("open")(info);
            try {
                // Members that do not start with NumPy's magic prefix get no header check and
                // count only toward the total.
                if (m.attr("read")(magic.size()).cast<std::string>() == magic) {
                    m.attr("seek")(0);
                    py::object version = fmt.attr("read_magic")(m);
                    // The tuple is (shape, fortran_order, dtype), and m is left at the first data
                    // byte.
                    py::tuple header = fmt.attr("_read_array_header")(m, version, fmt.attr("_MAX_HEADER_SIZE"));
                    py::object dtype = header[2];
                    // Object arrays are skipped here; np.load below runs with allow_pickle false
                    // and refuses them.
                    if (!dtype.attr("hasobject").cast<bool>()) {
                        // Python ints: a shape's product cannot overflow here.
                        py::object count = builtin("int")(npAttr("prod")(header[0], py::arg("dtype") = "object"));
                        py::object data = count * dtype.attr("itemsize");
                        // Example: a float64 member of shape (1000, 1000, 8) needs 64,000,000
                        // bytes, so a header ending at 128 needs a declared size of 64,000,128.
                        py::object room = py::int_(declared) - m.attr("tell")();
                        // Equality, not a bound: entries with trailing bytes and short entries are
                        // both refused.
                        if (!data.equal(room))
                            throw py::value_error(label + ": member " + name + " declares " +
                                                  py::str(data).cast<std::string>() + " bytes of " +
                                                  py::str(dtype).cast<std::string>() + " array " +
                                                  py::str(header[0]).cast<std::string>() + ", its zip entry holds " +
                                                  py::str(room).cast<std::string>() + " \u2014 refusing");
                    }
                }
            } catch (...) {
                m.attr("close")();
                throw;
            }
            m.attr("close")();
        }
    } catch (...) {
        zf.attr("close")();
        throw;
    }
    zf.attr("close")();
    // np.load then starts where the caller's file was positioned.
    f.attr("seek")(pos);
}

}  // namespace

py::object openRegular(py::handle path) {
    py::module_ os = py::module_::import("os");
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_CLOEXEC keeps the
    // descriptor out of child processes.
    py::object fd = os.attr("open")(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    try {
        const unsigned long mode = os.attr("fstat")(fd).attr("st_mode").cast<unsigned long>();
        // fstat on the open descriptor tests the object actually opened, not whatever the path
        // names later.
        if (!S_ISREG(mode)) raiseOSError(EINVAL, "not a regular file", path);
        // Reads after the check block normally.
        os.attr("set_blocking")(fd, true);
        return builtin("open")(fd, "rb");
    } catch (...) {
        // Closes the raw descriptor only when something fails before a file object owns it.
        os.attr("close")(fd);
        throw;
    }
}

py::dict loadArchive(py::handle file) {
    py::object f = py::reinterpret_borrow<py::object>(file);
    // Only paths are opened, and closed, here; a caller's file object stays open.
    const bool own = isPath(file);
    if (own) f = openRegular(file);
    py::dict members;
    try {
        const std::string label = own ? py::str(py::module_::import("os").attr("fsdecode")(file)).cast<std::string>()
                                      : py::str(py::getattr(file, "name", py::str("archive"))).cast<std::string>();
        checkArchive(f, label);
        // The returned archive reads members lazily, so every z[name] must run before z is closed.
        py::object z = npAttr("load")(f, py::arg("allow_pickle") = false);
        try {
            for (py::handle name : z.attr("files")) members[name] = z[name];
        } catch (...) {
            z.attr("close")();
            throw;
        }
        z.attr("close")();
    } catch (...) {
        if (own) f.attr("close")();
        throw;
    }
    if (own) f.attr("close")();
    return members;
}

py::object readJsonFile(py::handle path) {
    py::object f = openRegular(path);
    py::bytes data;
    try {
        // An exactly 64 MiB file fits, and anything longer shows up as one extra byte without
        // reading the rest.
        data = f.attr("read")(kJsonMaxBytes + 1);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    if (py::len(data) > size_t(kJsonMaxBytes))
        raiseOSError(EFBIG, ("larger than the " + std::to_string(kJsonMaxBytes) + " bytes read").c_str(), path);
    // Strict UTF-8 decoding lets a UnicodeDecodeError propagate.
    return py::module_::import("json").attr("loads")(data.attr("decode")("utf-8"));
}

double meanOf(const py::array& a) { return a.attr("mean")().cast<double>(); }

namespace {

// True when a's elements fill one dense block (strides of any sign order).
bool isDense(const py::array& a) {
    std::vector<std::pair<py::ssize_t, py::ssize_t>> axes;  // (stride, extent)
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        // A zero-length axis means no element is visited, so any strides count as dense.
        if (a.shape(k) == 0) return true;  // nothing to walk
        if (a.shape(k) == 1) continue;     // any stride is fine for one element
        // Zero and negative strides are refused.
        if (a.strides(k) <= 0) return false;
        axes.emplace_back(a.strides(k), a.shape(k));
    }
    // Sorting by stride lets C and Fortran orders both pass: shape (3,4) float64 with strides
    // (32,8) or (8,24) checks 8, then 24 or 32 in turn; a[:, ::2] with strides (32,16) fails on
    // 16.
    std::sort(axes.begin(), axes.end());
    py::ssize_t expect = a.itemsize();
    for (const auto& [stride, extent] : axes) {
        if (stride != expect) return false;
        expect *= extent;
    }
    return true;
}

}  // namespace

bool sameDenseLayout(const py::array& a, const py::array& b) {
    if (a.ndim() != b.ndim()) return false;
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        if (a.shape(k) != b.shape(k)) return false;
        // Strides are compared in elements, so float64 strides (32,8) match int32 strides (16,4)
        // as (4,1); axes of extent one are skipped.
        if (a.shape(k) > 1 && a.strides(k) / a.itemsize() != b.strides(k) / b.itemsize()) return false;
    }
    return isDense(a) && isDense(b);
}

std::ptrdiff_t wrapIndex(std::ptrdiff_t i, std::ptrdiff_t n, int axis) {
    // With n = 5 the valid range is -5..4, and -1 maps to 4.
    if (i < -n || i >= n)
        throw py::index_error("index " + std::to_string(i) + " is out of bounds for axis " +
                              std::to_string(axis) + " with size " + std::to_string(n));
    return i < 0 ? i + n : i;
}

std::ptrdiff_t argminOf(const double* v, std::ptrdiff_t n) {
    if (n == 0) throw py::value_error("attempt to get argmin of an empty sequence");
    std::ptrdiff_t b = 0;
    // The loop ends once v[b] is NaN, so the first NaN wins: [3, NaN, 1] gives 1.
    for (std::ptrdiff_t i = 1; i < n && !std::isnan(v[b]); ++i)
        if (v[i] < v[b] || std::isnan(v[i])) b = i;
    return b;
}

std::ptrdiff_t nearestHeld(const double* dist, std::ptrdiff_t n, bool havePrev, std::ptrdiff_t prev, double ratio,
                           int axis) {
    const std::ptrdiff_t b = argminOf(dist, n);
    // prev is wrapped only to bound-check and read its distance. With dist [2.0, 2.3], prev 1 and
    // ratio 0.8, 2.3 <= 2.5 keeps 1. A NaN minimum makes the test false and returns b.
    if (havePrev && dist[wrapIndex(prev, n, axis)] <= dist[b] / ratio) return prev;
    return b;
}

}  // namespace m2u
