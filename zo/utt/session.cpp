// The live session's construction, destruction and stage error recorder.
#include "zo/utt/session.h"

#include <stdexcept>

#include "zo/render/engine.h"
#include "zo/render/renderer.h"
#include "zo/tessera/stream_borrow.h"
#include "zo/zo.h"

namespace zo::utt {

UttSession::UttSession(Engine& e, const zo_utt_opts&) : engine(&e) {
    throw std::runtime_error("the live session is not available in this build");
}

UttSession::~UttSession() = default;

std::string UttSession::directorEp() const {
    if (!engine || !engine->directorPtr) return "unknown";
    return engine->directorPtr->epName();
}

void UttSession::recordStageError(const char* stage, const std::string& message, bool fatal) {
    std::lock_guard<std::mutex> g(lock);
    ++stageErrorCount;
    renderStatus = "ep=" + directorEp() + " " + stage + ": " + (message.empty() ? "unknown failure" : message);
    if (fatal) renderFailed = true;
}

}  // namespace zo::utt
