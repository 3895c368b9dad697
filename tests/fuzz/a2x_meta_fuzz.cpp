// The a2x model directory's text and table readers on arbitrary bytes: the
// metadata scanner (every key the model reads, integer and flag readings)
// and the raw float reader (the input written to a file and read back).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "zo/audio/model_meta.h"

namespace {

// One in-memory file for the whole run, rewritten for every input.
const std::string& floatFile(int* fd) {
    static int file = ::memfd_create("a2x-floats", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(file);
    *fd = file;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const char* const kKeys[] = {"h", "window", "left", "layers", "width", "silence_prime", ""};
    for (const char* key : kKeys) {
        const int v = zo::metaInt(text, key, -7);
        const int f = zo::metaFlag(text, key);
        if (f != 0 && f != 1) std::abort();
        if (text.find(std::string("\"") + key + "\"") == std::string::npos && v != -7) std::abort();
        // The checked reading agrees with the plain one, or refuses by name.
        try {
            if (zo::metaIntChecked(text, key, -7) != v) std::abort();
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()).rfind(std::string("meta \"") + key + "\" reads ", 0) != 0) std::abort();
        }
    }
    (void)zo::readIntText(text.c_str());

    int fd = -1;
    const std::string& path = floatFile(&fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::vector<float> floats = zo::readFloatFile(path);
    if (floats.size() != size / sizeof(float)) std::abort();
    if (!floats.empty() && std::memcmp(floats.data(), data, floats.size() * sizeof(float)) != 0) std::abort();
    return 0;
}
