// The engine back-end plug-in as its host sees it: two operation tables (the
// backend generation and the renderer generation 1), the records that cross
// to the host with their fixed byte layouts, both status numberings, and the
// session behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/engine_api.h"

extern "C" {

struct BackendSession;

// Options of be_open. Only prefer_gpu, model_key and threads are read.
struct OpenOptions {
    uint32_t reserved0;
    uint32_t prefer_gpu;     // non-zero: the engine gets the provider text "coreml:all"
    uint64_t reserved1;
    const char* model_key;   // director variant, or null
    uint64_t reserved2;
    int32_t threads;         // 0: chosen by be_open; anything else is used unchanged
    uint8_t reserved3[12];
};

typedef void (*RendererLogFn)(void* user, int32_t level, const char* message);

// The host record of renderer_create (may be null).
struct RendererHost {
    uint64_t reserved;
    void* user;          // handed back to log
    RendererLogFn log;   // or null
};

struct BackendInfo {
    char engine_name[32];  // NUL padded
    uint32_t width;
    uint32_t height;
    uint32_t sample_rate;        // 16000
    uint32_t samples_per_frame;  // 640
    uint32_t frame_count;        // the avatar's frames
    uint32_t reserved0;          // 0
    uint32_t fps;                // 25
    uint8_t reserved1[32];
};

struct RendererInfo {
    uint32_t size;  // 28
    uint32_t width;
    uint32_t height;
    uint32_t fps;
    uint32_t sample_rate;
    uint32_t samples_per_frame;
    uint32_t channels;
};

struct BackendFrameInfo {
    uint32_t index;   // source or drive frame shown
    uint32_t bytes;   // written into the host buffer
    uint32_t speech;  // 1 speech frame, 0 idle frame
    uint32_t written; // 1 when a frame was written
    uint8_t reserved[16];
};

struct RendererFrameInfo {
    uint32_t size;  // 40
    uint32_t reserved0;
    uint64_t index;
    uint32_t speech;
    uint32_t written;
    uint64_t reserved1;
    uint64_t bytes;
};

typedef int32_t (*BeOpenFn)(const char* path, void* reserved1, void* reserved2, const OpenOptions* options,
                            BackendSession** out);
typedef int32_t (*BeGetInfoFn)(BackendSession* s, BackendInfo* info);
typedef int32_t (*BeRenderFrameFn)(BackendSession* s, int32_t index, uint8_t* rgb, uint64_t size,
                                   BackendFrameInfo* info);
typedef void (*BeCloseFn)(BackendSession* s);
typedef int32_t (*BePushAudioFn)(BackendSession* s, const int16_t* samples, uint64_t count);

struct BackendTable {
    uint64_t version;  // 1
    const char* engine_name;
    const void* reserved0;
    BeOpenFn open;
    BeGetInfoFn get_info;
    BeRenderFrameFn render_frame;
    BeCloseFn close;
    BePushAudioFn push_audio;
    const void* reserved1[3];
};

typedef int32_t (*RendererCreateFn)(const RendererHost* host, const char* path, void* reserved,
                                    const char* options_json, BackendSession** out);
typedef int32_t (*RendererGetInfoFn)(BackendSession* s, RendererInfo* info);
typedef int32_t (*RendererPushAudioFn)(BackendSession* s, const int16_t* samples, uint64_t count);
typedef int32_t (*RendererPullFrameFn)(BackendSession* s, uint8_t* rgb, uint64_t size, RendererFrameInfo* info);
typedef int32_t (*RendererEndAudioFn)(BackendSession* s);
typedef int32_t (*RendererUnsupportedFn)(BackendSession* s, const void* a, uint64_t b, void* c);
typedef int32_t (*RendererInterruptFn)(BackendSession* s);
typedef void (*RendererDestroyFn)(BackendSession* s);

struct RendererTable {
    uint32_t size;     // 88
    uint32_t version;  // 1
    const char* engine_name;
    const char* runtime_name;
    RendererCreateFn create;
    RendererGetInfoFn get_info;
    RendererPushAudioFn push_audio;
    RendererPullFrameFn pull_frame;
    RendererEndAudioFn end_audio;
    RendererUnsupportedFn unsupported;
    RendererInterruptFn interrupt;
    RendererDestroyFn destroy;
};

#define PLUGIN_LAYOUT(type, field, at) static_assert(offsetof(type, field) == (at), #type "." #field)
PLUGIN_LAYOUT(OpenOptions, prefer_gpu, 4);
PLUGIN_LAYOUT(OpenOptions, model_key, 16);
PLUGIN_LAYOUT(OpenOptions, threads, 32);
static_assert(sizeof(OpenOptions) == 48);
PLUGIN_LAYOUT(RendererHost, user, 8);
PLUGIN_LAYOUT(RendererHost, log, 16);
static_assert(sizeof(RendererHost) == 24);
PLUGIN_LAYOUT(BackendInfo, width, 32);
PLUGIN_LAYOUT(BackendInfo, height, 36);
PLUGIN_LAYOUT(BackendInfo, sample_rate, 40);
PLUGIN_LAYOUT(BackendInfo, samples_per_frame, 44);
PLUGIN_LAYOUT(BackendInfo, frame_count, 48);
PLUGIN_LAYOUT(BackendInfo, reserved0, 52);
PLUGIN_LAYOUT(BackendInfo, fps, 56);
PLUGIN_LAYOUT(BackendInfo, reserved1, 60);
static_assert(sizeof(BackendInfo) == 92);
PLUGIN_LAYOUT(RendererInfo, width, 4);
PLUGIN_LAYOUT(RendererInfo, channels, 24);
static_assert(sizeof(RendererInfo) == 28);
PLUGIN_LAYOUT(BackendFrameInfo, bytes, 4);
PLUGIN_LAYOUT(BackendFrameInfo, speech, 8);
PLUGIN_LAYOUT(BackendFrameInfo, written, 12);
PLUGIN_LAYOUT(BackendFrameInfo, reserved, 16);
static_assert(sizeof(BackendFrameInfo) == 32);
PLUGIN_LAYOUT(RendererFrameInfo, index, 8);
PLUGIN_LAYOUT(RendererFrameInfo, speech, 16);
PLUGIN_LAYOUT(RendererFrameInfo, written, 20);
PLUGIN_LAYOUT(RendererFrameInfo, reserved1, 24);
PLUGIN_LAYOUT(RendererFrameInfo, bytes, 32);
static_assert(sizeof(RendererFrameInfo) == 40);
PLUGIN_LAYOUT(BackendTable, engine_name, 8);
PLUGIN_LAYOUT(BackendTable, reserved0, 16);
PLUGIN_LAYOUT(BackendTable, open, 24);
PLUGIN_LAYOUT(BackendTable, get_info, 32);
PLUGIN_LAYOUT(BackendTable, render_frame, 40);
PLUGIN_LAYOUT(BackendTable, close, 48);
PLUGIN_LAYOUT(BackendTable, push_audio, 56);
PLUGIN_LAYOUT(BackendTable, reserved1, 64);
static_assert(sizeof(BackendTable) == 88);
PLUGIN_LAYOUT(RendererTable, version, 4);
PLUGIN_LAYOUT(RendererTable, engine_name, 8);
PLUGIN_LAYOUT(RendererTable, runtime_name, 16);
PLUGIN_LAYOUT(RendererTable, create, 24);
PLUGIN_LAYOUT(RendererTable, get_info, 32);
PLUGIN_LAYOUT(RendererTable, push_audio, 40);
PLUGIN_LAYOUT(RendererTable, pull_frame, 48);
PLUGIN_LAYOUT(RendererTable, end_audio, 56);
PLUGIN_LAYOUT(RendererTable, unsupported, 64);
PLUGIN_LAYOUT(RendererTable, interrupt, 72);
PLUGIN_LAYOUT(RendererTable, destroy, 80);
static_assert(sizeof(RendererTable) == 88);
#undef PLUGIN_LAYOUT

// Backend operations (backend statuses).
int32_t be_open(const char* path, void* reserved1, void* reserved2, const OpenOptions* options,
                BackendSession** out);
int32_t be_get_info(BackendSession* s, BackendInfo* info);
int32_t be_render_frame(BackendSession* s, int32_t index, uint8_t* rgb, uint64_t size, BackendFrameInfo* info);
void be_close(BackendSession* s);
int32_t be_push_audio(BackendSession* s, const int16_t* samples, uint64_t count);

// Renderer operations (renderer statuses).
int32_t renderer_create(const RendererHost* host, const char* path, void* reserved, const char* options_json,
                        BackendSession** out);
int32_t renderer_get_info(BackendSession* s, RendererInfo* info);
int32_t renderer_push_audio(BackendSession* s, const int16_t* samples, uint64_t count);
int32_t renderer_pull_frame(BackendSession* s, uint8_t* rgb, uint64_t size, RendererFrameInfo* info);
int32_t renderer_end_audio(BackendSession* s);
int32_t renderer_unsupported(BackendSession* s, const void* a, uint64_t b, void* c);
int32_t renderer_interrupt(BackendSession* s);
void renderer_destroy(BackendSession* s);

// The two exported entries.
__attribute__((visibility("default"))) const BackendTable* be_engine_backend_entry(void);
__attribute__((visibility("default"))) const RendererTable* vantorix_renderer_entry(int32_t version);

}  // extern "C"

