// Plain Python classes whose methods are C++ functions: the instances keep
// their state in their own __dict__, public and writable like any Python
// object's, and the methods read and write it through attribute access.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace m2u {

namespace py = pybind11;

// A new class `name` of the module, deriving from `bases` (object when empty),
// bound as a module attribute.
py::object defineClass(py::module_& m, const char* name, py::tuple bases = py::tuple());

// Adds the method `name` to `cls`; `doc` becomes its whole docstring. The C++
// callable takes the instance as its first argument.
template <class F, class... Extra>
void defineMethod(py::object& cls, const char* name, const char* doc, F&& f, Extra&&... extra) {
    cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls),
                                      py::doc(doc), std::forward<Extra>(extra)...);
}

}  // namespace m2u
