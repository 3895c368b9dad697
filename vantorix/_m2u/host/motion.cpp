// Motion generators: the noise sources (NumpyNoise, RecNoise), the audio
// encoder (EncPair, Enc), the expression stream (DetS) and the head-motion
// token model (HeadL).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "defs.h"
#include "npl.h"
#include "pyclass.h"

namespace m2u {

namespace {

// These are the same values host.cpp publishes as C, HOP, SWIN and TW.
constexpr int kC = 4;          // frames per token
constexpr int kHop = 640;      // samples per frame
constexpr int kWindow = 32000; // samples of the trunk window
constexpr int kTW = 200;       // frame from which the time anchor moves
constexpr int kChannels = 640; // trunk channels, head input width

py::slice all() { return py::slice(py::none(), py::none(), py::none()); }
py::slice span(py::ssize_t a, py::ssize_t b) { return py::slice(a, b, 1); }
py::object f32() { return npAttr("float32"); }

[[noreturn]] void valueError(const std::string& text) { throw py::value_error(text); }

// Python's unpacking of a graph's outputs into exactly n values.
py::list outputs(py::object outs, std::size_t n) {
    // Any iterable of outputs is accepted. The count check and its messages copy Python's tuple
    // unpacking.
    py::list l = builtin("list")(outs);
    if (l.size() != n)
        valueError(l.size() > n ? "too many values to unpack (expected " + std::to_string(n) + ")"
                                : "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                      std::to_string(l.size()) + ")");
    return l;
}

// --- noise sources -----------------------------------------------------------

void numpyNoiseInit(py::object self, py::object seed) {
    // Each NumpyNoise owns one NumPy Generator seeded from seed, so two instances with the same
    // seed draw the same sequence.
    self.attr("rng") = npAttr("random").attr("default_rng")(intOf(seed));
}

py::int_ numpyNoiseCode(py::object self, py::object pr) {
    // Only the first row of pr is used. It is divided by its sum so that choice gets probabilities
    // totalling 1, and the drawn index is returned as a Python int.
    py::object p = asArray(pr, "float64")[py::int_(0)];
    py::object idx = self.attr("rng").attr("choice")(builtin("len")(p), py::arg("p") = p / p.attr("sum")());
    return intOf(idx);
}

py::array numpyNoiseU(py::object self) {
    // One uniform draw, returned with shape (1,) and dtype float32.
    py::list one;
    one.append(self.attr("rng").attr("random")());
    return npAttr("array")(one, py::arg("dtype") = f32());
}

py::array numpyNoiseX0(py::object self, py::object n) {
    // The shape is (1, n), drawn in float64 and then cast to float32.
    return self.attr("rng").attr("standard_normal")(py::make_tuple(1, n)).attr("astype")(f32());
}

void recNoiseInit(py::object self, py::object rec) {
    py::object list = builtin("list");
    // RecNoise replays recorded draws. Each of the three streams has its own cursor, so code, u
    // and x0 calls may interleave in any order without shifting one another.
    self.attr("codes") = list(rec["code"]);
    self.attr("us") = list(rec["u"]);
    self.attr("x0s") = list(rec["x0"]);
    self.attr("ic") = 0;
    self.attr("iu") = 0;
    self.attr("ix") = 0;
}

// The element at the cursor `at` of list `name`, converted by `convert`;
// the cursor moves only once the conversion has succeeded.
template <class F>
py::object replay(py::object& self, const char* name, const char* at, F convert) {
    // Reading past the end of a list raises IndexError before the cursor changes, as does a failed
    // conversion.
    py::object i = self.attr(at);
    py::object v = convert(self.attr(name)[i]);
    self.attr(at) = i + py::int_(1);
    return v;
}

py::object recNoiseCode(py::object self, py::object) {
    // pr is ignored. The next recorded code is returned whatever the probabilities.
    return replay(self, "codes", "ic", [](py::object e) { return intOf(e); });
}

py::object recNoiseU(py::object self) {
    return replay(self, "us", "iu", [](py::object e) { return py::object(asArray(e, "float32").attr("reshape")(1)); });
}

py::object recNoiseX0(py::object self, py::object n) {
    // A recorded x0 whose size does not fit (1, n) fails in the reshape, and the cursor stays on
    // it.
    return replay(self, "x0s", "ix",
                  [&](py::object e) { return py::object(asArray(e, "float32").attr("reshape")(1, n)); });
}

// --- audio encoder -------------------------------------------------------------

void encPairInit(py::object self, py::object pk, py::object threads) {
    py::object root = pk.attr("root"), j = pk.attr("j");
    // Both graphs are opened from the package's root and j, with the same thread count.
    self.attr("s_trunk") = ortSession(graphPath(root, j, "enc_trunk"), threads);
    self.attr("s_head") = ortSession(graphPath(root, j, "enc_head"), threads);
    self.attr("trunk_in") = pk.attr("trunk_in");
    self.attr("trunk_out") = pk.attr("trunk_out");
}

// Enc keeps only pk. block then needs pk to carry s_trunk, s_head, trunk_in and trunk_out, which
// EncPair sets.
void encInit(py::object self, py::object pk) { self.attr("pk") = pk; }

py::array encBlock(py::object self, py::object aud, py::object b0, py::object B, py::object R) {
    py::object pk = self.attr("pk");
    // The window ends at frame b0 + B + R and spans kWindow samples. Example: b0=0, B=4, R=46
    // gives winEnd = 50*640 = 32000 and winStart = 0. An earlier b0 makes winStart negative.
    const long long winEnd = llOf(b0 + B + R) * kHop;
    const long long winStart = winEnd - kWindow;
    py::object buf = aud.attr("window")(winStart, winEnd);
    py::object z = hostAttr("zscore_native")(buf);
    py::list outNames;
    outNames.append(pk.attr("trunk_out"));
    py::dict feed;
    feed[pk.attr("trunk_in")] = z[py::make_tuple(py::none())];
    // The first [0] picks the graph's first output and the second [0] its first batch item. The
    // result must be (640 channels, LT steps).
    py::array tr = contiguous(asArray(pk.attr("s_trunk").attr("run")(outNames, feed)[py::int_(0)][py::int_(0)], "float32"));
    if (tr.ndim() != 2 || tr.shape(0) != kChannels)
        valueError("could not broadcast the trunk output " + py::str(py::object(tr.attr("shape"))).cast<std::string>() +
                   " into rows of " + std::to_string(kChannels));
    const long long first = llOf(b0), rows = llOf(B);
    const py::ssize_t LT = tr.shape(1);
    const float* tv = static_cast<const float*>(tr.data());
    py::array_t<float> x({py::ssize_t(std::max(rows, 0LL)), py::ssize_t(kChannels)});
    float* xv = x.mutable_data();
    const double sp8 = 1598.0 / 199.0;
    for (long long jrow = 0; jrow < rows; ++jrow) {
        const long long gi = first + jrow;
        // Example: gi=199 anchors at 0, gi=200 and gi=250 anchor at 100, and gi=300 anchors at
        // 200.
        const long long f0 = gi < kTW ? 0 : (gi / (kTW / 2) - 1) * (kTW / 2);  // gi >= 200: floor division
        // The anchor's sample offset from the window start, at 80 samples per trunk step, plus sp8
        // (about 8.03) steps for each frame past the anchor. Example: winStart=0 and gi=3 give p =
        // 3*8.03, about 24.09.
        const double p = double(f0 * kHop - winStart) / 80.0 + double(gi - f0) * sp8;
        const double fl = std::floor(p);
        // Written as !(p >= 0) so that a NaN position is rejected too.
        if (!(p >= 0.0) || fl > double(LT - 1)) {
            char text[160];
            std::snprintf(text, sizeof text, "Enc.block: position outside the trunk output (frame %lld, position %.17g)",
                          gi, p);
            valueError(text);
        }
        // i1 is clamped to the last step. When p is exactly LT-1, al is 0 and only that step
        // contributes.
        const py::ssize_t i0 = py::ssize_t(fl), i1 = std::min<py::ssize_t>(i0 + 1, LT - 1);
        const double al = p - double(i0);
        for (int c = 0; c < kChannels; ++c) {
            const double v = (1.0 - al) * double(tv[c * LT + i0]) + al * double(tv[c * LT + i1]);
            // The blend is linear and computed in double, then narrowed to float.
            xv[jrow * kChannels + c] = halfRoundTrip(float(v));
        }
    }
    py::list headOut;
    headOut.append("emb");
    py::dict hf;
    hf["x"] = x;
    py::array emb = asArray(pk.attr("s_head").attr("run")(headOut, hf)[py::int_(0)]);
    // emb must be (rows, at least 12 layers, width). Layers past 12 are not used.
    if (emb.ndim() != 3 || emb.shape(1) < 12) valueError("Enc.block: head output has fewer than 12 layers");
    py::object f16rt = hostAttr("f16rt");
    py::list frames;
    for (py::ssize_t r = 0; r < emb.shape(0); ++r) {
        py::object e = f16rt(emb[py::int_(r)]);
        py::list means;
        for (auto [a, b] : {std::pair{0, 4}, std::pair{4, 8}, std::pair{8, 12}})
            means.append(e[span(a, b)].attr("mean")(py::arg("axis") = 0));
        frames.append(npAttr("stack")(means).attr("astype")(npAttr("float16")));
    }
    // With B=0 there is nothing to stack, so an empty (0, 3, width) float16 array is returned.
    if (frames.empty()) return npAttr("zeros")(py::make_tuple(0, 3, emb.shape(2)), npAttr("float16"));
    return npAttr("stack")(frames);
}

// --- expression stream ---------------------------------------------------------

void detInit(py::object self, py::object pk, py::object idv, py::object noise) {
    self.attr("pk") = pk;
    py::object a = pk.attr("a");
    self.attr("mu") = a["det_mu"];
    self.attr("sd") = a["det_sd"];
    // The identity vector is standardised by the package's det_id statistics and stored with a
    // leading batch axis.
    py::object idt = (asArray(idv) - a["det_id_mu"]) / a["det_id_sd"];
    self.attr("idt") = idt.attr("astype")(f32())[py::make_tuple(py::none())];
    self.attr("feats") = py::list();
    self.attr("hist") = py::list();
    // When recorded x0 draws are given, they are consumed from the front. Otherwise a generator
    // seeded with 0 supplies them.
    self.attr("rec") = noise.is_none() ? py::object(py::none()) : py::object(builtin("list")(noise));
    self.attr("rng") = npAttr("random").attr("default_rng")(0);
}

py::array detX0(py::object self) {
    py::object D = self.attr("pk").attr("flow_D");
    py::object rec = self.attr("rec");
    // Recorded values are popped, so each one is used once, and a record that is too short raises
    // from pop.
    if (!rec.is_none()) return asArray(rec.attr("pop")(0), "float32").attr("reshape")(1, D);
    return self.attr("rng").attr("standard_normal")(py::make_tuple(1, D)).attr("astype")(f32());
}

py::tuple detStep(py::object self, py::object feat4) {
    py::object pk = self.attr("pk");
    const py::ssize_t W = llOf(pk.attr("W_TOK")), F = llOf(pk.attr("F"));
    py::array f = asArray(feat4, "float32");
    if (f.ndim() != 3 || f.shape(0) != kC || f.shape(1) != 3 || f.shape(2) != 768)
        valueError("DetS.step: feat4 must hold (4, 3, 768)");
    py::list feats = self.attr("feats");
    feats.append(f[py::make_tuple(py::none())]);
    py::object dropped = py::none();
    // Only the newest W tokens are kept. The dropped oldest one is held so that a failure below
    // can restore it.
    if (static_cast<py::ssize_t>(feats.size()) > W) dropped = feats.attr("pop")(0);
    try {
        const py::ssize_t K = static_cast<py::ssize_t>(feats.size()), pad = W - K;
        // Tokens are right-aligned in a W*4-frame window. Example: W=3 after two tokens gives
        // pad=1, real features in frames 4 to 11, and tokv [False, True, True].
        py::array fe = npAttr("zeros")(py::make_tuple(1, W * kC, 3, 768), f32());
        fe[py::make_tuple(all(), py::slice(py::int_(pad * kC), py::none(), py::none()))] =
            npAttr("concatenate")(feats, py::arg("axis") = 1);
        py::array hist = npAttr("zeros")(py::make_tuple(1, W, kC * F), f32());
        py::array valid = npAttr("zeros")(py::make_tuple(1, W), npAttr("bool_"));
        py::list past = self.attr("hist");
        // The newest nh past outputs fill the last nh slots and are marked valid. Example: K=2
        // with one past output fills only slot W-1.
        const py::ssize_t nh = std::min<py::ssize_t>(K, past.size());
        for (py::ssize_t j = 0; j < nh; ++j) {
            const py::ssize_t at = W - nh + j;
            hist[py::make_tuple(0, at)] = past[past.size() - nh + j];
            valid[py::make_tuple(0, at)] = true;
        }
        py::array tokv = npAttr("zeros")(py::make_tuple(1, W), npAttr("bool_"));
        tokv[py::make_tuple(0, py::slice(py::int_(pad), py::none(), py::none()))] = true;
        py::dict feeds;
        feeds["feat"] = fe;
        feeds["hist"] = hist;
        feeds["valid"] = valid;
        feeds["tokv"] = tokv;
        feeds["idv"] = self.attr("idt");
        py::list out = outputs(pk.attr("s_det").attr("run")(py::none(), feeds), 2);
        py::object xo = out[0], h = out[1];
        py::array x = npAttr("zeros")(py::make_tuple(kC, F), f32());
        // The detector's first row fills det_dims. The other columns stay zero unless the flow
        // graph fills flow_dims below, which overwrites any overlap.
        x[py::make_tuple(all(), pk.attr("det_dims"))] = xo[py::int_(0)];
        py::object flow = pk.attr("s_dflow");
        if (!flow.is_none()) {
            py::object dims = pk.attr("flow_dims");
            py::dict ff;
            ff["h"] = h;
            // x0 comes through the _x0 attribute, so recorded draws are consumed only when a flow
            // graph exists.
            ff["x0"] = self.attr("_x0")();
            // The flow output is cut into rows of len(flow_dims), and only its first four rows
            // (one per frame) are kept.
            py::object fl = flow.attr("run")(py::none(), ff)[py::int_(0)].attr("reshape")(-1, builtin("len")(dims));
            x[py::make_tuple(all(), dims)] = fl[span(0, kC)];
        }
        // The history keeps the standardised x, flattened to 4*F values. It is appended only after
        // every graph has returned, so the rollback below never has to undo it.
        past.append(x.attr("reshape")(-1));
        if (static_cast<py::ssize_t>(past.size()) > W) past.attr("pop")(0);
        // The caller gets x mapped back through sd and mu, together with the detector's h.
        return py::make_tuple(x * self.attr("sd") + self.attr("mu"), h);
    } catch (...) {
        // The token leaves the window again, and an entry it pushed out returns.
        feats.attr("pop")();
        if (!dropped.is_none()) feats.attr("insert")(0, dropped);
        throw;
    }
}

// --- head-motion token model ---------------------------------------------------

void headInit(py::object self, py::object pk, py::object idv, py::object noise, py::object capTokens,
              py::object keepTokens) {
    py::object h = pk.attr("h"), a = pk.attr("a");
    py::array iv = asArray(idv, "float64")[py::make_tuple(py::none())];
    self.attr("pk") = pk;
    self.attr("noise") = noise;
    long long v[8];
    const char* keys[8] = {"p", "nk", "S", "D", "pf", "nkf", "ncode", "Lc"};
    for (int i = 0; i < 8; ++i) {
        // The eight head sizes are read as integers and also kept as attributes for _compact,
        // _rows and step.
        v[i] = llOf(h[py::str(keys[i])]);
        self.attr(keys[i]) = v[i];
    }
    const long long p = v[0], nk = v[1], S = v[2], D = v[3], pf = v[4], nkf = v[5], ncode = v[6], Lc = v[7];
    // With C=4, nk*D must be 4 (for example nk=2, D=2), and nkf must be 1, 2 or 4.
    if (nk * D != kC) valueError("HeadL: package head breaks nk*D = C");
    if (nkf <= 0 || kC % nkf != 0) valueError("HeadL: package head breaks nkf divides C");
    if (ncode != 0 && Lc <= 0) valueError("HeadL: package head breaks Lc > 0 when ncode != 0");
    if (p < 0 || pf < 0 || S < 0) valueError("HeadL: package head breaks p, pf, S >= 0");
    auto asF32 = [&](py::object o) { return o.attr("astype")(f32()); };
    self.attr("idt") = asF32((asF32(iv) - asF32(a["h2l_id_mu"])) / asF32(a["h2l_id_sd"]));
    self.attr("pose_deg") = asF32(iv[py::make_tuple(all(), span(126, 129))]);
    self.attr("l_mu") = f32()(a["h2l_l_mu"]);
    self.attr("l_sd") = f32()(a["h2l_l_sd"]);
    const long long cap = llOf(capTokens), keep = llOf(keepTokens);
    // keep must stay below cap so that a compaction always frees room.
    if (keep < 0 || keep >= cap) valueError("HeadL: keep_tokens must lie in [0, cap_tokens)");
    self.attr("cap") = cap;
    self.attr("keep") = keep;
    // Layout: S+p slots exist before the first token, and each token appends nk slots. Example:
    // S=4, p=3, nk=2, cap=1024 gives 2055 slots, with the newest point at slot 6 for k=0.
    self.attr("cps") = npAttr("zeros")(py::make_tuple(1, p + nk * cap + S, 3), f32());
    self.attr("cpf") = npAttr("zeros")(py::make_tuple(1, pf + nkf * cap + S, 3), f32());
    // The log-value state starts at log(eps), held as float32.
    self.attr("lprev") = f32()(py::module_::import("math").attr("log")(builtin("float")(h["eps"])));
    self.attr("hid") = npAttr("zeros")(builtin("tuple")(h["hid_shape"]), f32());
    self.attr("code") = 0;
    self.attr("k") = 0;
    self.attr("kb") = 0;
    // This is the size of each x0 draw. Example: nkf=2 and nk=2 give 1 + 6 + 6 = 13.
    self.attr("nx0") = 1 + 3 * nkf + 3 * nk;
}

void headCompact(py::object self) {
    const long long k = llOf(self.attr("k")), kb = llOf(self.attr("kb")), keep = llOf(self.attr("keep"));
    const long long S = llOf(self.attr("S"));
    // Only live tokens beyond keep are dropped. Example: k=1023, kb=0, keep=64 drops 959 tokens,
    // which shifts cps left by 1918 slots when nk=2.
    const long long drop = k - kb - keep;
    if (drop <= 0) return;
    for (auto [buf, n, q] : {std::tuple{"cps", "nk", "p"}, std::tuple{"cpf", "nkf", "pf"}}) {
        py::object b = self.attr(buf);
        const long long nn = llOf(self.attr(n)), qq = llOf(self.attr(q));
        const long long off = nn * drop, last = S + nn * (k - kb) + qq - 1;
        // The copy is needed because the source and target ranges overlap. The vacated tail is
        // then zeroed.
        py::object moved = b[py::make_tuple(all(), span(off, last + 1))].attr("copy")();
        b[py::make_tuple(all(), span(0, last + 1 - off))] = moved;
        b[py::make_tuple(all(), py::slice(py::int_(last + 1 - off), py::none(), py::none()))] = 0;
    }
    // kb counts the dropped tokens, so a token's slots stay at S + n*(k - kb) after the shift.
    self.attr("kb") = kb + drop;
}

py::array headRows(py::object self, py::object buf, py::object n, py::object Dobj, py::object pobj) {
    const long long k = llOf(self.attr("k")), kb = llOf(self.attr("kb")), S = llOf(self.attr("S"));
    const long long nn = llOf(n), D = llOf(Dobj), p = llOf(pobj);
    if (D == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        throw py::error_already_set();
    }
    long long j[kC], jmin = 0, jmax = 0;
    py::array_t<double> frac(kC);
    for (int r = 0; r < kC; ++r) {
        const long long t = kC * k + r;
        // Frame t of token k falls in segment t//D at fraction (t%D)/D. Example: D=2, k=5 gives
        // t=20 to 23, segments 10, 10, 11, 11 and fractions 0, 0.5, 0, 0.5.
        long long q = t / D, m = t % D;
        if (m < 0) m += D, --q;  // floor division, as NumPy's
        // Subtracting n*kb moves the segment index into the compacted buffer, matching the shift
        // made by _compact.
        j[r] = q - nn * kb;
        frac.mutable_data()[r] = double(m) / double(D);
        jmin = r == 0 ? j[r] : std::min(jmin, j[r]);
        jmax = r == 0 ? j[r] : std::max(jmax, j[r]);
    }
    // This takes the control points from S+jmin through S+jmax+p, which covers every row's p+1
    // points.
    py::array cpn = f64Array(buf[py::make_tuple(0, span(S + jmin, S + jmax + p + 1))]);
    // bweights gives one weight row per frame for its fraction. Its width np1 sets how many
    // consecutive control points each row blends.
    py::array Wb = f64Array(hostAttr("bweights")(frac, pobj));
    if (cpn.ndim() != 2 || cpn.shape(1) != 3) valueError("HeadL._rows: control points must be rows of 3 values");
    const py::ssize_t np1 = Wb.shape(1), len = cpn.shape(0);
    const double* wv = static_cast<const double*>(Wb.data());
    const double* cv = static_cast<const double*>(cpn.data());
    py::array_t<double> out({py::ssize_t(kC), py::ssize_t(3)});
    double* o = out.mutable_data();
    for (int r = 0; r < kC; ++r)
        for (int c = 0; c < 3; ++c) {
            double acc = 0.0;
            for (py::ssize_t i = 0; i < np1; ++i)
                acc = acc + wv[r * np1 + i] * cv[wrapIndex(j[r] - jmin + i, len) * 3 + c];
            o[r * 3 + c] = acc;
        }
    return out;
}

py::array headStep(py::object self, py::object feat4, py::object h) {
    // A step that fails leaves the model as it found it: the state is stored
    // only once every graph and noise draw has answered, and the buffers a
    // compaction or the new control points changed go back.
    struct Saved {
        py::object cps, cpf, kb;
    } before;
    // Compaction runs once cap-1 tokens are live. Afterwards k - kb equals keep, which is below
    // cap, so the nk new slots written below still fit.
    if (llOf(self.attr("k")) - llOf(self.attr("kb")) >= llOf(self.attr("cap")) - 1) {
        // _compact writes into the buffers in place, so full copies are taken first.
        before = {self.attr("cps").attr("copy")(), self.attr("cpf").attr("copy")(), self.attr("kb")};
        try {
            self.attr("_compact")();
        } catch (...) {
            self.attr("cps") = before.cps;
            self.attr("cpf") = before.cpf;
            self.attr("kb") = before.kb;
            throw;
        }
    }
    const long long nk = llOf(self.attr("nk")), nkf = llOf(self.attr("nkf")), S = llOf(self.attr("S"));
    const long long p = llOf(self.attr("p")), pf = llOf(self.attr("pf")), k = llOf(self.attr("k")),
                    kb = llOf(self.attr("kb"));
    // last and lastf index the newest control point of each buffer.
    const long long last = S + nk * (k - kb) + p - 1, lastf = S + nkf * (k - kb) + pf - 1;
    py::object cps = self.attr("cps"), cpf = self.attr("cpf");
    py::object pk = self.attr("pk"), noise = self.attr("noise");
    struct Slots {
        py::object buf;
        long long from;
        py::object saved;  // the slots from `from` on before the step
    };
    std::vector<Slots> written;
    try {
        py::dict feeds;
        feeds["f"] = asArray(feat4, "float32").attr("reshape")(1, 1, kC, 3, 768);
        feeds["hh"] = asArray(h, "float32").attr("reshape")(1, 1, -1);
        // window gives the S slots ending at index at, with an inserted axis, shaped (1, 1, S, 3).
        auto window = [&](py::object b, long long at) {
            return py::object(b[py::make_tuple(all(), span(at - S + 1, at + 1))][py::make_tuple(all(), py::none())]);
        };
        feeds["shist"] = window(cps, last);
        feeds["fhist"] = window(cpf, lastf);
        feeds["lprev"] = npAttr("full")(py::make_tuple(1, 1), self.attr("lprev"), f32());
        feeds["tok"] = npAttr("full")(py::make_tuple(1, 1), k, npAttr("int64"));
        feeds["idt"] = self.attr("idt");
        feeds["hid"] = self.attr("hid");
        feeds["pose_deg"] = self.attr("pose_deg");
        // k0 is 1 only for the very first token.
        feeds["k0"] = npAttr("full")(py::make_tuple(1), k == 0 ? 1.0 : 0.0, f32());
        py::list ctx = outputs(pk.attr("s_hctx").attr("run")(py::none(), feeds), 3);
        const long long ncode = llOf(self.attr("ncode")), Lc = llOf(self.attr("Lc"));
        // Lc=0 with codes enabled raises the same ZeroDivisionError that k % Lc would raise in
        // Python.
        if (ncode != 0 && Lc == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "integer modulo by zero");
            throw py::error_already_set();
        }
        py::object code = self.attr("code");
        // A new code is drawn from ctx[2] only every Lc tokens. Between draws the previous code is
        // reused, and the double modulo keeps the remainder non-negative.
        if (ncode != 0 && ((k % Lc) + Lc) % Lc == 0) code = noise.attr("code")(ctx[2]);
        py::object u = noise.attr("u")();
        py::object x0 = noise.attr("x0")(self.attr("nx0"));
        py::object lp = self.attr("lprev");
        py::list lpl;
        lpl.append((lp - self.attr("l_mu")) / self.attr("l_sd"));
        py::object lpn = npAttr("array")(lpl, f32());
        py::list codes;
        codes.append(code);
        py::dict df;
        df["g"] = ctx[0];
        df["code"] = npAttr("array")(codes, npAttr("int64"));
        df["u"] = u;
        df["x0"] = x0;
        df["lpn"] = lpn;
        py::list draw = outputs(pk.attr("s_hdraw").attr("run")(py::none(), df), 3);
        py::object dfa = draw[0], dsl = draw[1], lk = draw[2];
        // Each buffer gains n points as running sums of the deltas from its newest point. Example:
        // from (0,0,0) with deltas (1,0,0) and (0,2,0), the new points are (1,0,0) and (1,2,0).
        for (auto [buf, at, n, deltas] : {std::tuple{cps, last, nk, dsl}, std::tuple{cpf, lastf, nkf, dfa}}) {
            // The slots about to be overwritten are saved first, so a later failure can put them
            // back.
            written.push_back({buf, at + 1, buf[py::make_tuple(all(), span(at + 1, at + 1 + n))].attr("copy")()});
            py::object run = buf[py::make_tuple(all(), at)].attr("copy")();
            for (long long i = 0; i < n; ++i) {
                run = run + deltas[py::make_tuple(all(), i)];
                buf[py::make_tuple(all(), at + 1 + i)] = run;
            }
        }
        py::object lprev = f32()(lk.attr("reshape")(-1)[py::int_(0)]);
        py::object rows = self.attr("_rows");
        // The result is the sum of a slow spline over cps with D and a fast spline over cpf with
        // C/nkf. Example: nkf=2 gives D=2 for the fast buffer.
        py::object out = rows(cps, nk, self.attr("D"), p) + rows(cpf, nkf, kC / nkf, pf);
        // State is committed only here, after every graph and noise call has returned.
        self.attr("hid") = ctx[1];
        self.attr("code") = code;
        self.attr("lprev") = lprev;
        self.attr("k") = k + 1;
        return out;
    } catch (...) {
        for (const Slots& w : written) {
            // The saved block's width gives exactly the number of slots to restore.
            const long long n = llOf(w.saved.attr("shape")[py::int_(1)]);
            w.buf[py::make_tuple(all(), span(w.from, w.from + n))] = w.saved;
        }
        // before.kb is set only when compaction ran in this step, so only then are the buffer
        // copies brought back.
        if (before.kb) {
            self.attr("cps") = before.cps;
            self.attr("cpf") = before.cpf;
            self.attr("kb") = before.kb;
        }
        throw;
    }
}

}  // namespace

