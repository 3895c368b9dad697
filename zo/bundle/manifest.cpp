/*
 * Reads an avatar bundle's manifest.json by scanning its raw text for each key the loader needs,
 * instead of building a tree. scanKeyOccurrences walks the text once per key, tracking bracket
 * depth and skipping string bodies. findScalarKey then picks the one scalar occurrence that
 * decides, or throws the AMBIGUOUS refusal, and the value readers parse from that byte offset.
 * loadManifest fills a local Manifest, checks every dimension and the paste-space stamp, and moves
 * the result into the caller's object only at the end.
 */
#include "zo/bundle/manifest.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "zo/bundle/cnum.h"
#include "zo/bundle/imx.h"
#include "zo/bundle/members.h"
#include "zo/zo.h"

namespace zo {

namespace {

// These are the six C whitespace bytes, including \v and \f, so a number token also ends at either
// of those.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

size_t skipBlanks(std::string_view t, size_t i) {
    while (i < t.size() && isBlank(t[i])) ++i;
    return i;
}

// Lists each competing value's byte offset, e.g. "byte 40, byte 212", so every colliding spot can
// be found in the file.
[[noreturn]] void throwAmbiguous(std::string_view key, const std::vector<KeyOccurrence>& among) {
    std::string list;
    for (const KeyOccurrence& o : among) {
        if (!list.empty()) list += ", ";
        list += "byte " + std::to_string(o.valueOffset);
    }
    throw std::runtime_error(
        "manifest: key \"" + std::string(key) + "\" is AMBIGUOUS \u2014 " + std::to_string(among.size()) +
        " scalar occurrences (" + list +
        "). A loader that picks one silently installs a number nobody checks. Rename the colliding key "
        "(a nested block must not reuse a name the bundle loader reads: NT/frame_count, H, W, crop/crop_size, "
        "amount, sigma, ksize, frames, M_src_w/paste_source_width, M_src_h/paste_source_height), or produce "
        "the bundle with the legacy manifest layout.");
}

// The value of `key`, or of `alias` when `key` has no scalar occurrence;
// -1 when neither has one.
int64_t findEither(std::string_view text, std::string_view key, std::string_view alias) {
    const int64_t at = findScalarKey(text, key);
    return at >= 0 ? at : findScalarKey(text, alias);
}

// The bounds are inclusive: a value equal to lo or hi passes.
void refuseBeyond(std::string_view key, int32_t value, int32_t lo, int32_t hi) {
    if (value < lo || value > hi)
        throw std::runtime_error("manifest: " + std::string(key) + " " + std::to_string(value) + " is outside " +
                                 std::to_string(lo) + ".." + std::to_string(hi) +
                                 ", the range the engine serves \u2014 refusing");
}

}  // namespace

std::vector<KeyOccurrence> scanKeyOccurrences(std::string_view t, std::string_view key) {
    std::vector<KeyOccurrence> found;
    int32_t depth = 0;
    size_t i = 0;
    const size_t n = t.size();
    while (i < n) {
        const char c = t[i];
        // Brackets are counted only outside strings, because string bodies are skipped whole
        // below. A key of the outermost object is therefore seen at depth 1.
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == '"') {
            size_t end = i + 1;
            while (end < n && t[end] != '"') end += t[end] == '\\' ? 2 : 1;
            if (end >= n) break;  // unclosed string: the scan ends here
            size_t p = skipBlanks(t, end + 1);
            // A string counts as a key only when the next non-blank byte is ':' and its raw body
            // equals key. The same word used as a string value is never matched.
            if (p < n && t[p] == ':' && t.substr(i + 1, end - i - 1) == key) {
                const size_t v = skipBlanks(t, p + 1);
                // A value missing at the end of the text also counts as non-scalar.
                const bool scalar = v < n && t[v] != '[' && t[v] != '{';
                found.push_back({static_cast<int64_t>(v), depth, scalar});
            }
            // Scanning resumes after the closing quote, whether or not the string was a key.
            i = end + 1;
            continue;
        }
        ++i;
    }
    return found;
}

