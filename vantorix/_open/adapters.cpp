// The engine adapters that Avatar drives: the session adapter over the
// package's session module and the fixture adapter over its morvane1 runtime.
#include "vantorix/_open/adapters.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vantorix/_open/common.h"
#include "vantorix/_open/generator.h"

namespace vantorix_open {

namespace {

// Seconds the drain phase waits for a frame when VANTORIX_RENDER_QUIET gives no usable value.
constexpr double kDefaultQuiet = 10.0;

// VANTORIX_RENDER_QUIET as float() reads it; unset, or anything that is not
// a finite number, gives the default (a NaN or infinite wait would never end).
double readQuiet() {
    py::object text = py::module_::import("os").attr("environ").attr("get")("VANTORIX_RENDER_QUIET");
    if (text.is_none()) return kDefaultQuiet;
    // PyFloat_FromString parses as float(str) does; only a ValueError falls back to the default,
    // any other error propagates. "inf" and "nan" parse but then fail the finiteness test.
    PyObject* f = PyFloat_FromString(text.ptr());
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return kDefaultQuiet;
    }
    const double v = PyFloat_AsDouble(f);
    Py_DECREF(f);
    return std::isfinite(v) ? v : kDefaultQuiet;
}

bool truthy(PyObject* o) {
    const int r = PyObject_IsTrue(o);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Python's `a != b` and `a == b`.
bool differs(py::handle a, py::handle b) {
    // The comparison result may itself be an object whose truth test raises; that error propagates
    // too.
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE));
    if (!r) throw py::error_already_set();
    return truthy(r.ptr());
}

bool equals(py::handle a, py::handle b) {
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    if (!r) throw py::error_already_set();
    return truthy(r.ptr());
}

// An empty result means the iterator is exhausted; an error from the iterator is raised instead.
py::object nextOf(py::handle it) {
    py::object item = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (!item && PyErr_Occurred()) throw py::error_already_set();
    return item;
}

py::object iterOf(py::handle iterable) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(iterable.ptr()));
    if (!it) throw py::error_already_set();
    return it;
}

// ----------------------------------------------------------- session engine

Name kPull{"pull"}, kPush{"push"}, kCheckRender{"check_render"}, kCheck{"check"}, kSpeech{"ZO_UTT_SPEECH"},
    kIdle{"ZO_UTT_IDLE"}, kQuiet{"_QUIET"}, kTicks{"ticks_available"}, kPullFrame{"pull_frame"},
    kPushAudio{"push_audio"};

// stopReason stays empty until a frames() stream first starts, which makes the stop_reason
// property absent before then.
struct SessionEngine {
    py::object sessionMod, framesPerSecond, session;
    std::optional<py::object> stopReason;
};

// Generator step over one utterance, each resume returning one frame. The push phase feeds chunks
// and returns frames as they appear; once chunks run out, the drain phase polls until a quiet
// deadline passes, an idle frame follows speech, or no speech ever came. Frames before the first
// speech-kind frame are dropped in both phases.
class SessionFrames : public Step {
public:
    SessionFrames(py::object engine, py::object chunks) : engine_(std::move(engine)), chunks_(std::move(chunks)) {}

    py::object resume(py::handle) override {
        // Setup waits for the first next(), so the session is reset and the chunk iterator taken
        // only when the stream is consumed. stopReason reads "unfinished" until one of drain's
        // endings replaces it.
        if (!started_) {
            started_ = true;
            SessionEngine& e = engine_.cast<SessionEngine&>();
            s_ = e.session;
            mod_ = e.sessionMod;
            borrow_ = s_.attr("borrow");
            s_.attr("reset")();
            e.stopReason = py::str("unfinished");
            it_ = iterOf(chunks_);
        }
        return draining_ ? drain() : push();
    }

private:
    void check() {
        if (!borrow_.is_none()) callMethod(borrow_, kCheck);
    }

    void finish(const py::object& reason) { engine_.cast<SessionEngine&>().stopReason = reason; }

