/*
 * Turns audio in the accepted forms (bytes-like PCM, int16 or float NumPy arrays, file paths, or
 * iterables of those) into mono s16le PCM bytes at kSampleRate. pcm converts one object; files go
 * through the ffmpeg command-line tool, limited to the file protocol and a demuxer whitelist drawn
 * from the tool's own listing, with PyAV taking over when the tool is absent. wholeClip decides
 * whether an input is one clip or an iterable of pieces, and the Chunks generator step yields the
 * whole clip once or each piece through pcm. Decoding failures surface as "Failed" refusals.
 */
#include "vantorix/_open/audio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vantorix/_open/common.h"
#include "vantorix/_open/generator.h"
#include "vantorix/_open/spawn.h"

namespace vantorix_open {

namespace {

constexpr const char* kUnreadable = "could not read that audio";

py::module_ os() { return py::module_::import("os"); }

// Objects of these types are taken as PCM already and only copied into bytes.
bool isBytesLike(py::handle o) { return PyBytes_Check(o.ptr()) || PyByteArray_Check(o.ptr()) || PyMemoryView_Check(o.ptr()); }

// pcm tests isBytesLike first, so a bytes path counts as PCM, never as a file name.
bool isPathLike(py::handle o) { return PyUnicode_Check(o.ptr()) || py::isinstance(o, os().attr("PathLike")); }

// Float samples clipped to [-1, 1], scaled by 32767 and truncated toward
// zero, all in the sample's own precision; NaN has no such value and gives 0.
template <typename F>
void floatToInt16(const F* in, size_t n, int16_t* out) {
    // x != x is true only for NaN. 0.5 gives 16383.5, truncated to 16383; −1.5 clips to −1 and
    // gives −32767, so −32768 never appears.
    for (size_t i = 0; i < n; ++i) {
        F x = in[i];
        if (x != x) {
            out[i] = 0;
            continue;
        }
        x = x < F(-1) ? F(-1) : (x > F(1) ? F(1) : x);
        out[i] = static_cast<int16_t>(x * F(32767.0));
    }
}

// The array is made C-contiguous, its buffer read as float32 or float64 by single, and byte length
// / item size samples written as int16 with the GIL released; the view is released on the error
// path as well.
py::object floatArrayPcm(py::module_ np, py::handle arr, bool single) {
    py::object c = np.attr("ascontiguousarray")(arr);
    Py_buffer view;
    if (PyObject_GetBuffer(c.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    const size_t n = static_cast<size_t>(view.len) / (single ? 4 : 8);
    py::object out = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n * 2)));
    if (!out) {
        PyBuffer_Release(&view);
        throw py::error_already_set();
    }
    auto* dst = reinterpret_cast<int16_t*>(PyBytes_AS_STRING(out.ptr()));
    {
        py::gil_scoped_release nogil;
        if (single)
            floatToInt16(static_cast<const float*>(view.buf), n, dst);
        else
            floatToInt16(static_cast<const double*>(view.buf), n, dst);
    }
    PyBuffer_Release(&view);
    return out;
}

// Declared ahead because fileToPcm falls back to it.
py::object decodeWithAv(py::handle path);

// The refusal of a file the tool could not decode: its error text, decoded
// as UTF-8 with replacements, cut to 300 characters.
[[noreturn]] void refuseToolError(const std::string& text) {
    py::object err = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"));
    if (!err) throw py::error_already_set();
    raiseError(refuse("Failed", kUnreadable, err[py::slice(0, 300, 1)]));
}

// Demuxers that read files or addresses other than the one named (playlists,
// concatenation and manifest formats, image sequences, sibling files, network
// sessions, scripts, devices): never used to read an audio file.
bool opensOtherFiles(const std::string& names) {
    // Each comma-separated name is compared whole, so an entry is refused if any one of its names
    // is listed: "hls,applehttp" is refused, "wav" passes.
    static const char* const kRefused[] = {"hls",     "applehttp", "concat",     "dash",        "imf",  "vobsub",
                                           "image2",  "sdp",       "rtsp",       "rtp",         "lavfi", "avisynth",
                                           "vapoursynth", "dvdvideo", "webm_dash_manifest"};
    size_t at = 0;
    for (;;) {
        const size_t comma = names.find(',', at);
        const std::string one = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        for (const char* r : kRefused)
            if (one == r) return true;
        if (comma == std::string::npos) return false;
        at = comma + 1;
    }
}

// The demuxer names of `available` (each an entry as libavformat names it,
// several names joined by commas) that read only the file named, joined by
// commas: the input's format whitelist.
std::string allowedFormats(const std::vector<std::string>& available) {
    // Entries are kept whole with all their names; empty and refused entries are dropped.
    std::string list;
    for (const std::string& names : available) {
        if (names.empty() || opensOtherFiles(names)) continue;
        if (!list.empty()) list += ',';
        list += names;
    }
    return list;
}

// The demuxer names of an "ffmpeg -demuxers" table.
std::vector<std::string> demuxerNames(const std::string& table) {
    // Lines up to the first one made only of spaces and dashes are header; after it, each row
    // whose first non-space character is D gives the word after its flags, so " D  wav  WAV /
    // WAVE" yields "wav". A name running to the line's end is taken whole.
    std::vector<std::string> names;
    bool body = false;
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        if (end == std::string::npos) end = table.size();
        const std::string line = table.substr(at, end - at);
        at = end + 1;
        if (!body) {  // the rows follow a line of dashes
            body = line.find('-') != std::string::npos && line.find_first_not_of(" -") == std::string::npos;
            continue;
        }
        // " D  name  description", " DE name  description"
        const size_t flags = line.find_first_not_of(' ');
        if (flags == std::string::npos || line[flags] != 'D') continue;
        const size_t gap = line.find(' ', flags);
        const size_t name = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
        if (name == std::string::npos) continue;
        names.push_back(line.substr(name, line.find(' ', name) - name));
    }
    return names;
}