void defNoise(py::module_& m) {
    py::object nn = defineClass(m, "NumpyNoise");
    defineMethod(nn, "__init__", "__init__(self, seed)", &numpyNoiseInit, py::arg("seed"));
    defineMethod(nn, "code", "code(self, pr)", &numpyNoiseCode, py::arg("pr"));
    defineMethod(nn, "u", "u(self)", &numpyNoiseU);
    defineMethod(nn, "x0", "x0(self, n)", &numpyNoiseX0, py::arg("n"));
    py::object rn = defineClass(m, "RecNoise");
    defineMethod(rn, "__init__", "__init__(self, rec)", &recNoiseInit, py::arg("rec"));
    defineMethod(rn, "code", "code(self, pr)", &recNoiseCode, py::arg("pr"));
    defineMethod(rn, "u", "u(self)", &recNoiseU);
    defineMethod(rn, "x0", "x0(self, n)", &recNoiseX0, py::arg("n"));
}

void defEncoder(py::module_& m) {
    py::object pair = defineClass(m, "EncPair");
    // threads defaults to 1 and is passed to both sessions.
    defineMethod(pair, "__init__", "__init__(self, pk, threads=1)", &encPairInit, py::arg("pk"), py::arg("threads") = 1);
    py::object enc = defineClass(m, "Enc");
    defineMethod(enc, "__init__", "__init__(self, pk)", &encInit, py::arg("pk"));
    defineMethod(enc, "block", "block(self, aud, b0, B, R)", &encBlock, py::arg("aud"), py::arg("b0"), py::arg("B"),
                 py::arg("R"));
}

