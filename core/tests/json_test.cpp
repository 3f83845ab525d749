// The JSON layer's messages, one table: every text it produces with the
// position it reports in text mode, the same reads over a parsed value (no
// positions, members once and in key order), and the nesting bound.
#include "core/json/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelo::json {
namespace {

using Reader = Status (*)(Cursor&);

template <class T, Read<T> (*read)(Cursor&)>
Status discard(Cursor& c) {
    KELO_TRY(read(c));
    return {};
}

Status any_value(Cursor& c) {
    return c.skip_value();
}

// A struct with a required text and an optional flag.
Status sample(Cursor& c) {
    std::string name;
    bool on = false;
    const Field fields[] = {string_field("name", true, name), bool_field("on", false, on)};
    return read_struct(c, {"struct Sample", "struct Sample with 2 elements"}, fields);
}

// An enumeration with a unit, a newtype (text) and a struct variant.
Status three_kinds(Cursor& c) {
    constexpr Variant variants[] = {
        {"off", VariantKind::Unit}, {"named", VariantKind::Newtype}, {"spot", VariantKind::Struct}};
    KELO_TRY(read_enum(c, variants, [](Cursor& c, std::size_t i) -> Status {
        return i == 1 ? discard<std::string, read_string>(c) : sample(c);
    }));
    return {};
}

Status two_kinds(Cursor& c) {
    constexpr Variant variants[] = {{"toggle", VariantKind::Unit}, {"push_to_talk", VariantKind::Unit}};
    KELO_TRY(read_enum(c, variants));
    return {};
}

Status optional_u32(Cursor& c) {
    std::optional<std::uint32_t> v;
    const Field fields[] = {optional_u32_field("ms", v)};
    return read_struct(c, {"struct Wait"}, fields);
}

// Reads `text` whole in text mode the way a document is read: the value, then
// nothing but white space. An error raised without a position takes the one
// where the reader stopped, as an enclosing struct would give it.
std::string read_as_text(std::string_view text, Reader reader) {
    Document doc = Document::parse(text);
    Cursor c(doc);
    if (auto r = reader(c); !r) return c.fix(r.error()).display();
    if (auto end = expect_end(c); !end) return end.error().display();
    return "";
}

std::string read_as_value(std::string_view text, Reader reader, int max_depth = kMaxDepth) {
    Document doc = Document::from_value(nlohmann::json::parse(text), max_depth);
    Cursor c(doc);
    if (auto r = reader(c); !r) return r.error().display();
    return "";
}

struct Case {
    const char* text;
    Reader reader;
    const char* in_text;   // the message in text mode; "" when the read succeeds
    const char* in_value;  // over the parsed value; null when the text is not JSON
};

// Faults of the text itself: the parser's messages.
const Case kSyntax[] = {
    {"", any_value, "EOF while parsing a value at line 1 column 0", nullptr},
    {" \t\r\n", any_value, "EOF while parsing a value at line 2 column 0", nullptr},
    // Only space, tab, line feed and carriage return may precede the value.
    {"\xEF\xBB\xBF{}", any_value, "expected value at line 1 column 1", nullptr},
    {" \xEF\xBB\xBF{}", any_value, "expected value at line 1 column 2", nullptr},
    {"\xEF\xBB{}", any_value, "expected value at line 1 column 1", nullptr},
    {"x", any_value, "expected value at line 1 column 1", nullptr},
    {"\n  #", any_value, "expected value at line 2 column 3", nullptr},
    {"]", any_value, "expected value at line 1 column 1", nullptr},
    {"[}", any_value, "expected value at line 1 column 2", nullptr},
    {"[nul]", any_value, "expected ident at line 1 column 5", nullptr},
    {"trux", any_value, "expected ident at line 1 column 4", nullptr},
    {"tru", any_value, "EOF while parsing a value at line 1 column 3", nullptr},
    {"-", any_value, "EOF while parsing a value at line 1 column 1", nullptr},
    {"1.", any_value, "EOF while parsing a value at line 1 column 2", nullptr},
    {"[-x]", any_value, "invalid number at line 1 column 3", nullptr},
    {"1e", any_value, "invalid number at line 1 column 2", nullptr},
    {"01", any_value, "invalid number at line 1 column 2", nullptr},
    {"[0, -01]", any_value, "invalid number at line 1 column 7", nullptr},
    {"1e400", any_value, "number out of range at line 1 column 5", nullptr},
    {"\"abc", any_value, "EOF while parsing a string at line 1 column 4", nullptr},
    {"\"a\tb\"", any_value,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", nullptr},
    {"\"\\q\"", any_value, "invalid escape at line 1 column 3", nullptr},
    {"\"\\u12\"", any_value, "invalid escape at line 1 column 6", nullptr},
    {"\"\\uDC00\"", any_value, "invalid unicode code point at line 1 column 7", nullptr},
    {"[1,]", any_value, "trailing comma at line 1 column 4", nullptr},
    {"{\"a\": 1,}", any_value, "trailing comma at line 1 column 9", nullptr},
    {"[1 2]", any_value, "expected `,` or `]` at line 1 column 4", nullptr},
    // After a value only the structure counts, not the fault of what follows.
    {"[1 \"abc", any_value, "expected `,` or `]` at line 1 column 4", nullptr},
    {"{\"a\": 1 \"b\"}", any_value, "expected `,` or `}` at line 1 column 9", nullptr},
    {"{\"a\" 1}", any_value, "expected `:` at line 1 column 6", nullptr},
    {"{1: 2}", any_value, "key must be a string at line 1 column 2", nullptr},
    {"[", any_value, "EOF while parsing a list at line 1 column 1", nullptr},
    {"[1,", any_value, "EOF while parsing a value at line 1 column 3", nullptr},
    {"{", any_value, "EOF while parsing an object at line 1 column 1", nullptr},
    {"{\"a\"", any_value, "EOF while parsing an object at line 1 column 4", nullptr},
    {"{\"a\":", any_value, "EOF while parsing a value at line 1 column 5", nullptr},
    {"{} x", any_value, "trailing characters at line 1 column 4", nullptr},
    {"1\n\n  2", any_value, "trailing characters at line 3 column 3", nullptr},
    // The first fault in document order wins: a type error before a broken tail.
    {"[5, ", discard<std::vector<std::string>, read_string_list>,
     "invalid type: integer `5`, expected a string at line 1 column 2", nullptr},
};

// Values of the wrong type or range: the readers' messages, and how values are named.
const Case kReaders[] = {
    {"5", discard<std::string, read_string>,
     "invalid type: integer `5`, expected a string at line 1 column 1",
     "invalid type: integer `5`, expected a string"},
    {"-5", discard<std::string, read_string>,
     "invalid type: integer `-5`, expected a string at line 1 column 2",
     "invalid type: integer `-5`, expected a string"},
    {"null", discard<bool, read_bool>, "invalid type: null, expected a boolean at line 1 column 4",
     "invalid type: null, expected a boolean"},
    {"\"a\\nb\"", discard<bool, read_bool>,
     "invalid type: string \"a\\nb\", expected a boolean at line 1 column 6",
     "invalid type: string \"a\\nb\", expected a boolean"},
    {"true", discard<std::uint32_t, read_u32>,
     "invalid type: boolean `true`, expected u32 at line 1 column 4",
     "invalid type: boolean `true`, expected u32"},
    {"1.0", discard<std::uint32_t, read_u32>,
     "invalid type: floating point `1.0`, expected u32 at line 1 column 3",
     "invalid type: floating point `1.0`, expected u32"},
    {"-1", discard<std::uint32_t, read_u32>, "invalid value: integer `-1`, expected u32 at line 1 column 2",
     "invalid value: integer `-1`, expected u32"},
    {"4294967296", discard<std::uint32_t, read_u32>,
     "invalid value: integer `4294967296`, expected u32 at line 1 column 10",
     "invalid value: integer `4294967296`, expected u32"},
    {"4294967295", discard<std::uint32_t, read_u32>, "", ""},
    {"[]", discard<double, read_f64>, "invalid type: sequence, expected f64 at line 1 column 0",
     "invalid type: sequence, expected f64"},
    {" {}", discard<double, read_f64>, "invalid type: map, expected f64 at line 1 column 1",
     "invalid type: map, expected f64"},
    {"1e39", discard<float, read_f32>, "number out of range at line 1 column 4", "number out of range"},
    {"{\"a\": 1}", discard<std::vector<std::string>, read_string_list>,
     "invalid type: map, expected a sequence at line 1 column 0", "invalid type: map, expected a sequence"},
    {"[\"a\", 2]", discard<std::vector<std::string>, read_string_list>,
     "invalid type: integer `2`, expected a string at line 1 column 7",
     "invalid type: integer `2`, expected a string"},
    // Structs: members in any order, unknown ones skipped, or an array in field order.
    {"{\"other\": [1, {\"x\": 2}], \"name\": \"n\"}", sample, "", ""},
    {"{\"name\": \"a\", \"name\": \"b\"}", sample, "duplicate field `name` at line 1 column 20", ""},
    {"{\"on\": true}", sample, "missing field `name` at line 1 column 12", "missing field `name`"},
    {"{\"name\": 1}", sample, "invalid type: integer `1`, expected a string at line 1 column 10",
     "invalid type: integer `1`, expected a string"},
    {"7", sample, "invalid type: integer `7`, expected struct Sample at line 1 column 1",
     "invalid type: integer `7`, expected struct Sample"},
    {"[\"a\"]", sample, "", ""},
    {"[]", sample, "invalid length 0, expected struct Sample with 2 elements at line 1 column 2",
     "invalid length 0, expected struct Sample with 2 elements"},
    {"[\"a\", true, 3]", sample, "trailing characters at line 1 column 13",
     "invalid length 3, expected fewer elements in array"},
    // Text mode reads in document order; a parsed value holds its members in key order.
    {"{\"on\": 1, \"name\": 2}", sample, "invalid type: integer `1`, expected a boolean at line 1 column 8",
     "invalid type: integer `2`, expected a string"},
    {"{\"ms\": null}", optional_u32, "", ""},
    {"{\"ms\": \"5\"}", optional_u32, "invalid type: string \"5\", expected u32 at line 1 column 10",
     "invalid type: string \"5\", expected u32"},
    // Enumerations: a unit variant's name, or a one-member object.
    {"\"off\"", three_kinds, "", ""},
    {"{\"off\": null}", three_kinds, "", ""},
    {"{\"named\": \"x\"}", three_kinds, "", ""},
    {"{\"spot\": {\"name\": \"s\"}}", three_kinds, "", ""},
    {"\"Off\"", three_kinds,
     "unknown variant `Off`, expected one of `off`, `named`, `spot` at line 1 column 5",
     "unknown variant `Off`, expected one of `off`, `named`, `spot`"},
    {"\"hold\"", two_kinds, "unknown variant `hold`, expected `toggle` or `push_to_talk` at line 1 column 6",
     "unknown variant `hold`, expected `toggle` or `push_to_talk`"},
    {"\"named\"", three_kinds, "invalid type: unit variant, expected newtype variant at line 1 column 7",
     "invalid type: unit variant, expected newtype variant"},
    {"\"spot\"", three_kinds, "invalid type: unit variant, expected struct variant at line 1 column 6",
     "invalid type: unit variant, expected struct variant"},
    {"{\"off\": 1}", three_kinds, "invalid type: integer `1`, expected unit at line 1 column 9",
     "invalid type: integer `1`, expected unit"},
    {"{\"named\": 3}", three_kinds, "invalid type: integer `3`, expected a string at line 1 column 11",
     "invalid type: integer `3`, expected a string"},
    {"{\"bogus\": 1}", three_kinds,
     "unknown variant `bogus`, expected one of `off`, `named`, `spot` at line 1 column 8",
     "unknown variant `bogus`, expected one of `off`, `named`, `spot`"},
    {"5", three_kinds, "expected value at line 1 column 1",
     "invalid type: integer `5`, expected string or map"},
    {"{}", three_kinds, "expected value at line 1 column 2",
     "invalid value: map, expected map with a single key"},
    {"{\"off\": null, \"named\": \"x\"}", three_kinds, "expected value at line 1 column 12",
     "invalid value: map, expected map with a single key"},
};

TEST(JsonLayer, SyntaxFaultsGiveTheirMessageAndPosition) {
    for (const Case& c : kSyntax) EXPECT_EQ(read_as_text(c.text, c.reader), c.in_text) << c.text;
}

TEST(JsonLayer, ReadersGiveTheirMessageInTextAndValueMode) {
    for (const Case& c : kReaders) {
        EXPECT_EQ(read_as_text(c.text, c.reader), c.in_text) << c.text;
        ASSERT_TRUE(nlohmann::json::accept(c.text)) << c.text;
        EXPECT_EQ(read_as_value(c.text, c.reader), c.in_value) << c.text;
    }
}

TEST(JsonLayer, NestingOf127LevelsIsReadAnd128Refused) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(read_as_text(nested(127), any_value), "");
    EXPECT_EQ(read_as_value(nested(127), any_value), "");
    EXPECT_EQ(read_as_text(nested(128), any_value), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(read_as_value(nested(128), any_value), "recursion limit exceeded");
    // The bound is the reader's, whatever lies inside.
    EXPECT_EQ(read_as_text("{\"a\": " + nested(127) + "}", any_value),
              "recursion limit exceeded at line 1 column 133");
    // A smaller budget is kept the same way.
    EXPECT_EQ(read_as_value(nested(3), any_value, 3), "");
    EXPECT_EQ(read_as_value(nested(4), any_value, 3), "recursion limit exceeded");
}

TEST(JsonLayer, QuotedTextsEscapeQuotesBackslashesAndControls) {
    EXPECT_EQ(quote_debug(" YES "), "\" YES \"");
    EXPECT_EQ(quote_debug("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
    EXPECT_EQ(quote_debug(std::string_view("\r\t\0\x7f", 4)), "\"\\r\\t\\0\\u{7f}\"");
}

}  // namespace
}  // namespace kelo::json