// The format whitelist for the ffmpeg tool that PATH finds now, from its
// own demuxer table (remembered per PATH). A tool that cannot list them is
// refused as one that cannot decode; a missing tool gives an empty result
// with `missing` set.
std::string toolFormats(bool& missing) {
    // The cache key is PATH's value, so a changed PATH probes again; a missing tool is not cached
    // and is probed on every call.
    static std::map<std::string, std::string> known;  // touched with the GIL held
    const char* pathVar = std::getenv("PATH");
    const std::string key = pathVar ? pathVar : "";
    missing = false;
    if (auto it = known.find(key); it != known.end()) return it->second;
    const Captured r = runCaptured({"ffmpeg", "-hide_banner", "-nostdin", "-demuxers"});
    // ENOENT from the spawn means no ffmpeg on PATH; any other spawn failure raises OSError.
    if (r.spawnError == ENOENT) {
        missing = true;
        return {};
    }
    if (r.spawnError) raiseOSError(r.spawnError, "ffmpeg");
    if (r.status != 0) refuseToolError(r.err);
    std::string list = allowedFormats(demuxerNames(r.out));
    if (list.empty()) raiseError(refuse("Failed", kUnreadable, py::str("the ffmpeg tool lists no demuxer")));
    known[key] = list;
    return list;
}

constexpr const char* kOtherFiles =
    "that file is a playlist or another format that reads other files; only a file's own audio is decoded";

// The file through the ffmpeg tool, or PyAV when the tool is not installed.
// Either reads the named file alone: the file protocol only, and no demuxer
// that opens further files or addresses.
py::object fileToPcm(py::handle obj) {
    py::object path = os().attr("fspath")(obj);
    py::object text = PyUnicode_Check(path.ptr()) ? path : os().attr("fsdecode")(path);
    // A path that does not exist or is not a regular file raises FileNotFoundError before any tool
    // runs.
    if (!os().attr("path").attr("isfile")(path).cast<bool>()) {
        PyErr_SetObject(PyExc_FileNotFoundError, (py::str("no audio at ") + text).ptr());
        throw py::error_already_set();
    }
    // "file:" keeps a name that looks like a protocol or an option a file.
    const std::string arg = "file:" + os().attr("fsencode")(path).cast<std::string>();
    bool missing = false;
    const std::string formats = toolFormats(missing);
    if (missing) return decodeWithAv(text);
    // Input only through the file protocol and the whitelisted demuxers; output resampled to
    // kSampleRate, one channel, raw s16le on stdout, which becomes the result.
    const Captured r = runCaptured({"ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file",
                                    "-format_whitelist", formats, "-i", arg, "-ar", std::to_string(kSampleRate),
                                    "-ac", "1", "-f", "s16le", "-"});
    // The tool can vanish between the probe and this run; PyAV then decodes too.
    if (r.spawnError == ENOENT) return decodeWithAv(text);
    if (r.spawnError) raiseOSError(r.spawnError, "ffmpeg");
    // The tool's error text is what tells a demuxer outside the whitelist apart; it gets its own
    // refusal message.
    if (r.status != 0 && r.err.find("Format not on whitelist") != std::string::npos)
        raiseError(refuse("Failed", kUnreadable, py::str(kOtherFiles)));
    if (r.status != 0) refuseToolError(r.err);
    return py::bytes(r.out);
}

