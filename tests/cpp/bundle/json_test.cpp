#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "zo/bundle/json.h"

using zo::JsonValue;

namespace {

// Parses `text` from a heap copy of exactly its bytes, with no terminator
// behind it, so that ASan catches any read past the end.
JsonValue parseExact(const std::string& text, size_t* consumed = nullptr) {
    std::unique_ptr<char[]> buf(new char[text.size() ? text.size() : 1]);
    std::copy(text.begin(), text.end(), buf.get());
    zo::JsonCursor c{buf.get(), buf.get() + text.size()};
    JsonValue v = zo::parseJson(c);
    if (consumed) *consumed = static_cast<size_t>(c.pos - buf.get());
    return v;
}

std::string errorOf(const std::string& text) {
    try {
        parseExact(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Json, ParsesTreeInFileOrderKeepingDuplicates) {
    JsonValue v = parseExact(R"( {"b": [1, 2.5, -3e2], "a": {"x": null}, "b": "two", "t": true, "f": false} )");
    ASSERT_EQ(v.kind, JsonValue::Object);
    ASSERT_EQ(v.members.size(), 5u);
    EXPECT_EQ(v.members[0].first, "b");
    EXPECT_EQ(v.members[2].first, "b");
    const JsonValue* b = v.find("b");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->kind, JsonValue::Array);
    EXPECT_EQ(b->items[2].number, -300.0);
    EXPECT_EQ(v.find("a")->find("x")->kind, JsonValue::Null);
    EXPECT_TRUE(v.find("t")->boolean);
    EXPECT_EQ(v.find("f")->kind, JsonValue::Bool);
    EXPECT_FALSE(v.find("f")->boolean);
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_EQ(v.find("b")->find("x"), nullptr);  // not an object
}

TEST(Json, DocumentedLeniencies) {
    size_t used = 0;
    // Trailing text is ignored; keywords match as prefixes.
    EXPECT_EQ(parseExact("[1] trailing", &used).items.size(), 1u);
    EXPECT_EQ(used, 3u);
    EXPECT_TRUE(parseExact("trueish", &used).boolean);
    EXPECT_EQ(used, 4u);
    // strtod syntax: plus sign, hex, infinity, overflow.
    EXPECT_EQ(parseExact("+7").number, 7.0);
    EXPECT_EQ(parseExact("0x1A").number, 26.0);
    EXPECT_TRUE(std::isinf(parseExact("1e999").number));
    EXPECT_TRUE(std::isinf(parseExact("inf").number));
    // Missing colon accepted.
    EXPECT_EQ(parseExact(R"({"k" 5})").find("k")->number, 5.0);
}

TEST(Json, StringEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {R"("a\nb\tc\r\b\f")", "a\nb\tc\r\b\f"},
        {R"("\u00e9x")", "?x"},
        {"\"\\u12", "?12"},            // fewer than four digits left before the end
        {"\"\\u123", "?123"},          // three digits, then the end of the text
        {"\"\\u1234", "?"},            // four digits ending the text
        {R"("\/\\\"\q")", "/\\\"q"},  // unknown escapes give the byte itself
        {"\"unterminated", "unterminated"},
        {"\"ends in backslash\\", "ends in backslash"},
        {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        size_t used = 0;
        JsonValue v = parseExact(c.in, &used);
        EXPECT_EQ(v.kind, JsonValue::String) << c.in;
        EXPECT_EQ(v.text, c.out) << c.in;
        EXPECT_LE(used, c.in.size()) << c.in;
    }
}

TEST(Json, ErrorsAndTruncations) {
    struct Case {
        std::string in, err;
    } cases[] = {
        {"", "teeth: JSON truncated"},
        {" \n\t ", "teeth: JSON truncated"},
        {"{", "teeth: JSON truncated"},  // key read as empty string, then no value
        {"{\"a\":", "teeth: JSON truncated"},
        {"{\"a\":1,", "teeth: JSON truncated"},
        {"{\"a\":1", "teeth: malformed JSON object"},
        {"{\"a\":1 x", "teeth: malformed JSON object"},
        {"[1,", "teeth: JSON truncated"},
        {"[1", "teeth: malformed JSON array"},
        {"[1,]", "teeth: bad JSON number"},
        {"[", "teeth: JSON truncated"},
        {"-", "teeth: bad JSON number"},
        {"@", "teeth: bad JSON number"},
        {"tru", "teeth: bad JSON number"},
        {"{\"a\":1,}", "teeth: JSON truncated"},
        {std::string(100000, '['), "teeth: JSON nested too deeply"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.in), c.err) << c.in.substr(0, 20);

    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_EQ(errorOf(objects), "teeth: JSON nested too deeply");
    std::string fine;
    for (int i = 0; i < 200; ++i) fine += "[";
    fine += std::string(200, ']');
    EXPECT_EQ(errorOf(fine), "");
}

TEST(Json, NumbersIgnoreTheProcessLocale) {
    // A host may set a decimal-comma locale; numbers still read with a point.
    const char* prev = setlocale(LC_NUMERIC, nullptr);
    std::string saved = prev ? prev : "C";
    if (!setlocale(LC_NUMERIC, "de_DE.UTF-8") && !setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no decimal-comma locale installed";
    EXPECT_EQ(parseExact("[0.5]").items[0].number, 0.5);
    setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Json, MoveAssignmentEmptiesTheSource) {
    JsonValue a = parseExact(R"({"k": [1, 2]})");
    JsonValue b;
    b = std::move(a);
    EXPECT_EQ(b.kind, JsonValue::Object);
    EXPECT_TRUE(a.members.empty());
    b = std::move(b);
    EXPECT_EQ(b.members.size(), 1u);
}
