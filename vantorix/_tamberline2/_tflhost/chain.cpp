// The tamberline-2 model chain over LiteRT interpreters: the five signature
// runners, the canon latent, the latent history, and the decoder inputs and
// batched frame decoding.
#include <pybind11/numpy.h>

#include <cstring>

#include "tflhost.h"

namespace tflhost {
namespace {

// PLANE is 90 x 52 = 4680 floats, so a block of LC planes holds 16 x 4680 = 74,880 floats and a
// decoder row of 36 planes holds 168,480.
constexpr int LC = 16, LH = 90, LW = 52, PLANE = LH * LW, CTX = 16, NA = 16, CA = 384, FH = 720, FW = 416;
constexpr int TEMPO = 35200;

using F32 = py::array_t<float, py::array::c_style>;

py::module_ np() { return py::module_::import("numpy"); }

// Built once by makeChain. The five runners are resolved by signature name and may come from
// different interpreters in its, and histKey/atokKey name the step runner's two inputs.
struct LitertChain {
    py::list its;
    py::object enc, tok, step, dec16, dec8;
    py::str histKey, atokKey;
    py::object canon;
};

bool isSinglePath(const py::handle& p) {
    return py::isinstance<py::str>(p) || py::isinstance<py::bytes>(p) ||
           py::isinstance(p, py::module_::import("os").attr("PathLike"));
}

// Each path gets its own interpreter with allocated tensors. A signature offered by several models
// is taken from the first one listed, so the order of paths decides which model supplies a shared
// name.
LitertChain makeChain(const py::object& tflitePaths, const py::object& canon, const py::object& threads) {
    py::object interpreter = py::module_::import("ai_edge_litert.interpreter").attr("Interpreter");
    const py::list paths = isSinglePath(tflitePaths) ? py::list(py::make_tuple(tflitePaths)) : py::list(tflitePaths);
    py::module_ os = py::module_::import("os");
    LitertChain c;
    py::dict runners;
    py::list texts;
    for (py::handle p : paths) {
        py::object text = os.attr("fsdecode")(p);
        texts.append(text);
        py::object it = interpreter(py::arg("model_path") = text, py::arg("num_threads") = threads);
        it.attr("allocate_tensors")();
        c.its.append(it);
        for (py::handle name : it.attr("get_signature_list")())
            if (!runners.contains(name)) runners[name] = it.attr("get_signature_runner")(name);
    }
    // Called only after every interpreter has been built from the paths.
    self().attr("_release_staged")(paths);
    py::list missing;
    // Each name in the module's _SIGS must be offered by some model; otherwise construction fails
    // with a RuntimeError listing what is missing and what was found.
    for (py::handle name : self().attr("_SIGS"))
        if (!runners.contains(name)) missing.append(name);
    if (py::len(missing)) {
        py::object sorted = py::module_::import("builtins").attr("sorted")(runners.attr("keys")());
        py::str msg = py::str("LiteRT chain missing signature(s) {} across {} (have {}); need combined_litert.tflite OR "
                              "shared-enc.tflite + identity.tflite")
                          .format(py::repr(missing), py::repr(texts), py::repr(sorted));
        PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
        throw py::error_already_set();
    }
    c.enc = runners["enc"];
    c.tok = runners["tok14"];
    c.step = runners["step"];
    c.dec16 = runners["dec16"];
    c.dec8 = runners["dec8"];
    c.histKey = py::str("args_0");
    // The history input is the step input whose shape has five dimensions. If none does, args_0 is
    // assumed and the audio tokens go to args_1; otherwise the tokens go to args_0.
    for (auto item : py::dict(c.step.attr("get_input_details")())) {
        if (py::len(item.second["shape"]) == 5) {
            c.histKey = py::str(item.first);
            break;
        }
    }
    c.atokKey = c.histKey.equal(py::str("args_0")) ? py::str("args_1") : py::str("args_0");
    // reshape fails unless canon holds exactly LC x PLANE values.
    c.canon = np().attr("asarray")(canon).attr("reshape")(LC, PLANE).attr("astype")(np().attr("float32"));
    return c;
}

// Each channel's canon plane is copied into all CTX slots, laid out as [1, LC, CTX, LH, LW], so
// channel ch, slot t starts at (ch x CTX + t) x PLANE floats.
F32 newHist(const LitertChain& c) {
    F32 canon = F32::ensure(c.canon);
    if (!canon || canon.size() != LC * PLANE) throw py::value_error("LitertChain: canon must hold 16 x 4680 float32 values");
    F32 h({1, LC, CTX, LH, LW});
    const float* src = canon.data();
    float* dst = h.mutable_data();
    py::gil_scoped_release nogil;
    for (int ch = 0; ch < LC; ++ch)
        for (int t = 0; t < CTX; ++t) std::memcpy(dst + (static_cast<size_t>(ch) * CTX + t) * PLANE, src + ch * PLANE, PLANE * 4);
    return h;
}

// In place on the caller's history: every slot one older, the latent newest.
void shiftHist(const py::object& h, const py::object& lat) {
    // The memmove path is taken only for a writable C-contiguous float32 array of shape (?, LC,
    // CTX, LH, LW); like the fallback, it shifts batch index 0 only.
    py::array a = py::array::ensure(h);
    const bool native = a && a.dtype().is(py::dtype::of<float>()) && a.ndim() == 5 && a.shape(1) == LC &&
                        a.shape(2) == CTX && a.shape(3) == LH && a.shape(4) == LW && a.writeable() &&
                        (a.flags() & py::array::c_style);
    py::object slice = py::module_::import("builtins").attr("slice");
    if (native) {
        float* base = static_cast<float*>(a.mutable_data());
        py::gil_scoped_release nogil;
        for (int ch = 0; ch < LC; ++ch) {
            float* row = base + static_cast<size_t>(ch) * CTX * PLANE;
            // Within one channel, slots 1..CTX-1 move down to 0..CTX-2; the two ranges overlap by
            // CTX-2 slots, hence memmove.
            std::memmove(row, row + PLANE, static_cast<size_t>(CTX - 1) * PLANE * 4);
        }
    } else {
        // Any other array: NumPy's own slice assignment (it buffers overlaps).
        py::tuple older = py::make_tuple(0, slice(py::none(), py::none()), slice(py::none(), CTX - 1));
        py::tuple newer = py::make_tuple(0, slice(py::none(), py::none()), slice(1, py::none()));
        h.attr("__setitem__")(older, h.attr("__getitem__")(newer));
    }
    // Both paths then overwrite the newest slot, CTX-1, with lat reshaped to (LC, LH, LW).
    py::object latent = np().attr("reshape")(lat, py::make_tuple(LC, LH, LW));
    h.attr("__setitem__")(py::make_tuple(0, slice(py::none(), py::none()), CTX - 1), latent);
}

py::object runEnc(const LitertChain& c, const py::object& tempo) {
    py::object x = np().attr("reshape")(tempo, py::make_tuple(1, TEMPO));
    // The input must reshape to exactly (1, TEMPO), that is 35,200 samples.
    return c.enc(py::arg("args_0") = x)["output_0"];
}

py::object runTok(const LitertChain& c, const py::object& feats) {
    return c.tok(py::arg("args_0") = feats)["output_0"].attr("reshape")(14, NA, CA);
}

py::object runStep(const LitertChain& c, const py::object& hist, const py::object& atok) {
    py::dict kw;
    kw[c.histKey] = hist;
    kw[c.atokKey] = np().attr("reshape")(atok, py::make_tuple(1, NA, CA));
    // Inputs are passed by name, so the two keys found in makeChain decide which tensor receives
    // the history.
    return c.step(**kw)["output_0"].attr("reshape")(LC, LH, LW);
}

// One decoder row per (latent, phase): current latent, previous latent,
// one-hot phase planes.
py::tuple buildDecInputs(const py::object& lats, const py::object& blkObj, const py::object& prevLat) {
    const py::ssize_t blk = blkObj.cast<py::ssize_t>();
    std::vector<F32> latents;
    for (py::ssize_t i = 0; i < blk; ++i) {
        // astype with copy=False skips the copy when the data is already float32; latents and prev
        // keep the arrays alive for the raw pointers taken below.
        F32 l = F32::ensure(np().attr("reshape")(lats.attr("__getitem__")(i), py::make_tuple(LC * PLANE)).attr("astype")(
            np().attr("float32"), py::arg("copy") = false));
        latents.push_back(l);
    }
    F32 prev;
    const bool hasPrev = !prevLat.is_none();
    if (hasPrev)
        prev = F32::ensure(np().attr("reshape")(prevLat, py::make_tuple(LC * PLANE)).attr("astype")(
            np().attr("float32"), py::arg("copy") = false));
    // Each latent gives four rows, one per phase j = 0..3, except that the first latent with no
    // previous one gives only its phase-3 row. For example, blk = 3 with no prev_lat gives 1 + 4 +
    // 4 = 9 = 4 x 3 - 3 rows, and blk = 0 gives none.
    const py::ssize_t n = blk == 0 ? 0 : (hasPrev ? 4 * blk : 4 * blk - 3);
    F32 xs({n, static_cast<py::ssize_t>(36), static_cast<py::ssize_t>(LH), static_cast<py::ssize_t>(LW)});
    float* out = xs.mutable_data();
    std::vector<const float*> cur(blk), before(blk);
    for (py::ssize_t i = 0; i < blk; ++i) {
        cur[i] = latents[i].data();
        // The previous latent for row group 0 is prev_lat when given, otherwise the first latent
        // itself.
        before[i] = i > 0 ? latents[i - 1].data() : (hasPrev ? prev.data() : latents[0].data());
    }
    {
        py::gil_scoped_release nogil;
        // Zero-filling first leaves the three unused phase planes of each row at zero, so only
        // plane 32 + j needs setting to ones.
        std::memset(out, 0, static_cast<size_t>(n) * 36 * PLANE * 4);
        py::ssize_t r = 0;
        for (py::ssize_t i = 0; i < blk; ++i) {
            for (int j = (i == 0 && !hasPrev) ? 3 : 0; j < 4; ++j, ++r) {
                float* row = out + static_cast<size_t>(r) * 36 * PLANE;
                // Row layout: planes 0..LC-1 hold the current latent, LC..2LC-1 the previous one,
                // and the last four the phase one-hot.
                std::memcpy(row, cur[i], LC * PLANE * 4);
                std::memcpy(row + LC * PLANE, before[i], LC * PLANE * 4);
                std::fill(row + (32 + j) * PLANE, row + (33 + j) * PLANE, 1.0f);
            }
        }
    }
    return py::make_tuple(xs, n);
}

// The rows of one batch as a float32 block of bs rows (zero-filled beyond k).
py::object batchBlock(const py::object& xs, py::ssize_t i, py::ssize_t k, py::ssize_t bs, bool copyAlways) {
    py::object slice = py::module_::import("builtins").attr("slice");
    py::object rows = xs.attr("__getitem__")(slice(i, i + k));
    // A full batch is passed through ascontiguousarray, which copies only when needed; a short one
    // is padded with zero rows up to bs.
    if (!copyAlways && k == bs) return np().attr("ascontiguousarray")(rows, py::arg("dtype") = np().attr("float32"));
    py::object block = np().attr("zeros")(py::make_tuple(bs, 36, LH, LW), np().attr("float32"));
    block.attr("__setitem__")(slice(0, k), rows);
    return block;
}

py::list runDecFrames(const LitertChain& c, const py::object& xs, const py::object& nObj) {
    const py::ssize_t n = nObj.cast<py::ssize_t>();
    py::list frames;
    for (py::ssize_t i = 0; i < n;) {
        // Batches are 16 rows while more than 8 remain, else 8. For example, n = 21 runs 16 rows
        // and then 5 padded to 8, and n = 10 runs one 16-row batch with 6 padding rows; only the
        // first k outputs are kept.
        const py::ssize_t rem = n - i, bs = rem > 8 ? 16 : 8, k = std::min(rem, bs);
        py::object out = (bs == 16 ? c.dec16 : c.dec8)(py::arg("args_0") = batchBlock(xs, i, k, bs, false))["output_0"];
        py::array a = py::array::ensure(out);
        // Frames are views of an owned, writable float32 output.
        if (!a || !a.dtype().is(py::dtype::of<float>()) || !a.writeable() || !a.owndata())
            out = np().attr("array")(out, py::arg("dtype") = np().attr("float32"));
        // Each frame is a view into out, so out stays alive as long as any frame does.
        for (py::ssize_t r = 0; r < k; ++r) frames.append(out.attr("__getitem__")(r));
        i += k;
    }
    return frames;
}

py::object runDecBatch(const LitertChain& c, const py::object& xs, const py::object& nObj) {
    const py::ssize_t n = nObj.cast<py::ssize_t>();
    // Left uninitialised because the batches cover rows 0..n-1 exactly once.
    py::object result = np().attr("empty")(py::make_tuple(n, 3, FH, FW), np().attr("float32"));
    py::object slice = py::module_::import("builtins").attr("slice");
    for (py::ssize_t i = 0; i < n;) {
        const py::ssize_t rem = n - i, bs = rem > 8 ? 16 : 8, k = std::min(rem, bs);
        // Every block here is a fresh zero-filled copy, and only the first k outputs are copied
        // into result, so the returned array shares no memory with the decoder output.
        py::object out = (bs == 16 ? c.dec16 : c.dec8)(py::arg("args_0") = batchBlock(xs, i, k, bs, true))["output_0"];
        result.attr("__setitem__")(slice(i, i + k), out.attr("__getitem__")(slice(0, k)));
        i += k;
    }
    return result;
}

}  // namespace

// The fields are read-write from Python, so a runner, an input key or the canon can be replaced
// after construction; new_hist reads canon anew at each call.
void registerChain(py::module_& m) {
    py::class_<LitertChain>(m, "LitertChain", "The tamberline-2 model chain over LiteRT interpreters.")
        .def(py::init(&makeChain), py::arg("tflite_paths"), py::arg("canon"), py::arg("threads"))
        .def_readwrite("_its", &LitertChain::its)
        .def_readwrite("enc", &LitertChain::enc)
        .def_readwrite("tok", &LitertChain::tok)
        .def_readwrite("step", &LitertChain::step)
        .def_readwrite("dec16", &LitertChain::dec16)
        .def_readwrite("dec8", &LitertChain::dec8)
        .def_readwrite("_hist_key", &LitertChain::histKey)
        .def_readwrite("_atok_key", &LitertChain::atokKey)
        .def_readwrite("canon", &LitertChain::canon)
        .def("new_hist", &newHist, "new_hist()\n\nA fresh latent history: the canon latent in every slot.")
        .def_static("shift_hist", &shiftHist, py::arg("h"), py::arg("lat"),
                    "shift_hist(h, lat)\n\nIn place: every slot one older, lat the newest.")
        .def("run_enc", &runEnc, py::arg("tempo"), "run_enc(tempo)\n\nThe encoder's features of 35,200 samples.")
        .def("run_tok", &runTok, py::arg("feats"), "run_tok(feats)\n\nThe (14, 16, 384) audio tokens.")
        .def("run_step", &runStep, py::arg("hist"), py::arg("atok"), "run_step(hist, atok)\n\nThe next (16, 90, 52) latent.")
        .def("run_dec_frames", &runDecFrames, py::arg("xs"), py::arg("n"),
             "run_dec_frames(xs, n)\n\nn decoded (3, 720, 416) frames, views of the batch outputs.")
        .def("run_dec_batch", &runDecBatch, py::arg("xs"), py::arg("n"),
             "run_dec_batch(xs, n)\n\nThe n decoded frames as one (n, 3, 720, 416) array.");
    // Registered on the module rather than the class, since it uses no chain state.
    m.def("build_dec_inputs", &buildDecInputs, py::arg("lats"), py::arg("blk"), py::arg("prev_lat"),
          "build_dec_inputs(lats, blk, prev_lat)\n\n(block, n): one decoder row per latent and phase.");
}

}  // namespace tflhost
