/*
 * Manages the audio encoder sessions that the whole process shares, all recorded in gShared. Loads
 * of the 8 s encoder and of the short-window trunk/head pair hold gShared.load and reach ONNX
 * Runtime through openW2vSession. That call uses one lazily created environment and session
 * options that may add the CUDA provider. The pair is searched for once per process, first from
 * two environment variables and then beside the 8 s encoder's path. The 8 s encoder is retried
 * until one load succeeds. runW2v8 runs that encoder on one window, and the C entry point preloads
 * it from a given path or from $W2V_ONNX.
 */
#include "zo/audio/shared_w2v.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "zo/bundle/fs.h"
#include "zo/bundle/members.h"
#include "zo/bundle/pool.h"
#include "zo/zo.h"
#include "zo/zo_a2x.h"
#include "zo/render/last_error.h"

namespace zo {

namespace {

// Created when the library loads; the sessions it points to are never released.
SharedW2v gShared;

// A null value never matches.
bool isExactly(const char* v, const char* want) { return v && std::strcmp(v, want) == 0; }

bool nonEmpty(const char* v) { return v && *v; }

// Within this file it is reached only from the two loaders, while gShared.load is held.
Ort::Env& sharedEnv() {
    if (!gShared.env) gShared.env = new Ort::Env(a2xLogLevel(), "zo_a2x_w2v");
    return *gShared.env;
}

// An unset, zero, negative or non-numeric value gives 3072 MiB; "12x" reads as 12.
int64_t cudaLimitMiB() {
    const char* v = zo_win_getenv_u8("ZO_A2X_CUDA_MEM_MIB");
    long long mib = v ? std::strtoll(v, nullptr, 10) : 0;
    return mib > 0 ? mib : 3072;
}

// Returns -1 when the path cannot be stat'ed or is not a regular file; the value is used only in
// the load log line.
long long fileBytes(const std::string& path) {
    PathStat st;
    return statPath(path, st, true) && st.isRegular ? static_cast<long long>(st.size) : -1;
}

void printNotDeployed(const std::string& w2vPath) {
    std::fprintf(stderr,
                 "[zo_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither "
                 "ZO_A2X_W2V_WIN_ONNX/ZO_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX (%s) as "
                 "audio_encoder_fp16_window_{trunk,head}.onnx (legacy w2v_trunk32.onnx/w2v_head32.onnx). Serving "
                 "the LEGACY 8s window \xE2\x80\x94 same reference quality, 2.8-3.9x the audio hop cost. Ship the "
                 "pair beside the encoder (tools/export_w2v_window).\n",
                 w2vPath.c_str());
}

// E.g. {1, 200, 768} gives "[1, 200, 768]".
std::string shapeText(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

}  // namespace

SharedW2v& sharedW2v() { return gShared; }

bool a2xQuiet() {
    return isExactly(zo_win_getenv_u8("VANTORIX_ENGINE_QUIET"), "1") &&
           !isExactly(zo_win_getenv_u8("VANTORIX_DEBUG"), "1");
}

OrtLoggingLevel a2xLogLevel() { return a2xQuiet() ? ORT_LOGGING_LEVEL_ERROR : ORT_LOGGING_LEVEL_WARNING; }

void appendA2xCuda(Ort::SessionOptions& options, const char* tag) {
    if (!isExactly(zo_win_getenv_u8("ZO_A2X_CUDA"), "1") || !isExactly(tag, "w2v")) return;
    const OrtApi& api = Ort::GetApi();
    const size_t mib = static_cast<size_t>(cudaLimitMiB());
    OrtCUDAProviderOptionsV2* cuda = nullptr;
    try {
        Ort::ThrowOnError(api.CreateCUDAProviderOptions(&cuda));
        // Shifting MiB left by 20 gives bytes; 3072 MiB becomes 3221225472.
        const std::string limit = std::to_string(static_cast<unsigned long long>(mib) << 20);
        const char* keys[] = {"device_id", "arena_extend_strategy", "gpu_mem_limit", "cudnn_conv_use_max_workspace",
                              "use_tf32"};
        const char* values[] = {"0", "kSameAsRequested", limit.c_str(), "0", "0"};
        // The count 5 must match the number of entries in both arrays.
        Ort::ThrowOnError(api.UpdateCUDAProviderOptions(cuda, keys, values, 5));
        Ort::ThrowOnError(api.SessionOptionsAppendExecutionProvider_CUDA_V2(options, cuda));
        api.ReleaseCUDAProviderOptions(cuda);
        std::fprintf(stderr, "[zo_a2x] CUDA EP appended (%s, V2: no-max-workspace, mem<=%zuMiB)\n", tag, mib);
    } catch (const std::exception& e) {
        // On failure the options may be released here, or on the success path above, but never on
        // both.
        if (cuda) api.ReleaseCUDAProviderOptions(cuda);
        std::fprintf(stderr, "[zo_a2x] CUDA EP append failed (%s): %s -- falling back to CPU\n", tag, e.what());
    }
}

Ort::SessionOptions sharedW2vOptions(int threads) {
    Ort::SessionOptions o;
    // Intra-op threads are set with spinning disabled, and inter-op threads are fixed at one.
    o.SetIntraOpNumThreads(threads > 0 ? threads : pool::coreThreads());
    o.SetInterOpNumThreads(1);
    o.AddConfigEntry("session.intra_op.allow_spinning", "0");
    o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    appendA2xCuda(o, "w2v");
    return o;
}

std::unique_ptr<Ort::Session> openW2vSession(const std::string& path, Ort::SessionOptions& options) {
    Ort::Env& env = sharedEnv();
    try {
        return std::make_unique<Ort::Session>(env, path.c_str(), options);
    } catch (const Ort::Exception& e) {
        const std::string why = e.what();
        // Any other failure is rethrown unchanged.
        if (why.find("Gelu") == std::string::npos || why.find("float16") == std::string::npos) throw;
        std::fprintf(stderr,
                     "[zo_a2x] %s: ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this runtime has "
                     "no CPU kernel for; reopening at ORT_ENABLE_BASIC\n",
                     path.c_str());
        // This changes the caller's options, so a later session opened with the same options, such
        // as the head after the trunk, also opens at the basic level.
        options.SetGraphOptimizationLevel(ORT_ENABLE_BASIC);
        return std::make_unique<Ort::Session>(env, path.c_str(), options);
    }
}

bool loadShortWindowPair(int threads, const std::string& w2vPath) {
    std::lock_guard<std::mutex> lock(gShared.load);
    if (gShared.trunk && gShared.head) return true;
    if (gShared.pairTried) return false;
    // Set before any search, so missing files or a failed load make the pair unavailable for the
    // rest of the process.
    gShared.pairTried = true;

    std::string trunkPath, headPath;
    const char* win = zo_win_getenv_u8("ZO_A2X_W2V_WIN_ONNX");
    const char* head = zo_win_getenv_u8("ZO_A2X_W2V_HEAD_ONNX");
    // Both variables must be non-empty; one alone falls back to the directory search.
    if (nonEmpty(win) && nonEmpty(head)) {
        trunkPath = win;
        headPath = head;
    } else {
        if (w2vPath.empty()) {
            printNotDeployed(w2vPath);
            return false;
        }
        const size_t sep = w2vPath.find_last_of("/\\");
        // A path without a slash or backslash searches the current directory.
        const std::string dir = sep == std::string::npos ? "." : w2vPath.substr(0, sep);
        static const char* const kPairs[][2] = {
            {"audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"},
            {"w2v_trunk32.onnx", "w2v_head32.onnx"}};
        // The first pair whose two files both open wins, and the fp16 window names are tried
        // before the older ones.
        for (const auto& pair : kPairs) {
            const std::string t = dir + "/" + pair[0], h = dir + "/" + pair[1];
            if (fileOpens(t) && fileOpens(h)) {
                trunkPath = t;
                headPath = h;
                break;
            }
        }
        if (trunkPath.empty()) {
            printNotDeployed(w2vPath);
            return false;
        }
    }

    // The sessions stay owned here until both are open and the shape has been read, so any throw
    // frees them and leaves gShared unchanged.
    std::unique_ptr<Ort::Session> trunk, headSession;
    try {
        Ort::SessionOptions options = sharedW2vOptions(threads);
        trunk = openW2vSession(trunkPath, options);
        headSession = openW2vSession(headPath, options);
        Ort::AllocatorWithDefaultOptions alloc;
        std::string out = trunk->GetOutputNameAllocated(0, alloc).get();
        int64_t frames = 0;
        const auto shape = trunk->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        // Only a static positive dimension 2 is recorded; a dynamic one leaves 0.
        if (shape.size() == 3 && shape[2] > 0) frames = shape[2];
        const std::string framesText = frames > 0 ? std::to_string(frames) : "from-first-run";
        std::fprintf(stderr,
                     "[zo_a2x] short-window w2v frontend loaded (LT=%s) trunk=%s (%lld B) head=%s (%lld B)\n",
                     framesText.c_str(), trunkPath.c_str(), fileBytes(trunkPath), headPath.c_str(),
                     fileBytes(headPath));
        gShared.trunkOut = std::move(out);
        gShared.trunkFrames.store(frames);
        gShared.trunk = trunk.release();
        gShared.head = headSession.release();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[zo_a2x] short-window w2v load FAILED (%s) \xE2\x80\x94 legacy 8s path\n", e.what());
        return false;
    }
}

Ort::Session* loadSharedW2v8(const std::string& path, int threads) {
    std::lock_guard<std::mutex> lock(gShared.load);
    // A throw from openW2vSession leaves w2v8Session null, so the next call tries again.
    if (gShared.w2v8Session) return gShared.w2v8Session;
    Ort::SessionOptions options = sharedW2vOptions(threads);
    gShared.w2v8Session = openW2vSession(path, options).release();
    return gShared.w2v8Session;
}

Ort::Value runW2v8(Ort::Session& session, float* window) {
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const int64_t shape[2] = {1, kW2v8Samples};
    // The tensor uses the caller's buffer, which must hold kW2v8Samples floats until Run returns.
    Ort::Value input = Ort::Value::CreateTensor<float>(mem, window, kW2v8Samples, shape, 2);
    const char* in = "input_values";
    const char* out = "audio_emb";
    std::vector<Ort::Value> outs = session.Run(Ort::RunOptions{nullptr}, &in, &input, 1, &out, 1);
    auto info = outs.at(0).GetTensorTypeAndShapeInfo();
    const size_t need = size_t(kW2vLayers) * kW2v8Frames * kW2vChannels;
    // Outputs with more elements than needed pass the check.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetElementCount() < need)
        throw std::runtime_error("8 s encoder output \"audio_emb\" " + shapeText(info.GetShape()) +
                                 " is not float32 12 x 200 x 768");
    return std::move(outs[0]);
}

}  // namespace zo

extern "C" {

ZO_API int zo_a2x_preload_w2v(const char* path) {
    return zo::guardApi(zo::ApiFamily::A2x, "zo_a2x_preload_w2v", 0, [&] {
        // A null or empty path falls back to $W2V_ONNX. A load error thrown below is left to
        // guardApi.
        std::string p = path && *path ? path : "";
        if (p.empty()) {
            const char* env = zo_win_getenv_u8("W2V_ONNX");
            if (!env || !*env) {
                zo::setLastError(zo::ApiFamily::A2x, "zo_a2x_preload_w2v: no path and $W2V_ONNX unset");
                return 0;
            }
            p = env;
        }
        zo::loadSharedW2v8(p, zo::pool::coreThreads());
        return 1;
    });
}

ZO_API int zo_a2x_w2v8_lazy(void) { return 1; }

}  // extern "C"
