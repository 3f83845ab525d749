#include <gtest/gtest.h>

#include <string>

#include "core/text/filter.h"

namespace kelo {
namespace {

struct Case {
    std::string in;
    std::string out;
};

TEST(CleanText, SpacingAndPunctuation) {
    const Case cases[] = {
        {"  Hello ,  world  .  ", "Hello, world."},
        {" \t\n ", ""},
        {"", ""},
        {"Yes, , no", "Yes,, no"},  // commas themselves are left alone
        {"Line one\n\nline two !", "Line one line two!"},
        // Unicode white space (no-break, ideographic, em space) counts as space.
        {"Café\u00A0\u00A0crème\u3000?", "Café crème?"},
        {"\u2003東京 に 行きます 。", "東京 に 行きます 。"},  // the ideographic full stop is not a mark here
        {"ok 🎉 !", "ok 🎉!"},
    };
    for (const auto& c : cases) EXPECT_EQ(filter::clean_text(c.in), c.out) << "input: " << c.in;
}

TEST(TidyAfterRemoval, RepairsWhatRemovalLeftBehind) {
    const Case cases[] = {
        {"Hello, , , world", "Hello world"},
        {"Yes. , okay", "Yes. okay"},
        {"okay, .", "okay."},
        {", well, fine,", "well, fine"},
        {"so , then", "so then"},
        {". . Start", "Start"},
        {"Start . end", "Start. end"},
        {"  ,  ", ""},
        {"Ça va, ,  très bien !", "Ça va très bien!"},
        {"\u00A0, 日本語,\u00A0", "日本語"},
        {"fine ,\u2009then", "fine then"},
    };
    for (const auto& c : cases) EXPECT_EQ(filter::tidy_after_removal(c.in), c.out) << "input: " << c.in;
}

TEST(TidyAfterRemoval, DollarAnchorsOnlyAtTheVeryEnd) {
    // A comma before a final line break is not at the end of the text; the
    // line break is then white space like any other.
    EXPECT_EQ(filter::tidy_after_removal("end,\nmore"), "end, more");
    EXPECT_EQ(filter::tidy_after_removal("end ,\n"), "end");
}

TEST(CleanText, InvalidUtf8IsRepairedNotDropped) {
    EXPECT_EQ(filter::clean_text("a \xff  b"), "a \xEF\xBF\xBD b");
}

}  // namespace
}  // namespace kelo
