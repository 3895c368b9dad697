// The four teeth members of an avatar bundle: which of them the bundle
// carries and where they lie. All four present arms the borrow; any missing
// refuses it.
#pragma once

#include <string>
#include <vector>

namespace zo::tessera {

constexpr int kSlotCount = 4;

// Slot keys and default member names, in slot order.
extern const char* const kSlotKeys[kSlotCount];
extern const char* const kDefaultMemberNames[kSlotCount];

// Slot index of a key (exact, case-sensitive); throws
// "teeth: no such member slot '<key>'".
int slotIndex(const std::string& key);

struct TesseraCarriage {
    std::vector<std::string> memberNames;  // one per slot
    std::vector<std::string> memberPaths;  // one per slot, whether or not the file exists
    bool complete = false;
    std::vector<std::string> missing;      // slot keys, in slot order
    bool declared = false;                 // the manifest has a "tessera" object

    // The default names, empty paths, all four missing, nothing declared.
    static TesseraCarriage allMissing();
};

// The manifest file of a bundle directory ("manifest.json", else
// "meta.json"); empty when neither opens.
std::string findManifest(const std::string& dir);

// Resolves the bundle path and records what it carries. Only an unwrapping
// failure of a packed bundle, or a member name that leaves the bundle
// directory, is thrown; a missing or unreadable manifest is not.
TesseraCarriage openTesseraMembers(const std::string& bundlePath);

// Returns when complete; otherwise throws zo::MissingTesseraMember.
void checkTesseraCarriage(const TesseraCarriage& c);

}  // namespace zo::tessera
