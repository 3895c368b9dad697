/*
 * Opens an avatar. open() turns a path-like argument into text, checks that something exists at
 * that path and reads the avatar's engine id. It then calls `_open_engine`, which builds the
 * engine chosen by the id set the id belongs to and wraps it in Avatar. Helpers are reached
 * through module globals (`_engine_of`, `_open_engine`, `_build_engine` and others), so open()
 * uses whatever module attribute is in place. Engine errors from the session and m2u modules
 * become the package's public errors, raised with the original kept as suppressed context.
 */
#include "vantorix/_open/opening.h"

#include <initializer_list>

#include "vantorix/_open/common.h"
#include "vantorix/_open/render.h"

namespace vantorix_open {

namespace {

constexpr const char* kCannotRun =
    "that avatar cannot run on this machine. Render it in the cloud with the Video API (POST /v1/video/generate), "
    "or open it on Apple Silicon macOS or Linux.";
constexpr const char* kPrepare = "could not prepare that avatar";
constexpr const char* kUnusable = "that is not a usable avatar";

bool truthy(py::handle o) {
    const int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The set is read from the module global at every call, so a replaced `_SESSION` or a similar
// replacement takes effect at once.
bool inSet(const char* set, py::handle id) {
    const int r = PySequence_Contains(global(set).ptr(), id.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object firstArg(py::handle err) { return err.attr("args")[py::int_(0)]; }

// The session module's engine errors.
struct EngineErrors {
    py::object unavailable, failed, outdated;
};

// An engine error raised while building an engine, as the public error it
// stands for. `withOutdated`: AvatarOutdated becomes _Outdated (else it passes).
[[noreturn]] void mapBuildError(py::error_already_set& e, const EngineErrors& errs, bool withOutdated) {
    // The order matters. A public AvatarError passes unchanged. Unavailable becomes NotSupported.
    // Outdated becomes _Outdated, but only with the flag. Failed becomes Failed. An OSError
    // becomes Failed with the OSError as its detail. Anything else is re-raised as it came.
    py::object err = e.value();
    if (isInstance(e, global("AvatarError"))) throw;
    if (isInstance(e, errs.unavailable)) raiseFromNone(refuse("NotSupported", firstArg(err), err.attr("detail")), err);
    if (withOutdated && isInstance(e, errs.outdated)) {
        refuse("InvalidAvatar", firstArg(err), err.attr("detail"));
        py::object outdated = fromImport("vantorix._errors", "_Outdated");
        raiseFromNone(outdated(firstArg(err), err.attr("code")), err);
    }
    if (isInstance(e, errs.failed)) raiseFromNone(refuse("Failed", firstArg(err), err.attr("detail")), err);
    if (e.matches(PyExc_OSError)) raiseFromNone(refuse("Failed", kPrepare, err), err);
    throw;
}

py::object openEngine(py::object source, py::object engineId, py::object prebuilt) {
    EngineErrors errs{fromImport("vantorix._session", "EngineUnavailable"),
                      fromImport("vantorix._session", "EngineFailed"),
                      fromImport("vantorix._session", "AvatarOutdated")};
    // A prebuilt engine is wrapped as it is, which skips both the dispatch and the error mapping.
    if (!prebuilt.is_none()) return global("Avatar")(prebuilt, engineId);
    py::object engine;
    try {
        // An id in none of the four sets is refused as NotSupported. Because that error is raised
        // inside the try, it too passes through mapBuildError.
        if (inSet("_SESSION", engineId))
            engine = global("_SessionEngine")(source);
        else if (inSet("_FIXTURE", engineId))
            engine = global("_FixtureEngine")(source);
        else if (inSet("_LITERT", engineId))
            engine = fromImport("vantorix._tamberline2", "Tamberline2Engine")(source);
        else if (inSet("_UNIFIED", engineId))
            engine = global("_unified_engine")(source);
        else
            raiseError(global("NotSupported")(kCannotRun));
    } catch (py::error_already_set& e) {
        mapBuildError(e, errs, true);
    }
    return global("Avatar")(engine, engineId);
}

py::object unifiedEngine(py::object source) {
    py::object engineCls = fromImport("vantorix._m2u.engine", "M2UEngine");
    py::object invalid = fromImport("vantorix._m2u.engine", "M2UInvalid");
    py::object unavailable = fromImport("vantorix._m2u.engine", "M2UUnavailable");
    // `_materialise` runs outside the try, so its errors are not mapped.
    py::object bundle = global("_materialise")(source);
    try {
        return engineCls(bundle);
    } catch (py::error_already_set& e) {
        // Only the m2u unavailable and invalid errors are mapped; any other error from the
        // constructor propagates unchanged.
        const char* cls = isInstance(e, unavailable) ? "NotSupported" : isInstance(e, invalid) ? "InvalidAvatar" : nullptr;
        if (!cls) throw;
        py::object err = e.value();
        py::object cause = err.attr("__cause__");
        // The detail is the repr of the error's `__cause__` when that is truthy, and otherwise of
        // the error itself, so the underlying reason is shown.
        py::str detail = py::repr(truthy(cause) ? cause : err);
        raiseFromNone(refuse(cls, py::str(firstArg(err)), detail), err);
    }
}

// Without the outdated mapping, an AvatarOutdated from here reaches the final bare rethrow
// unchanged, unless it is also one of the mapped kinds.
py::object buildEngine(py::object source, py::object /*engineId*/) {
    EngineErrors errs{fromImport("vantorix._session", "EngineUnavailable"),
                      fromImport("vantorix._session", "EngineFailed"), py::none()};
    try {
        return fromImport("vantorix._tamberline2", "Tamberline2Engine")(source);
    } catch (py::error_already_set& e) {
        mapBuildError(e, errs, false);
    }
}

bool appleHostBundled() {
    try {
        return !fromImport("vantorix._tamberline2", "_apple").attr("bundled_host")().is_none();
    } catch (py::error_already_set& e) {
        // Only ordinary errors, such as a failed import or a missing attribute, count as having no
        // host; bare BaseExceptions such as KeyboardInterrupt propagate.
        if (!isOrdinary(e)) throw;
        return false;
    }
}

py::object engineOf(py::object source) {
    py::object manifest = fromImport("vantorix._imx_engine", "read_manifest")(source);
    // An avatar without a manifest is taken as `morvane1`, the id in `_FIXTURE`.
    if (manifest.is_none()) return py::str("morvane1");
    return fromImport("vantorix._imx_engine", "resolve_engine")(manifest);
}

py::object open(py::object source) {
    py::module_ os = py::module_::import("os");
    // os.fspath may return bytes, and the text check below then refuses those with TypeError.
    if (py::isinstance(source, os.attr("PathLike"))) source = os.attr("fspath")(source);
    if (!PyUnicode_Check(source.ptr())) {
        PyErr_SetObject(PyExc_TypeError, (py::str("open() takes the path of an avatar; got ") +
                                          py::type::handle_of(source).attr("__name__"))
                                             .ptr());
        throw py::error_already_set();
    }
    // The empty string is refused before the filesystem is asked about it.
    if (py::len(source) == 0) raiseError(global("InvalidAvatar")("open() needs an avatar to open"));
    if (!truthy(os.attr("path").attr("exists")(source))) {
        // A missing path shaped like a service code gets NotSupported with the commands to use. An
        // example is `AB12CD34EF`: a capital letter, then nine capitals or digits. Any other
        // missing path gets InvalidAvatar.
        if (truthy(global("_CODE").attr("match")(source)))
            raiseError(global("NotSupported")(
                py::str(source) +
                py::str(" names an avatar held by the service, and this package renders an avatar that is on this "
                        "machine. Run `python -m vantorix render ") +
                source +
                py::str(" <audio>` to fetch it and render it here, or render it in the cloud with the Video API "
                        "(POST /v1/video/generate).")));
        raiseError(global("InvalidAvatar")(py::str("no avatar at ") + source));
    }
    py::object engineId;
    try {
        engineId = global("_engine_of")(source);
    } catch (py::error_already_set& e) {
        // Only an OSError from reading the manifest becomes InvalidAvatar, with the OSError as
        // both detail and suppressed context; other errors propagate.
        if (!e.matches(PyExc_OSError)) throw;
        raiseFromNone(refuse("InvalidAvatar", kUnusable, e.value()), e.value());
    }
    // A morvane1 avatar is refused when its runtime is absent, before any engine is built.
    if (inSet("_FIXTURE", engineId) && !truthy(global("_morvane1_runtime_present")()))
        raiseError(global("NotSupported")(kCannotRun));
    py::object prebuilt = py::none();
    // A tamberline2 avatar on a host with the Apple render host is built here and handed to
    // `_open_engine` as prebuilt. Its build errors are therefore mapped without the outdated case.
    if (inSet("_LITERT", engineId) && truthy(global("_apple_host_bundled")()))
        prebuilt = global("_build_engine")(source, engineId);
    py::object avatar = global("_open_engine")(source, engineId, prebuilt);
    // Records the avatar's absolute source; this does nothing when `_open_engine` returned
    // something other than this module's Avatar.
    noteSource(avatar, source);
    return avatar;
}

py::object frozenset(std::initializer_list<const char*> ids) {
    py::list items;
    for (const char* id : ids) items.append(id);
    return py::module_::import("builtins").attr("frozenset")(items);
}

}  // namespace

void registerOpening(py::module_& m) {
    m.attr("_CODE") = py::module_::import("re").attr("compile")("^[A-Z][A-Z0-9]{9}$");
    m.attr("_SESSION") = frozenset({"morvane2-light", "morvane2-golden"});
    m.attr("_FIXTURE") = frozenset({"morvane1"});
    m.attr("_LITERT") = frozenset({"tamberline2"});
    m.attr("_UNIFIED") = frozenset({"morvane2-unified"});

    m.def("open", &open, py::arg("source"),
          "Open the avatar at ``source`` (a path, text or path-like) and return an :class:`Avatar` over the engine "
          "its manifest names.");
    m.def("_engine_of", &engineOf, py::arg("source"), "The engine id of the avatar at `source`.");
    m.def("_open_engine", &openEngine, py::arg("source"), py::arg("engine_id"), py::arg("prebuilt") = py::none(),
          "Builds the engine for `engine_id` (or takes `prebuilt`) and returns the Avatar over it.");
    m.def("_unified_engine", &unifiedEngine, py::arg("source"), "The morvane-2 unified engine over the avatar.");
    m.def("_build_engine", &buildEngine, py::arg("source"), py::arg("engine_id"),
          "The tamberline-2 engine, built ahead of the dispatch.");
    m.def("_apple_host_bundled", &appleHostBundled, "True when the tamberline-2 module has an Apple render host.");
}

}  // namespace vantorix_open
