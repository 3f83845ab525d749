/*
 * Pins down the text that CoreError displays, a fixed phrase for the kind of error followed by its
 * payload, and the rule that two errors are equal when both kind and payload match.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(CoreError, DisplayTextsOfEveryVariant) {
    struct Case {
        CoreError error;
        const char* shown;
    };
    // invalid_transition takes the state first and the move second, while its text names the move
    // first. Swapped arguments would still compile, and this row would catch them.
    const Case cases[] = {
        {CoreError::invalid_transition("delivering", "cancel"),
         "invalid session transition: cannot apply `cancel` while `delivering`"},
        {CoreError::audio("input device not found: USB Mic"),
         "audio capture failed: input device not found: USB Mic"},
        {CoreError::vad("x"), "voice-activity detection failed: x"},
        {CoreError::transcription("x"), "transcription failed: x"},
        {CoreError::injection("x"), "text injection failed: x"},
        {CoreError::clipboard("x"), "clipboard access failed: x"},
        {CoreError::vault("x"), "vault operation failed: x"},
        {CoreError::model_store("x"), "model store operation failed: x"},
        {CoreError::hotkey("x"), "hotkey registration failed: x"},
        {CoreError::invalid_settings("x"), "invalid settings: x"},
        {CoreError::unimplemented("exports"), "not yet implemented: exports"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.shown);
}

TEST(CoreError, VariantsCompareByKindAndPayload) {
    EXPECT_EQ(CoreError::audio("a"), CoreError::audio("a"));
    // The same payload under another kind, then the same kind with another payload: a match in one
    // part is not enough.
    EXPECT_FALSE(CoreError::audio("a") == CoreError::vad("a"));
    EXPECT_FALSE(CoreError::audio("a") == CoreError::audio("b"));
}

}  // namespace
}  // namespace kelo
