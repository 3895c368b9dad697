/*
 * Reads integers and flags out of small metadata texts by text search, and loads raw float files
 * into vectors. valueAt finds the first quoted key and the colon after it. leadingInt turns the
 * text there into a clamped int. metaInt, metaFlag and readIntText all build on that reading.
 * metaIntChecked also reads the number with numberPrefixEnd and strtodC, and throws when the
 * double's whole part differs from the int reading. readFloatFile works on its own and returns an
 * empty vector on any failure.
 */
#include "zo/audio/model_meta.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "zo/bundle/cnum.h"
#include "zo/zo.h"

namespace zo {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The value text after `"key"` and the first colon that follows it, or npos.
size_t valueAt(const std::string& text, const char* key) {
    // The quotes keep a key from matching inside a longer key name, but the key can still match
    // inside a string value.
    const std::string quoted = std::string("\"") + key + "\"";
    const size_t k = text.find(quoted);
    if (k == std::string::npos) return std::string::npos;
    // The colon may lie anywhere after the key, even past other text, so a key with no colon of
    // its own can take a later key's colon.
    const size_t colon = text.find(':', k + quoted.size());
    return colon == std::string::npos ? std::string::npos : colon + 1;
}

// Leading white space, an optional sign, digits; clamped to int.
int leadingInt(const char* p, const char* end) {
    while (p < end && isSpace(*p)) ++p;
    bool negative = false;
    // After the sign there must be a digit at once; "- 5" reads 0.
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    long long v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // The cap at INT_MAX + 1 keeps the long long from overflowing on long digit runs, and lets
        // "-2147483648" negate to exactly INT_MIN. "-3000000000" caps at 2147483648 and reads
        // INT_MIN.
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) v = -v;
    // Only a positive value can reach INT_MAX + 1 here, so this clamps "3000000000" to INT_MAX.
    if (v > INT_MAX) v = INT_MAX;
    return static_cast<int>(v);
}

}  // namespace

int metaInt(const std::string& text, const char* key, int fallback) {
    const size_t at = valueAt(text, key);
    if (at == std::string::npos) return fallback;
    return leadingInt(text.data() + at, text.data() + text.size());
}

size_t numberPrefixEnd(const std::string& text, size_t begin) {
    size_t i = begin;
    auto digits = [&](size_t& j) {
        const size_t from = j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        return j - from;
    };
    // A sign alone, with no digits after it, gives no mantissa and returns begin.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t mantissa = digits(i);
    if (i < text.size() && text[i] == '.') {
        size_t j = i + 1;
        const size_t frac = digits(j);
        // The dot is taken only when it has a digit on at least one side: "5." ends after the dot,
        // "-.5" ends after the 5, and "." alone returns begin.
        if (mantissa + frac > 0) {
            i = j;
            mantissa += frac;
        }
    }
    if (mantissa == 0) return begin;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        // An exponent marker with no digits is left out: "1e" ends after the 1.
        if (digits(j) > 0) i = j;
    }
    return i;
}

int metaIntChecked(const std::string& text, const char* key, int fallback) {
    const size_t at = valueAt(text, key);
    if (at == std::string::npos) return fallback;
    const int value = leadingInt(text.data() + at, text.data() + text.size());
    size_t begin = at;
    while (begin < text.size() && isSpace(text[begin])) ++begin;
    const size_t sign = begin < text.size() && (text[begin] == '+' || text[begin] == '-') ? begin + 1 : begin;
    // A value that does not start with a digit after its optional sign skips the check and reads
    // 0, as metaInt does.
    if (sign >= text.size() || text[sign] < '0' || text[sign] > '9') return value;  // not a number: reads 0
    const size_t i = numberPrefixEnd(text, begin);
    const std::string number = text.substr(begin, i - begin);
    const double whole = std::trunc(strtodC(number.c_str(), nullptr));
    // The negated range test also catches NaN and infinity. "1e2" reads 1 as an int but 100 as a
    // double, so it throws; "2.5" gives 2 both ways and passes.
    if (!(whole >= double(INT_MIN) && whole <= double(INT_MAX)) || whole != double(value))
        throw std::runtime_error(std::string("meta \"") + key + "\" reads " + number +
                                 ", not a whole number in the int range");
    return value;
}

int metaFlag(const std::string& text, const char* key) {
    size_t at = valueAt(text, key);
    if (at == std::string::npos) return 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    // This is a prefix match, so "trueish" also reads 1.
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
    // If seeking to the end or ftell fails, size stays -1 and the file reads as empty.
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
        // Trailing bytes beyond a multiple of 4 are dropped: a 10-byte file gives 2 floats.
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
