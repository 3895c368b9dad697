// The renderer's options text, read the way its hosts have always written
// it: plain substring search for each quoted key, no JSON parsing.
#include <algorithm>
#include <cstring>

#include "plugin/backend.h"

namespace plugin {

// Skips leading whitespace, reads an optional sign and then digits, and stops at the first
// non-digit; text with no digits gives 0.
int32_t parseDecimal(const char* p) {
    if (!p) return 0;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t v = 0;
    // Capping at 2^32 keeps v * 10 from overflowing int64 on long digit runs. For example,
    // "99999999999" saturates at 4294967296 and then clamps to INT32_MAX, and the same text with a
    // minus sign gives INT32_MIN.
    for (; *p >= '0' && *p <= '9'; ++p) v = std::min<int64_t>(v * 10 + (*p - '0'), int64_t(1) << 32);
    v = negative ? -v : v;
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Returns the first character after the key's closing quote and any run of spaces, tabs and
// colons. The first occurrence anywhere in the text counts.
const char* jsonFindValue(const char* text, const char* key) {
    if (!text || !key) return nullptr;
    const std::string pattern = std::string("\"") + key + "\"";
    const char* at = std::strstr(text, pattern.c_str());
    if (!at) return nullptr;
    at += pattern.size();
    while (*at == '\t' || *at == ' ' || *at == ':') ++at;
    return at;
}

void parseOpenOptions(const char* json, OpenOptions& options, std::string& keyStore) {
    std::memset(&options, 0, sizeof options);
    keyStore.clear();
    if (!json || !*json) return;
    // The value is true only when it starts with the four letters "true"; anything else, including
    // a quoted "true", gives false.
    if (const char* v = jsonFindValue(json, "prefer_gpu")) options.prefer_gpu = std::strncmp(v, "true", 4) == 0;
    // The value ends at the next double quote, or at the end of the text when there is none.
    if (const char* v = jsonFindValue(json, "model_key"); v && *v == '"') {
        const char* end = std::strchr(v + 1, '"');
        keyStore = end ? std::string(v + 1, end) : std::string(v + 1);
        // model_key points into keyStore, so keyStore must outlive options and stay unmodified; an
        // empty key leaves model_key null.
        if (!keyStore.empty()) options.model_key = keyStore.c_str();
    }
    if (const char* v = jsonFindValue(json, "threads")) options.threads = parseDecimal(v);
}

}  // namespace plugin