    // Read on every use, so a _QUIET set from Python applies to the next deadline.
    double quiet() { return global(kQuiet).cast<double>(); }

    py::object push() {
        for (;;) {
            // needChunk_ starts true, so the first pass pushes a chunk before any pull; each pull
            // that yields None runs check_render and asks for the next chunk.
            if (needChunk_) {
                py::object chunk = nextOf(it_);
                // Chunks exhausted: end the session, start the quiet clock and switch phases, so
                // later resumes go straight to drain.
                if (!chunk) {
                    s_.attr("end")();
                    deadline_ = monotonicSeconds() + quiet();
                    draining_ = true;
                    return drain();
                }
                callMethod(s_, kPush, chunk);
                needChunk_ = false;
            }
            py::object pulled = callMethod(s_, kPull);
            if (pulled.is_none()) {
                callMethod(s_, kCheckRender);
                needChunk_ = true;
                continue;
            }
            auto [frame, kind] = unpackPair(pulled);
            if (!speaking_) {
                if (differs(kind, attrOf(mod_, kSpeech))) continue;
                speaking_ = true;
            }
            // Every returned frame is followed by borrow.check when the session has a borrow.
            check();
            return frame;
        }
    }

    // Each returned frame resets the deadline, so the stream ends quiet seconds after the last
    // one: with _QUIET at 10 and a frame at 3 s, an empty session stops once the clock passes 13
    // s.
    py::object drain() {
        for (;;) {
            py::object pulled = callMethod(s_, kPull);
            if (pulled.is_none()) {
                if (monotonicSeconds() > deadline_) {
                    callMethod(s_, kCheckRender);
                    py::object q = global("_QUIET");
                    // With _QUIET at 10 the reason reads "quiet-deadline (10s with no frame)".
                    finish(py::str("quiet-deadline (") + py::module_::import("builtins").attr("format")(q, ".0f") +
                           py::str("s with no frame)"));
                    return py::object();
                }
                // Between empty polls the GIL is released for 5 ms so other Python threads can
                // run.
                py::gil_scoped_release nogil;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            auto [frame, kind] = unpackPair(pulled);
            if (!speaking_) {
                // Before any speech, non-speech frames are skipped until the deadline passes, then
                // the stream stops without one.
                if (differs(kind, attrOf(mod_, kSpeech))) {
                    if (monotonicSeconds() > deadline_) {
                        callMethod(s_, kCheckRender);
                        finish(py::str("no-speech-in-utterance"));
                        return py::object();
                    }
                    continue;
                }
                speaking_ = true;
            } else if (equals(kind, attrOf(mod_, kIdle))) {
                finish(py::str("idle-frame (avatar returned to rest)"));
                return py::object();
            }
            deadline_ = monotonicSeconds() + quiet();
            check();
            return frame;
        }
    }

    py::object engine_, chunks_, s_, mod_, borrow_, it_;
    bool started_ = false, draining_ = false, needChunk_ = true, speaking_ = false;
    double deadline_ = 0;
};

// A given session is used as is; otherwise the source is materialised to a bundle whose
// manifest.json, read as UTF-8 JSON, goes with it to Session.
std::unique_ptr<SessionEngine> makeSessionEngine(py::object source, py::object session) {
    py::object mod = py::module_::import("vantorix._session");
    py::object borrowUnavailable = fromImport("vantorix._borrow", "BorrowUnavailable");
    auto e = std::make_unique<SessionEngine>();
    e->sessionMod = mod;
    e->framesPerSecond = mod.attr("FPS");
    if (!session.is_none()) {
        e->session = std::move(session);
        return e;
    }
    py::object bundle = global("_materialise")(source);
    py::object builtins = py::module_::import("builtins");
    py::object path = py::module_::import("os").attr("path").attr("join")(bundle, "manifest.json");
    py::object manifest;
    {
        // A with-block done by hand: on a load error __exit__ receives the exception before it is
        // rethrown; on success it gets three Nones.
        py::object f = builtins.attr("open")(path, py::arg("encoding") = "utf-8");
        py::object entered = f.attr("__enter__")();
        try {
            manifest = py::module_::import("json").attr("load")(entered);
        } catch (py::error_already_set& err) {
            py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(err.value()));
            f.attr("__exit__")(type, err.value(), err.trace());
            throw;
        }
        f.attr("__exit__")(py::none(), py::none(), py::none());
    }
    try {
        e->session = mod.attr("Session")(bundle, manifest);
    } catch (py::error_already_set& err) {
        // Only BorrowUnavailable is mapped: kind "install" becomes NotSupported and anything else
        // InvalidAvatar, carrying the first argument and detail. Other errors propagate unchanged.
        if (!isInstance(err, borrowUnavailable)) throw;
        py::object exc = err.value();
        py::object kind = py::getattr(exc, "kind", py::str(""));
        const char* cls = equals(kind, py::str("install")) ? "NotSupported" : "InvalidAvatar";
        raiseFromNone(refuse(cls, exc.attr("args")[py::int_(0)], exc.attr("detail")), exc);
    }
    return e;
}

