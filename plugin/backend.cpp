// Opening an avatar, frames, audio, interruption and closing, and the
// renderer generation's wrappers over them.
#include "plugin/backend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "plugin/encoder_search.h"
#include "plugin/platform.h"
#include "plugin/rgb.h"
#include "plugin/unwrap.h"

using plugin::EngineApi;

namespace plugin {

namespace {

// Why the engine library could not be bound, for engineLastError().
thread_local std::string tBindError;
// Why the plug-in itself refused the last open on this thread (empty when
// the refusal, if any, came from the engine), for the host's log callback.
thread_local std::string tOpenRefusal;

// An empty value counts as unset throughout this file, so a variable set to "" is overwritten by
// handSettingsOver.
bool unset(const char* name) {
    const char* v = getenvU8Cached(name);
    return !v || !*v;
}

// An absent variable reads as empty text, so the result can go straight to setenvU8 or be tested
// with empty().
std::string envText(const char* name) {
    const char* v = getenvU8Cached(name);
    return v ? v : "";
}

// Only a resolve result of 1 counts, and the resolved path in the 2048-byte buffer is discarded;
// e.g. key b1_int8 asks for member model_b1_int8.onnx.
bool bundleHasVariant(const EngineApi& api, const std::string& bundleDir, const char* key) {
    char path[2048];
    const std::string member = std::string("model_") + key + ".onnx";
    return api.zo_bundle_resolve_member(bundleDir.c_str(), member.c_str(), path, sizeof path) == 1;
}

// A caller's key is used only when it is non-empty, has no path separator or "..", and exists in
// the bundle. Otherwise the first present key of four, in fixed order, wins. b1_int8 is returned
// even when none is present.
std::string chooseVariant(const EngineApi& api, const std::string& bundleDir, const OpenOptions* options) {
    if (options && options->model_key && *options->model_key && modelKeyStaysInBundle(options->model_key) &&
        bundleHasVariant(api, bundleDir, options->model_key))
        return options->model_key;
    for (const char* key : {"b1_int8", "b1_fp32", "b24_int8", "b24_fp32"})
        if (bundleHasVariant(api, bundleDir, key)) return key;
    return "b1_int8";
}

int32_t threadsFromVariable(const char* name) {
    const int32_t v = parseDecimal(getenvU8Cached(name));
    // A value below 1, including text with no digits, which parses as 0, falls back to the
    // default; e.g. "0" or "-3" on an 8-thread machine gives 4.
    return v < 1 ? defaultThreadCount(std::thread::hardware_concurrency()) : v;
}

// Precedence is a non-zero option, passed on unchanged even when negative, then the current
// variable, then the deprecated one with a notice on every call, then the hardware default.
int32_t chooseThreads(const OpenOptions* options) {
    if (options && options->threads != 0) return options->threads;
    if (!unset("VANTORIX_MORVANE2_THREADS")) return threadsFromVariable("VANTORIX_MORVANE2_THREADS");
    if (!unset("VANTORIX_M2L_THREADS")) {
        logPrintf(stderr, "[morvane-2] DEPRECATED env %s \xE2\x80\x94 use %s\n", "VANTORIX_M2L_THREADS",
                  "VANTORIX_MORVANE2_THREADS");
        return threadsFromVariable("VANTORIX_M2L_THREADS");
    }
    return defaultThreadCount(std::thread::hardware_concurrency());
}

// Settings the engine reads when it builds the director and the audio
// models; each target is written only while it is unset. Returns false when
// no short-window pair was found: the caller then writes the fallback notice,
// once the engine has opened.
bool handSettingsOver() {
    // W2V_ONNX is searched for beside the module only when it is unset; a failed search leaves it
    // unset.
    if (unset("W2V_ONNX")) {
        const std::string found = resolveW2vOnnx(moduleDir());
        if (!found.empty()) setenvU8("W2V_ONNX", found.c_str());
    }
    // The product-named variables are copied to the engine's names only while those are unset, so
    // an explicit ZO_ value wins.
    if (!unset("VANTORIX_MORVANE2_GRIDSAMPLE_FAST") && unset("ZO_GS_FAST"))
        setenvU8("ZO_GS_FAST", envText("VANTORIX_MORVANE2_GRIDSAMPLE_FAST").c_str());
    if (!unset("VANTORIX_MORVANE2_GRIDSAMPLE_REWRITE") && unset("ZO_GS_REWRITE"))
        setenvU8("ZO_GS_REWRITE", envText("VANTORIX_MORVANE2_GRIDSAMPLE_REWRITE").c_str());

    // The short-window pair travels as a pair: a searched trunk or head is
    // never put beside a preset one.
    std::string trunk = envText("ZO_A2X_W2V_WIN_ONNX");
    std::string head = envText("ZO_A2X_W2V_HEAD_ONNX");
    // When both are preset and readable, they are kept as they are and the pair counts as found.
    if (!trunk.empty() && !head.empty() && fileReadable(trunk) && fileReadable(head)) return true;
    // Otherwise resolveWindowPair is asked for a pair beside the module. On failure nothing is
    // written, and the caller prints the fallback notice.
    if (!resolveWindowPair(trunk, head, moduleDir())) return false;
    // The pair is written only when neither variable is set, so a half-set or unreadable preset is
    // never completed with a searched member; success is still returned.
    if (unset("ZO_A2X_W2V_WIN_ONNX") && unset("ZO_A2X_W2V_HEAD_ONNX")) {
        setenvU8("ZO_A2X_W2V_WIN_ONNX", trunk.c_str());
        setenvU8("ZO_A2X_W2V_HEAD_ONNX", head.c_str());
    }
    return true;
}

// The current variable wins when it is non-empty, and the deprecated one is read only otherwise.
// "utt" is accepted with a notice. Any other value, including empty, selects the audio-model path.
bool utteranceProducerChosen() {
    const char* value = getenvU8Cached("VANTORIX_MORVANE2_PRODUCER");
    if (!value || !*value) {
        value = getenvU8Cached("VANTORIX_M2L_PRODUCER");
        if (value && *value)
            logPrintf(stderr, "[morvane-2] DEPRECATED env %s \xE2\x80\x94 use %s\n", "VANTORIX_M2L_PRODUCER",
                      "VANTORIX_MORVANE2_PRODUCER");
    }
    if (!value) return false;
    if (std::strcmp(value, "utt") == 0) {
        logPrintf(stderr, "[morvane-2] DEPRECATED producer value \"utt\" \xE2\x80\x94 use \"utterance\"\n");
        return true;
    }
    return std::strcmp(value, "utterance") == 0;
}

void removeUnwrapped(const std::string& dir) {
    // An empty path means no container was unwrapped, so there is nothing to remove.
    if (!dir.empty()) removeDirTree(dir);
}

// Hands int16 audio to the utterance session in pieces its 32-bit count can
// carry. False when a piece was refused.
bool pushToUtterance(BackendSession& s, const int16_t* samples, uint64_t count) {
    bool ok = true;
    for (uint64_t at = 0; at < count;) {
        const uint64_t n = std::min(count - at, kMaxAudioPiece);
        // The push runs before the && so every piece is offered even after a refusal, and ok stays
        // false once any piece fails. E.g. 3,000,000,000 samples go as 2,147,483,647 then
        // 852,516,353.
        ok = s.api->zo_utt_push_audio(s.utterance, samples + at, static_cast<int32_t>(n)) == 1 && ok;
        at += n;
    }
    return ok;
}

// Converts int16 audio to float (times 2^-15) and hands it to the audio
// model. Returns how many pieces it took and how many it refused.
struct PushResult {
    uint64_t accepted = 0, refused = 0;
};
PushResult pushToModel(BackendSession& s, const int16_t* samples, uint64_t count) {
    // Converted a bounded piece at a time: audio of any length takes the same
    // small buffer, and every count handed over fits the model's 32 bits.
    constexpr uint64_t kPiece = 1 << 16;
    // The buffer holds min(count, 65536) floats. A 1,000-sample push allocates 1,000, and a
    // 200,000-sample push converts as 65536, 65536, 65536 and 3392.
    std::vector<float> buf(static_cast<size_t>(std::min(count, kPiece)));
    PushResult r;
    for (uint64_t at = 0; at < count;) {
        const uint64_t n = std::min(count - at, kPiece);
        // For example, -32768 becomes -1.0 and 16384 becomes 0.5.
        for (uint64_t i = 0; i < n; ++i) buf[i] = static_cast<float>(samples[at + i]) * (1.0f / 32768.0f);
        // A non-negative return counts as accepted, and pushing goes on after a refusal.
        if (s.api->zo_a2x_push(s.audioModel, buf.data(), static_cast<int>(n)) >= 0)
            ++r.accepted;
        else
            ++r.refused;
        at += n;
    }
    return r;
}

void flushPending(BackendSession& s) {
    // Queued audio leaves only once the utterance session reports ready. The queue is cleared even
    // when a piece was refused, so refused audio is dropped rather than retried.
    if (s.pendingAudio.empty() || s.api->zo_utt_ready(s.utterance) == 0) return;
    pushToUtterance(s, s.pendingAudio.data(), s.pendingAudio.size());
    s.pendingAudio.clear();
}

void resetModel(BackendSession& s) {
    // The finishing flag and the count of frames pulled since the last reset are cleared along
    // with the model.
    s.api->zo_a2x_reset(s.audioModel, 0, 1, 1);
    s.finishing = false;
    s.pulled = 0;
}

uint64_t frameBytes(const BackendSession& s) {
    // Negative sizes count as zero; e.g. 512 x 512 gives 786,432 bytes.
    return static_cast<uint64_t>(std::max(s.width, 0)) * static_cast<uint64_t>(std::max(s.height, 0)) * 3;
}

// Sized only when the frame size asks for it: steady rendering allocates
// nothing.
void sizeScratch(BackendSession& s) {
    // The scratch holds four bytes per pixel; e.g. 786,432 / 3 * 4 = 1,048,576 bytes for 512 x
    // 512.
    const size_t need = frameBytes(s) / 3 * 4;
    if (s.rgba.size() != need) s.rgba.resize(need);
}

void fillFrameInfo(BackendFrameInfo* info, const BackendSession& s, int32_t index, bool speech) {
    if (!info) return;
    // The record is zeroed first, so the reserved bytes reach the host as zero.
    std::memset(info, 0, sizeof *info);
    info->index = static_cast<uint32_t>(index);
    info->bytes = static_cast<uint32_t>(frameBytes(s));
    info->speech = speech ? 1 : 0;
    info->written = 1;
}

int32_t renderFrame(BackendSession& s, int32_t index, uint8_t* rgb, uint64_t size, BackendFrameInfo* info) {
    const EngineApi& api = *s.api;
    // A buffer shorter than one RGB24 frame is refused before any engine call. Its info is zeroed
    // so the host reads no stale fields.
    if (!rgb || size < frameBytes(s)) {
        if (info) std::memset(info, 0, sizeof *info);
        return kBeBadFrameBuffer;
    }
    const size_t pixels = frameBytes(s) / 3;
    // On the utterance path, queued audio is flushed first and the engine writes straight into the
    // host buffer. kBeOk comes back whether or not a frame arrived. Only a pull that returned 1
    // sets written and non-zero bytes.
    if (s.utteranceProducer) {
        flushPending(s);
        zo_utt_frame_info fi;
        std::memset(&fi, 0, sizeof fi);
        const int32_t r = api.zo_utt_pull_frame(s.utterance, rgb, size, &fi);
        if (info) {
            std::memset(info, 0, sizeof *info);
            if (r == 1) {
                info->index = static_cast<uint32_t>(fi.si);
                info->bytes = static_cast<uint32_t>(frameBytes(s));
                info->speech = fi.kind;
                info->written = 1;
            }
        }
        return kBeOk;
    }
    if (s.audioModel && s.speechActive) {
        int si = 0;
        float xs[63], xd[63];
        // One set of 63 plus 63 values is pulled per call, and a frame is rendered from them
        // whenever any came.
        const int n = api.zo_a2x_pull(s.audioModel, &si, xs, xd, 1);
        if (n > 0) {
            s.pulled += n;
            sizeScratch(s);
            if (!api.zo_render_kp_rgba(s.engine, si, xs, xd, s.rgba.data(), s.rgba.size())) return kBeStepFailed;
            rgbaToRgb24(s.rgba.data(), rgb, pixels);
            fillFrameInfo(info, s, si, true);
            return kBeOk;
        }
        // When a finish was requested and nothing came, the stream is done only once pulled
        // reaches the model's total. Fewer means frames are still owed, and the call fails. A
        // negative total skips this check.
        if (s.finishing) {
            const int t = api.zo_a2x_total(s.audioModel);
            if (t >= 0 && s.pulled < t) return kBeStepFailed;
            resetModel(s);
            // Audio pushed during finishing starts the next utterance on the fresh model, and
            // speech stays active. With none held, the session falls back to idle frames in this
            // same call.
            if (!s.heldAudio.empty()) {
                std::vector<int16_t> held;
                held.swap(s.heldAudio);
                pushToModel(s, held.data(), held.size());
            } else {
                s.speechActive = false;
            }
        }
        if (s.speechActive) {
            // Speech is active but no frame is ready, so success comes back with a zeroed info,
            // which renderer_pull_frame reads as no frame.
            if (info) std::memset(info, 0, sizeof *info);
            return kBeOk;
        }
    }
    int32_t shown = index;
    // A negative index takes the next drive frame in a cycle; e.g. with 3 drive frames, successive
    // calls show 0, 1, 2, 0. With no drive frames, frame 0 is shown.
    if (index < 0) {
        shown = s.driveFrames > 0 ? s.idleCounter : 0;
        s.idleCounter = s.driveFrames > 0 ? (s.idleCounter + 1) % s.driveFrames : 0;
    }
    sizeScratch(s);
    if (!api.zo_render_drive_rgba(s.engine, shown, s.rgba.data(), s.rgba.size())) return kBeStepFailed;
    rgbaToRgb24(s.rgba.data(), rgb, pixels);
    fillFrameInfo(info, s, shown, false);
    return kBeOk;
}

int32_t pushAudio(BackendSession& s, const int16_t* samples, uint64_t count) {
    const EngineApi& api = *s.api;
    // A count of zero ends the current audio. The utterance is ended after its queue is flushed.
    // The model is asked to finish only once, while speech is active; otherwise nothing happens.
    if (count == 0) {
        if (s.utteranceProducer && s.utterance) {
            flushPending(s);
            api.zo_utt_end_utterance(s.utterance);
        } else if (s.audioModel && s.speechActive && !s.finishing) {
            api.zo_a2x_finish(s.audioModel);
            s.finishing = true;
        }
        return kBeOk;
    }
    if (s.utteranceProducer) {
        if (!s.utterance) return kBeNoProducer;
        // Before the session is ready, audio is queued whole and flushed by a later push or frame.
        // Once it is ready, the queue goes first so the order of samples is kept.
        if (api.zo_utt_ready(s.utterance) != 0) {
            flushPending(s);
            return pushToUtterance(s, samples, count) ? kBeOk : kBeStepFailed;
        }
        s.pendingAudio.insert(s.pendingAudio.end(), samples, samples + count);
        return kBeOk;
    }
    if (!s.audioModel) return kBeNoProducer;
    // While a finish is pending, new audio is held and replayed by renderFrame after the reset, so
    // it is not pushed into the utterance being finished.
    if (s.finishing) {
        s.heldAudio.insert(s.heldAudio.end(), samples, samples + count);
        return kBeOk;
    }
    const PushResult r = pushToModel(s, samples, count);
    // One accepted piece starts speech frames, and any refused piece reports failure even when
    // others went in.
    if (r.accepted) s.speechActive = true;
    return r.refused ? kBeStepFailed : kBeOk;
}

// Frees what the session owns, in order: utterance session, audio model,
// engine, unwrapped directory.
void release(BackendSession* s) {
    if (s->api) {
        if (s->utterance) s->api->zo_utt_destroy(s->utterance);
        if (s->audioModel) s->api->zo_a2x_destroy(s->audioModel);
        if (s->engine) s->api->zo_destroy(s->engine);
    }
    // The folder is removed only after the engine, which was opened on it, is destroyed.
    removeUnwrapped(s->unwrappedDir);
    delete s;
}

int32_t openSession(const char* path, const OpenOptions* options, BackendSession** out) {
    // This is cleared on entry so a reason left by an earlier open on this thread is not reported
    // for this one.
    tOpenRefusal.clear();
    if (!path || !out) {
        tOpenRefusal = "no avatar path or session pointer given";
        return kBeMissingArgument;
    }
    *out = nullptr;
    std::string bindError;
    const EngineApi* apiPtr = engineApi(&bindError);
    if (!apiPtr) {
        // The bind failure is kept thread-locally, and engineLastError returns it while no engine
        // API can be bound.
        tBindError = "engine library unavailable: " + bindError;
        logPrintf(stderr, "[morvane2-light] open refused: %s\n", tBindError.c_str());
        return kBeEngineFailed;
    }
    const EngineApi& api = *apiPtr;

    std::string bundleDir = path, unwrapped;
    // A container is unwrapped into a fresh temporary folder that becomes the bundle. That folder
    // is removed on every later failure and otherwise owned by the session.
    if (imxIsContainer(path)) {
        unwrapped = makeTempDir("libengine-m2l");
        if (unwrapped.empty()) {
            tOpenRefusal = std::string(path) + ": no private temporary folder could be created to unwrap it";
            logPrintf(stderr, "[morvane2-light] open refused: packed-container unwrap failed (status %d) for %s\n",
                      kBeNoResources, path);
            return kBeNoResources;
        }
        // A non-zero result fails the open, and imxUnwrapAll's reason, if it writes one into
        // tOpenRefusal, is what openRefusalText reports.
        if (imxUnwrapAll(path, unwrapped, &tOpenRefusal) != 0) {
            removeDirTree(unwrapped);
            logPrintf(stderr, "[morvane2-light] open refused: packed-container unwrap failed (status %d) for %s\n",
                      kBeUnwrapFailed, path);
            return kBeUnwrapFailed;
        }
        bundleDir = unwrapped;
    }

    const std::string variant = chooseVariant(api, bundleDir, options);
    const int32_t threads = chooseThreads(options);
    const char* ep = options && options->prefer_gpu ? "coreml:all" : "";
    // The environment is written before the engine exists: zo_create starts
    // the driver's prefetch thread, whose decoder reads the environment, and a
    // write racing a read can crash the process.
    const bool windowPairFound = handSettingsOver();
    zo_engine* engine = api.zo_create(bundleDir.c_str(), variant.c_str(), threads, ep);
    // tOpenRefusal stays empty here, so the host's log gets the engine's last error instead.
    if (!engine) {
        logPrintf(stderr, "[morvane2-light] open refused: zo_create(%s, %s) failed: %s\n", bundleDir.c_str(),
                  variant.c_str(), api.zo_last_error());
        removeUnwrapped(unwrapped);
        return kBeEngineFailed;
    }

    // nothrow keeps allocation failure a status. The engine and folder are released by hand
    // because no session owns them yet.
    BackendSession* s = new (std::nothrow) BackendSession;
    if (!s) {
        api.zo_destroy(engine);
        removeUnwrapped(unwrapped);
        return kBeNoResources;
    }
    s->api = &api;
    s->engine = engine;
    // Anything the unwrap left here is cleared, so a later utterance failure is reported with the
    // engine's error.
    tOpenRefusal.clear();
    s->width = api.zo_width(engine);
    s->height = api.zo_height(engine);
    s->frameCount = api.zo_nt(engine);
    s->driveFrames = api.zo_drive_frames(engine);
    // From here the session owns the folder and release removes it, while the local string is left
    // empty.
    s->unwrappedDir.swap(unwrapped);
    // The notice is printed only once the engine has opened, so a refused open prints none.
    if (!windowPairFound) std::fputs(kWindowFallbackNotice, stderr);

    if (utteranceProducerChosen()) {
        s->utteranceProducer = true;
        zo_utt_opts opts;
        std::memset(&opts, 0, sizeof opts);
        opts.motion_dir = bundleDir.c_str();
        opts.threads = threads;
        opts.ep = ep;
        opts.steady_model = "b24_fp32";
        opts.hybrid = -2;
        opts.gap_s = 0.6;
        opts.ramp_frames = 0;
        opts.interrupt_ramp_frames = 0;
        s->utterance = api.zo_utt_create(engine, &opts);
        if (!s->utterance) {
            logPrintf(stderr, "[morvane2-light] open refused: zo_utt_create failed: %s\n", api.zo_utt_last_error());
            // release frees the engine and the folder along with the session, because both already
            // belong to it.
            release(s);
            return kBeEngineFailed;
        }
    } else {
        // A null audio model does not fail the open; pushAudio later returns kBeNoProducer.
        s->audioModel = api.zo_a2x_create(bundleDir.c_str(), threads);
        if (s->audioModel) api.zo_a2x_reset(s->audioModel, 0, 1, 1);
    }
    *out = s;
    return kBeOk;
}

}  // namespace

int32_t translateStatus(int32_t backend) {
    static constexpr int32_t kTable[] = {0, 2, 3, 4, 14, 15, 2, 2, 14, 16, 10, 8, 8, 12};
    // Statuses 0 to 13 go through the table and any other value becomes 16. E.g.
    // kBeMissingArgument and kBeBadFrameBuffer both give 2, kBeStepFailed gives 14 and
    // kBeNoProducer gives 10.
    return backend >= 0 && backend < 14 ? kTable[backend] : 16;
}

int32_t defaultThreadCount(unsigned hardwareThreads) {
    // For example, 16 hardware threads give 4, 2 give 2 after 1 is clamped up, and 0 (count
    // unknown) gives 2.
    return static_cast<int32_t>(std::clamp(hardwareThreads / 2, 2u, 4u));
}

bool modelKeyStaysInBundle(const char* key) {
    // Null is refused. A plain substring test refuses "a..b" too.
    return key && !std::strchr(key, '/') && !std::strchr(key, '\\') && !std::strstr(key, "..");
}

std::string openRefusalText(int32_t status) {
    // tOpenRefusal is thread-local, so only the thread that made the open sees its reason.
    if (!tOpenRefusal.empty()) return tOpenRefusal;
    const char* engine = engineLastError();
    if (engine && *engine) return engine;
    return "open refused with status " + std::to_string(status);
}

const char* engineLastError() {
    std::string ignored;
    // With the library bound, the engine's error is returned and the bind error is never shown.
    if (const EngineApi* api = engineApi(&ignored)) return api->zo_last_error();
    return tBindError.c_str();
}

}  // namespace plugin

