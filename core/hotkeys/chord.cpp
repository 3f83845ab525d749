// Parsing accelerator texts into canonical chords.
#include "core/hotkeys/chord.h"

#include <array>

#include "core/text/unicode.h"
#include "core/util/error.h"

namespace kelo::hotkeys {
// Bytes outside a-z pass through untouched, so UTF-8 sequences survive and the result does not
// depend on the locale.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

namespace {

// Index into ALT, CTRL, SHIFT, SUPER, or -1 for a main key.
int modifier_of(const std::string& upper) {
    // Several words share an index, so "Cmd+K" and "Super+K" end up as the same chord. The
    // "CmdOrCtrl" spellings count as SUPER, not CTRL.
    static const std::pair<const char*, int> names[] = {
        {"ALT", 0},
        {"OPTION", 0},
        {"CTRL", 1},
        {"CONTROL", 1},
        {"SHIFT", 2},
        {"SUPER", 3},
        {"META", 3},
        {"CMD", 3},
        {"COMMAND", 3},
        {"CMDORCTRL", 3},
        {"CMDORCONTROL", 3},
        {"COMMANDORCTRL", 3},
        {"COMMANDORCONTROL", 3},
    };
    for (const auto& [name, index] : names)
        if (upper == name) return index;
    return -1;
}

bool one_code_point(std::string_view s) {
    if (s.empty()) return false;
    std::size_t pos = 0;
    text::next_code_point(s, pos);
    return pos == s.size();
}

// Folds the spellings of one key into one name, so chords can be compared as plain text. An
// unknown name comes back unchanged and is not rejected.
std::string canonical_key(const std::string& upper) {
    if (upper == "SPACE" || upper == "SPACEBAR") return "SPACE";
    if (upper == "ENTER" || upper == "RETURN") return "ENTER";
    if (upper == "ESC" || upper == "ESCAPE") return "ESCAPE";
    if (upper == "DEL" || upper == "DELETE") return "DELETE";
    for (std::string_view prefix : {"KEY", "DIGIT"}) {
        // "KEYA" becomes "A" and "DIGIT1" becomes "1". "KEYPAD" stays whole because "PAD" is more
        // than one code point, and a bare "KEY" stays because nothing follows the prefix.
        if (upper.starts_with(prefix) && one_code_point(std::string_view(upper).substr(prefix.size())))
            return upper.substr(prefix.size());
    }
    return upper;
}

}  // namespace

// Splits at each "+", trims and capitalises the parts, and sorts them into modifier flags and one
// main key. " shift + cmd+KeyK" sets SHIFT and SUPER, keeps K, and gives "SHIFT+SUPER+K".
Result<std::string> parse_chord(std::string_view accelerator) {
    const std::string_view whole = text::trim(accelerator);
    if (whole.empty()) return fail(ErrorKind::invalid_argument, "it is empty");
    std::array<bool, 4> modifiers{};
    std::string key;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = whole.find('+', start);
        const std::string_view part =
            text::trim(whole.substr(start, plus == std::string_view::npos ? whole.npos : plus - start));
        // A trailing or doubled sign ends up here, so "Ctrl++" is refused: the plus key cannot be
        // written as the sign itself.
        if (part.empty()) return fail(ErrorKind::invalid_argument, "it has an empty key between “+” signs");
        const std::string upper = ascii_upper(part);
        const int m = modifier_of(upper);
        if (m >= 0) {
            // A repeated modifier only sets its flag again, so "Ctrl+Control+A" is accepted as
            // "CTRL+A".
            modifiers[m] = true;
        } else {
            if (!key.empty()) return fail(ErrorKind::invalid_argument, "it has more than one main key");
            key = canonical_key(upper);
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (key.empty()) return fail(ErrorKind::invalid_argument, "it has no main key");
    static const char* const names[] = {"ALT", "CTRL", "SHIFT", "SUPER"};
    std::string chord;
    // Writing the flags in a fixed order makes "Shift+Ctrl+A" and "Ctrl+Shift+A" the same text,
    // which the duplicate check in validate_bindings relies on.
    for (int i = 0; i < 4; ++i)
        if (modifiers[i]) chord += std::string(names[i]) + "+";
    // Only modifiers have been written to chord so far, so empty means that none was given.
    if (chord.empty())
        return fail(ErrorKind::invalid_argument,
                    "it needs at least one modifier (Super, Ctrl, Alt or Shift)");
    return chord + key;
}

Result<void> validate_bindings(const std::vector<std::pair<std::string, std::string>>& bindings) {
    // Kept in input order, so a clash is reported against the earlier entry that holds the keys.
    // The canonical chord is stored because differently written accelerators can mean the same
    // keys.
    std::vector<std::pair<std::string, std::string>> seen;  // label, canonical chord
    for (const auto& [label, accelerator] : bindings) {
        auto chord = parse_chord(accelerator);
        if (!chord)
            return fail(ErrorKind::invalid_argument, "the " + label + " shortcut “" + accelerator +
                                                         "” is invalid: " + chord.error().message());
        for (const auto& [earlier, keys] : seen)
            if (keys == *chord)
                return fail(ErrorKind::already_exists, "the " + earlier + " and " + label +
                                                           " shortcuts are both bound to the same keys (" +
                                                           keys + ")");
        seen.emplace_back(label, *chord);
    }
    return {};
}

}  // namespace kelo::hotkeys
