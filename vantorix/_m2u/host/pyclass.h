// Plain Python classes whose methods are C++ functions: the instances keep
// their state in their own __dict__, public and writable like any Python
// object's, and the methods read and write it through attribute access.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <utility>

namespace m2u {

namespace py = pybind11;

// The host module, recorded once at import, and its attributes by name
// (classes that other code constructs, such as M3Params for Pack).
void setHostModule(py::module_& m);
py::object hostAttr(const char* name);

// Gives the function inside a method wrapper a new __name__ (a literal).
void renameFunction(const py::object& method, const char* literal);

// A new class `name` of the module, deriving from `bases` (object when empty),
// bound as a module attribute.
py::object defineClass(py::module_& m, const char* name, py::tuple bases = py::tuple());

// Adds the method `name` to `cls`; `doc` becomes its whole docstring. The C++
// callable takes the instance as its first argument.
template <class F, class... Extra>
void defineMethod(py::object& cls, const char* name, const char* doc, F&& f, Extra&&... extra) {
    // pybind11 treats a function named __init__ as the constructor of one of
    // its own types; these classes are plain, so the function is made under
    // another name and renamed afterwards.
    const bool init = std::string_view(name) == "__init__";
    py::object fn = py::cpp_function(std::forward<F>(f), py::name(init ? "_plain_init" : name), py::is_method(cls),
                                     py::doc(doc), std::forward<Extra>(extra)...);
    if (init) renameFunction(fn, "__init__");
    cls.attr(name) = fn;
}

}  // namespace m2u
