// The console's input-level meter: its bar and its pace.
#include <gtest/gtest.h>

#include "app/dictation/input_level.h"

namespace kelo {
namespace {

// Draws the expected bar: the first `filled` of 20 cells are blocks and the rest are dots, so
// `bar(0)` is all dots and `bar(20)` all blocks.
std::string bar(int filled) {
    std::string out;
    for (int i = 0; i < 20; ++i) out += i < filled ? "█" : "·";
    return out;
}

TEST(DictationInputLevel, TheBarHasTwentyCellsAndTheLevelThreeDecimals) {
    struct Row {
        float level;
        std::string line;
    };
    // The level is held to 0..1 before it is printed, and the cell count is rounded: 0.03 * 20 =
    // 0.6 fills one cell, 0.02 * 20 = 0.4 fills none.
    const std::vector<Row> rows = {
        {0.5f, "[" + bar(10) + "] 0.500"}, {1.7f, "[" + bar(20) + "] 1.000"},
        {-0.2f, "[" + bar(0) + "] 0.000"}, {0.03f, "[" + bar(1) + "] 0.030"},
        {0.02f, "[" + bar(0) + "] 0.020"},
    };
    for (const auto& row : rows) EXPECT_EQ(dictation::input_level_line(row.level), row.line) << row.level;
}

TEST(DictationInputLevel, AtMostOneLinePerHundredMilliseconds) {
    dictation::InputLevelCell cell;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    using std::chrono::milliseconds;
    EXPECT_TRUE(dictation::log_input_level(cell, 0.1f, t0));
    EXPECT_FALSE(dictation::log_input_level(cell, 0.1f, t0 + milliseconds(10)));
    EXPECT_FALSE(dictation::log_input_level(cell, 0.1f, t0 + milliseconds(99)));
    // Measured from the last accepted line, not the last attempt: had the refused call at 99 ms
    // counted, this one would come only 1 ms later.
    EXPECT_TRUE(dictation::log_input_level(cell, 0.1f, t0 + milliseconds(100)));
    EXPECT_FALSE(dictation::log_input_level(cell, 0.1f, t0 + milliseconds(150)));
    EXPECT_TRUE(dictation::log_input_level(cell, 0.1f, t0 + milliseconds(210)));
}

}  // namespace
}  // namespace kelo
