/*
 * Turns C++ Step objects into real Python generators. registerGenerators compiles the small
 * `_drive` function and creates the native `_Step` type. makeGenerator puts a Step inside a
 * `_Step` handle, which owns it and deletes it, then calls `_drive` with that handle and the end
 * marker. On each resume the driver calls `resume(sent)`, or `thrown(exc)` when an error arrived
 * at the yield, and it stops when the step returns the end marker. registerGenerators must run
 * before any makeGenerator call, because both globals start null.
 */
#include "vantorix/_open/generator.h"

#include <new>
#include <string>

#include "vantorix/_open/common.h"

namespace vantorix_open {

namespace {

// The driver: every item comes from the step; whatever arrives at the yield
// goes back to the step, which handles it or raises.
constexpr const char* kDriver = R"py(
def _drive(step, end):
    item = step.resume(None)
    while item is not end:
        try:
            sent = yield item
        except BaseException as exc:
            item = step.thrown(exc)
        else:
            item = step.resume(sent)
)py";

// Both are set once by registerGenerators and never released. The end marker is a bare object()
// that the driver compares only with `is`.
PyObject* g_drive = nullptr;
PyObject* g_end = nullptr;

// A null result (the step finished) becomes the end marker, which stops the driver's loop; any
// real item passes through unchanged.
py::object orEnd(py::object item) { return item ? item : py::reinterpret_borrow<py::object>(g_end); }

// A generator over an iterable that runs a clean-up callable exactly once on
// every way out: exhausted, an error from the iterable, an error thrown in,
// closed. An error from the clean-up replaces the one in flight.
class Guarded : public Step {
public:
    Guarded(py::object iterable, py::object cleanup) : iterable_(std::move(iterable)), cleanup_(std::move(cleanup)) {}

    py::object resume(py::handle) override {
        try {
            // The iterator is taken at the first resume, so creating the generator does not touch
            // the iterable. A failing iter() goes through the catch below, so the clean-up still
            // runs.
            if (!it_) it_ = py::reinterpret_steal<py::object>(PyObject_GetIter(iterable_.ptr()));
            if (!it_) throw py::error_already_set();
            py::object item = py::reinterpret_steal<py::object>(PyIter_Next(it_.ptr()));
            if (item) return item;
            // PyIter_Next returns null both on exhaustion and on error, and only a set error tells
            // them apart. Exhaustion leaves the try, runs the clean-up with nothing in flight and
            // returns null to end the generator.
            if (PyErr_Occurred()) throw py::error_already_set();
        } catch (py::error_already_set& e) {
            // If the clean-up raises, its error leaves from finish and replaces the iterable's;
            // otherwise the bare throw re-raises the original.
            finish(e.value());
            throw;
        }
        finish(py::handle());
        return py::object();
    }

    py::object thrown(py::handle exc) override {
        // The clean-up runs before the error is re-raised, so the caller gets back the error it
        // threw in, unless the clean-up itself failed.
        finish(exc);
        raiseError(exc);
    }

private:
    // Runs the clean-up once; its error, chained to `inFlight`, replaces it.
    void finish(py::handle inFlight) {
        if (done_) return;
        // It is set before the call, so a clean-up that raises is not run a second time by a later
        // way out.
        done_ = true;
        try {
            cleanup_();
        } catch (py::error_already_set& e) {
            py::object err = e.value();
            // The context is linked only when the two errors differ, so an error never becomes its
            // own context. Py_NewRef is needed because PyException_SetContext steals the
            // reference.
            if (inFlight && inFlight.ptr() != err.ptr()) PyException_SetContext(err.ptr(), Py_NewRef(inFlight.ptr()));
            raiseError(err);
        }
    }

    py::object iterable_, cleanup_, it_;
    bool done_ = false;
};

// The step's handle as the driver sees it: a small native object whose two
// methods go straight to the step, so a frame costs one C call, not a bound
// method's argument conversion.
struct StepObject {
    PyObject_HEAD
    Step* step;
};

PyObject* g_stepType = nullptr;

// Maps a step call onto the C calling convention: a new reference on success, or null with a
// matching Python error set for each C++ exception kind caught here.
template <typename F>
PyObject* callStep(F&& f) {
    try {
        return orEnd(f()).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject* stepResume(PyObject* self, PyObject* sent) {
    Step* step = reinterpret_cast<StepObject*>(self)->step;
    return callStep([&] { return step->resume(sent); });
}

PyObject* stepThrown(PyObject* self, PyObject* exc) {
    Step* step = reinterpret_cast<StepObject*>(self)->step;
    return callStep([&] { return step->thrown(exc); });
}

// Instances of a type made by PyType_FromSpec hold a reference to that type, so freeing one drops
// the reference once the memory is returned.
void stepDealloc(PyObject* self) {
    delete reinterpret_cast<StepObject*>(self)->step;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef g_stepMethods[] = {
    {"resume", stepResume, METH_O, "Runs the body to its next yield; the end marker when it finished."},
    {"thrown", stepThrown, METH_O, "Hands an error that arrived at the yield to the body."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_stepSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stepDealloc)},
    {Py_tp_methods, g_stepMethods},
    {Py_tp_doc, const_cast<char*>("The body of a generator of this module, run from one yield to the next.")},
    {0, nullptr},
};

}  // namespace

py::object Step::thrown(py::handle exc) { raiseError(exc); }

py::object makeGenerator(std::unique_ptr<Step> step, const char* name) {
    // PyObject_New leaves `step` unset, so it is filled before anything else can fail. From the
    // steal onward, a failing driver call frees the handle and the step with it.
    auto* handle = PyObject_New(StepObject, reinterpret_cast<PyTypeObject*>(g_stepType));
    if (!handle) throw py::error_already_set();
    handle->step = step.release();
    py::object stepObj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(handle));
    py::object gen = py::reinterpret_borrow<py::object>(g_drive)(stepObj, py::reinterpret_borrow<py::object>(g_end));
    gen.attr("__name__") = name;
    gen.attr("__qualname__") = name;
    return gen;
}

void registerGenerators(py::module_& m) {
    const std::string typeName = py::str(m.attr("__name__")).cast<std::string>() + "._Step";
    static std::string g_typeName;
    g_typeName = typeName;
    // DISALLOW_INSTANTIATION keeps Python code from making a `_Step`, so every handle carries a
    // step put there by makeGenerator.
    PyType_Spec spec{g_typeName.c_str(), sizeof(StepObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     g_stepSlots};
    g_stepType = PyType_FromSpec(&spec);
    if (!g_stepType) throw py::error_already_set();
    m.attr("_Step") = py::reinterpret_borrow<py::object>(g_stepType);

    py::dict ns;
    ns["__name__"] = m.attr("__name__");
    ns["__builtins__"] = py::module_::import("builtins");
    py::object code = py::reinterpret_steal<py::object>(Py_CompileString(kDriver, "<vantorix._open>", Py_file_input));
    if (!code) throw py::error_already_set();
    py::object res = py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    if (!res) throw py::error_already_set();
    g_drive = py::object(ns["_drive"]).release().ptr();
    g_end = py::object(py::reinterpret_steal<py::object>(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))))
                .release()
                .ptr();

    m.def(
        "_guarded",
        [](py::object iterable, py::object cleanup) {
            return makeGenerator(std::make_unique<Guarded>(std::move(iterable), std::move(cleanup)), "_guarded");
        },
        py::arg("iterable"), py::arg("cleanup"),
        "A generator over `iterable` that calls `cleanup()` once on every way out: exhausted, failed, thrown into "
        "or closed. An error from `cleanup` replaces the one in flight.");
}

}  // namespace vantorix_open
