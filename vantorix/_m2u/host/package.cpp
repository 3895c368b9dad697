// Pack (the model package) and M3Params (the eye-event parameters it holds).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "defs.h"
#include "npl.h"
#include "pyclass.h"

namespace m2u {

namespace {

py::object osPath() { return py::module_::import("os").attr("path"); }

}  // namespace

// A name that is absolute or climbs with ".." would open a file outside the
// package.
py::object graphPath(const py::object& root, const py::object& j, const char* name) {
    // fspath then fsdecode yields str text whatever type the JSON entry holds.
    py::object entry = j["graphs"][py::str(name)];
    py::module_ os = py::module_::import("os");
    py::object text = os.attr("fsdecode")(os.attr("fspath")(entry));
    // Refused when the text is absolute or any "/"-separated part is exactly ".."; "sub/../x"
    // fails, while "a..b" passes.
    bool leaves = osPath().attr("isabs")(text).cast<bool>();
    for (py::handle part : text.attr("split")("/"))
        if (py::str(part).cast<std::string>() == "..") leaves = true;
    if (leaves) throw py::value_error("graph path leaves the package: " + py::str(entry).cast<std::string>());
    return osPath().attr("join")(root, entry);
}

namespace {


// The stored arrays are conversions of the loaded members under the named NumPy dtype.
py::array astype(py::handle a, const char* dtype) { return a.attr("astype")(npAttr(dtype)); }

void packInit(py::object self, py::object root, py::object threads) {
    py::object join = osPath().attr("join");
    self.attr("root") = root;
    py::object j = readJsonFile(join(root, "host.json"));
    self.attr("j") = j;
    py::object crop = j.attr("get")("trunk_crop_r");
    py::object hostR = j["R"];
    // The crop check runs before host.npz is opened, so a mismatched package fails without loading
    // the archive.
    if (!trunkExact(crop, intOf(hostR), py::none()))
        throw py::value_error("shared set: trunk crop R " + py::str(crop).cast<std::string>() +
                              " is not exact at host R " + py::str(hostR).cast<std::string>());
    py::dict a = loadArchive(join(root, "host.npz"));
    self.attr("a") = a;
    self.attr("R") = intOf(j["R"]);
    self.attr("F") = intOf(j["det_F"]);
    self.attr("W_TOK") = intOf(j["det_window"]);
    // Index tables become int64 and the linear maps float64, while the PCA and st layer weights
    // become float32.
    for (const char* name : {"det_dims", "DRV", "EYE4", "DRIVEN", "RKEY", "EYE_DIMS"})
        self.attr(name) = astype(a[py::str(name)], "int64");
    self.attr("base69") = astype(a["base69"], "float64");
    self.attr("W") = astype(a["W"], "float64");
    py::array P = astype(a["P"], "float64"), d = astype(a["d"], "float64"), c = astype(a["c"], "float64");
    self.attr("P") = P;
    self.attr("d") = d;
    self.attr("c") = c;
    py::array mu = astype(a["pca_mu"], "float32"), V = astype(a["pca_V"], "float32");
    self.attr("pca_mu") = mu;
    self.attr("pca_V") = V;
    self.attr("h") = j["head"];
    py::list stw;
    // Pairs are read in order, as st_w0/st_b0 up to st_w{n-1}/st_b{n-1}; a missing key raises from
    // the dict lookup.
    const long layers = intOf(j["st_n"]).cast<long>();
    for (long i = 0; i < layers; ++i) {
        const std::string k = std::to_string(i);
        py::array w = astype(a[py::str("st_w" + k)], "float32");
        py::array b = astype(a[py::str("st_b" + k)], "float32");
        stw.append(py::make_tuple(w, b));
    }
    self.attr("stw") = stw;
    py::object fit = readJsonFile(join(root, "m3fit.json"));
    // The parameters are calibrated with the package's m3_cal entry as cal.
    self.attr("m3") = hostAttr("M3Params")(fit, j["m3_cal"]);
    py::object nthreads = intOf(threads);
    const std::pair<const char*, const char*> sessions[] = {
        {"s_trunk", "enc_trunk"}, {"s_head", "enc_head"}, {"s_det", "det"}, {"s_hctx", "head_ctx"}, {"s_hdraw", "head_draw"}};
    for (const auto& [attr, graph] : sessions) self.attr(attr) = ortSession(graphPath(root, j, graph), nthreads);
    py::array flow = astype(a["det_flow_dims"], "int64");
    self.attr("flow_dims") = flow;
    // The det_flow session is created only when det_flow_dims is non-empty; otherwise the
    // attribute is None.
    self.attr("s_dflow") = builtin("len")(flow).cast<long>() != 0
                               ? ortSession(graphPath(root, j, "det_flow"), nthreads)
                               : py::none();
    // det_flow_D defaults to 0 when absent.
    self.attr("flow_D") = intOf(j.attr("get")("det_flow_D", 0));
    // The motion and lite graphs are kept as checked paths, not opened as sessions.
    self.attr("motion_path") = graphPath(root, j, "motion");
    self.attr("lite_path") = graphPath(root, j, "lite");
    py::object trunk = self.attr("s_trunk");
    // Input and output names of the trunk session's first input and first output.
    self.attr("trunk_in") = trunk.attr("get_inputs")()[py::int_(0)].attr("name");
    self.attr("trunk_out") = trunk.attr("get_outputs")()[py::int_(0)].attr("name");
}

void m3Init(py::object self, py::object r, py::object cal) {
    py::object hz = r["hazard"];
    self.attr("w") = asArray(hz["w"]);
    // The intercept combines the base value with the chosen calibration's delta: b 0.5 and delta
    // -0.2 give 0.3.
    const double b = py::float_(hz["b"]).cast<double>() + py::float_(hz["cal"][cal]["delta"]).cast<double>();
    self.attr("b") = b;
    self.attr("mu_x") = asArray(hz["mu_x"]);
    self.attr("sd_x") = asArray(hz["sd_x"]);
    py::array lib = asArray(r["lib_rel"], "float64");
    py::array pre = asArray(r["lib_pre"], "float64");
    py::array flut = asArray(r["lib_flut"], "bool");
    self.attr("lib") = lib;
    self.attr("pre") = pre;
    self.attr("flut") = flut;
    // Paths kept: those ending within 0.05 of zero (NaN ends are dropped).
    py::array last = contiguous(lib[py::make_tuple(py::slice(py::none(), py::none(), py::none()), -1)]);
    py::array_t<bool> ok(last.size());
    const double* lv = static_cast<const double*>(last.data());
    bool* okv = ok.mutable_data();
    // abs(NaN) <= 0.05 is false, so NaN ends drop out.
    for (py::ssize_t i = 0; i < last.size(); ++i) okv[i] = std::abs(lv[i]) <= 0.05;
    // One mask filters all three tables, which keeps their rows aligned; their first dimensions
    // must agree.
    self.attr("lib") = lib[ok];
    self.attr("pre") = pre[ok];
    self.attr("flut") = flut[ok];
    self.attr("q") = py::float_(r["q_flut_val"]);
    self.attr("k") = 150;
    self.attr("u") = asArray(r["u"]);
    self.attr("res") = r["resid"];
    self.attr("REF") = intOf(r["REFRACT"]);
    py::list aw;
    // Each AWIN entry is stored as a tuple.
    for (py::handle e : r["causal"]["AWIN"]) aw.append(builtin("tuple")(e));
    self.attr("aw") = aw;
}

}  // namespace

void defPack(py::module_& m) {
    py::object cls = defineClass(m, "Pack");
    defineMethod(cls, "__init__", "__init__(self, root, threads=1)", &packInit, py::arg("root"),
                 py::arg("threads") = 1);
    defStitch(cls);
}

void defM3Params(py::module_& m) {
    py::object cls = defineClass(m, "M3Params");
    defineMethod(cls, "__init__", "__init__(self, r, cal='eo')", &m3Init, py::arg("r"), py::arg("cal") = "eo");
}

}  // namespace m2u