// ----------------------------------------------------------- fixture engine

struct FixtureEngine {
    // Both are None before construction and again after close.
    py::object fx = py::none(), rt = py::none();
};

// Generator step: each non-empty chunk's s16le bytes become float32 divided by 32768 (−32768 gives
// −1.0, 16384 gives 0.5) and are pushed; frames are then returned while ticks_available is above 0
// before the next chunk is taken. Empty chunks are skipped and an exhausted iterator ends the
// stream.
class FixtureFrames : public Step {
public:
    FixtureFrames(py::object engine, py::object chunks) : engine_(std::move(engine)), chunks_(std::move(chunks)) {}

    py::object resume(py::handle) override {
        if (!started_) {
            started_ = true;
            np_ = py::module_::import("numpy");
            rt_ = engine_.cast<FixtureEngine&>().rt;
            it_ = iterOf(chunks_);
        }
        for (;;) {
            if (pulling_) {
                if (callMethod(rt_, kTicks) > py::int_(0)) {
                    py::object got = callMethod(rt_, kPullFrame);
                    // pull_frame may give a tuple with the image at index 1, or the image itself.
                    py::object image = PyTuple_Check(got.ptr()) ? py::object(got[py::int_(1)]) : got;
                    // [..., ::-1] reverses the last axis, the channel order; that view has a
                    // negative stride, so ascontiguousarray copies it.
                    py::tuple rgb = py::make_tuple(py::ellipsis(), py::slice(py::none(), py::none(), py::int_(-1)));
                    return np_.attr("ascontiguousarray")(image[rgb]);
                }
                pulling_ = false;
            }
            py::object chunk = nextOf(it_);
            if (!chunk) return py::object();
            if (py::len(chunk) == 0) continue;
            // frombuffer only views the chunk's bytes, so astype makes the writable float32 copy
            // that the in-place divide reuses.
            py::object samples = np_.attr("frombuffer")(chunk, py::arg("dtype") = "<i2").attr("astype")(
                np_.attr("float32"));
            samples = np_.attr("divide")(samples, 32768.0, py::arg("out") = samples);
            callMethod(rt_, kPushAudio, samples);
            pulling_ = true;
        }
    }

private:
    py::object engine_, chunks_, np_, rt_, it_;
    bool started_ = false, pulling_ = false;
};

// The default audio encoder is registered and the thread count picked before the fixture is built;
// an ordinary error from Fixture becomes an InvalidAvatar refusal, other errors propagate.
std::unique_ptr<FixtureEngine> makeFixtureEngine(py::object source) {
    py::object core = fromImport("vantorix", "_core");
    py::object loader = fromImport("vantorix._loader", "NativeFixtureLoaderMixin");
    py::object morvane1 = fromImport("vantorix._threads", "MORVANE1");
    py::object defaultThreads = fromImport("vantorix._threads", "default_threads");
    loader.attr("_register_default_audio_encoder")();
    py::object threads = defaultThreads(morvane1);
    auto e = std::make_unique<FixtureEngine>();
    try {
        e->fx = core.attr("Fixture")(source, py::arg("preferred_ep") = core.attr("EP_AUTO"),
                                     py::arg("intra_op_threads") = threads);
    } catch (py::error_already_set& err) {
        if (!isOrdinary(err)) throw;
        raiseFromNone(refuse("InvalidAvatar", "that is not a usable avatar", err.value()), err.value());
    }
    e->rt = core.attr("Runtime")(e->fx);
    return e;
}

