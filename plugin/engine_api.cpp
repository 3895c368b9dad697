/*
 * Binds the engine library's C functions by name into an EngineApi table of function pointers. The
 * single list PLUGIN_ENGINE_FUNCTIONS drives the table's fields, the count check and the binding
 * loop, so adding a function means adding it only there and updating the count. bound() performs
 * the one binding attempt of the process and keeps its result. engineApi hands out a table
 * installed with useEngineApi when there is one, else the bound table.
 */
#include "plugin/engine_api.h"

#include <atomic>

#include "plugin/platform.h"

namespace plugin {

namespace {

constexpr const char* kCoreLibrary = "libzo_core.so";

// Each list entry expands to "+1", so "0 +1 +1 ..." sums the entries and the assertion fails to
// compile if kEngineFunctionCount is not updated.
#define PLUGIN_ENGINE_COUNT(name) +1
static_assert(0 PLUGIN_ENGINE_FUNCTIONS(PLUGIN_ENGINE_COUNT) == kEngineFunctionCount);
#undef PLUGIN_ENGINE_COUNT

struct Bound {
    EngineApi api;
    bool ok = false;
    std::string error;
};

const Bound& bound() {
    // Bound on first use; a failure is remembered (the library will not
    // appear later in a way this process could rely on).
    static const Bound b = [] {
        Bound r;
        // Normally loaded already, as the plug-in's dependency or by the host.
        if (void* loaded = openLoadedLibrary(kCoreLibrary)) {
            // When the loaded copy lacks a symbol, its message is overwritten by the later
            // attempts' results.
            r.ok = bindEngineApi(loaded, kCoreLibrary, r.api, r.error);
            if (r.ok) return r;
        }
        const std::string dir = moduleDir();
        std::string besideError;
        // The fileReadable check keeps a missing file from producing an error; besideError is set
        // only when the file exists but fails to load or bind.
        if (!dir.empty() && fileReadable(dir + "/" + kCoreLibrary) &&
            bindEngineApi(dir + "/" + kCoreLibrary, r.api, besideError)) {
            r.ok = true;
            return r;
        }
        r.ok = bindEngineApi(kCoreLibrary, r.api, r.error);
        // Both reasons are kept, as in "<beside failure>; <loader failure>".
        if (!r.ok && !besideError.empty()) r.error = besideError + "; " + r.error;
        return r;
    }();
    return b;
}

// This is null until useEngineApi installs a table, and the pointer is not owned.
std::atomic<const EngineApi*> installed{nullptr};

}  // namespace

bool bindEngineApi(const std::string& library, EngineApi& api, std::string& error) {
    void* lib = openLibrary(library, error);
    return lib && bindEngineApi(lib, library, api, error);
}

// Binding fills the local t and copies it to api only after every symbol is found, so a failure at
// the first missing name leaves api unchanged.
bool bindEngineApi(void* lib, const std::string& library, EngineApi& api, std::string& error) {
    EngineApi t;
#define PLUGIN_ENGINE_BIND(name)                                                   \
    t.name = reinterpret_cast<decltype(t.name)>(librarySymbol(lib, #name));       \
    if (!t.name) {                                                                 \
        error = library + " lacks " #name;                                         \
        return false;                                                              \
    }
    PLUGIN_ENGINE_FUNCTIONS(PLUGIN_ENGINE_BIND)
#undef PLUGIN_ENGINE_BIND
    api = t;
    return true;
}

const EngineApi* engineApi(std::string* error) {
    // The acquire load pairs with the release store in useEngineApi, so the fields of a table
    // written before it was installed are visible here.
    if (const EngineApi* t = installed.load(std::memory_order_acquire)) return t;
    const Bound& b = bound();
    if (!b.ok) {
        if (error) *error = b.error;
        return nullptr;
    }
    return &b.api;
}

// The caller keeps ownership, and the table must outlive every use made of it through engineApi.
void useEngineApi(const EngineApi* api) { installed.store(api, std::memory_order_release); }

}  // namespace plugin
