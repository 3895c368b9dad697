// The host process: command line, the run set-up, and the step and frame
// protocol over standard input and output (a READY line; steps of float32
// samples in, frame records and end markers out).
#include <cstring>

#include "tflhost.h"

namespace tflhost {
namespace {

// Header words: all ones ends an utterance, all ones minus one resets, and anything above 2^24
// samples (64 MiB of float32) counts as desync.
constexpr uint32_t kEndOfUtterance = 0xFFFFFFFFu, kReset = 0xFFFFFFFEu, kMaxStep = 1u << 24;

py::object readExact(const py::object& n) {
    py::object data = self().attr("_IN").attr("read")(n);
    // A short read, including end of input, yields None. serve treats that as end of input and
    // exits with status 0.
    if (data.is_none() || py::len(data) == 0 || py::len(data) < n.cast<size_t>()) return py::none();
    return data;
}

void writeFrame(const py::object& idx, const py::object& rgb) {
    py::object out = self().attr("_OUT");
    const int32_t i = idx.cast<int32_t>();
    char le[4];
    // The index is written little-endian whatever the host order, so 1 goes out as 01 00 00 00.
    for (int k = 0; k < 4; ++k) le[k] = static_cast<char>((static_cast<uint32_t>(i) >> (8 * k)) & 0xFF);
    out.attr("write")(py::bytes(le, 4));
    out.attr("write")(rgb);
}

void emit(const py::object& frames) {
    py::object m = self();
    // The writer is looked up on the module, so frames go through whatever write_frame the module
    // holds.
    py::object write = m.attr("write_frame");
    bool any = false;
    for (py::handle pair : frames) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
        write(p[0], p[1]);
        any = true;
    }
    // One flush per batch, and none when the batch was empty.
    if (any) m.attr("_OUT").attr("flush")();
}

int serve(const py::object& renderer, const py::object& chain, const py::object& nm) {
    py::object m = self();
    py::module_ np = py::module_::import("numpy");
    py::object clock = py::module_::import("time").attr("perf_counter");
    py::dict hello;
    hello["fps"] = m.attr("FPS");
    hello["width"] = m.attr("FW");
    hello["height"] = m.attr("FH");
    hello["sample_rate"] = m.attr("SR");
    // A renderer without a cc attribute reports "color": null.
    hello["color"] = m.attr("color_descriptor")(py::getattr(renderer, "cc", py::none()));
    // Compact separators and ASCII escapes keep the READY line to one line of plain ASCII.
    py::str json = py::module_::import("json").attr("dumps")(hello, py::arg("separators") = py::make_tuple(",", ":"),
                                                            py::arg("ensure_ascii") = true);
    m.attr("_OUT").attr("write")((py::str("READY ") + json + py::str("\n")).attr("encode")("utf-8"));
    m.attr("_OUT").attr("flush")();
    elogItems(py::make_tuple(py::str("ready {}x{} @{}fps  model={}").format(m.attr("FW"), m.attr("FH"), m.attr("FPS"), nm)));
    double lastRtfLog = clock().cast<double>();
    const long long spc = m.attr("SPC").cast<long long>();
    for (;;) {
        py::object hdr = m.attr("read_exact")(4);
        if (hdr.is_none()) break;
        const std::string_view h = py::bytes(hdr);
        uint32_t word = 0;
        std::memcpy(&word, h.data(), 4);  // little-endian host
        if (word == kEndOfUtterance) {
            // Frames still held by the renderer are written first, then the four-byte end marker,
            // flushed so the reader sees the whole utterance.
            m.attr("emit")(renderer.attr("flush_chunks")());
            m.attr("_OUT").attr("write")(py::bytes("\xFF\xFF\xFF\xFF", 4));
            m.attr("_OUT").attr("flush")();
            continue;
        }
        if (word == kReset) {
            // A reset writes nothing to the output.
            renderer.attr("reset")();
            continue;
        }
        // Tested before the payload is read, so a garbage length never triggers a huge read; exit
        // status 1.
        if (word > kMaxStep) {
            elogItems(py::make_tuple(py::str("bad step size {} \u2014 protocol desync").format(word)));
            return 1;
        }
        // A zero-length step still reaches the renderer once with an empty array, because the
        // do-while loop runs at least once.
        py::object pcm = np.attr("empty")(0, np.attr("float32"));
        if (word > 0) {
            // 4 bytes per float32 sample. A truncated payload ends the loop like a closed input.
            py::object data = m.attr("read_exact")(4 * static_cast<long long>(word));
            if (data.is_none()) break;
            pcm = np.attr("frombuffer")(data, py::arg("dtype") = np.attr("float32"));
        }
        // A long step goes to the renderer in slices of at most one steady
        // chunk, each slice's frames written as they complete: the same bytes
        // in the same order as one feed, with memory bounded by two chunks.
        const long long total = static_cast<long long>(word);
        long long at = 0;
        do {
            // With SPC 640 and a 1600-sample step, the slices are [0,640), [640,1280) and
            // [1280,1600).
            const long long upto = std::min(total, at + spc);
            renderer.attr("feed")(pcm.attr("__getitem__")(py::slice(at, upto, 1)));
            m.attr("emit")(renderer.attr("ready_chunks")());
            at = upto;
        } while (at < total);
        const double now = clock().cast<double>();
        // Logged at most once per 5 seconds, checked only after a step. If rtf() returns None the
        // timer is not reset, so the next step tries again.
        if (now - lastRtfLog > 5.0) {
            py::object rtf = renderer.attr("rtf")();
            if (!rtf.is_none()) {
                const double wall = renderer.attr("_c_wall").cast<double>();
                const long long n = renderer.attr("_c_n").cast<long long>();
                // wall/n is the mean wall time per chunk, and max(n,1) avoids dividing by zero.
                // STEADY_PX divided by that gives the reported rate.
                const double fps = m.attr("STEADY_PX").cast<double>() / (wall / static_cast<double>(std::max(n, 1LL)));
                elogItems(py::make_tuple(py::str("rtf={:.3f} chunks={} fps={:.1f}").format(rtf, n, fps)));
                lastRtfLog = now;
            }
        }
    }
    elogItems(py::make_tuple(py::str("stdin closed \u2014 exiting")));
    return 0;
}

py::object run(const py::object& bundle, const py::object& engine, const py::object& threadsObj) {
    py::object m = self();
    py::object threads = threadsObj;
    elogItems(py::make_tuple(py::str("warming up identity={} threads={} ...").format(py::str(bundle), threads)));
    py::tuple loaded = m.attr("load_bundle")(bundle, engine);
    py::object paths = loaded[0], nm = loaded[1], canon = loaded[2];
    // The result is (ColorCorrect or None, reason). The reason is always logged, and a None
    // correction is passed to Renderer as it is.
    py::tuple colour = m.attr("load_color_correct")(bundle);
    elogItems(py::make_tuple(colour[1]));
    // With two or more model paths the thread count is recomputed by default_threads, and logged
    // only when it changes.
    if (py::len(paths) >= 2) {
        py::object capped = m.attr("default_threads")(py::len(paths), threads);
        if (!capped.equal(threads)) {
            elogItems(py::make_tuple(py::str("2-interpreter split: threads {} -> {} (<= cores/2)").format(threads, capped)));
            threads = capped;
        }
    }
    py::object chain = m.attr("LitertChain")(paths, canon, threads);
    py::object renderer = m.attr("Renderer")(chain, colour[0]);
    return m.attr("_serve")(renderer, chain, nm);
}

py::object hostMain(const py::object& argvObj) {
    py::object m = self();
    const py::list argv(argvObj);
    py::str bundle("");
    py::object engine = py::none();
    py::object threads = py::int_(0);
    const size_t n = py::len(argv);
    // render-stream is skipped wherever it appears, and the first argument not starting with "-"
    // becomes the bundle. Unknown options, and --engine or --threads given without a value, are
    // ignored.
    for (size_t i = 1; i < n;) {
        py::str a = py::str(argv[i]);
        if (a.equal(py::str("render-stream"))) {
            i += 1;
        } else if (a.equal(py::str("--engine")) && i + 1 < n) {
            engine = argv[i + 1];
            i += 2;
        } else if (a.equal(py::str("--threads")) && i + 1 < n) {
            // int() raises ValueError for a non-integer thread count, which propagates out of
            // main.
            threads = py::module_::import("builtins").attr("int")(argv[i + 1]);
            i += 2;
        } else {
            if (py::len(a) && !a.attr("startswith")("-").cast<bool>() && py::len(bundle) == 0) bundle = a;
            i += 1;
        }
    }
    if (py::len(bundle) == 0) {
        // Without a bundle: a usage line and exit status 2.
        elogItems(py::make_tuple(py::str("usage: render_stream_tflhost render-stream <bundle> [--engine <dir|.engine>] [--threads N]")));
        return py::int_(2);
    }
    // Normalised with 1 as the first argument here; _run may cap it again once the number of model
    // paths is known.
    threads = m.attr("default_threads")(1, threads);
    return m.attr("_run")(bundle, engine, threads);
}

}  // namespace

