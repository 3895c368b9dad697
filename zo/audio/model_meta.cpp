#include "zo/audio/model_meta.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "zo/zo.h"

namespace zo {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The value text after `"key"` and the first colon that follows it, or npos.
size_t valueAt(const std::string& text, const char* key) {
    const std::string quoted = std::string("\"") + key + "\"";
    const size_t k = text.find(quoted);
    if (k == std::string::npos) return std::string::npos;
    const size_t colon = text.find(':', k + quoted.size());
    return colon == std::string::npos ? std::string::npos : colon + 1;
}

// Leading white space, an optional sign, digits; clamped to int.
int leadingInt(const char* p, const char* end) {
    while (p < end && isSpace(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    long long v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    return static_cast<int>(v);
}

}  // namespace

int metaInt(const std::string& text, const char* key, int fallback) {
    const size_t at = valueAt(text, key);
    if (at == std::string::npos) return fallback;
    return leadingInt(text.data() + at, text.data() + text.size());
}

int metaFlag(const std::string& text, const char* key) {
    size_t at = valueAt(text, key);
    if (at == std::string::npos) return 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (text.compare(at, 4, "true") == 0) return 1;
    if (text.compare(at, 5, "false") == 0) return 0;
    return leadingInt(text.data() + at, text.data() + text.size()) != 0 ? 1 : 0;
}

int readIntText(const char* text) { return text ? leadingInt(text, text + std::strlen(text)) : 0; }

std::vector<float> readFloatFile(const std::string& path) {
    std::vector<float> out;
    FILE* f = zo_win_fopen_u8(path.c_str(), "rb");
    if (!f) return out;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
        const size_t count = static_cast<size_t>(size) / sizeof(float);
        try {
            out.resize(count);
            if (std::fread(out.data(), sizeof(float), count, f) != count) out.clear();
        } catch (...) {
            out.clear();
        }
    }
    std::fclose(f);
    return out;
}

}  // namespace zo
