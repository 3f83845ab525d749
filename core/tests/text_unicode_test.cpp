// The two lower-case rules: the simple one (one code point for one, without
// context) and the full mapping.
#include <gtest/gtest.h>

#include "core/text/unicode.h"

namespace kelo::text {
namespace {

TEST(Unicode, LowerCaseMapsEachCodePointOnItsOwn) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Hello, WORLD 42", "hello, world 42"},
        {"ÄHM Ähm", "ähm ähm"},
        {"ΟΔΟΣ", "οδοσ"},  // no final sigma: that needs the word around it
        {"İ", "i"},        // the full mapping would give "i̇", two code points
        {"ẞ", "ß"},
        {"ǅ", "ǆ"},                  // title case
        {"\xff!", "\xef\xbf\xbd!"},  // a broken byte becomes U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_simple(c.in), c.out) << c.in;
}

TEST(Unicode, FullLowerCaseMayChangeLengthAndSeesWordEnds) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Hello, WORLD 42", "hello, world 42"},
        {"ΟΔΟΣ", "οδος"},    // word-final sigma
        {"İ", "i\xcc\x87"},  // i and a combining dot above
        {"Straße", "straße"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelo::text