using namespace plugin;

extern "C" {

int32_t be_open(const char* path, void*, void*, const OpenOptions* options, BackendSession** out) {
    try {
        // Exceptions become kBeNoResources so none cross the C boundary.
        return openSession(path, options, out);
    } catch (...) {
        return kBeNoResources;
    }
}

int32_t be_get_info(BackendSession* s, BackendInfo* info) {
    if (!s || !info) return kBeMissingArgument;
    std::memset(info, 0, sizeof *info);
    // The name is copied without its NUL, and the memset supplies the padding; kEngineName's 14
    // characters fit in 32.
    std::memcpy(info->engine_name, kEngineName, std::strlen(kEngineName));
    info->width = static_cast<uint32_t>(s->width);
    info->height = static_cast<uint32_t>(s->height);
    info->sample_rate = kSampleRate;
    info->samples_per_frame = kSamplesPerFrame;
    info->frame_count = static_cast<uint32_t>(s->frameCount);
    info->fps = kFps;
    return kBeOk;
}

int32_t be_render_frame(BackendSession* s, int32_t index, uint8_t* rgb, uint64_t size, BackendFrameInfo* info) {
    if (!s) return kBeMissingArgument;
    try {
        // A negative index asks for the next frame of speech or of the idle cycle.
        return renderFrame(*s, index, rgb, size, info);
    } catch (...) {
        return kBeStepFailed;
    }
}

int32_t be_push_audio(BackendSession* s, const int16_t* samples, uint64_t count) {
    // Null samples are accepted only with a count of 0, which ends the audio.
    if (!s || (!samples && count > 0)) return kBeMissingArgument;
    try {
        return pushAudio(*s, samples, count);
    } catch (...) {
        return kBeStepFailed;
    }
}

void be_close(BackendSession* s) {
    if (!s) return;
    try {
        // Exceptions are swallowed, since close has no status to report them.
        release(s);
    } catch (...) {
    }
}

int32_t renderer_create(const RendererHost* host, const char* path, void*, const char* options_json,
                        BackendSession** out) {
    int32_t status;
    try {
        OpenOptions options;
        std::string key;
        // The parsed model key points into key, which outlives be_open.
        parseOpenOptions(options_json, options, key);
        status = be_open(path, nullptr, nullptr, &options, out);
    } catch (...) {
        status = kBeNoResources;
    }
    // Every refusal is logged at level 3 before translation, and a failure to build the text still
    // logs an empty message.
    if (status != kBeOk && host && host->log) {
        std::string why;
        try {
            why = openRefusalText(status);
        } catch (...) {
        }
        host->log(host->user, 3, why.c_str());
    }
    return translateStatus(status);
}

int32_t renderer_get_info(BackendSession* s, RendererInfo* info) {
    if (!s || !info) return kRnBadArgument;
    info->size = sizeof(RendererInfo);
    info->width = static_cast<uint32_t>(s->width);
    info->height = static_cast<uint32_t>(s->height);
    info->fps = kFps;
    info->sample_rate = kSampleRate;
    info->samples_per_frame = kSamplesPerFrame;
    info->channels = 1;
    return kRnOk;
}

int32_t renderer_push_audio(BackendSession* s, const int16_t* samples, uint64_t count) {
    if (count == 0) return kRnOk;  // an empty piece does not end the utterance
    return translateStatus(be_push_audio(s, samples, count));
}

int32_t renderer_pull_frame(BackendSession* s, uint8_t* rgb, uint64_t size, RendererFrameInfo* info) {
    if (!s) return kRnBadArgument;
    BackendFrameInfo local;
    std::memset(&local, 0, sizeof local);
    // Each pull passes index -1. A success with zero bytes, such as an utterance frame not ready
    // or a speech frame pending, becomes kRnNoFrame with info untouched.
    const int32_t status = be_render_frame(s, -1, rgb, size, &local);
    if (status != kBeOk) return translateStatus(status);
    if (local.bytes == 0) return kRnNoFrame;
    if (info) {
        std::memset(info, 0, sizeof *info);
        info->size = sizeof(RendererFrameInfo);
        info->index = local.index;
        info->speech = local.speech;
        info->written = 1;
        info->bytes = local.bytes;
    }
    return kRnOk;
}

int32_t renderer_end_audio(BackendSession* s) {
    // Ending audio is a push of no samples, which ends the utterance or finishes the model.
    return translateStatus(be_push_audio(s, nullptr, 0));
}

// This fills the table's unsupported slot and refuses every call.
int32_t renderer_unsupported(BackendSession*, const void*, uint64_t, void*) { return kRnUnsupported; }

int32_t renderer_interrupt(BackendSession* s) {
    if (!s) return kRnBadArgument;
    try {
        // Queued audio is dropped on both paths. On the audio-model path, held audio and speech
        // state are cleared too, so the next pull shows an idle frame. kRnOk comes back even when
        // a call throws.
        if (s->utteranceProducer && s->utterance) {
            s->api->zo_utt_interrupt(s->utterance);
        } else if (s->audioModel) {
            resetModel(*s);
            s->speechActive = false;
            s->heldAudio.clear();
        }
        s->pendingAudio.clear();
    } catch (...) {
    }
    return kRnOk;
}

void renderer_destroy(BackendSession* s) { be_close(s); }

// The slots follow BackendTable's order, and the header's static_asserts fix their offsets.
static const BackendTable kBackendTable = {
    1, kEngineName, nullptr, be_open, be_get_info, be_render_frame, be_close, be_push_audio, {nullptr, nullptr, nullptr},
};

static const RendererTable kRendererTable = {
    sizeof(RendererTable), 1, kEngineName, kRuntimeName, renderer_create, renderer_get_info, renderer_push_audio,
    renderer_pull_frame, renderer_end_audio, renderer_unsupported, renderer_interrupt, renderer_destroy,
};

const BackendTable* be_engine_backend_entry(void) { return &kBackendTable; }

// Only version 1 is served, and any other version gets null.
const RendererTable* vantorix_renderer_entry(int32_t version) { return version == 1 ? &kRendererTable : nullptr; }

}  // extern "C"
