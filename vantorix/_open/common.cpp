/*
 * Keeps a reference to the extension module and gives the other files helpers to read and set its
 * attributes, build refusals through its `refuse` function, and raise Python exceptions from C++.
 * setModule has to run before global, setGlobal or refuse, because they read g_module. Errors are
 * raised by setting the Python error indicator and throwing py::error_already_set, which pybind11
 * turns back into the pending exception. Name holds an interned attribute name that attrOf,
 * callMethod and global(Name&) reuse on every call.
 */
#include "vantorix/_open/common.h"

#include <cerrno>
#include <chrono>

namespace vantorix_open {

namespace {
PyObject* g_module = nullptr;
}

// inc_ref keeps the module alive for the rest of the process; the reference is never dropped.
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
    // PyErr_Restore takes over three references: the type and value get new ones here, and the
    // traceback from PyException_GetTraceback is already new (or null). The exception is raised
    // with whatever traceback it carries.
    PyObject* tb = PyException_GetTraceback(exc.ptr());
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()), tb);
    throw py::error_already_set();
}

[[noreturn]] void raiseFromNone(py::handle exc, py::handle context) {
    // Acts like "raise exc from None": the context is kept but hidden. It is skipped when it is
    // the exception itself, which would otherwise point to itself.
    if (context && context.ptr() != exc.ptr()) PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
    PyException_SetCause(exc.ptr(), nullptr);  // also sets __suppress_context__
    raiseError(exc);
}

bool isInstance(const py::error_already_set& e, py::handle cls) {
    const int r = PyObject_IsInstance(e.value().ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// KeyboardInterrupt and SystemExit are not Exception subclasses, so callers that swallow ordinary
// errors still let them through.
bool isOrdinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

[[noreturn]] void raiseOSError(int err, const std::string& filename) {
    // PyErr_SetFromErrno reads errno, so the saved code is restored first, in case calls made
    // since the failure changed it.
    errno = err;
    if (filename.empty())
        PyErr_SetFromErrno(PyExc_OSError);
    else
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.c_str());
    throw py::error_already_set();
}

py::object fromImport(const char* module, const char* name) {
    py::object mod = py::module_::import(module);
    if (py::hasattr(mod, name)) return mod.attr(name);
    const std::string sub = std::string(module) + "." + name;
    // Acts like "from module import name": importing the submodule binds it on the parent, and an
    // ImportError here is dropped so the message raised is the from-import one.
    try {
        py::module_::import(sub.c_str());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    if (py::hasattr(mod, name)) return mod.attr(name);
    py::object err = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        py::str("cannot import name '{}' from '{}'").format(name, module), py::arg("name") = module);
    raiseError(err);
}

std::pair<py::object, py::object> unpackPair(py::handle value) {
    if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 1))};
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!it) {
        // Only a TypeError from iter() is replaced with the unpacking message; any other error
        // propagates.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
        if (!items[i]) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
    }
    // A null here with no pending error means exactly two items. Any error raised while fetching
    // is caught by the check that follows.
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1])};
}

PyObject* Name::get() {
    if (!obj) {
        // Interned once on first use and kept for good; obj is never released.
        obj = PyUnicode_InternFromString(text);
        if (!obj) throw py::error_already_set();
    }
    return obj;
}

py::object attrOf(py::handle obj, Name& name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), name.get());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object callMethod(py::handle obj, Name& name) {
    PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name.get());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object callMethod(py::handle obj, Name& name, py::handle arg) {
    PyObject* r = PyObject_CallMethodOneArg(obj.ptr(), name.get(), arg.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object global(Name& name) { return attrOf(py::handle(g_module), name); }

double monotonicSeconds() {
    // The steady clock ignores wall-clock changes; its epoch has no fixed meaning, so only
    // differences between readings mean anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace vantorix_open