void registerHost(py::module_& m) {
    m.def("read_exact", &readExact, py::arg("n"), "read_exact(n)\n\nExactly n bytes of standard input, or None.");
    m.def("write_frame", &writeFrame, py::arg("idx"), py::arg("rgb"), "write_frame(idx, rgb)\n\nOne frame record.");
    m.def("emit", &emit, py::arg("frames"), "emit(frames)\n\nFrame records of (index, bytes) pairs, flushed once.");
    m.def("_serve", &serve, py::arg("renderer"), py::arg("chain"), py::arg("nm"),
          "_serve(renderer, chain, nm)\n\nThe READY line and the step loop; the exit status.");
    m.def("main", &hostMain, py::arg("argv"), "main(argv)\n\nThe render host's entry: the exit status.");
    m.def("_run", &run, py::arg("bundle"), py::arg("engine"), py::arg("threads"),
          "_run(bundle, engine, threads)\n\nLoads the bundle, builds the chain and renderer, serves.");
    // The console script render_stream_tflhost: an extension module cannot
    // run as the main program, so the package installs this entry instead.
    m.def("_script", [] { return self().attr("main")(py::module_::import("sys").attr("argv")); },
          "_script()\n\nmain(sys.argv), for the render_stream_tflhost command.");
}

}  // namespace tflhost
