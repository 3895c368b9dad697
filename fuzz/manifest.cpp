// The manifest key scan and the manifest reader: the input is a
// manifest.json text, loaded from a bundle folder as the engine loads it.
#include "common.h"
#include "zo/bundle/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::refusalsOnly([&] {
        for (const zo::KeyOccurrence& o : zo::scanKeyOccurrences(text, "NT"))
            if (o.valueOffset < 0 || o.valueOffset > int64_t(text.size())) __builtin_trap();
        std::string name;
        zo::manifestStringValue(text, "P_hevc", name);
    });
    const std::string dir = fuzz::scratch() + "/bundle";
    static const bool made = zo::makeDir(dir);
    (void)made;
    fuzz::writeFile(dir + "/manifest.json", text);
    fuzz::refusalsOnly([&] { zo::loadManifest(dir); });
    return 0;
}
