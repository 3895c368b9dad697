// ONNX Runtime sessions with the module's fixed options, and the trunk-crop
// check of a model package.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "defs.h"
#include "npl.h"

namespace m2u {

py::object ortSession(py::object path, py::object threads) {
    py::module_ ort = py::module_::import("onnxruntime");
    // A graph file must be a regular file: ONNX Runtime would wait on a FIFO
    // or read a device without end.
    if (PyUnicode_Check(path.ptr()) || py::isinstance(path, py::module_::import("os").attr("PathLike")))
        openRegular(path).attr("close")();
    py::object so = ort.attr("SessionOptions")();
    so.attr("intra_op_num_threads") = builtin("int")(threads);
    so.attr("inter_op_num_threads") = 1;
    so.attr("graph_optimization_level") = ort.attr("GraphOptimizationLevel").attr("ORT_ENABLE_ALL");
    so.attr("add_session_config_entry")("session.intra_op.allow_spinning", "0");
    so.attr("log_severity_level") = 3;
    py::list providers;
    providers.append("CPUExecutionProvider");
    return ort.attr("InferenceSession")(path, so, py::arg("providers") = providers);
}

bool trunkExact(py::object cropR, py::object R, py::object R0) {
    py::object c = cropR.is_none() ? py::object(py::int_(5)) : builtin("int")(cropR);
    const bool negative = c < py::int_(0);
    for (py::object r : {R, R0.is_none() ? R : R0})
        if (!negative && !c.equal(r)) return false;
    return true;
}

void defSession(py::module_& m) {
    m.def("ort_session", &ortSession, py::arg("path"), py::arg("threads") = 1, "ort_session(path, threads=1)");
}

void defTrunkExact(py::module_& m) {
    m.def("trunk_exact", &trunkExact, py::arg("trunk_crop_r"), py::arg("R"), py::arg("R0") = py::none(),
          "trunk_exact(trunk_crop_r, R, R0=None) -> bool");
}

}  // namespace m2u
