// Last-error texts of the exported functions. Exported calls never let an
// exception out: they return NULL, 0 or -1 and leave the reason in a
// per-thread text of their family, read back with the family's
// zo_<family>_last_error (zo_last_error for the engine family, which also
// serves the prior, paste, target-frame and bundle-resolution calls).
#pragma once

#include <exception>
#include <string>

namespace zo {

enum class ApiFamily : int { Engine = 0, Motion, Fca, A2x, Stream, Utt, Count };

// The calling thread's text of `family`; "" when nothing failed. The pointer
// stays valid until the next call of the same family on the same thread.
const char* lastErrorText(ApiFamily family);

// Empties the calling thread's text (calls that report through the text do
// this on entry).
void clearLastError(ApiFamily family);

// Stores `text` as it stands (a refused argument: "<fn>: <why>").
void setLastError(ApiFamily family, std::string text);

// Stores fn + ": " + the text of the exception in flight, whatever its kind
// (standard exceptions, Ort::Exception, zo::MissingTesseraMember; anything
// else reads "unknown failure"). Call only from inside a catch block.
void setLastErrorFromCurrent(ApiFamily family, const char* fn);

// The text of the exception in flight; "" for one that carries none. Call
// only from inside a catch block.
std::string currentExceptionText();

// The engine family's storing operation.
void setApiError(const char* fn, const std::exception& e);

// Runs `body` on behalf of exported function `fn`: an exception leaves its
// text in the family's last error and `failValue` is returned.
template <class R, class F>
R guardApi(ApiFamily family, const char* fn, R failValue, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        setLastErrorFromCurrent(family, fn);
        return failValue;
    }
}

}  // namespace zo
