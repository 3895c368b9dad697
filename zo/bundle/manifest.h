// manifest.json of an avatar bundle. The engine does not build a JSON tree
// of the manifest: it scans the text for each key it needs, tracking bracket
// depth, and refuses a key that occurs more than once where the scan decides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zo {

struct Manifest {
    std::string bundleDir;  // resolved bundle directory; every member path is formed from it
    std::string agent;      // "agent"
    int32_t nt = 0;         // "NT" / "frame_count": frames of the identity arrays
    int32_t h = 0;          // "H": native canvas height
    int32_t w = 0;          // "W": native canvas width
    int32_t mSrcW = 0;      // paste-space stamp: canvas the paste transforms M were authored on
    int32_t mSrcH = 0;
    int32_t crop = 512;     // "crop" / "crop_size": side of the square face crop
    float amount = 1.3f;    // paste sharpening amount
    float sigma = 2.0f;     // paste blur sigma
    int32_t ksize = 13;     // paste kernel size
    int32_t frames = 0;     // "frames": rows of the drive (idle) keypoint arrays
    std::string lipTemplateText;  // lip_template.v1.json, empty when the bundle has none
};

// The largest avatar the engine serves: canvas sides, face crop side, and
// the frame counts NT and "frames". A manifest beyond them is refused before
// anything is sized from it.
constexpr int32_t kMaxCanvasSide = 8192;
constexpr int32_t kMaxCropSide = 4096;
constexpr int32_t kMaxFrameCount = 1 << 20;

// Reads and checks <bundle>/manifest.json. `path` names a bundle directory
// or a packed container (resolved with resolveBundleDir). Throws a runtime
// error naming the problem; nothing is returned half-filled.
Manifest loadManifest(const std::string& path);

// The same, into `out` (left untouched on failure). `outputHeight` 0 asks
// for the bundle's native canvas, the only one served: another height than
// the canvas's own is refused.
void loadManifest(Manifest& out, const std::string& path, int outputHeight);

struct KeyOccurrence {
    int64_t valueOffset;  // byte offset of the value's first character
    int32_t depth;        // bracket depth at the key: 1 for the outermost object
    bool scalar;          // the value is neither an array nor an object
};

// Every occurrence of `key` as an object key, in text order. Key names are
// compared raw (escapes are not decoded); strings never count as brackets.
std::vector<KeyOccurrence> scanKeyOccurrences(std::string_view text, std::string_view key);

// valueOffset of the one scalar occurrence that decides (a single one at
// depth 1, else a single one anywhere), -1 when there is none. Throws the
// AMBIGUOUS refusal when several compete.
int64_t findScalarKey(std::string_view text, std::string_view key);

// Value readers for required keys ("manifest: missing key ...").
size_t manifestValue(std::string_view text, std::string_view key);
std::string manifestString(std::string_view text, std::string_view key);
double manifestNumber(std::string_view text, std::string_view key, std::string_view alias);

// The string value of a scalar key: false when the key is absent, its value
// is not a closed double-quoted string (out untouched), or the string is
// empty (out = ""). No escape is decoded: the next double quote closes it.
bool manifestStringValue(std::string_view text, std::string_view key, std::string& out);

// strtod from `offset` in the "C" locale; 0 when no number starts there.
double numberAt(std::string_view text, size_t offset);

// A manifest number truncated toward zero. A value outside the 32-bit range
// (or not a number) is refused with "manifest: " + key + " is out of range".
int32_t truncToInt(double v, std::string_view key);

}  // namespace zo
