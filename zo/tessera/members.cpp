/*
 * Loads a bundle's teeth members and exposes them through a C handle. loadBankSidecar resolves the
 * bundle directory, reads the manifest and carriage members, and hands the sidecar text to
 * readBankTables. readBankTables checks the format, checks the geometry stamp against the
 * manifest's copy, and checks the donor count, the track permutation, the donor tables and the
 * pixel format, storing everything into TesseraMembers. The extern "C" functions treat the handle
 * as a TesseraMembers pointer. Open turns every exception into err text and a null return, the
 * getters fall back to null, 0 or "" on a null handle, and reorder copies donors into reference
 * order.
 */
#include "zo/tessera/members.h"

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "zo/bundle/imx.h"
#include "zo/bundle/json.h"
#include "zo/bundle/members.h"
#include "zo/tessera/carriage.h"
#include "zo/tessera/whole_number.h"
#include "zo/zo.h"

namespace zo::tessera {

namespace {

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

// A bad_alloc passes through unchanged. Any other read failure is rethrown as a runtime_error
// prefixed with "teeth: ".
std::string readMember(const std::string& path) {
    try {
        return readWholeFile(path);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        refuse(std::string("teeth: ") + e.what());
    }
}

// Only a runtime_error is rewrapped with the member's name. Other exceptions propagate as they
// are.
JsonValue parseNamed(const std::string& text, const std::string& name) {
    try {
        return parseJsonText(text);
    } catch (const std::runtime_error& e) {
        refuse("teeth: " + name + " is not readable JSON: " + e.what());
    }
}

// All twelve keys are required and must be numeric. Each is truncated to int32 under a label
// naming the object and the key.
GeometryStamp readStamp(const JsonValue& object, const std::string& name) {
    GeometryStamp s;
    for (int i = 0; i < kStampFields; ++i) {
        const JsonValue* v = object.find(kStampKeys[i]);
        if (!v || v->kind != JsonValue::Number)
            refuse("teeth: " + name + " lacks numeric '" + kStampKeys[i] + "'");
        s.field(i) = truncToInt32(v->number, name + " '" + kStampKeys[i] + "'");
    }
    return s;
}

// Any non-number reads as 0.0, without error.
double numberOf(const JsonValue& v) { return v.kind == JsonValue::Number ? v.number : 0.0; }

// The fallback is returned when the object is null, the key is absent, or the value is not a
// string.
std::string textMember(const JsonValue* object, const char* key, const std::string& fallback) {
    const JsonValue* v = object ? object->find(key) : nullptr;
    return v && v->kind == JsonValue::String ? v->text : fallback;
}

}  // namespace

TesseraMembers loadBankSidecar(const std::string& bundlePath) {
    const std::string dir = resolveBundleDir(bundlePath);
    const TesseraCarriage carriage = openTesseraMembers(dir);
    checkTesseraCarriage(carriage);
    // N is the sidecar member's name, used only to label error messages.
    const std::string N = carriage.memberNames[1];

    const std::string manifestPath = findManifest(dir);
    if (manifestPath.empty())
        refuse(dir + " carries no manifest.json or meta.json \u2014 the compose descriptor (unified.pi) the pass "
                     "places its window by lives there, and placing a borrow window without it is guessing.");
    TesseraMembers m;
    // Member indices 3, 2, 0 and 1 are read as the head JSON, the head .pt, the bank track path
    // and the sidecar respectively. The manifest text is stored raw and parsed again in
    // readBankTables.
    m.manifest_json = readMember(manifestPath);
    m.head_json = readMember(carriage.memberPaths[3]);
    m.head_pt = readMember(carriage.memberPaths[2]);
    m.bank_track_path = carriage.memberPaths[0];
    const std::string sidecarText = readMember(carriage.memberPaths[1]);
    readBankTables(m, sidecarText, N, manifestPath, dir);
    return m;
}

void readBankTables(TesseraMembers& m, const std::string& sidecarText, const std::string& N,
                    const std::string& manifestPath, const std::string& dir) {
    const JsonValue side = parseNamed(sidecarText, N);
    const JsonValue manifest = parseNamed(m.manifest_json, manifestPath);

    const JsonValue* format = side.find("format");
    const std::string formatText = format && format->kind == JsonValue::String ? format->text : "";
    // A missing or non-string format becomes an empty string, which is refused like any other
    // mismatch.
    if (formatText != "tessera_bank.v1")
        refuse(N + " declares format '" + formatText +
               "', not 'tessera_bank.v1' \u2014 this reader does not know that generation and will not guess at its "
               "keys.");

    const JsonValue* geometry = side.find("geometry");
    if (!geometry || geometry->kind != JsonValue::Object) refuse(N + " carries no `geometry` stamp");
    m.stamp = readStamp(*geometry, N + " geometry");

    const JsonValue* tessera = manifest.find("tessera");
    // A tessera value that is not an object is treated as absent, both for this check and for the
    // bank_* fallbacks below.
    if (tessera && tessera->kind != JsonValue::Object) tessera = nullptr;
    if (tessera) {
        const JsonValue* mg = tessera->find("geometry");
        if (mg && mg->kind == JsonValue::Object) {
            const GeometryStamp ms = readStamp(*mg, "manifest.tessera.geometry");
            // The stamps are compared by their rendered text, so all twelve fields must be equal.
            // When the manifest has no geometry object, this check is skipped.
            if (stampText(ms) != stampText(m.stamp))
                refuse("teeth geometry DISAGREES between the manifest and the bank sidecar \u2014 manifest " +
                       stampText(ms) + " vs " + N + " " + stampText(m.stamp) +
                       "; refusing to place a window on a rectangle the two halves of the bundle do not agree on.");
        }
    }

    // The stored size is the band grown by shift_margin on each side. With band_c0=10, band_c1=50
    // and shift_margin=4, band_w is 40+8=48.
    m.band_w = m.stamp.storedW();
    m.band_h = m.stamp.storedH();
    if (m.band_h <= 0 || m.band_w <= 0)
        refuse("teeth stamp yields a non-positive stored patch (" + std::to_string(m.band_w) + "x" +
               std::to_string(m.band_h) + ")");
    // This is band_w*band_h ≤ INT32_MAX, tested by division so the product is never formed. Both
    // values are known to be positive at this point.
    if (m.band_w > INT32_MAX / m.band_h)
        refuse("teeth stamp yields a stored patch of " + std::to_string(m.band_w) + "x" + std::to_string(m.band_h) +
               " pixels, more than one image can address");

    const JsonValue* nd = side.find("n_donors");
    if (!nd || nd->kind != JsonValue::Number) refuse("teeth: " + N + " lacks numeric 'n_donors'");
    // n_donors must be numeric and fit int32 before it is compared with 1 and with kMaxDonors.
    const int32_t n = truncToInt32(nd->number, N + " 'n_donors'");
    if (n < 1) refuse(N + " says n_donors=" + std::to_string(n));
    if (n > kMaxDonors)
        refuse(N + " carries n_donors=" + std::to_string(n) +
               ", over the owner's cap of 1024 (ruling 2026-08-28). This reader REFUSES rather than capping: the "
               "selector is the bank's BUILD-time cap selector, and a second one here would change which donors "
               "reach the mouth while every count-based check stayed green. Rebuild the bank.");
    m.n_donors = n;

    const JsonValue* order = side.find("track_order");
    const JsonValue* cent = side.find("cent");
    const JsonValue* aperture = side.find("aperture");
    const JsonValue* canon = side.find("c_canon");
    for (const JsonValue* a : {order, cent, aperture, canon})
        if (!a || a->kind != JsonValue::Array) refuse(N + " lacks one of track_order/cent/aperture/c_canon as an array");
    const size_t un = size_t(n);
    // track_order, cent and aperture must each have exactly n entries. c_canon is checked on its
    // own as a pair.
    if (order->items.size() != un || cent->items.size() != un || aperture->items.size() != un)
        refuse(N + " says n_donors=" + std::to_string(n) + " but carries track_order=" +
               std::to_string(order->items.size()) + ", cent=" + std::to_string(cent->items.size()) +
               ", aperture=" + std::to_string(aperture->items.size()) +
               " \u2014 a count mismatch silently mis-orders the donors.");
    if (canon->items.size() != 2) refuse(N + " c_canon is not a pair");

    // n distinct values in [0,n) use every slot exactly once, so the list is a permutation. For
    // example, n=3 with [2,0,1] passes, and [0,0,1] fails at index 1.
    std::vector<bool> seen(un, false);
    m.track_order.resize(un);
    for (size_t j = 0; j < un; ++j) {
        // numberOf turns a non-numeric entry into donor 0, which the duplicate check then catches
        // when 0 also appears elsewhere.
        const int32_t p = truncToInt32(numberOf(order->items[j]), N + " track_order[" + std::to_string(j) + "]");
        if (p < 0 || p >= n)
            refuse(N + " track_order[" + std::to_string(j) + "]=" + std::to_string(p) + " is outside [0," +
                   std::to_string(n) + ")");
        if (seen[size_t(p)])
            refuse(N + " track_order is not a permutation (reference " + std::to_string(p) +
                   " appears twice) \u2014 the inverse permutation would leave a reference slot never written and "
                   "the pass would blend uninitialised memory into a real mouth.");
        seen[size_t(p)] = true;
        m.track_order[j] = p;
    }
    // Centres are stored interleaved, with x at 2k and y at 2k+1.
    m.cent.resize(2 * un);
    for (size_t k = 0; k < un; ++k) {
        const JsonValue& pair = cent->items[k];
        if (pair.kind != JsonValue::Array || pair.items.size() != 2)
            refuse(N + " cent[" + std::to_string(k) + "] is not an (x,y) pair");
        m.cent[2 * k] = numberOf(pair.items[0]);
        m.cent[2 * k + 1] = numberOf(pair.items[1]);
    }
    m.aperture.resize(un);
    for (size_t k = 0; k < un; ++k) m.aperture[k] = numberOf(aperture->items[k]);
    m.c_canon[0] = numberOf(canon->items[0]);
    m.c_canon[1] = numberOf(canon->items[1]);

    const JsonValue* codec = side.find("codec");
    if (codec && codec->kind != JsonValue::Object) codec = nullptr;
    const std::string sideCodec = textMember(codec, "codec", ""), sidePixFmt = textMember(codec, "pix_fmt", "");
    // Manifest values take priority. The codec and pixel format fall back to the sidecar's codec
    // object, and the container and packing fall back to fixed defaults.
    m.bank_container = textMember(tessera, "bank_container", "mp4");
    m.bank_packing = textMember(tessera, "bank_packing", "rgb24_frames");
    m.bank_codec = textMember(tessera, "bank_codec", sideCodec);
    m.bank_pix_fmt = textMember(tessera, "bank_pix_fmt", sidePixFmt);
    // This runs after every fallback, so it fails only when neither source names a pixel format.
    if (m.bank_pix_fmt.empty())
        refuse(dir + ": neither manifest.tessera.bank_pix_fmt nor " + N +
               ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format negotiates "
               "one, and the one it settles on is 4:2:0 \u2014 lossy chroma on reference pixels IS the borrow "
               "degrading. Refusing rather than letting it guess.");
}

// Track image i is copied into reference slot track_order[i]. With [2,0,1], source image 0 lands
// in slot 2. Both buffers must hold n_donors images of band_w*band_h*3 bytes each.
void reorderBank(const TesseraMembers& m, const uint8_t* src, uint8_t* dst) {
    if (!src || !dst) refuse("teeth: null band buffer");
    if (m.track_order.size() != size_t(m.n_donors)) refuse("teeth: track_order does not match n_donors");
    if (m.band_w * m.band_h == 0) refuse("teeth: zero reference stride");
    const size_t image = size_t(m.band_w) * size_t(m.band_h) * 3;
    for (size_t i = 0; i < m.track_order.size(); ++i)
        std::memcpy(dst + size_t(m.track_order[i]) * image, src + i * image, image);
}

// At most size-1 characters are copied, and the last byte is always set to the terminator, so long
// text is truncated. A null buffer or a size below 1 writes nothing.
void copyErrorText(const std::string& text, char* err, int32_t size) {
    if (!err || size < 1) return;
    std::strncpy(err, text.c_str(), size_t(size) - 1);
    err[size - 1] = '\0';
}

}  // namespace zo::tessera