// A _core that cannot be imported counts as present; otherwise the answer is false only when
// _core.ENGINE_ONLY is truthy. Errors other than ImportError propagate.
bool morvane1RuntimePresent() {
    py::object core;
    try {
        core = fromImport("vantorix", "_core");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return true;
    }
    return !truthy(py::getattr(core, "ENGINE_ONLY", py::bool_(false)).ptr());
}

}  // namespace

void registerAdapters(py::module_& m) {
    // Read once at registration; the drain phase rereads the module attribute on each use.
    m.attr("_QUIET") = readQuiet();

    py::class_<SessionEngine>(m, "_SessionEngine",
                              "Engine adapter over one utterance session of the package's session module.")
        .def(py::init(&makeSessionEngine), py::arg("source"), py::arg("session") = py::none())
        .def_readwrite("_session_mod", &SessionEngine::sessionMod)
        .def_readwrite("frames_per_second", &SessionEngine::framesPerSecond)
        .def_readwrite("_s", &SessionEngine::session)
        .def_property(
            "stop_reason",
            [](const SessionEngine& e) -> py::object {
                // An AttributeError lets hasattr return false and getattr with a default return
                // the default.
                if (!e.stopReason) throw py::attribute_error("'_SessionEngine' object has no attribute 'stop_reason'");
                return *e.stopReason;
            },
            [](SessionEngine& e, py::object v) { e.stopReason = std::move(v); },
            "Why the latest stream ended; absent before the first stream.")
        .def(
            "frames",
            [](py::object self, py::object chunks) {
                // The step holds the engine object, so the engine lives as long as any generator
                // made from it.
                return makeGenerator(std::make_unique<SessionFrames>(std::move(self), std::move(chunks)), "frames");
            },
            py::arg("chunks"), "Pushes the PCM chunks and yields the utterance's frames.")
        .def(
            "interrupt",
            [](SessionEngine& e) {
                // Errors that isOrdinary accepts are swallowed; others still propagate.
                try {
                    e.session.attr("reset")();
                } catch (py::error_already_set& err) {
                    if (!isOrdinary(err)) throw;
                }
            },
            "Drops the stream under way; never raises an ordinary error.")
        .def("close", [](SessionEngine& e) { e.session.attr("close")(); }, "Closes the session.");

    py::class_<FixtureEngine>(m, "_FixtureEngine", "Engine adapter over the package's morvane1 fixture runtime.")
        .def(py::init(&makeFixtureEngine), py::arg("source"))
        .def_readwrite("_fx", &FixtureEngine::fx)
        .def_readwrite("_rt", &FixtureEngine::rt)
        .def(
            "frames",
            [](py::object self, py::object chunks) {
                return makeGenerator(std::make_unique<FixtureFrames>(std::move(self), std::move(chunks)), "frames");
            },
            py::arg("chunks"), "Pushes each PCM chunk and yields every frame the runtime has ready, in RGB order.")
        .def(
            "interrupt",
            [](FixtureEngine& e) {
                try {
                    e.rt.attr("reset_stream")();
                } catch (py::error_already_set& err) {
                    if (!isOrdinary(err)) throw;
                }
            },
            "Drops the runtime's stream; never raises an ordinary error.")
        .def(
            "close",
            [](FixtureEngine& e) {
                e.rt = py::none();
                e.fx = py::none();
            },
            "Lets go of the runtime and the fixture.");

    m.def("_morvane1_runtime_present", &morvane1RuntimePresent,
          "False when the installed fixture runtime lacks the morvane1 engine.");
}

}  // namespace vantorix_open
