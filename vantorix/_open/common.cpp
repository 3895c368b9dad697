#include "vantorix/_open/common.h"

#include <cerrno>

namespace vantorix_open {

namespace {
PyObject* g_module = nullptr;
}

void setModule(py::module_ m) { g_module = m.inc_ref().ptr(); }

py::object global(const char* name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

void setGlobal(const char* name, py::handle value) {
    py::reinterpret_borrow<py::object>(g_module).attr(name) = value;
}

py::object refuse(const char* cls, py::handle sentence, py::handle detail) {
    return global("refuse")(global(cls), sentence, detail);
}

py::object refuse(const char* cls, const char* sentence, py::handle detail) {
    return refuse(cls, py::str(sentence), detail);
}

[[noreturn]] void raiseError(py::handle exc) {
    PyObject* tb = PyException_GetTraceback(exc.ptr());
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()), tb);
    throw py::error_already_set();
}

[[noreturn]] void raiseFromNone(py::handle exc, py::handle context) {
    if (context && context.ptr() != exc.ptr()) PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
    PyException_SetCause(exc.ptr(), nullptr);  // also sets __suppress_context__
    raiseError(exc);
}

bool isInstance(const py::error_already_set& e, py::handle cls) {
    const int r = PyObject_IsInstance(e.value().ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool isOrdinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

[[noreturn]] void raiseOSError(int err, const std::string& filename) {
    errno = err;
    if (filename.empty())
        PyErr_SetFromErrno(PyExc_OSError);
    else
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.c_str());
    throw py::error_already_set();
}

}  // namespace vantorix_open
