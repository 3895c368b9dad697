/*
 * Keeps a process-wide pointer to the host module and builds plain Python classes. defineClass
 * calls builtins.type with __module__ and __qualname__ set, then binds the class on the module,
 * and renameFunction changes a built-in function's name in place. setHostModule must run before
 * any hostAttr call.
 */
#include "pyclass.h"

#include <stdexcept>

namespace m2u {

namespace {
PyObject* g_module = nullptr;  // the host module; it lives as long as the process
}

void setHostModule(py::module_& m) { g_module = m.ptr(); }

py::object hostAttr(const char* name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

void renameFunction(const py::object& method, const char* literal) {
    PyObject* fn = PyInstanceMethod_Check(method.ptr()) ? PyInstanceMethod_GET_FUNCTION(method.ptr()) : method.ptr();
    if (!PyCFunction_Check(fn)) throw std::runtime_error("renameFunction: not a built-in function");
    // The pointer is stored, not copied, so literal must outlive the function.
    reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_name = literal;
}

py::object defineClass(py::module_& m, const char* name, py::tuple bases) {
    if (bases.empty()) bases = py::make_tuple(py::module_::import("builtins").attr("object"));
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    py::object cls = py::module_::import("builtins").attr("type")(name, bases, ns);
    m.attr(name) = cls;
    return cls;
}

}  // namespace m2u
