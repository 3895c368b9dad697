// Model staging: a model member of a directory bundle is used where it lies;
// any other member's bytes are written once to a temporary file, recorded in
// _STAGED, deleted once the model chain has loaded it and swept at exit.
#include "members.h"

namespace tflhost {
namespace {

py::object stageDir() {
    py::module_ os = py::module_::import("os");
    py::str value = py::str(os.attr("environ").attr("get")("TAMBERLINE2_STAGE_DIR", "")).attr("strip")();
    if (py::len(value) == 0) return py::none();
    try {
        os.attr("makedirs")(value, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::str line = py::str("TAMBERLINE2_STAGE_DIR={!r} unusable ({}) \u2014 staging in the default temp dir instead")
                           .format(value, e.value());
        elogItems(py::make_tuple(line));
        return py::none();
    }
    return std::move(value);
}

// A new staged file for the member nm, its content written by
// write(file); recorded in _STAGED once complete, removed when the writing
// fails.
template <class Write>
py::str stageWith(const py::object& nm, Write&& write) {
    py::module_ os = py::module_::import("os");
    py::object base = osPath().attr("basename")(nm);
    py::object dir = stageDir();
    py::tuple made = py::module_::import("tempfile").attr("mkstemp")(py::arg("suffix") = py::str("_") + base,
                                                                      py::arg("dir") = dir);
    py::object fd = made[0];
    py::object staged = made[1];
    try {
        py::object f = py::module_::import("builtins").attr("open")(fd, "wb");
        try {
            write(f);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    } catch (...) {
        // A copy that could not be written whole is not left behind.
        try {
            os.attr("remove")(staged);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    self().attr("_STAGED").attr("append")(staged);
    return staged;
}

// The member nm of a directory bundle, where it lies; nothing otherwise.
py::object inPlace(const py::object& bundle, const py::object& nm) {
    if (!osPath().attr("isdir")(bundle).cast<bool>()) return py::none();
    py::object p = osPath().attr("join")(bundle, nm);
    return osPath().attr("isfile")(p).cast<bool>() ? p : py::none();
}

py::str stageTflite(const py::object& bundle, const py::object& nm, const py::object& data) {
    py::object here = inPlace(bundle, nm);
    if (!here.is_none()) return here;
    return stageWith(nm, [&](py::object& f) { f.attr("write")(data); });
}

}  // namespace

py::str stageMember(const py::object& bundle, const Member& m) {
    if (m.kind == BundleKind::Directory) {
        py::object here = inPlace(bundle, m.wanted);
        if (!here.is_none()) return here;
    }
    return stageWith(m.wanted, [&](py::object& f) { copyMember(m, f, modelLimit(m)); });
}

namespace {

void releaseStaged(const py::object& paths) {
    py::module_ os = py::module_::import("os");
    const py::list items(paths);
    py::list staged = self().attr("_STAGED");
    for (py::handle p : items) {
        py::object text = py::isinstance<py::str>(p) ? py::reinterpret_borrow<py::object>(p)
                                                     : py::object(py::str(os.attr("fspath")(p)));
        if (!staged.contains(text)) continue;
        try {
            os.attr("remove")(text);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            continue;
        }
        staged.attr("remove")(text);
    }
}

void dropStaged() {
    py::module_ os = py::module_::import("os");
    py::list staged = self().attr("_STAGED");
    while (py::len(staged) > 0) {
        py::object p = staged.attr("pop")();
        try {
            os.attr("remove")(p);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

}  // namespace

void registerStaging(py::module_& m) {
    m.attr("_STAGED") = py::list();
    m.def("_stage_dir", &stageDir, "_stage_dir()\n\nThe staging directory from TAMBERLINE2_STAGE_DIR, or None.");
    m.def("_drop_staged", &dropStaged, "_drop_staged()\n\nDeletes every staged model copy still recorded.");
    py::module_::import("atexit").attr("register")(m.attr("_drop_staged"));
    m.def("_release_staged", &releaseStaged, py::arg("paths"),
          "_release_staged(paths)\n\nDeletes those of paths that are recorded staged copies.");
    m.def("_stage_tflite", &stageTflite, py::arg("bundle"), py::arg("nm"), py::arg("data"),
          "_stage_tflite(bundle, nm, data)\n\nA path from which the model member can be opened.");
}

}  // namespace tflhost