// Example: with "H" once at depth 1 and once at depth 2, the depth-1 occurrence wins. With two at
// depth 2 and none at depth 1, the AMBIGUOUS refusal is thrown. Array or object values never
// compete.
int64_t findScalarKey(std::string_view text, std::string_view key) {
    std::vector<KeyOccurrence> scalars, top;
    for (const KeyOccurrence& o : scanKeyOccurrences(text, key)) {
        if (!o.scalar) continue;
        scalars.push_back(o);
        if (o.depth == 1) top.push_back(o);
    }
    if (top.size() == 1) return top[0].valueOffset;
    if (top.size() > 1) throwAmbiguous(key, top);
    if (scalars.size() == 1) return scalars[0].valueOffset;
    if (scalars.size() > 1) throwAmbiguous(key, scalars);
    return -1;
}

size_t manifestValue(std::string_view text, std::string_view key) {
    const int64_t at = findScalarKey(text, key);
    if (at < 0) throw std::runtime_error("manifest: missing key " + std::string(key));
    return static_cast<size_t>(at);
}

std::string manifestString(std::string_view text, std::string_view key) {
    // The value is the text from the first double quote found at or after the value's offset up to
    // the next double quote; escapes are not decoded.
    const size_t open = text.find('"', manifestValue(text, key));
    // npos is carried through, so a missing opening quote also reaches the refusal.
    const size_t close = open == std::string_view::npos ? open : text.find('"', open + 1);
    if (close == std::string_view::npos) throw std::runtime_error("manifest: bad string " + std::string(key));
    return std::string(text.substr(open + 1, close - open - 1));
}

bool manifestStringValue(std::string_view text, std::string_view key, std::string& out) {
    const int64_t at = findScalarKey(text, key);
    if (at < 0 || static_cast<uint64_t>(at) >= text.size()) return false;
    const size_t open = static_cast<size_t>(at);
    // Unlike manifestString, the value must itself start with the quote; a number or a bare word
    // returns false.
    if (text[open] != '"' || open + 1 >= text.size()) return false;
    const size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    out.assign(text.substr(open + 1, close - open - 1));
    return !out.empty();
}

double numberAt(std::string_view text, size_t offset) {
    // strtod needs a terminated copy; a number never spans these delimiters.
    size_t end = offset;
    // In `1.5, "x"` the token is "1.5".
    while (end < text.size() && !isBlank(text[end]) && text[end] != ',' && text[end] != '}' &&
           text[end] != ']' && text[end] != '"')
        ++end;
    const std::string token(text.substr(offset, end - offset));
    return strtodC(token.c_str(), nullptr);
}

// key is tried before alias. Each name goes through findScalarKey on its own, so either one can
// throw AMBIGUOUS.
double manifestNumber(std::string_view text, std::string_view key, std::string_view alias) {
    const int64_t at = findEither(text, key, alias);
    if (at < 0) throw std::runtime_error("manifest: missing key " + std::string(key) + "/" + std::string(alias));
    return numberAt(text, static_cast<size_t>(at));
}

int32_t truncToInt(double v, std::string_view key) {
    // Truncation toward zero; what does not fit an int32 is refused, never wrapped.
    if (!(v > -2147483649.0 && v < 2147483648.0))
        throw std::runtime_error("manifest: " + std::string(key) + " is out of range");
    return static_cast<int32_t>(v);
}

Manifest loadManifest(const std::string& path) {
    Manifest m;
    // An outputHeight of 0 accepts the native canvas.
    loadManifest(m, path, 0);
    return m;
}

