/*
 * Parses JSON text by recursive descent over a two-pointer cursor; every parse function advances
 * pos past the bytes it consumed. parseValue dispatches on the first non-blank byte to strings,
 * arrays, objects, keywords or numbers. Arrays and objects recurse through it with depth plus one
 * and refuse once depth reaches kJsonMaxDepth. Object members are appended in input order, so find
 * returns the first of any duplicate keys. The move assignment empties the source's text, items
 * and members.
 */
#include "zo/bundle/json.h"

#include <cstring>
#include <stdexcept>

#include "zo/bundle/cnum.h"

namespace zo {

JsonValue& JsonValue::operator=(JsonValue&& o) noexcept {
    // Without this check a self-move would clear the value's own containers right after moving
    // them into themselves.
    if (this == &o) return *this;
    kind = o.kind;
    boolean = o.boolean;
    number = o.number;
    text = std::move(o.text);
    items = std::move(o.items);
    members = std::move(o.members);
    o.text.clear();
    o.items.clear();
    o.members.clear();
    return *this;
}

// This is a linear scan over members. members is empty for a non-object, so such values yield
// nullptr.
const JsonValue* JsonValue::find(const std::string& key) const {
    for (const auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

namespace {

// Skips only the four JSON whitespace bytes; a vertical tab or form feed stops the skip.
void skipBlanks(JsonCursor& c) {
    while (c.pos < c.end && (*c.pos == ' ' || *c.pos == '\t' || *c.pos == '\n' || *c.pos == '\r')) ++c.pos;
}

bool startsWith(const JsonCursor& c, const char* word) {
    const size_t n = std::strlen(word);
    // The length is checked first, so memcmp never reads past end. Because this is a prefix test,
    // "trueX" matches true and leaves X for the caller.
    return static_cast<size_t>(c.end - c.pos) >= n && std::memcmp(c.pos, word, n) == 0;
}

// Bytes strtod may consume: digits, signs, the decimal point, exponent and
// hex letters, and the words inf/infinity/nan(...).
bool numberByte(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '+' ||
           ch == '-' || ch == '.' || ch == '_' || ch == '(' || ch == ')';
}

JsonValue parseValue(JsonCursor& c, int depth);

JsonValue parseNumber(JsonCursor& c) {
    // strtod needs a terminated text: copy the candidate run so that the
    // parse never looks past `end`.
    const char* run = c.pos;
    while (run < c.end && numberByte(*run)) ++run;
    std::string token(c.pos, run);
    char* stop = nullptr;
    const double v = strtodC(token.c_str(), &stop);
    // If stop sits at the token start, strtodC consumed nothing, for example at a lone ']' or a
    // word it cannot read.
    if (stop == token.c_str()) throw std::runtime_error("teeth: bad JSON number");
    JsonValue out;
    out.kind = JsonValue::Number;
    out.number = v;
    // Only the consumed prefix is skipped. In "12abc", strtod stops after "12", so pos advances 2
    // and "abc" is left for the caller to reject.
    c.pos += stop - token.c_str();
    return out;
}

JsonValue parseArrayAt(JsonCursor& c, int depth) {
    // Depth is checked before the bracket is consumed. Counting from 0, the 257th nested container
    // arrives with depth 256 and is refused.
    if (depth >= kJsonMaxDepth) throw std::runtime_error("teeth: JSON nested too deeply");
    JsonValue out;
    out.kind = JsonValue::Array;
    // Steps over the '[' that parseValue already saw.
    ++c.pos;
    skipBlanks(c);
    if (c.pos < c.end && *c.pos == ']') {
        ++c.pos;
        return out;
    }
    for (;;) {
        out.items.push_back(parseValue(c, depth + 1));
        skipBlanks(c);
        // After each item, ',' or ']' must follow. In "[1,]" the ',' loops back, and parseValue
        // then meets ']' and fails it as a number.
        if (c.pos >= c.end || (*c.pos != ',' && *c.pos != ']')) throw std::runtime_error("teeth: malformed JSON array");
        // The post-increment consumes the separator, so a ',' continues the loop and a ']' ends
        // it.
        if (*c.pos++ == ']') return out;
    }
}

JsonValue parseObjectAt(JsonCursor& c, int depth) {
    if (depth >= kJsonMaxDepth) throw std::runtime_error("teeth: JSON nested too deeply");
    JsonValue out;
    out.kind = JsonValue::Object;
    ++c.pos;
    skipBlanks(c);
    if (c.pos < c.end && *c.pos == '}') {
        ++c.pos;
        return out;
    }
    for (;;) {
        skipBlanks(c);
        // parseString skips whatever byte is at pos as the opening quote, so the key's first byte
        // is never checked.
        std::string key = parseString(c);
        skipBlanks(c);
        if (c.pos < c.end && *c.pos == ':') ++c.pos;
        JsonValue v = parseValue(c, depth + 1);
        out.members.emplace_back(std::move(key), std::move(v));
        skipBlanks(c);
        if (c.pos >= c.end || (*c.pos != ',' && *c.pos != '}')) throw std::runtime_error("teeth: malformed JSON object");
        if (*c.pos++ == '}') return out;
    }
}

JsonValue parseValue(JsonCursor& c, int depth) {
    skipBlanks(c);
    if (c.pos >= c.end) throw std::runtime_error("teeth: JSON truncated");
    const char ch = *c.pos;
    if (ch == '"') {
        JsonValue out;
        out.kind = JsonValue::String;
        out.text = parseString(c);
        return out;
    }
    if (ch == '[') return parseArrayAt(c, depth);
    if (ch == '{') return parseObjectAt(c, depth);
    JsonValue out;
    if (startsWith(c, "true")) {
        out.kind = JsonValue::Bool;
        out.boolean = true;
        c.pos += 4;
    } else if (startsWith(c, "false")) {
        out.kind = JsonValue::Bool;
        c.pos += 5;
    } else if (startsWith(c, "null")) {
        // A null leaves kind at its default Null.
        c.pos += 4;
    } else {
        return parseNumber(c);
    }
    return out;
}

}  // namespace

// Copies bytes up to the closing quote and decodes the single-letter escapes. Any other escaped
// byte, such as \" or \\, is kept literally. Reaching end without a closing quote returns what was
// read instead of throwing.
std::string parseString(JsonCursor& c) {
    std::string out;
    if (c.pos < c.end) ++c.pos;  // the opening quote, taken unchecked
    while (c.pos < c.end) {
        const char ch = *c.pos;
        if (ch == '"') {
            ++c.pos;
            return out;
        }
        if (ch != '\\') {
            out.push_back(ch);
            ++c.pos;
            continue;
        }
        if (c.end - c.pos < 2) {  // a backslash as the last byte ends the string
            c.pos = c.end;
            return out;
        }
        const char e = c.pos[1];
        c.pos += 1;  // now at the escape letter
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u':
                out.push_back('?');
                // Skips the digits only when the escape letter and all four digits lie before end.
                // The ++c.pos below then steps past the last digit.
                if (c.end - c.pos >= 5) c.pos += 4;  // the four digits, not decoded
                break;
            default: out.push_back(e); break;
        }
        ++c.pos;
    }
    return out;
}

JsonValue parseJson(JsonCursor& c) { return parseValue(c, 0); }

JsonValue parseObject(JsonCursor& c) { return parseObjectAt(c, 0); }

JsonValue parseArray(JsonCursor& c) { return parseArrayAt(c, 0); }

// Parses one value; any bytes left after it are not examined.
JsonValue parseJsonText(const std::string& text) {
    JsonCursor c{text.data(), text.data() + text.size()};
    return parseJson(c);
}

}  // namespace zo
