// The warm-up loader: creates the session's audio model and steady-chunk
// director off the caller's thread, renders one frame through each director
// and publishes both into the session.
#include <algorithm>
#include <cstdio>
#include <exception>

#include "zo/render/engine.h"
#include "zo/render/renderer.h"
#include "zo/render/last_error.h"
#include "zo/utt/session.h"
#include "zo/zo.h"
#include "zo/zo_a2x.h"

namespace zo::utt {

namespace {

constexpr const char* kCoremlNative = "coreml-native";

bool beginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Loads the audio model and the optional steady-chunk renderer, warms both with one frame, then
// publishes them under the session lock and wakes waiters; any failure ends in warmFailed and
// warmError instead.
void UttSession::warmUpMain() {
    void* m = nullptr;
    try {
        // The a2x model is created without the provider text; only the motion model gets ep.
        m = a2xMode ? static_cast<void*>(zo_a2x_create(motionDir.c_str(), threads))
                    : static_cast<void*>(zo_motion_create(motionDir.c_str(), threads, ep.c_str()));
        if (!m) {
            // The reason is read on this thread right after the failed create, before anything
            // else can set that family's last error.
            const std::string why = a2xMode ? zo_a2x_last_error() : zo_motion_last_error();
            std::lock_guard<std::mutex> g(lock);
            warmFailed = true;
            warmError = why;
            return;
        }
        modelSetEager(m, hybrid ? 3 : eagerStepOption);

        std::unique_ptr<Renderer> steady;
        // A steady model of "-" means no chunk renderer; a load failure also leaves steady empty.
        if (steadyModel != "-") {
            try {
                Renderer::load(steady, engine->manifest, engine->identity, steadyModel, engine->threadCount,
                               engine->ep);
            } catch (...) {
                steady.reset();  // renders every frame singly through the director
            }
        }
        Renderer& director = *engine->directorPtr;
        if (steady) {
            const std::string frameEp = director.epName();
            const std::string chunkEp = steady->epName();
            // Example: a "coreml-native" director with a chunk renderer on any other provider
            // drops the chunk; both on "coreml-native", or neither, keeps it.
            if (beginsWith(frameEp, kCoremlNative) && !beginsWith(chunkEp, kCoremlNative)) {
                std::fprintf(stderr,
                             "[zo_utt] steady chunk renderer '%s' DROPPED (rendering b1-only): this frame graph "
                             "runs on ep=%s while the chunk graph fell back to ep=%s. A chunk that gives up the "
                             "bundle's own CoreML director costs MORE per frame than the per-frame path it was "
                             "meant to amortize, and letting timing choose between two runtimes makes the "
                             "delivered pixels depend on scheduling.\n",
                             steadyModel.c_str(), frameEp.c_str(), chunkEp.c_str());
                steady.reset();
            }
        }

        // A render failure here is recorded as a non-fatal stage error and does not stop the
        // models being published.
        if (engine->drive.frames >= 1) {
            const int32_t si = engine->drive.si[0];
            const float* xs = engine->drive.xs.data();
            try {
                director.render(&si, xs, xs, 1);
                if (steady) steady->render(&si, xs, xs, 1);
            } catch (...) {
                recordStageError("warm-up", zo::currentExceptionText(), false);
            }
        }

        // Locking can throw, so publishing is retried until the renderer and model are both stored
        // under the lock.
        for (;;) {
            try {
                std::unique_lock<std::mutex> g(lock);
                steadyRenderer = std::move(steady);
                // The paste queue grows to hold at least one full chunk batch, never shrinking
                // below kPasteQueueMax.
                if (steadyRenderer) pasteQueueMax = std::max(kPasteQueueMax, steadyRenderer->batch());
                model = m;
                break;
            } catch (...) {
                recordStageError("warm-up", zo::currentExceptionText(), false);
            }
        }
        // The session owns the model from here, so the outer handler must not destroy it.
        m = nullptr;
        wake.notify_all();
    } catch (...) {
        // Nothing above is expected to throw past its own handling; should it,
        // the session stays alive and reports a failed warm-up.
        const std::string why = zo::currentExceptionText();
        // Only a model not yet handed to the session is destroyed here.
        if (m) modelDestroy(m);
        std::lock_guard<std::mutex> g(lock);
        warmFailed = true;
        warmError = why.empty() ? "warm-up: unknown failure" : why;
    }
}

}  // namespace zo::utt