void defDetS(py::module_& m) {
    py::object cls = defineClass(m, "DetS");
    defineMethod(cls, "__init__", "__init__(self, pk, idv126, noise=None)", &detInit, py::arg("pk"), py::arg("idv126"),
                 py::arg("noise") = py::none());
    defineMethod(cls, "_x0", "_x0(self)", &detX0);
    defineMethod(cls, "step", "step(self, feat4)", &detStep, py::arg("feat4"));
}

void defHeadL(py::module_& m) {
    py::object cls = defineClass(m, "HeadL");
    // By default up to 1024 tokens of control points are held, and 64 are kept at each compaction.
    defineMethod(cls, "__init__", "__init__(self, pk, idv129, noise, cap_tokens=1024, keep_tokens=64)", &headInit,
                 py::arg("pk"), py::arg("idv129"), py::arg("noise"), py::arg("cap_tokens") = 1024,
                 py::arg("keep_tokens") = 64);
    defineMethod(cls, "_compact", "_compact(self)", &headCompact);
    defineMethod(cls, "_rows", "_rows(self, buf, n, D, p)", &headRows, py::arg("buf"), py::arg("n"), py::arg("D"),
                 py::arg("p"));
    defineMethod(cls, "step", "step(self, feat4, h)", &headStep, py::arg("feat4"), py::arg("h"));
}

}  // namespace m2u