// Decodes under the same limits as the tool. A failed import of av, and any ordinary error while
// decoding, become "Failed" refusals; other errors propagate.
py::object decodeWithAv(py::handle path) {
    py::object av;
    try {
        av = py::module_::import("av");
    } catch (py::error_already_set& e) {
        if (!isOrdinary(e)) throw;
        raiseFromNone(refuse("Failed", kUnreadable, e.value()), e.value());
    }
    try {
        std::vector<std::string> available;
        for (py::handle name : av.attr("formats_available")) available.push_back(name.cast<std::string>());
        // Sorting keeps the whitelist independent of the order PyAV lists formats in.
        std::sort(available.begin(), available.end());
        py::dict options;
        options["protocol_whitelist"] = "file";
        options["format_whitelist"] = allowedFormats(available);
        py::object container = av.attr("open")(py::str("file:") + py::reinterpret_borrow<py::str>(path),
                                               py::arg("container_options") = options);
        py::object entered = container.attr("__enter__")();
        py::object resampler;
        py::list frames;
        // A with-block by hand: on an error __exit__ gets the exception before it is rethrown.
        try {
            resampler = av.attr("AudioResampler")(py::arg("format") = "s16", py::arg("layout") = "mono",
                                                  py::arg("rate") = kSampleRate);
            for (py::handle f : entered.attr("decode")(py::arg("audio") = 0)) frames.append(f);
        } catch (py::error_already_set& e) {
            py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(e.value()));
            container.attr("__exit__")(type, e.value(), e.trace());
            throw;
        }
        container.attr("__exit__")(py::none(), py::none(), py::none());
        // The trailing None makes resample flush the samples it still holds.
        frames.append(py::none());
        py::bytearray buf;
        for (py::handle f : frames) {
            py::object out = resampler.attr("resample")(f);
            // resample can return an empty list for a frame; those add nothing.
            if (!PyObject_IsTrue(out.ptr())) continue;
            for (py::handle o : out) buf.attr("extend")(o.attr("to_ndarray")().attr("tobytes")());
        }
        // This ValueError is caught below and becomes a "Failed" refusal.
        if (py::len(buf) == 0) {
            PyErr_SetString(PyExc_ValueError, "no audio in that file");
            throw py::error_already_set();
        }
        return py::bytes(py::reinterpret_steal<py::object>(PyBytes_FromObject(buf.ptr())));
    } catch (py::error_already_set& e) {
        if (!isOrdinary(e)) throw;
        raiseFromNone(refuse("Failed", kUnreadable, e.value()), e.value());
    }
}

}  // namespace

// Checks run in order: bytes-like, path-like, then a NumPy array by dtype. If NumPy cannot be
// imported the array test is skipped and the object reaches the final TypeError.
py::object pcm(py::handle obj) {
    if (isBytesLike(obj)) {
        PyObject* b = PyBytes_FromObject(obj.ptr());
        if (!b) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(b);
    }
    if (isPathLike(obj)) return fileToPcm(obj);
    py::object np;
    try {
        np = py::module_::import("numpy");
    } catch (py::error_already_set&) {
        np = py::object();
    }
    if (np && py::isinstance(obj, np.attr("ndarray"))) {
        py::object dt = obj.attr("dtype");
        if (dt.equal(np.attr("int16"))) return obj.attr("tobytes")();
        if (dt.equal(np.attr("float32"))) return floatArrayPcm(np, obj, true);
        if (dt.equal(np.attr("float64"))) return floatArrayPcm(np, obj, false);
        PyErr_SetObject(PyExc_TypeError,
                        (py::str("audio arrays must be int16, or float32/float64 in [-1, 1]; got ") + py::str(dt)).ptr());
        throw py::error_already_set();
    }
    PyErr_SetObject(PyExc_TypeError,
                    (py::str("audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file path, "
                             "or an iterable of those; got ") +
                     py::str(py::type::handle_of(obj).attr("__name__")))
                        .ptr());
    throw py::error_already_set();
}