void loadManifest(Manifest& out, const std::string& path, int outputHeight) {
    Manifest m;
    m.bundleDir = resolveBundleDir(path);
    const std::string& dir = m.bundleDir;
    // readWholeFile refuses a manifest larger than kMaxTextMemberBytes before reading it.
    const std::string text = readWholeFile(dir + "/manifest.json", kMaxTextMemberBytes);

    // "format" and "agent" are required string values; manifestString throws when either is
    // missing or unquoted.
    if (manifestString(text, "format") != "zo-bundle-v0") throw std::runtime_error("not an zo-bundle-v0: " + dir);
    m.agent = manifestString(text, "agent");

    // This reads a required key with no alias; manifestValue throws "missing key" when it is
    // absent.
    auto number = [&](std::string_view key) { return numberAt(text, manifestValue(text, key)); };
    // Every integer goes through truncToInt, so an H of 720.9 becomes 720 and 1e12 is refused
    // before the range checks.
    m.nt = truncToInt(manifestNumber(text, "NT", "frame_count"), "NT");
    m.h = truncToInt(number("H"), "H");
    m.w = truncToInt(number("W"), "W");
    m.crop = truncToInt(manifestNumber(text, "crop", "crop_size"), "crop");
    m.amount = static_cast<float>(number("amount"));
    m.sigma = static_cast<float>(number("sigma"));
    m.ksize = truncToInt(number("ksize"), "ksize");
    m.frames = truncToInt(number("frames"), "frames");
    // The positive check runs first with its own message; the per-key ranges follow, and frames
    // alone may be 0.
    if (!(m.nt > 0 && m.h > 0 && m.w > 0 && m.crop > 0)) throw std::runtime_error("manifest: bad dims");
    refuseBeyond("NT", m.nt, 1, kMaxFrameCount);
    refuseBeyond("H", m.h, 1, kMaxCanvasSide);
    refuseBeyond("W", m.w, 1, kMaxCanvasSide);
    refuseBeyond("crop", m.crop, 1, kMaxCropSide);
    refuseBeyond("frames", m.frames, 0, kMaxFrameCount);

    // -1 from either lookup means the key is absent; both stamps must be present, or the fallback
    // path below runs.
    const int64_t sw = findEither(text, "M_src_w", "paste_source_width");
    const int64_t sh = findEither(text, "M_src_h", "paste_source_height");
    if (sw < 0 || sh < 0) {
        // Only the exact value "1" opts in; a null result or any other value refuses.
        const char* ok = zo_win_getenv_u8("MORVANE2_MSRC_MISSING_OK");
        if (!(ok && std::string_view(ok) == "1"))
            throw std::runtime_error(
                dir + "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka "
                      "paste_source_width/height) \u2014 the canvas is " +
                std::to_string(m.w) + "x" + std::to_string(m.h) +
                ", so M cannot be placed: absence is not evidence that M was authored at that size. Re-stamp "
                "the bundle (models/morvane-2/inference/backfill_msrc), or set MORVANE2_MSRC_MISSING_OK=1 to "
                "restore the legacy assumption.");
        std::fprintf(stderr,
                     "[zo] WARNING MORVANE2_MSRC_MISSING_OK=1: %s/manifest.json carries no paste-space stamp; "
                     "ASSUMING M was authored on this %dx%d canvas. If it was not, the face pastes off-target "
                     "and nothing will say so.\n",
                     dir.c_str(), m.w, m.h);
        // In the fallback, the stamp is taken to be the canvas size itself.
        m.mSrcW = m.w;
        m.mSrcH = m.h;
    } else {
        m.mSrcW = truncToInt(numberAt(text, static_cast<size_t>(sw)), "M_src_w");
        m.mSrcH = truncToInt(numberAt(text, static_cast<size_t>(sh)), "M_src_h");
    }
    // This runs on both paths, so a stamped value of 0 or a negative value is refused.
    if (m.mSrcW < 1 || m.mSrcH < 1)
        throw std::runtime_error("manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)");

    if (outputHeight != 0 && outputHeight != m.h)
        throw std::runtime_error("manifest: output height " + std::to_string(outputHeight) +
                                 " is not this bundle's canvas height " + std::to_string(m.h) +
                                 " \u2014 only the native canvas is served");

    // The member is optional and is read only when the file, or its alternative name, opens;
    // otherwise lipTemplateText stays empty.
    const std::string lip = bundleMemberPath(dir, "lip_template.v1.json");
    if (fileOpens(lip)) m.lipTemplateText = readWholeFile(lip, kMaxTextMemberBytes);
    // This is the only write to out, after every check has passed.
    out = std::move(m);
}

}  // namespace zo
