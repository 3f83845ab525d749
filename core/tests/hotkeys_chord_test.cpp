// Accelerator texts parsed into canonical chords, and labelled lists checked.
#include <gtest/gtest.h>

#include "core/hotkeys/chord.h"

namespace kelo::hotkeys {
namespace {

TEST(HotkeyChord, ParsesIntoTheCanonicalChord) {
    // Modifiers come out once each in the order ALT, CTRL, SHIFT, SUPER, with the main key last
    // wherever it was written. The prefixes Key and Digit are dropped when one character follows
    // (KeyA gives A), so keyab and Digit10 keep theirs. The é stays lower case.
    const std::pair<const char*, const char*> cases[] = {
        {"Cmd+Shift+Space", "SHIFT+SUPER+SPACE"},
        {"cmd+shift+space", "SHIFT+SUPER+SPACE"},
        {"Shift + Cmd + Space", "SHIFT+SUPER+SPACE"},
        {"Cmd+Ctrl+V", "CTRL+SUPER+V"},
        {"Option+KeyA", "ALT+A"},
        {"CmdOrCtrl+Digit1", "SUPER+1"},
        {"Ctrl+Return", "CTRL+ENTER"},
        {"Cmd+Home", "SUPER+HOME"},
        {"Cmd+Cmd+V", "SUPER+V"},
        {"V+Cmd", "SUPER+V"},
        {"alt+esc", "ALT+ESCAPE"},
        {"Meta+Del", "SUPER+DELETE"},
        {"Control+Spacebar", "CTRL+SPACE"},
        {"COMMANDORCONTROL+keyab", "SUPER+KEYAB"},
        {"Super+Digit10", "SUPER+DIGIT10"},
        {"Shift+Alt+Ctrl+Super+F5", "ALT+CTRL+SHIFT+SUPER+F5"},
        {" Alt+é ", "ALT+é"},
    };
    for (const auto& [text, chord] : cases) {
        const auto got = parse_chord(text);
        // A refusal is shown as its message in angle brackets, so an unexpected one fails the
        // comparison with its reason instead of reading a missing value.
        EXPECT_EQ(got ? *got : "<" + got.error().message() + ">", chord) << text;
    }
}

TEST(HotkeyChord, RefusesWithTheFirstReason) {
    // Some texts break several rules, and the order of the checks decides: “+V” also lacks a
    // modifier and “Cmd+Shift+” also lacks a main key, yet both are refused for the empty key.
    const std::pair<const char*, const char*> cases[] = {
        {"", "it is empty"},
        {"   ", "it is empty"},
        {"Cmd+", "it has an empty key between “+” signs"},
        {"+V", "it has an empty key between “+” signs"},
        {"Cmd++", "it has an empty key between “+” signs"},
        {"Cmd+Shift+", "it has an empty key between “+” signs"},
        {"Cmd+Space+Space", "it has more than one main key"},
        {"Cmd+Shift", "it has no main key"},
        {"Space", "it needs at least one modifier (Super, Ctrl, Alt or Shift)"},
    };
    for (const auto& [text, reason] : cases) {
        const auto chord = parse_chord(text);
        ASSERT_FALSE(chord) << text;
        EXPECT_EQ(chord.error().kind(), ErrorKind::invalid_argument) << text;
        EXPECT_EQ(chord.error().message(), reason) << text;
    }
}

TEST(HotkeyChord, ValidateBindingsReportsInvalidBeforeLaterConflicts) {
    EXPECT_TRUE(validate_bindings({{"Toggle", "Cmd+Shift+Space"}, {"Push to talk", "Cmd+Ctrl+V"}}));
    // The first and third texts differ in case, order and spacing but share one canonical chord,
    // and that is what gets compared. The message names the labels in list order.
    auto conflict = validate_bindings({{"Toggle", "cmd+shift+space"},
                                       {"Push to talk", "Cmd+Ctrl+V"},
                                       {"“Notes” profile", "Shift + Cmd + Space"}});
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind(), ErrorKind::already_exists);
    EXPECT_EQ(conflict.error().message(),
              "the Toggle and “Notes” profile shortcuts are both bound to the same keys (SHIFT+SUPER+SPACE)");
    // Toggle and the third entry have the same text, but an invalid text is refused before it can
    // count as a conflict. The second entry is invalid too; the first one in the list is reported.
    auto invalid =
        validate_bindings({{"Toggle", "Space"}, {"Push to talk", "Cmd+"}, {"Stop & stash", "Space"}});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind(), ErrorKind::invalid_argument);
    EXPECT_EQ(
        invalid.error().message(),
        "the Toggle shortcut “Space” is invalid: it needs at least one modifier (Super, Ctrl, Alt or Shift)");
    // The list is checked in order and stops at the first fault: B repeats A before the empty C is
    // reached. In the next list B is invalid before C can repeat A.
    auto later = validate_bindings({{"A", "Cmd+K"}, {"B", "Cmd+K"}, {"C", ""}});
    EXPECT_EQ(later.error().kind(), ErrorKind::already_exists);
    auto first_invalid = validate_bindings({{"A", "Cmd+K"}, {"B", " "}, {"C", "Cmd+K"}});
    EXPECT_EQ(first_invalid.error().kind(), ErrorKind::invalid_argument);
    EXPECT_EQ(first_invalid.error().message(), "the B shortcut “ ” is invalid: it is empty");
}

}  // namespace
}  // namespace kelo::hotkeys