// One open avatar. Filled by be_open, freed by be_close.
struct BackendSession {
    zo_engine* engine = nullptr;
    ZoA2x* audioModel = nullptr;
    zo_utt* utterance = nullptr;
    bool utteranceProducer = false;
    std::vector<int16_t> pendingAudio;  // utterance producer: pushed while warming up
    int32_t width = 0, height = 0, frameCount = 0, driveFrames = 0;
    int32_t idleCounter = 0;  // next idle frame, kept in [0, driveFrames)
    bool speechActive = false;
    bool finishing = false;
    int32_t pulled = 0;
    std::vector<int16_t> heldAudio;  // pushed while an utterance was finishing
    std::vector<uint8_t> rgba;
    std::string unwrappedDir;
    const plugin::EngineApi* api = nullptr;
};

namespace plugin {

enum BackendStatus : int32_t {
    kBeOk = 0,
    kBeMissingArgument = 1,
    kBeUnwrapFailed = 3,
    kBeEngineFailed = 4,
    kBeNoResources = 5,
    kBeBadFrameBuffer = 7,
    kBeStepFailed = 8,
    kBeNoProducer = 10,
};

enum RendererStatus : int32_t {
    kRnOk = 0,
    kRnNoFrame = 1,
    kRnBadArgument = 2,
    kRnUnsupported = 10,
};

inline constexpr const char* kEngineName = "morvane2-light";
inline constexpr const char* kRuntimeName = "onnxruntime-cpu";
inline constexpr int32_t kSampleRate = 16000;
inline constexpr int32_t kSamplesPerFrame = 640;
inline constexpr int32_t kFps = 25;

// Backend status to renderer status.
int32_t translateStatus(int32_t backend);

// Decimal text as the options and the thread variables are read: leading
// white space, an optional sign, digits up to the first non-digit; 0 when
// there are none. Saturates at the 32-bit range.
int32_t parseDecimal(const char* text);

// Position just past `"key"` and any tabs, blanks and colons after it; null
// when the quoted key does not occur anywhere in `text`.
const char* jsonFindValue(const char* text, const char* key);

// The renderer's options text into `options` (zeroed first); the model key
// is copied into `keyStore`, which must outlive the use of `options`.
void parseOpenOptions(const char* json, OpenOptions& options, std::string& keyStore);

// Engine thread count when nothing asks for one: half the hardware threads,
// at least 2 and at most 4.
int32_t defaultThreadCount(unsigned hardwareThreads);

// A model key that names a member inside the bundle: no "/", "\" or "..".
bool modelKeyStaysInBundle(const char* key);

// Largest piece of audio handed to the engine in one call.
inline constexpr uint64_t kMaxAudioPiece = 0x7fffffff;

// The engine library's last error, or why it could not be bound.
const char* engineLastError();

// What the host's log callback is told when an open on this thread was
// refused with `status`: the plug-in's own reason (an unwrap refusal names
// the container and what was wrong), else the engine's last error, else
// the status itself. Never empty.
std::string openRefusalText(int32_t status);

}  // namespace plugin