namespace {

using zo::tessera::TesseraMembers;

// This is valid only for handles returned by zo_tessera_members_open, which are TesseraMembers
// objects cast to the opaque type.
const TesseraMembers* membersOf(const zo_tessera_members* h) { return reinterpret_cast<const TesseraMembers*>(h); }

}  // namespace

extern "C" {

ZO_API zo_tessera_members* zo_tessera_members_open(const char* bundle_dir, char* err, int err_len) {
    if (!bundle_dir) {
        zo::tessera::copyErrorText("zo_tessera_members_open: null bundle_dir", err, err_len);
        return nullptr;
    }
    // The nothrow allocation reports out-of-memory as err text rather than letting an exception
    // cross the C boundary.
    TesseraMembers* h = new (std::nothrow) TesseraMembers;
    if (!h) {
        zo::tessera::copyErrorText("zo_tessera_members_open: out of memory", err, err_len);
        return nullptr;
    }
    try {
        *h = zo::tessera::loadBankSidecar(bundle_dir);
        return reinterpret_cast<zo_tessera_members*>(h);
    } catch (const std::exception& e) {
        zo::tessera::copyErrorText(e.what(), err, err_len);
    } catch (...) {
        zo::tessera::copyErrorText("zo_tessera_members_open: unknown failure", err, err_len);
    }
    delete h;
    return nullptr;
}

// Closing a null handle does nothing, because delete ignores null.
ZO_API void zo_tessera_members_close(zo_tessera_members* h) { delete reinterpret_cast<TesseraMembers*>(h); }

ZO_API int zo_tessera_members_n_donors(const zo_tessera_members* h) { return h ? membersOf(h)->n_donors : 0; }

ZO_API const double* zo_tessera_members_cent(const zo_tessera_members* h) {
    // Returns null, rather than an empty vector's data pointer, when there are no centres. The
    // pointer stays valid until close.
    return h && !membersOf(h)->cent.empty() ? membersOf(h)->cent.data() : nullptr;
}

ZO_API const double* zo_tessera_members_c_canon(const zo_tessera_members* h) {
    return h ? membersOf(h)->c_canon : nullptr;
}

ZO_API const double* zo_tessera_members_aperture(const zo_tessera_members* h) {
    return h && !membersOf(h)->aperture.empty() ? membersOf(h)->aperture.data() : nullptr;
}

ZO_API const int32_t* zo_tessera_members_stamp(const zo_tessera_members* h) {
    // Returns twelve int32 values in field order, owned by the handle.
    return h ? membersOf(h)->stamp.data() : nullptr;
}

ZO_API const uint8_t* zo_tessera_members_head_pt(const zo_tessera_members* h) {
    // Returns the raw head archive bytes, or null when they are empty. Pair this with head_pt_len
    // for the byte count.
    return h && !membersOf(h)->head_pt.empty() ? reinterpret_cast<const uint8_t*>(membersOf(h)->head_pt.data())
                                               : nullptr;
}

ZO_API int zo_tessera_members_head_pt_len(const zo_tessera_members* h) {
    return h ? int(membersOf(h)->head_pt.size()) : 0;
}

// Generates one getter per string field. The returned pointer is owned by the handle and valid
// until close, and a null handle gives "".
#define ZO_MEMBERS_TEXT(field)                                                        \
    ZO_API const char* zo_tessera_members_##field(const zo_tessera_members* h) {      \
        return h ? membersOf(h)->field.c_str() : "";                                  \
    }
