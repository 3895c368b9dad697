// The engine's one JSON reader: a small recursive-descent parser producing a
// value tree with object members in file order (duplicates kept). Malformed
// input throws std::runtime_error with a "teeth: " message. It is lenient in
// documented ways (keywords matched as prefixes, numbers as strtod reads them,
// \uXXXX read as "?", a missing ':' accepted) but never reads outside
// [pos, end) and refuses nesting deeper than kJsonMaxDepth.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zo {

struct JsonValue {
    enum Kind : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };
    int32_t kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    JsonValue() = default;
    JsonValue(const JsonValue&) = default;
    JsonValue& operator=(const JsonValue&) = default;
    JsonValue(JsonValue&& o) noexcept { *this = std::move(o); }
    JsonValue& operator=(JsonValue&& o) noexcept;

    // First member whose key equals `key`, or nullptr (also for non-objects).
    const JsonValue* find(const std::string& key) const;
};

struct JsonCursor {
    const char* pos;
    const char* end;
};

constexpr int kJsonMaxDepth = 256;

JsonValue parseJson(JsonCursor& c);
JsonValue parseObject(JsonCursor& c);
JsonValue parseArray(JsonCursor& c);
std::string parseString(JsonCursor& c);

// Convenience: skip leading blanks and parse one value of `text`.
JsonValue parseJsonText(const std::string& text);

}  // namespace zo
