// The plug-in's options text as a host passes it to renderer_create: any
// bytes up to a NUL. The record that comes out points only into the key copy,
// which never holds a double quote.
#include <cstdint>
#include <cstring>
#include <string>

#include "plugin/backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    OpenOptions o;
    std::string key;
    plugin::parseOpenOptions(text.c_str(), o, key);
    if (o.prefer_gpu > 1) __builtin_trap();
    if (o.model_key && (o.model_key != key.c_str() || key.empty() || key.find('"') != std::string::npos))
        __builtin_trap();
    for (const char* k : {"threads", "model_key", "", "\""}) {
        const char* v = plugin::jsonFindValue(text.c_str(), k);
        if (v && (v < text.c_str() || v > text.c_str() + std::strlen(text.c_str()))) __builtin_trap();
    }
    return 0;
}
