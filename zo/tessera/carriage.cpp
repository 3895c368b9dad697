/*
 * Finds which of the four teeth members an avatar bundle carries and where they lie.
 * openTesseraMembers resolves the bundle directory, reads an optional tessera.members block from
 * the manifest to override the default names, builds a path for each slot, and lists the slots
 * whose files do not open. checkTesseraCarriage turns an incomplete result into a
 * MissingTesseraMember exception that names each missing slot. The C functions wrap a carriage in
 * a heap handle, and the path getter keeps its returned string in that handle's pathBuffer.
 */
#include "zo/tessera/carriage.h"

#include <new>
#include <stdexcept>

#include "zo/bundle/imx.h"
#include "zo/bundle/json.h"
#include "zo/bundle/members.h"
#include "zo/tessera/missing_member.h"
#include "zo/zo.h"

namespace zo::tessera {

const char* const kSlotKeys[kSlotCount] = {"bank_track", "bank_sidecar", "head_weights", "head_config"};
const char* const kDefaultMemberNames[kSlotCount] = {"tessera_bank.v1.mp4", "tessera_bank.v1.json",
                                                     "tessera_head.v1.pt", "tessera_head.v1.json"};

// Linear, exact match over the four keys.
int slotIndex(const std::string& key) {
    for (int i = 0; i < kSlotCount; ++i)
        if (key == kSlotKeys[i]) return i;
    throw std::runtime_error("teeth: no such member slot '" + key + "'");
}

TesseraCarriage TesseraCarriage::allMissing() {
    TesseraCarriage c;
    c.memberNames.assign(kDefaultMemberNames, kDefaultMemberNames + kSlotCount);
    c.memberPaths.assign(kSlotCount, std::string());
    c.missing.assign(kSlotKeys, kSlotKeys + kSlotCount);
    return c;
}

// manifest.json takes precedence; meta.json is tried only when the first does not open.
std::string findManifest(const std::string& dir) {
    for (const char* name : {"manifest.json", "meta.json"}) {
        const std::string path = dir + "/" + name;
        if (fileOpens(path)) return path;
    }
    return {};
}

TesseraCarriage openTesseraMembers(const std::string& bundlePath) {
    const std::string dir = resolveBundleDir(bundlePath);
    TesseraCarriage c = TesseraCarriage::allMissing();
    // allMissing supplies the default names, and missing is cleared because it is rebuilt from the
    // file checks below.
    c.missing.clear();

    const std::string manifestPath = findManifest(dir);
    std::string text;
    if (!manifestPath.empty()) {
        try {
            text = readWholeFile(manifestPath);
        } catch (const std::exception&) {
            text.clear();  // an unreadable manifest counts as an empty one
        }
    }
    if (!text.empty()) {
        JsonValue root;
        // Text that does not parse is treated like a manifest with no tessera block, so declared
        // stays false.
        bool parsed = true;
        try {
            root = parseJsonText(text);
        } catch (const std::runtime_error&) {
            parsed = false;
        }
        const JsonValue* tessera = parsed ? root.find("tessera") : nullptr;
        if (tessera && tessera->kind == JsonValue::Object) {
            // declared is set even when members is absent or not an object; in that case every
            // slot keeps its default name.
            c.declared = true;
            const JsonValue* members = tessera->find("members");
            if (members && members->kind == JsonValue::Object)
                for (int i = 0; i < kSlotCount; ++i) {
                    const JsonValue* v = members->find(kSlotKeys[i]);
                    // A missing, non-string or empty entry leaves the slot's default name.
                    if (v && v->kind == JsonValue::String && !v->text.empty()) {
                        // A member name must not reach outside the bundle.
                        requireMemberNameInBundle(std::string("tessera.members.") + kSlotKeys[i], v->text);
                        c.memberNames[i] = v->text;
                    }
                }
        }
    }
    // Every slot's path is computed, present or not; missing gets the keys of unopenable files in
    // slot order.
    for (int i = 0; i < kSlotCount; ++i) {
        c.memberPaths[i] = bundleMemberPath(dir, c.memberNames[i]);
        if (!fileOpens(c.memberPaths[i])) c.missing.push_back(kSlotKeys[i]);
    }
    c.complete = c.missing.empty();
    return c;
}

// Example: with head_weights and head_config missing, the message lists both with their member
// names and reports that it carries 2 of 4.
void checkTesseraCarriage(const TesseraCarriage& c) {
    if (c.complete) return;
    std::string msg = "missing teeth member(s): ";
    for (size_t i = 0; i < c.missing.size(); ++i) {
        if (i) msg += ", ";
        // missing holds only slot keys, so slotIndex cannot throw here.
        msg += c.missing[i] + " (" + c.memberNames[slotIndex(c.missing[i])] + ")";
    }
    msg += " \u2014 carries " + std::to_string(kSlotCount - int(c.missing.size())) + " of 4";
    if (c.declared) msg += " and declares a manifest.tessera block the members do not keep";
    msg +=
        ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any missing = "
        "REFUSED on every plane. The borrow is a SWITCH, not a gradient \u2014 there is no rendering mode that "
        "proceeds without them (morvane-2 IS borrowed teeth). Re-stage the bundle with the bank builder.";
    throw MissingTesseraMember(msg, c.missing);
}

}  // namespace zo::tessera

