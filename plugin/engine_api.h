// The engine library's functions the plug-in uses, bound by name from
// libzo_core when the first avatar is opened (the plug-in does nothing when
// it is loaded). Records and handle types come from the engine's headers.
#pragma once

#include <string>

#include "zo/zo.h"
#include "zo/zo_a2x.h"

namespace plugin {

#define PLUGIN_ENGINE_FUNCTIONS(X)                                                                             \
    X(zo_create) X(zo_destroy) X(zo_last_error) X(zo_width) X(zo_height) X(zo_nt) X(zo_drive_frames)             \
    X(zo_render_kp_rgba) X(zo_render_drive_rgba) X(zo_bundle_resolve_member)                                    \
    X(zo_a2x_create) X(zo_a2x_reset) X(zo_a2x_push) X(zo_a2x_finish) X(zo_a2x_total) X(zo_a2x_pull)              \
    X(zo_a2x_destroy)                                                                                           \
    X(zo_utt_create) X(zo_utt_last_error) X(zo_utt_ready) X(zo_utt_push_audio) X(zo_utt_end_utterance)          \
    X(zo_utt_interrupt) X(zo_utt_pull_frame) X(zo_utt_destroy)

struct EngineApi {
#define PLUGIN_ENGINE_FIELD(name) decltype(&::name) name = nullptr;
    PLUGIN_ENGINE_FUNCTIONS(PLUGIN_ENGINE_FIELD)
#undef PLUGIN_ENGINE_FIELD
};

inline constexpr int kEngineFunctionCount = 25;

// Binds every function of `library` (a path or a name the loader resolves).
// False with the reason in `error` when the library does not load or lacks
// one of them; `api` is then left as it was.
bool bindEngineApi(const std::string& library, EngineApi& api, std::string& error);
// The same over a library already open (`library` names it in messages).
bool bindEngineApi(void* lib, const std::string& library, EngineApi& api, std::string& error);

// The table in use: libzo_core bound once (the copy already loaded in the
// process, else the one beside the plug-in, else the loader's search), or the
// table installed by useEngineApi. Null with the
// reason in `error` when binding failed.
const EngineApi* engineApi(std::string* error = nullptr);

// Replaces the bound table (null returns to it). For programs that drive the
// plug-in's code over a table of their own; not used by the plug-in itself.
void useEngineApi(const EngineApi* api);

}  // namespace plugin
