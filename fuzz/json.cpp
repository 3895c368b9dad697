// The JSON reader: the input is any JSON member text (the lip template, the
// teeth members, the manifest as the teeth code reads it).
#include "common.h"
#include "zo/bundle/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::refusalsOnly([&] {
        zo::JsonCursor c{text.c_str(), text.c_str() + text.size()};
        zo::JsonValue v = zo::parseJson(c);
        if (c.pos < text.c_str() || c.pos > text.c_str() + text.size()) __builtin_trap();
        (void)v.find("compose_v2");
        zo::JsonValue moved;
        moved = std::move(v);
    });
    fuzz::refusalsOnly([&] { zo::parseJsonText(text); });
    return 0;
}
