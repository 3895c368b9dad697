// The identity members: the input is a manifest.json text, a zero byte, a
// flags byte, then the members M.f32, drive/xs.f32, drive/xd.f32 and
// drive/si.i32, each preceded by its length (2 bytes, little-endian). The
// manifest is loaded; when it describes a small avatar (NT <= 2, crop <= 16,
// frames <= 256), pooled64.f16 and (flag 1) P.f16 are written at their
// exact sizes (flag 2: one byte off), and the identity and the idle loop are
// read. A member without bytes is absent (flag 4: an empty file).
#include <cstring>
#include <vector>

#include "common.h"
#include "zo/bundle/identity.h"
#include "zo/bundle/manifest.h"

namespace {

// The next length-prefixed chunk of the input; empty at its end.
std::string chunk(const uint8_t*& p, const uint8_t* end) {
    if (end - p < 2) return {};
    size_t n = size_t(p[0]) | (size_t(p[1]) << 8);
    p += 2;
    n = std::min(n, size_t(end - p));
    std::string out(reinterpret_cast<const char*>(p), n);
    p += n;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    if (!zero || zero + 1 >= data + size) return 0;
    // One bundle folder for every run: each member is rewritten or removed.
    const std::string dir = fuzz::scratch() + "/ava";
    static const bool made = zo::makeDir(dir) && zo::makeDir(dir + "/drive");
    if (!made) std::abort();
    fuzz::writeFile(dir + "/manifest.json", data, size_t(zero - data));
    const uint8_t flags = zero[1];
    const uint8_t* p = zero + 2;
    const uint8_t* end = data + size;
    for (const char* name : {"M.f32", "drive/xs.f32", "drive/xd.f32", "drive/si.i32"}) {
        const std::string bytes = chunk(p, end);
        if (!bytes.empty() || (flags & 4))
            fuzz::writeFile(dir + "/" + name, bytes);
        else
            zo::removeFile(dir + "/" + name);
    }
    zo::removeFile(dir + "/P.f16");

    zo::Manifest m;
    try {
        m = zo::loadManifest(dir);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (m.nt > 2 || m.crop > 16 || m.frames > 256) return 0;
    // pooled64.f16 is large: written again only when its size changes.
    static size_t pooledSize = SIZE_MAX;
    const size_t want = size_t(m.nt) * zo::kPooledHalvesPerFrame * 2 + ((flags & 2) ? 1 : 0);
    if (want != pooledSize) {
        fuzz::writeFile(dir + "/pooled64.f16", std::string(want, '\0'));
        pooledSize = want;
    }
    if (flags & 1) fuzz::writeFile(dir + "/P.f16", std::string(size_t(m.nt) * m.crop * m.crop * 6, '\x3c'));
    fuzz::refusalsOnly([&] {
        zo::Identity id(m);
        if (id.hasRawPrior()) id.P(m.nt - 1);
        id.pasteMatrix(m.nt - 1);
    });
    fuzz::refusalsOnly([&] { zo::loadDriveArrays(m); });
    return 0;
}
