/*
 * Reads one member's entry from the `compose_v2` block of the lip template and decodes its
 * structure from strict base64. Validation runs in order: JSON object, block, schema string,
 * `graphs` object, member entry, source hash, structure text, optional structure hash. Only then
 * does decoding happen, and outputs are filled only after every step passes. The returned
 * structure and hashes are what `spliceComposeV2` checks against the member bytes.
 */
#include "zo/graph/compose_v2.h"

#include <exception>

#include "zo/bundle/json.h"

namespace zo {

namespace {

// Used only to prefix error messages and the entry path.
const char* const kTemplate = "lip_template.v1.json";
const char* const kSchema = "compose-v2-structure-v1";

// Alphabet value of a base64 character, -1 outside the standard alphabet.
int base64Value(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

}  // namespace

bool isLowerHex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char ch : s)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    return true;
}

bool decodeBase64Strict(const std::string& text, Bytes& out, std::string& error) {
    out.clear();
    const size_t n = text.size();
    if (n % 4 != 0) {
        error = "base64 length " + std::to_string(n) + " is not a multiple of 4";
        return false;
    }
    // Upper bound: each 4 characters decode to at most 3 bytes.
    out.reserve(n / 4 * 3);
    for (size_t p = 0; p < n; p += 4) {
        // '=' is accepted only in the final quartet; anywhere else it falls outside the alphabet
        // and is reported as a bad byte.
        const bool last = p + 4 == n;
        int v[4] = {0, 0, 0, 0};
        int pads = 0;
        size_t bad = n;  // position of the first character outside the alphabet
        // The first two characters of a quartet can never be padding.
        for (int i = 0; i < 2 && bad == n; ++i)
            if ((v[i] = base64Value(text[p + i])) < 0) bad = p + i;
        if (bad == n) {
            // A pattern like "xx=y" is rejected as misplaced padding rather than as a bad byte.
            if (last && text[p + 2] == '=') {
                if (text[p + 3] != '=') {
                    error = "base64 padding is not at the end";
                    return false;
                }
                pads = 2;
                v[2] = v[3] = 0;
            } else if ((v[2] = base64Value(text[p + 2])) < 0) {
                bad = p + 2;
            } else if (last && text[p + 3] == '=') {
                pads = 1;
                v[3] = 0;
            } else if ((v[3] = base64Value(text[p + 3])) < 0) {
                bad = p + 3;
            }
        }
        if (bad != n) {
            error = "base64 carries a byte outside the standard alphabet at " + std::to_string(bad);
            return false;
        }
        const uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        // With two pads only the top 8 bits are used, with one pad the top 16. For example, "QQ=="
        // gives w = 0x410000 and the byte 0x41. "QR==" gives w = 0x411000, whose low bits are
        // nonzero, so it is rejected.
        if ((pads == 2 && (w & 0xFFFF)) || (pads == 1 && (w & 0xFF))) {
            error = "base64 tail carries non-zero padding bits (not canonical)";
            return false;
        }
        out.push_back(static_cast<uint8_t>(w >> 16));
        if (pads < 2) out.push_back(static_cast<uint8_t>(w >> 8));
        if (pads < 1) out.push_back(static_cast<uint8_t>(w));
    }
    // Empty text decodes to empty bytes and returns true.
    return true;
}

int readComposeV2Structure(const std::string& templateText, const std::string& graphName, Bytes& structure,
                           std::string& sourceSha256, std::string& error, std::string* structureSha256) {
    structure.clear();
    sourceSha256.clear();
    error.clear();
    if (structureSha256) structureSha256->clear();

    const std::string prefix = std::string(kTemplate) + " compose_v2";
    const std::string entryName = prefix + ".graphs." + graphName;
    JsonValue root;
    try {
        root = parseJsonText(templateText);
    } catch (const std::exception& e) {
        error = std::string(kTemplate) + " is not parseable JSON (" + e.what() + ")";
        return -1;
    }
    if (root.kind != JsonValue::Object) {
        error = std::string(kTemplate) + " is not a JSON object";
        return -1;
    }
    const JsonValue* block = root.find("compose_v2");
    // A template without the block means no structure (0), not an error.
    if (!block) return 0;
    if (block->kind != JsonValue::Object) {
        error = prefix + " is not a JSON object";
        return -1;
    }
    const JsonValue* schema = block->find("schema");
    if (!schema || schema->kind != JsonValue::String || schema->text != kSchema) {
        const std::string shown =
            (!schema || schema->kind != JsonValue::String) ? std::string("(absent)") : "'" + schema->text + "'";
        error = prefix + " schema " + shown + " is not '" + kSchema + "'";
        return -1;
    }
    const JsonValue* graphs = block->find("graphs");
    if (!graphs || graphs->kind != JsonValue::Object) {
        error = prefix + " carries no `graphs` object";
        return -1;
    }
    const JsonValue* entry = graphs->find(graphName);
    // Likewise, a block without this member's entry yields 0.
    if (!entry) return 0;
    if (entry->kind != JsonValue::Object) {
        error = entryName + " is not a JSON object";
        return -1;
    }
    const JsonValue* source = entry->find("source_sha256");
    const JsonValue* text = entry->find("structure");
    if (!source || source->kind != JsonValue::String || !isLowerHex64(source->text)) {
        error = entryName + ".source_sha256 is not 64 lowercase hex";
        return -1;
    }
    if (!text || text->kind != JsonValue::String || text->text.empty()) {
        error = entryName + ".structure is not a non-empty string";
        return -1;
    }
    std::string ownHash;
    const JsonValue* sh = entry->find("structure_sha256");
    // Absent, null and empty string all leave `ownHash` empty, which makes the splice skip its
    // structure-hash check.
    if (sh && sh->kind != JsonValue::Null) {
        if (sh->kind != JsonValue::String || (!sh->text.empty() && !isLowerHex64(sh->text))) {
            error = entryName + ".structure_sha256 is not 64 lowercase hex";
            return -1;
        }
        ownHash = sh->text;
    }
    std::string why;
    if (!decodeBase64Strict(text->text, structure, why)) {
        // Decoding may have partially filled `structure`, so it is cleared again.
        structure.clear();
        error = entryName + ".structure: " + why;
        return -1;
    }
    sourceSha256 = source->text;
    if (structureSha256) *structureSha256 = ownHash;
    return 1;
}

}  // namespace zo
