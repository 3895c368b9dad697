// The chunked renderer: windows of 44,000 samples, time-shortened to 35,200,
// encoded into 14 tokens; 6 latent steps for chunk 0 (tokens 0-5), 8 for
// every later chunk (tokens 6-13); four decoded frames a latent, converted to
// RGB888 and handed out as (index, read-only view) pairs. Also the bundle's
// colour-correction member.
#include "members.h"

namespace tflhost {
namespace {

// Per-utterance state. pcm is the _SlidingPCM object, and buf, bufBase, fedSamples and compaction
// mirror it. ci is the next chunk to run and pxFrame the next output frame index. hist and prevLat
// carry latent state from one chunk to the next, and cWall and cN hold the timing totals behind
// rtf.
struct Renderer {
    py::object chain, cc, rgbThreads, pcm, buf;
    long long bufBase = 0, fedSamples = 0, compaction = 0, ci = 0, pxFrame = 3, cN = 0;
    py::object hist, prevLat;
    double cWall = 0.0;
};

// Reads a module-level integer by name on every call, so a changed module attribute takes effect
// on its next use.
long long constant(const char* name) { return self().attr(name).cast<long long>(); }

// First absolute sample of chunk ci's window. Chunks 0 and 1 both start at 0, and each later chunk
// moves STEADY_PX frames of SPF samples further; e.g. ci = 3 starts at 2 * STEADY_PX * SPF.
long long windowStart(long long ci) { return (ci <= 1 ? 0 : (ci - 1) * constant("STEADY_PX")) * constant("SPF"); }

// Samples that must have been fed before chunk ci can run: the smaller of the window's end and the
// end of chunk ci at SPC samples a chunk.
long long need(long long ci) {
    return std::min(windowStart(ci) + constant("WIN_SAMPLES"), (ci + 1) * constant("SPC"));
}

// Must follow every append or discard, because window() and readyChunks read buf, bufBase and
// fedSamples from the struct, not from pcm.
void syncAudio(Renderer& r) {
    r.buf = r.pcm.attr("live");
    r.bufBase = r.pcm.attr("base").cast<long long>();
    r.fedSamples = r.pcm.attr("fed").cast<long long>();
    r.compaction = r.pcm.attr("moved_samples").cast<long long>();
}

// Starts a new utterance: fresh audio store, chunk 0, new latent history, no previous latent,
// frame index back to 3 and timing cleared. chain, cc and rgbThreads are kept.
void reset(Renderer& r) {
    r.pcm = self().attr("_SlidingPCM")();
    syncAudio(r);
    r.ci = 0;
    r.hist = r.chain.attr("new_hist")();
    r.prevLat = py::none();
    r.pxFrame = 3;
    r.cWall = 0.0;
    r.cN = 0;
}

// Always returns WIN_SAMPLES float32 values. The fed part of the window is copied from buf at
// positions shifted by bufBase, and the rest stays zero, so a window past the fed audio is
// zero-padded.
py::object window(const Renderer& r, long long ci) {
    const long long win = constant("WIN_SAMPLES");
    const long long s = windowStart(ci);
    const long long e = std::min({s + win, (ci + 1) * constant("SPC"), r.fedSamples});
    py::module_ np = py::module_::import("numpy");
    py::object out = np.attr("zeros")(win, np.attr("float32"));
    if (e > s) {
        // The window reaches back into samples trimAudio has already discarded, which cannot be
        // rebuilt.
        if (s < r.bufBase) {
            PyErr_SetString(PyExc_RuntimeError, "consumed audio context requested");
            throw py::error_already_set();
        }
        py::object slice = py::module_::import("builtins").attr("slice");
        out.attr("__setitem__")(slice(0, e - s), r.buf.attr("__getitem__")(slice(s - r.bufBase, e - r.bufBase)));
    }
    return out;
}

py::list processChunk(Renderer& r, long long ci) {
    py::object m = self();
    py::object clock = py::module_::import("time").attr("perf_counter");
    const double t0 = clock().cast<double>();
    const long long lat = ci == 0 ? constant("CHUNK0_LAT") : constant("STEADY_LAT");
    const long long offset = ci == 0 ? 0 : 6;
    py::object tempo = m.attr("tempo_wsola")(window(r, ci));
    // Scales the time-shortened audio in place by 3 before encoding.
    tempo.attr("__imul__")(3.0);
    py::object atok = r.chain.attr("run_tok")(r.chain.attr("run_enc")(tempo));
    py::list lats;
    for (long long i = 0; i < lat; ++i) {
        // Each step reads hist and its token, and the new latent is shifted into hist before the
        // next step, so the steps must run in order.
        py::object latent = r.chain.attr("run_step")(r.hist, atok.attr("__getitem__")(offset + i));
        r.chain.attr("shift_hist")(r.hist, latent);
        lats.append(latent);
    }
    // The decoder inputs use this chunk's latents and the last latent of the previous chunk (None
    // for chunk 0). prevLat is replaced only afterwards, ready for the next chunk.
    py::tuple built = m.attr("build_dec_inputs")(lats, lat, r.prevLat);
    py::object frames = r.chain.attr("run_dec_frames")(built[0], built[1]);
    r.prevLat = lats[lat - 1];
    py::object rgb = m.attr("px_to_rgb888_chunk")(frames, r.cc, r.rgbThreads);
    // Made read-only because the memoryviews handed out below alias rows of this array rather than
    // copying them.
    rgb.attr("flags").attr("writeable") = false;
    const long long n = py::len(frames);
    py::object flat = rgb.attr("reshape")(n, constant("FH") * constant("FW") * 3);
    py::object memoryview = py::module_::import("builtins").attr("memoryview");
    py::list out;
    for (long long j = 0; j < n; ++j) {
        py::object view = memoryview(flat.attr("__getitem__")(j));
        // Chunk 0's first frame is emitted 1 + PRESENT_DELAY_FRAMES times, each with its own index
        // but the same view; e.g. a delay of 2 on a fresh renderer gives indices 3, 4 and 5 for
        // that frame.
        const long long repeat = (ci == 0 && j == 0) ? 1 + constant("PRESENT_DELAY_FRAMES") : 1;
        for (long long k = 0; k < repeat; ++k) out.append(py::make_tuple(r.pxFrame++, view));
    }
    // Wall time from the start of the chunk up to here accumulates for rtf.
    r.cWall += clock().cast<double>() - t0;
    r.cN += 1;
    return out;
}

void trimAudio(Renderer& r) {
    // Runs after ci has advanced, so only samples before the next chunk's window start are
    // dropped; syncAudio then picks up the new base.
    r.pcm.attr("discard_before")(windowStart(r.ci));
    syncAudio(r);
}

py::list readyChunks(Renderer& r) {
    py::list out;
    // Runs as many chunks as the fed audio allows, possibly none, and returns all their frames in
    // order.
    while (r.fedSamples >= need(r.ci)) {
        for (py::handle f : processChunk(r, r.ci)) out.append(f);
        r.ci += 1;
        trimAudio(r);
    }
    return out;
}

// Integer division rounding toward minus infinity, as Python's // does. E.g. floorDiv(-7, 2): C++
// gives -3 with remainder -1 and the signs differ, so the result is -4.
long long floorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

py::list flushChunks(Renderer& r) {
    const long long spf = constant("SPF");
    // Index of the last frame touched by fed audio, ceil(fedSamples / SPF) - 1; it is -1 when
    // nothing was fed.
    const long long last = floorDiv(r.fedSamples + spf - 1, spf) - 1;
    // Chunks to finish: ceil((last + 12) / 32), at least 1. E.g. last = -1 gives 42 / 32 = 1 and
    // last = 100 gives 143 / 32 = 4. Chunks up to index end - 1 then run even when their windows
    // are not fully fed.
    const long long end = std::max(1LL, floorDiv(last + 12 + 31, 32));
    py::list out;
    while (r.ci < end) {
        for (py::handle f : processChunk(r, r.ci)) out.append(f);
        r.ci += 1;
        trimAudio(r);
    }
    return out;
}

py::object rtf(const Renderer& r) {
    if (r.cN == 0) return py::none();
    // Seconds of video one steady chunk covers. The result is the average wall time per chunk
    // (chunk 0 included) over that, so values below 1 are faster than real time; it is None before
    // any chunk.
    const double chunkSeconds = static_cast<double>(constant("STEADY_PX")) / static_cast<double>(constant("FPS"));
    return py::float_((r.cWall / static_cast<double>(r.cN)) / chunkSeconds);
}

// Returns (ColorCorrect or None, one report line). An unreadable or unparsable member only yields
// a report; only exceptions outside Exception, such as KeyboardInterrupt, propagate.
py::tuple loadColorCorrect(const py::object& bundle) {
    py::object m = self();
    const py::str prefix = m.attr("COLOR_LOG_PREFIX");
    if (!m.attr("_color_enabled")().cast<bool>())
        return py::make_tuple(py::none(), py::str("{} DISABLED by {}=0 \u2014 the frames are the RAW model output and will NOT "
                                                  "match a live session's colours. This switch exists to isolate the "
                                                  "renderer for measurement; it is not a serving mode.")
                                              .format(prefix, m.attr("COLOR_ENV")));
    auto notApplied = [&](const py::object& why) {
        return py::make_tuple(py::none(), py::str("{} NOT APPLIED \u2014 {}. The frames are the raw model output. A container "
                                                  "carries the correction only if its producer packed one, so this says "
                                                  "nothing about whether the identity HAS one; it is not an error and the "
                                                  "render proceeds.").format(prefix, why));
    };
    // The correction is optional: a member that cannot be read or parsed,
    // for whatever reason, is reported and the bundle served without it.
    py::str source = py::str("{}!{}").format(py::str(bundle), m.attr("COLOR_MEMBER"));
    py::tuple parsed;
    try {
        const auto found = locateMember(bundle, py::make_tuple(m.attr("COLOR_MEMBER")));
        // A missing member reaches the parser as None. Its result is read below as (correction or
        // None, reason text).
        py::object raw = found ? py::object(readMember(*found, kJsonLimit)) : py::none();
        parsed = m.attr("parse_color_correct")(raw, py::arg("source") = source);
    } catch (const MemberRefused& e) {
        return notApplied(py::str("{} could not be read ({})").format(m.attr("COLOR_MEMBER"), e.what()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return notApplied(py::str("{} could not be read ({}: {})").format(m.attr("COLOR_MEMBER"), e.type().attr("__name__"), e.value()));
    }
    if (parsed[0].is_none()) return notApplied(parsed[1]);
    return py::make_tuple(parsed[0], py::str("{} APPLIED \u2014 {}").format(prefix, parsed[0].attr("describe")()));
}

}  // namespace

void registerRenderer(py::module_& m) {
    py::class_<Renderer>(m, "Renderer", "The chunked renderer of one utterance of streamed speech.")
        .def(py::init([](py::object chain, py::object cc) {
                 Renderer r;
                 r.chain = std::move(chain);
                 r.cc = std::move(cc);
                 // The conversion thread count is resolved once, at construction.
                 r.rgbThreads = self().attr("rgb_threads")();
                 reset(r);
                 return r;
             }),
             py::arg("chain"), py::arg("cc") = py::none())
        .def_readwrite("chain", &Renderer::chain)
        .def_readwrite("cc", &Renderer::cc)
        .def_readwrite("rgb_threads", &Renderer::rgbThreads)
        .def_readwrite("_pcm", &Renderer::pcm)
        .def_readwrite("buf", &Renderer::buf)
        .def_readwrite("buf_base", &Renderer::bufBase)
        .def_readwrite("fed_samples", &Renderer::fedSamples)
        .def_readwrite("audio_compaction_samples", &Renderer::compaction)
        .def_readwrite("ci", &Renderer::ci)
        .def_readwrite("hist", &Renderer::hist)
        .def_readwrite("prev_lat", &Renderer::prevLat)
        .def_readwrite("px_frame", &Renderer::pxFrame)
        .def_readwrite("_c_wall", &Renderer::cWall)
        .def_readwrite("_c_n", &Renderer::cN)
        .def("reset", &reset)
        .def("feed", [](Renderer& r, const py::object& pcm) {
            // New samples become visible to need() and window() only once syncAudio refreshes the
            // mirrored counters.
            r.pcm.attr("append")(pcm);
            syncAudio(r);
        }, py::arg("pcm"))
        .def("ready_chunks", &readyChunks)
        .def("flush_chunks", &flushChunks)
        .def("rtf", &rtf)
        .def("_sync_audio", &syncAudio)
        .def_static("_need", &need, py::arg("ci"))
        .def("_window", &window, py::arg("ci"))
        .def("_process_chunk", &processChunk, py::arg("ci"))
        .def("_trim_audio", &trimAudio);
    m.def("load_color_correct", &loadColorCorrect, py::arg("bundle"),
          "load_color_correct(bundle)\n\n(ColorCorrect or None, one 'colour-correct:' report line).");
}

}  // namespace tflhost
