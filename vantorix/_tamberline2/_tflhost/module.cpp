// vantorix._tamberline2._tflhost: the tamberline-2 render host. This file
// runs the module's import sequence: the standard modules it binds, the
// optional shared-encoder module, the byte streams, the constants, the
// process-wide objects, then each share's names.
#include <dlfcn.h>

#include <string>

#include "tflhost.h"

namespace tflhost {

py::module_ self() { return py::module_::import(kModuleName); }

void elogItems(const py::args& items) {
    py::list parts;
    parts.append(py::str("[render-stream-tflhost]"));
    for (py::handle item : items) parts.append(py::str(item));
    py::object err = py::module_::import("sys").attr("stderr");
    err.attr("write")(py::str(" ").attr("join")(parts) + py::str("\n"));
    err.attr("flush")();
}

void elog(const std::string& text) { elogItems(py::make_tuple(py::str(text))); }

namespace {

// The folder of this module's own file.
std::string moduleDir() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&moduleDir), &info) || !info.dli_fname) return ".";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The optional shared-encoder module: "tools" three levels above the module's
// folder, then the folder itself. A candidate inserted into sys.path stays
// only when the import from it succeeded (left there, a stray file in it
// would shadow later imports).
void loadSharedEncoderModule(py::module_& m) {
    py::module_ os = py::module_::import("os");
    py::module_ sys = py::module_::import("sys");
    py::object path = os.attr("path");
    const py::object dir = path.attr("abspath")(py::str(moduleDir()));
    py::list candidates;
    candidates.append(path.attr("abspath")(path.attr("join")(dir, "..", "..", "..", "tools")));
    candidates.append(dir);
    m.attr("_SED") = py::none();
    m.attr("_SED_WHY") = py::str("");
    for (py::handle cand : candidates) {
        py::list syspath = sys.attr("path");
        const bool inserted = !syspath.contains(cand);
        if (inserted) syspath.attr("insert")(0, cand);
        try {
            m.attr("_SED") = py::module_::import("shared_enc_dep");
            m.attr("_SED_WHY") = cand;
            return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            m.attr("_SED_WHY") = py::str(e.value());
            m.attr("_SED") = py::none();
            if (inserted) {
                py::list now = sys.attr("path");
                if (now.contains(cand)) now.attr("remove")(cand);
            }
        }
    }
}

void bindConstants(py::module_& m) {
    const int SR = 16000, SPF = 800, STEADY_PX = 32;
    m.attr("SR") = SR;
    m.attr("SPF") = SPF;
    m.attr("SPC") = STEADY_PX * SPF;
    m.attr("FPS") = SR / SPF;
    m.attr("WIN_SAMPLES") = 44000;
    m.attr("TEMPO_SAMPLES") = 35200;
    m.attr("CHUNK0_LAT") = 6;
    m.attr("STEADY_LAT") = 8;
    m.attr("STEADY_PX") = STEADY_PX;
    m.attr("PRESENT_DELAY_FRAMES") = 1;
    const int LC = 16, LH = 90, LW = 52, FH = 720, FW = 416;
    m.attr("LC") = LC;
    m.attr("LH") = LH;
    m.attr("LW") = LW;
    m.attr("CTX") = 16;
    m.attr("NA") = 16;
    m.attr("CA") = 384;
    m.attr("FH") = FH;
    m.attr("FW") = FW;
    m.attr("PLANE") = LH * LW;
    m.attr("HWPX") = FH * FW;
    m.attr("FRAME36") = 36 * LH * LW;
}

}  // namespace
}  // namespace tflhost

PYBIND11_MODULE(_tflhost, m) {
    namespace py = pybind11;
    using namespace tflhost;
    // Docstrings are exactly the texts given (no generated signature lines).
    py::options options;
    options.disable_function_signatures();
    // 1. Standard modules and NumPy.
    for (const char* name : {"atexit", "hashlib", "json", "os", "struct", "sys", "threading", "time", "zipfile"})
        m.attr(name) = py::module_::import(name);
    py::module_ futures = py::module_::import("concurrent.futures");
    m.attr("ThreadPoolExecutor") = futures.attr("ThreadPoolExecutor");
    m.attr("_futures_wait") = futures.attr("wait");
    m.attr("np") = py::module_::import("numpy");
    // 2. The optional shared-encoder module.
    loadSharedEncoderModule(m);
    // 3. Colour-correction names.
    m.attr("COLOR_MEMBER") = "color.json";
    m.attr("COLOR_ENV") = "TAMBERLINE2_COLOR_CORRECT";
    m.attr("COLOR_LOG_PREFIX") = "colour-correct:";
    registerColour(m);
    // 4. Byte mode for the standard streams where the platform has it.
    try {
        py::module_ msvcrt = py::module_::import("msvcrt");
        py::module_ sys = py::module_::import("sys");
        py::object binary = py::module_::import("os").attr("O_BINARY");
        msvcrt.attr("setmode")(sys.attr("stdin").attr("fileno")(), binary);
        msvcrt.attr("setmode")(sys.attr("stdout").attr("fileno")(), binary);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    // 5. The byte streams of the protocol.
    py::module_ sys = py::module_::import("sys");
    m.attr("_IN") = sys.attr("stdin").attr("buffer");
    m.attr("_OUT") = sys.attr("stdout").attr("buffer");
    // 6. The diagnostic writer.
    m.def("_elog", &elogItems, "_elog(*a)\n\nOne tagged diagnostic line on standard error.");
    // 7. Constants.
    bindConstants(m);
    // 8. WSOLA settings and signature names.
    m.attr("sliding_window_view") = py::module_::import("numpy.lib.stride_tricks").attr("sliding_window_view");
    m.attr("SR_WSOLA_SEGMENT") = 1312;
    m.attr("SR_WSOLA_OVERLAP") = 192;
    m.attr("SR_WSOLA_SEARCH") = 235;
    registerWsola(m);
    m.attr("_SIGS") = py::make_tuple("enc", "tok14", "step", "dec16", "dec8");
    registerChain(m);
    // 9. The RGB conversion pool slot, its lock and scratch; member readers.
    m.attr("RGB_THREADS_ENV") = "TAMBERLINE2_RGB_THREADS";
    m.attr("_RGB_POOL") = py::none();
    py::module_ threading = py::module_::import("threading");
    m.attr("_RGB_POOL_LOCK") = threading.attr("Lock")();
    m.attr("_RGB_TLS") = threading.attr("local")();
    registerRgb(m);
    registerPcm(m);
    registerRenderer(m);
    registerMembers(m);
    // 10. The int8 variant's names.
    m.attr("COMBINED_MEMBER") = "combined_litert.tflite";
    m.attr("Q8GD_MEMBER") = "combined_litert_q8gd.tflite";
    m.attr("Q8GD_HEADER_KEY") = "litert_q8gd";
    m.attr("Q8GD_ENV") = "TAMBERLINE2_Q8GD";
    m.attr("INT8_DOT_FLAGS") = py::make_tuple("avx512_vnni", "avx_vnni");
    m.attr("Q8GD_LOG") = "[q8gd]";
    registerVariant(m);
    // 11. Model staging and its exit sweep.
    registerStaging(m);
    // 12. Shared-encoder resolution, thread counts, bundle loading.
    registerThreads(m);
    registerBundle(m);
    registerHost(m);
}
