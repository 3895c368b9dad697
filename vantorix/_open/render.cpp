/*
 * Holds the Avatar type and the generator behind a render. Avatar owns its engine and closes it
 * once through release(), which is reached from `__exit__`, `__del__`, `_release` or destruction.
 * `_render_frames` returns a generator built on a RenderFrames step. At its first resume, that
 * step claims the avatar so that only one render drives the engine, then creates a `_RenderClock`
 * and hands engine.frames() the audio chunks passed through clock.chunks(). At exhaustion the
 * stats are stored and logged and the frame count is checked. An error, raised or thrown in,
 * interrupts the engine and is mapped to a public error.
 */
#include "vantorix/_open/render.h"

#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <optional>

#include "vantorix/_open/common.h"
#include "vantorix/_open/generator.h"

namespace vantorix_open {

namespace {

constexpr const char* kNoFrames =
    "no frames came out of that render \u2014 check that the audio has speech in it, then try again";
constexpr const char* kBusy =
    "this avatar is already rendering \u2014 an avatar renders one clip at a time: finish or close the other render "
    "first, or open the avatar a second time";
constexpr const char* kLogLine =
    "vantorix: render %d frames in %.2f s = %.1f fps steady state (first audio push -> last frame; model load "
    "excluded)";

// time.perf_counter()'s clock.
double perfCounter() {
    // Only differences between these readings are used, so the clock's epoch does not matter.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ------------------------------------------------------------ render clock

struct RenderClock {
    // t0 is stamped once, at the first audio chunk. t1 is stamped at every frame, so after the
    // render it holds the last frame's time.
    std::optional<double> t0, t1;
    long long n = 0;

    void frame() {
        t1 = perfCounter();
        ++n;
    }

    py::object stats() const {
        if (!t0 || !t1 || n == 0) return py::none();
        double span = *t1 - *t0;
        // The span is floored at 1e-9 s so the rate never divides by zero. For example, 250 frames
        // over 10.0 s give RenderStats(250, 10.0, 25.0).
        if (span < 1e-9) span = 1e-9;
        return global("RenderStats")(n, span, double(n) / span);
    }
};

// Passes the items of an iterable on and stamps the clock's start at the first.
class ClockChunks : public Step {
public:
    ClockChunks(py::object clock, py::object iterable) : clock_(std::move(clock)), iterable_(std::move(iterable)) {}

    py::object resume(py::handle) override {
        if (!it_) {
            it_ = py::reinterpret_steal<py::object>(PyObject_GetIter(iterable_.ptr()));
            if (!it_) throw py::error_already_set();
        }
        py::object item = py::reinterpret_steal<py::object>(PyIter_Next(it_.ptr()));
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        RenderClock& c = clock_.cast<RenderClock&>();
        // Only the first chunk stamps the start; later chunks leave t0 as it is.
        if (!c.t0) c.t0 = perfCounter();
        return item;
    }

private:
    py::object clock_, iterable_, it_;
};

// ------------------------------------------------------------------ avatar

struct Avatar {
    py::object engine, engineId;
    bool closed = false;
    py::object renderStats = py::none();
    // The absolute path the avatar was opened from (None when it was built
    // directly), so that writing a render never replaces the avatar's files.
    py::object source = py::none();
    // The render that is streaming from the engine, if any: a second one
    // would drive the same engine and break both.
    const void* rendering = nullptr;

    Avatar() = default;
    Avatar(const Avatar&) = delete;
    Avatar& operator=(const Avatar&) = delete;
    // Instances of this module's classes are freed without a finaliser
    // call, so deletion releases the engine here.
    ~Avatar() {
        // An avatar that is already closed, or was never given an engine, has nothing to release.
        // The pending Python error is saved and restored around finalise so that releasing during
        // deletion cannot clobber it.
        if (closed || !engine) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        finalise();
        PyErr_Restore(type, value, tb);
    }

    void release() {
        if (closed) return;
        // The avatar is marked closed before close() is called, so a close that raises is not
        // retried and later calls do nothing.
        closed = true;
        engine.attr("close")();
    }

    // __del__: releases; an ordinary error is dropped.
    void finalise() {
        try {
            release();
        } catch (py::error_already_set& e) {
            // Bare BaseExceptions such as KeyboardInterrupt are reported as unraisable, because
            // nothing can be raised from here; ordinary errors are dropped.
            if (!isOrdinary(e)) e.discard_as_unraisable("vantorix._open.Avatar.__del__");
        }
    }
};

// The engine errors of one render, imported when it starts.
struct EngineErrors {
    py::object failed, unavailable, borrow;
};

bool isA(py::handle err, py::handle cls) {
    const int r = PyObject_IsInstance(err.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The public error for what a render raised; raises it (or `err` itself when
// it passes through unchanged).
[[noreturn]] void mapRenderError(const EngineErrors& e, py::object err) {
    // GeneratorExit and public AvatarErrors pass unchanged. Engine unavailable becomes
    // NotSupported, and engine failed or borrow unavailable become Failed, using the error's first
    // argument and detail. Any other Exception becomes Failed as "the render stopped". A bare
    // BaseException is raised as it came.
    if (isA(err, PyExc_GeneratorExit) || isA(err, global("AvatarError"))) raiseError(err);
    const char* cls = nullptr;
    if (isA(err, e.unavailable))
        cls = "NotSupported";
    else if (isA(err, e.failed) || isA(err, e.borrow))
        cls = "Failed";
    if (cls) raiseFromNone(refuse(cls, err.attr("args")[py::int_(0)], err.attr("detail")), err);
    if (isA(err, PyExc_Exception)) raiseFromNone(refuse("Failed", "the render stopped", err), err);
    raiseError(err);
}

// The body of Avatar._render_frames, from one frame to the next.
class RenderFrames : public Step {
public:
    RenderFrames(py::object avatar, py::object audio) : avatar_(std::move(avatar)), audio_(std::move(audio)) {}

    py::object resume(py::handle) override {
        // The start runs once, at the first resume. If it fails, finish drops any claim this
        // render took, and start's errors are raised without mapping.
        if (!started_) {
            started_ = true;
            try {
                start();
            } catch (...) {
                finish();
                throw;
            }
        }
        try {
            // PyIter_Next's null means the stream is exhausted unless an error is set.
            if (!it_) {
                it_ = py::reinterpret_steal<py::object>(PyObject_GetIter(frames_.ptr()));
                if (!it_) throw py::error_already_set();
            }
            py::object frame = py::reinterpret_steal<py::object>(PyIter_Next(it_.ptr()));
            if (frame) {
                ++delivered_;
                if (clockPtr_)
                    clockPtr_->frame();
                else
                    clock_.attr("frame")();
                return frame;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            // done_ is set first, so an error from the stats or logging below is mapped without
            // interrupting an engine whose stream has already ended.
            done_ = true;
            finish();
            // Every exhausted render replaces the avatar's stats, with None when no chunk or no
            // frame was seen.
            py::object stats = clock_.attr("stats")();
            avatar().renderStats = stats;
            if (!stats.is_none())
                global("_log").attr("info")(kLogLine, stats.attr("frames"), stats.attr("render_seconds"),
                                            stats.attr("render_fps"));
        } catch (py::error_already_set& e) {
            failed(e.value());
        }
        try {
            // This runs only after the stream was exhausted. An error from countCheck or
            // `_expected_frames` goes through the same mapping.
            countCheck();
        } catch (py::error_already_set& e) {
            mapRenderError(errors_, e.value());
        }
        return py::object();
    }

    // An error thrown in at the yield (close(), throw(), the finaliser) ends
    // the stream like one raised by the adapter.
    py::object thrown(py::handle exc) override { failed(py::reinterpret_borrow<py::object>(exc)); }

    // The step is deleted together with its `_Step` handle. Calling finish here drops a claim that
    // is still held, and does nothing when the claim was already dropped.
    ~RenderFrames() override {
        try {
            finish();
        } catch (...) {  // a destructor throws nothing
        }
    }

private:
    Avatar& avatar() { return avatar_.cast<Avatar&>(); }

    // This render no longer drives the engine.
    void finish() {
        // The claim is cleared only when this render holds it, so a render refused as busy never
        // frees the one that is running.
        if (started_ && avatar().rendering == this) avatar().rendering = nullptr;
    }

    void start() {
        // A closed avatar is refused before the busy check, and both refusals happen before the
        // claim is taken.
        if (avatar().closed) raiseError(global("Failed")("this avatar is closed"));
        if (avatar().rendering) raiseError(global("Failed")(kBusy));
        // The avatar is claimed before the imports and the engine call below, so their failures
        // reach finish in resume's catch, which drops the claim again.
        avatar().rendering = this;
        errors_.failed = fromImport("vantorix._session", "EngineFailed");
        errors_.unavailable = fromImport("vantorix._session", "EngineUnavailable");
        errors_.borrow = fromImport("vantorix._borrow", "BorrowUnavailable");
        // The clip feeds both the audio chunks and, once the stream ends, the expected frame
        // count.
        clip_ = global("_whole_clip")(audio_);
        clock_ = global("_RenderClock")();
        // The clock's own type is stamped directly; anything else through its methods.
        if (Py_TYPE(clock_.ptr()) == reinterpret_cast<PyTypeObject*>(py::type::of<RenderClock>().ptr()))
            clockPtr_ = &clock_.cast<RenderClock&>();
        // The clock starts only when the engine pulls the first chunk, so time before the engine
        // pulls audio is not counted.
        frames_ = avatar().engine.attr("frames")(clock_.attr("chunks")(global("_chunks")(audio_, clip_)));
    }

    // The stream ended without being exhausted: interrupt the engine, then
    // map the error in flight (or the interrupt's own, which replaces it).
    [[noreturn]] void failed(py::object err) {
        finish();
        // The engine is interrupted once, and only if its stream was not exhausted. If interrupt()
        // raises, that error is mapped instead, with the original as its context.
        if (!done_) {
            done_ = true;
            try {
                avatar().engine.attr("interrupt")();
            } catch (py::error_already_set& e2) {
                py::object err2 = e2.value();
                if (err2.ptr() != err.ptr()) PyException_SetContext(err2.ptr(), Py_NewRef(err.ptr()));
                mapRenderError(errors_, err2);
            }
        }
        mapRenderError(errors_, err);
    }

    void countCheck() {
        py::object engine = avatar().engine;
        // `frames_per_second` is optional, and None is passed on to `_expected_frames` when it is
        // missing.
        py::object fps = py::getattr(engine, "frames_per_second", py::none());
        py::object expected = global("_expected_frames")(clip_, fps);
        const py::int_ delivered(delivered_);
        if (expected.is_none()) {
            // With no expected count, only a render with zero frames is refused.
            if (delivered_ == 0) raiseNoFrames();
            return;
        }
        py::object frac = global("_SHORT_FRAC");
        // The tolerance is max(2, int(expected * _SHORT_FRAC)). For 250 expected frames at 0.02
        // the tolerance is 5, so 244 frames fail and 245 pass. For 50 expected frames the
        // tolerance is 2, so the floor is 48.
        py::object tol = py::module_::import("builtins").attr("max")(2, py::int_(expected * frac));
        py::object floor = expected - tol;
        if (!(delivered < floor)) return;
        // Zero frames gets its own message even when an expected count exists.
        if (delivered_ == 0) raiseNoFrames();
        py::str message = py::str("that render stopped early \u2014 {} frames came out of the {} this audio should "
                                  "produce, so the video would be short. Render it again.")
                              .format(delivered, expected);
        py::str detail =
            py::str("engine={} delivered {} frames, expected >= {} (audio implies {} at {} fps); the render ended on: {}")
                .format(avatar().engineId, delivered, floor, expected,
                        py::getattr(engine, "frames_per_second", py::str("?")),
                        py::getattr(engine, "stop_reason", py::str("not recorded")));
        // This is raised inside countCheck, caught in resume and passed through mapRenderError.
        raiseError(refuse("Failed", message, detail));
    }

    [[noreturn]] void raiseNoFrames() {
        py::str detail = py::str("engine={} delivered 0 frames").format(avatar().engineId);
        raiseError(refuse("Failed", kNoFrames, detail));
    }

    py::object avatar_, audio_, clip_, clock_, frames_, it_;
    RenderClock* clockPtr_ = nullptr;
    EngineErrors errors_;
    long long delivered_ = 0;
    bool started_ = false, done_ = false;
};

}  // namespace

void noteSource(py::handle avatar, py::handle source) {
    if (!py::isinstance<Avatar>(avatar)) return;
    // The absolute path is taken at open time, so a later change of working directory does not
    // alter it.
    avatar.cast<Avatar&>().source = py::module_::import("os").attr("path").attr("abspath")(source);
}

void registerRender(py::module_& m) {
    // This value is read through the module global at each count check.
    m.attr("_SHORT_FRAC") = 0.02;
    m.attr("_log") = py::module_::import("logging").attr("getLogger")("vantorix");
    py::list fields;
    for (const char* f : {"frames", "render_seconds", "render_fps"}) fields.append(f);
    // `module=` makes RenderStats report this module as its `__module__`.
    m.attr("RenderStats") = py::module_::import("collections").attr("namedtuple")(
        "RenderStats", fields, py::arg("module") = m.attr("__name__"));
    m.attr("RenderStats").attr("__doc__") =
        "Statistics of a render: frames delivered, seconds from the first audio chunk handed to the engine to the "
        "last frame, and their quotient.";

    py::class_<RenderClock>(m, "_RenderClock", "Times one render: first audio chunk to last frame.")
        .def(py::init<>())
        .def_readwrite("_t0", &RenderClock::t0)
        .def_readwrite("_t1", &RenderClock::t1)
        .def_readwrite("_n", &RenderClock::n)
        .def(
            "chunks",
            [](py::object self, py::object it) {
                return makeGenerator(std::make_unique<ClockChunks>(std::move(self), std::move(it)), "chunks");
            },
            py::arg("it"), "Passes the items of `it` on, stamping the start at the first.")
        .def("frame", &RenderClock::frame, "Stamps and counts one frame.")
        .def("stats", &RenderClock::stats, "The render's RenderStats, or None before a chunk and a frame.");

    // Docstrings as written, without a generated signature line in front.
    py::options options;
    // The option holds for the rest of this function, so it covers Avatar's methods but not the
    // `_RenderClock` methods above.
    options.disable_function_signatures();
    py::class_<Avatar>(m, "Avatar", "An open avatar.  Get one from :func:`vantorix.open`.")
        .def(py::init([](py::object engine, py::object engineId) {
                 auto a = std::make_unique<Avatar>();
                 a->engine = std::move(engine);
                 a->engineId = std::move(engineId);
                 return a;
             }),
             py::arg("engine"), py::arg("engine_id"))
        .def_readwrite("_engine", &Avatar::engine)
        .def_readwrite("_engine_id", &Avatar::engineId)
        .def_readwrite("_closed", &Avatar::closed)
        .def_readwrite("_render_stats", &Avatar::renderStats)
        .def_property_readonly(
            "_source", [](const Avatar& a) { return a.source; },
            "The absolute path the avatar was opened from, or None.")
        .def(
            "render",
            [](py::object self, py::object audio, py::object outMp4) -> py::object {
                // Without out_mp4 the frame generator is returned. With it, `_write` from
                // vantorix.__main__ is imported at each call and given out_mp4 as text.
                if (outMp4.is_none()) return self.attr("_render_frames")(audio);
                py::object write = fromImport("vantorix.__main__", "_write");
                return write(self, audio, py::str(outMp4));
            },
            py::arg("audio"), py::arg("out_mp4") = py::none(),
            "Yield the frames for ``audio``, or, with ``out_mp4=``, write them to an MP4.\n\n"
            "``audio`` is 16 kHz mono speech: PCM bytes (s16le), an int16 or float array, an audio file path, or an\n"
            "iterable of such pieces.  The frames come as the engine makes them.  With ``out_mp4`` the frames are\n"
            "written to that file instead (with the speech when ``audio`` is a file) and the frame count is returned.")
        .def(
            "_render_frames",
            [](py::object self, py::object audio) {
                return makeGenerator(std::make_unique<RenderFrames>(std::move(self), std::move(audio)),
                                     "_render_frames");
            },
            py::arg("audio"), "The frame generator of a render.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](Avatar& a, py::args) {
                a.release();
                // Returning False lets an error raised inside the with block propagate.
                return false;
            })
        .def("__del__", [](Avatar& a) {
            try {
                a.release();
            } catch (py::error_already_set& e) {
                // Ordinary errors from closing are swallowed; any other error propagates out of
                // `__del__`.
                if (!isOrdinary(e)) throw;
            }
        })
        .def("_release", &Avatar::release, "Closes the engine, once.");
}

}  // namespace vantorix_open
