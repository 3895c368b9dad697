// Shared pieces of vantorix._open: the module object, the package's public
// errors and raising with the chain suppressed.
#pragma once

#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace vantorix_open {

namespace py = pybind11;

// The module itself, set once when it is imported.
void setModule(py::module_ m);
// A module-level name, looked up at each use (as a Python global would be).
py::object global(const char* name);
void setGlobal(const char* name, py::handle value);

// refuse(cls, sentence, detail): the public error to raise.
py::object refuse(const char* cls, py::handle sentence, py::handle detail);
py::object refuse(const char* cls, const char* sentence, py::handle detail);

// Raises `exc` as `raise exc from None` does: no cause shown, the context
// (the error being handled, when given) kept but suppressed.
[[noreturn]] void raiseFromNone(py::handle exc, py::handle context = py::handle());
// Raises `exc` plainly.
[[noreturn]] void raiseError(py::handle exc);

// The exception object of a caught Python error.
inline py::object valueOf(const py::error_already_set& e) { return e.value(); }
// True when the caught error is an instance of `cls` (a Python class).
bool isInstance(const py::error_already_set& e, py::handle cls);
// True when the caught error derives from Exception (not a bare BaseException).
bool isOrdinary(const py::error_already_set& e);

// OSError (the right subclass) for errno `err` and a file name.
[[noreturn]] void raiseOSError(int err, const std::string& filename = {});

// `from <module> import <name>`, with the ImportError that statement gives
// when the module has no such name.
py::object fromImport(const char* module, const char* name);

// `a, b = value`: the two items, or the TypeError/ValueError that unpacking
// raises for anything that is not exactly two items.
std::pair<py::object, py::object> unpackPair(py::handle value);

// An attribute name interned on first use, for lookups made once a frame.
struct Name {
    const char* text;
    PyObject* obj = nullptr;
    PyObject* get();
};
// obj.<name>, obj.<name>(), obj.<name>(arg), and the module global <name>.
py::object attrOf(py::handle obj, Name& name);
py::object callMethod(py::handle obj, Name& name);
py::object callMethod(py::handle obj, Name& name, py::handle arg);
py::object global(Name& name);

// Seconds on the monotonic clock (time.monotonic()'s clock).
double monotonicSeconds();

}  // namespace vantorix_open