// One clip gives its PCM; an iterable of pieces gives None. A str path is iterable but is caught
// by the first test, and an object that is not iterable goes to pcm, which raises its TypeError.
py::object wholeClip(py::handle audio) {
    if (isBytesLike(audio) || isPathLike(audio)) return pcm(audio);
    try {
        py::object np = py::module_::import("numpy");
        if (py::isinstance(audio, np.attr("ndarray"))) return pcm(audio);
    } catch (py::error_already_set& e) {
        if (!isOrdinary(e)) throw;
    }
    // The iterator only probes and is dropped at once; a TypeError means the object is not
    // iterable.
    PyObject* it = PyObject_GetIter(audio.ptr());
    if (it) {
        Py_DECREF(it);
        return py::none();
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return pcm(audio);
}

namespace {

// Generator step: a clip, passed in or found by wholeClip, is returned once and it_ stays empty,
// so the next resume ends the stream; otherwise each piece of the iterable goes through pcm.
class Chunks : public Step {
public:
    Chunks(py::object audio, py::object clip) : audio_(std::move(audio)), clip_(std::move(clip)) {}

    py::object resume(py::handle) override {
        if (!started_) {
            started_ = true;
            if (clip_.is_none()) clip_ = wholeClip(audio_);
            if (!clip_.is_none()) return std::move(clip_);
            it_ = py::reinterpret_steal<py::object>(PyObject_GetIter(audio_.ptr()));
            if (!it_) throw py::error_already_set();
        }
        if (!it_) return py::object();
        py::object item = py::reinterpret_steal<py::object>(PyIter_Next(it_.ptr()));
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        return pcm(item);
    }

private:
    py::object audio_, clip_, it_;
    bool started_ = false;
};

}  // namespace

py::object chunks(py::object audio, py::object clip) {
    return makeGenerator(std::make_unique<Chunks>(std::move(audio), std::move(clip)), "_chunks");
}

// seconds = len(clip) / (BYTES_PER_FRAME · FPS), and int() truncates seconds · fps: were that
// product 32000, a 48000-byte clip at fps 25 would give 1.5 s and 37 frames. None when clip is
// None, fps is falsy or the count is below 1.
py::object expectedFrames(py::handle clip, py::handle fps) {
    if (clip.is_none() || !PyObject_IsTrue(fps.ptr())) return py::none();
    py::module_ session = py::module_::import("vantorix._session");
    py::object perSecond = session.attr("BYTES_PER_FRAME") * session.attr("FPS");
    py::object seconds = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(py::int_(py::len(clip)).ptr(), perSecond.ptr()));
    if (!seconds) throw py::error_already_set();
    py::object count = py::reinterpret_steal<py::object>(PyNumber_Long((seconds * py::reinterpret_borrow<py::object>(fps)).ptr()));
    if (!count) throw py::error_already_set();
    if (count < py::int_(1)) return py::none();
    return count;
}

void registerAudio(py::module_& m) {
    m.attr("_SAMPLE_RATE") = kSampleRate;
    m.def("_pcm", &pcm, "One audio object as 16 kHz mono s16le PCM bytes.");
    m.def("_decode", [](py::handle path) { return decodeWithAv(path); },
          "An audio file decoded and resampled with PyAV.");
    m.def("_whole_clip", &wholeClip,
          "The whole clip's PCM for a single audio object; None for an iterable of pieces.");
    m.def("_chunks", &chunks, py::arg("audio"), py::arg("clip") = py::none(),
          "Generator of PCM chunks: the whole clip once, or one chunk per piece.");
    m.def("_expected_frames", &expectedFrames,
          "Frames a clip should give at `fps`, or None.");
}

}  // namespace vantorix_open
