// The teeth head's pickle reader on arbitrary bytes, run with a memory
// budget (tools/fuzz.sh): every stream is read or refused with a "teeth: "
// text, and what a stream makes the reader hold stays tied to its size.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "zo/tessera/pickle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto entries = zo::tessera::readStateDict(bytes);
        if (entries.empty()) std::abort();  // an empty state dict is refused, never returned
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).rfind("teeth: ", 0) != 0) std::abort();
    }
    return 0;
}
