// Hotkey chords: an accelerator text ("Cmd+Shift+Space") parsed into its
// canonical chord, and a labelled list of shortcuts checked for texts that
// are not usable chords and for two shortcuts on the same keys.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/util/error.h"

namespace kelo::hotkeys {

// The canonical chord text (modifiers ALT, CTRL, SHIFT, SUPER in that order,
// then the main key, joined by "+"), or the reason the text is not usable.
Result<std::string> parse_chord(std::string_view accelerator);

// The text with ASCII letters in capitals, as chord parts are compared.
std::string ascii_upper(std::string_view s);

// Pairs of (label, accelerator), judged in order: the first invalid entry
// (invalid_argument: "the <name> shortcut “<accelerator>” is invalid:
// <reason>"), or the first entry whose keys an earlier entry already holds
// (already_exists: "the <first> and <second> shortcuts are both bound to the
// same keys (<keys>)").
Result<void> validate_bindings(const std::vector<std::pair<std::string, std::string>>& bindings);

}  // namespace kelo::hotkeys