ZO_MEMBERS_TEXT(head_json)
ZO_MEMBERS_TEXT(manifest_json)
ZO_MEMBERS_TEXT(bank_track_path)
ZO_MEMBERS_TEXT(bank_container)
ZO_MEMBERS_TEXT(bank_codec)
ZO_MEMBERS_TEXT(bank_pix_fmt)
ZO_MEMBERS_TEXT(bank_packing)
#undef ZO_MEMBERS_TEXT

ZO_API int zo_tessera_members_band_w(const zo_tessera_members* h) { return h ? int(membersOf(h)->band_w) : 0; }

ZO_API int zo_tessera_members_band_h(const zo_tessera_members* h) { return h ? int(membersOf(h)->band_h) : 0; }

ZO_API int64_t zo_tessera_members_band_bytes(const zo_tessera_members* h) {
    return h ? membersOf(h)->bandBytes() : 0;
}

// Returns 0 on success, or 1 with err filled on a null argument or a thrown refusal.
ZO_API int zo_tessera_members_reorder(const zo_tessera_members* h, const uint8_t* src, uint8_t* dst, char* err,
                                      int err_len) {
    if (!h || !src || !dst) {
        zo::tessera::copyErrorText("zo_tessera_members_reorder: null argument", err, err_len);
        return 1;
    }
    try {
        zo::tessera::reorderBank(*membersOf(h), src, dst);
        return 0;
    } catch (const std::exception& e) {
        zo::tessera::copyErrorText(e.what(), err, err_len);
    } catch (...) {
        zo::tessera::copyErrorText("zo_tessera_members_reorder: unknown failure", err, err_len);
    }
    return 1;
}

}  // extern "C"