namespace {

struct CarriageHandle {
    zo::tessera::TesseraCarriage carriage;
    std::string pathBuffer;
};

CarriageHandle* handleOf(zo_tessera_carriage* h) { return reinterpret_cast<CarriageHandle*>(h); }

}  // namespace

using zo::tessera::kSlotCount;
using zo::tessera::kSlotKeys;

extern "C" {

ZO_API int zo_tessera_slot_count(void) { return kSlotCount; }

ZO_API const char* zo_tessera_slot_key(int slot) {
    return slot >= 0 && slot < kSlotCount ? kSlotKeys[slot] : nullptr;
}

// Returns nullptr only for a null path or failed allocation. Any exception from
// openTesseraMembers, such as a member name leaving the bundle, yields an all-missing carriage
// instead, so the caller still gets a handle that reports incomplete.
ZO_API zo_tessera_carriage* zo_tessera_carriage_open(const char* bundle_dir) {
    if (!bundle_dir) return nullptr;
    CarriageHandle* h = new (std::nothrow) CarriageHandle;
    if (!h) return nullptr;
    try {
        h->carriage = zo::tessera::openTesseraMembers(bundle_dir);
    } catch (...) {
        try {
            h->carriage = zo::tessera::TesseraCarriage::allMissing();
        } catch (...) {
            delete h;
            return nullptr;
        }
    }
    return reinterpret_cast<zo_tessera_carriage*>(h);
}

// Deleting a null handle does nothing.
ZO_API void zo_tessera_carriage_close(zo_tessera_carriage* h) { delete handleOf(h); }

ZO_API int zo_tessera_carriage_complete(const zo_tessera_carriage* h) {
    return h && handleOf(const_cast<zo_tessera_carriage*>(h))->carriage.complete ? 1 : 0;
}

ZO_API int zo_tessera_carriage_declared(const zo_tessera_carriage* h) {
    return h && handleOf(const_cast<zo_tessera_carriage*>(h))->carriage.declared ? 1 : 0;
}

// The returned pointer lives in the handle and stays valid until the next path call on it or its
// close. A null argument returns "", and an unknown slot key returns an empty string through the
// caught exception.
ZO_API const char* zo_tessera_carriage_path(zo_tessera_carriage* h, const char* slot_key) {
    if (!h || !slot_key) return "";
    CarriageHandle* c = handleOf(h);
    try {
        c->pathBuffer = c->carriage.memberPaths[zo::tessera::slotIndex(slot_key)];
    } catch (...) {
        c->pathBuffer.clear();
    }
    return c->pathBuffer.c_str();
}

ZO_API int zo_tessera_carriage_missing_count(const zo_tessera_carriage* h) {
    return h ? int(handleOf(const_cast<zo_tessera_carriage*>(h))->carriage.missing.size()) : 0;
}

// An index outside [0, missing count) returns nullptr.
ZO_API const char* zo_tessera_carriage_missing(const zo_tessera_carriage* h, int i) {
    if (!h) return nullptr;
    const auto& missing = handleOf(const_cast<zo_tessera_carriage*>(h))->carriage.missing;
    return i >= 0 && size_t(i) < missing.size() ? missing[size_t(i)].c_str() : nullptr;
}

}  // extern "C"
