/*
 * Keeps one error text for each API family on each thread, in a thread_local array, and fills it
 * from a string or from the exception in flight. Storing never lets an exception out: a failed
 * assignment empties the slot, and setApiError drops anything raised while it builds its text.
 */
#include "zo/render/last_error.h"

#include <array>
#include <new>

namespace zo {
namespace {

// Six texts a thread, created on the thread's first use and freed when it exits.
std::array<std::string, static_cast<size_t>(ApiFamily::Count)>& texts() {
    thread_local std::array<std::string, static_cast<size_t>(ApiFamily::Count)> t;
    return t;
}

std::string& slot(ApiFamily family) { return texts()[static_cast<size_t>(family)]; }

}  // namespace

const char* lastErrorText(ApiFamily family) { return slot(family).c_str(); }

void clearLastError(ApiFamily family) { slot(family).clear(); }

void setLastError(ApiFamily family, std::string text) {
    try {
        slot(family) = std::move(text);
    } catch (...) {
        slot(family).clear();
    }
}

std::string currentExceptionText() {
    try {
        // Rethrows the exception being handled so the catches below can read it; with none in
        // flight, std::terminate is called.
        throw;
    } catch (const std::exception& e) {  // Ort::Exception and MissingTesseraMember included
        return e.what();
    } catch (...) {
        return {};
    }
}

void setLastErrorFromCurrent(ApiFamily family, const char* fn) {
    std::string why = currentExceptionText();
    if (why.empty()) why = "unknown failure";
    try {
        setLastError(family, std::string(fn) + ": " + why);
    } catch (const std::bad_alloc&) {
        // If building fn + ": " + why runs out of memory, the slot is emptied rather than left
        // holding an older text.
        setLastError(family, std::string());
    }
}

void setApiError(const char* fn, const std::exception& e) {
    try {
        setLastError(ApiFamily::Engine, std::string(fn) + ": " + e.what());
    } catch (...) {
    }
}

}  // namespace zo
