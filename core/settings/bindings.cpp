// Shortcut bindings: the stash shortcuts derived from their base shortcuts,
// and the labelled list of every binding.
#include "core/hotkeys/chord.h"
#include "core/settings/settings.h"
#include "core/text/unicode.h"

namespace kelo {
namespace {

// Works out which chord each stash shortcut ends up with and lists the resulting bindings under
// display labels. resolve_stash_hotkeys first collects the chords already spoken for, then derives
// the stash chords that follow their base shortcut and compares them with that list. A derived
// chord that is free joins the list, so the order of the two resolve calls decides who wins a tie.
// hotkey_bindings leaves out a stash shortcut that was cleared or found taken.
std::string profile_label(const Profile& p) {
    return "“" + p.name + "” profile";
}

// The base shortcut with Alt added before its main key, or Shift when it
// holds Alt already; unchanged (but trimmed) when it holds both.
std::string derive_stash(const std::string& base) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = base.find('+', start);
        parts.emplace_back(text::trim(std::string_view(base).substr(
            start, plus == std::string::npos ? std::string::npos : plus - start)));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    auto any = [&](std::initializer_list<const char*> names) {
        for (const auto& p : parts)
            for (const char* n : names)
                if (hotkeys::ascii_upper(p) == n) return true;
        return false;
    };
    const char* add = nullptr;
    // "Ctrl+Space" becomes "Ctrl+Alt+Space", and "Alt+Space" becomes "Alt+Shift+Space". Names
    // given to any() must be upper case, because the parts are upper-cased before comparing.
    if (!any({"ALT", "OPTION"}))
        add = "Alt";
    else if (!any({"SHIFT"}))
        add = "Shift";
    if (!add) return std::string(text::trim(base));
    // The loop above stores at least one part, even for an empty base, so end() - 1 is valid.
    parts.insert(parts.end() - 1, add);
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "+" : "") + parts[i];
    return out;
}

using Claimed = std::vector<std::pair<std::string, std::string>>;  // label, canonical chord

StashResolution resolve(const StashHotkey& choice, const std::string& base, const std::string& label,
                        Claimed& claimed) {
    switch (choice.kind) {
        case StashHotkey::Kind::Cleared:
            return {StashResolution::Kind::Cleared, {}, {}};
        case StashHotkey::Kind::Custom:
            return {StashResolution::Kind::Bound, choice.accelerator, {}};
        case StashHotkey::Kind::FollowBase:
            break;
    }
    const std::string derived = derive_stash(base);
    auto chord = hotkeys::parse_chord(derived);
    // A derived text that does not parse is still returned as bound, but it claims nothing.
    if (!chord) return {StashResolution::Kind::Bound, derived, {}};
    // A base holding both Alt and Shift derives itself, so it meets its own base's claim here and
    // comes back as taken.
    for (const auto& [holder, keys] : claimed)
        if (keys == *chord) return {StashResolution::Kind::Taken, derived, holder};
    claimed.emplace_back(label, *chord);
    return {StashResolution::Kind::Bound, derived, {}};
}

}  // namespace

std::pair<StashResolution, StashResolution> Settings::resolve_stash_hotkeys() const {
    Claimed claimed;
    auto claim = [&](const std::string& label, const std::string& accelerator) {
        if (auto chord = hotkeys::parse_chord(accelerator)) claimed.emplace_back(label, *chord);
    };
    claim("Toggle", hotkey_toggle);
    claim("Push to talk", hotkey_push_to_talk);
    // Custom stash chords are claimed before either derivation, so a derived chord yields to them
    // whichever shortcut is resolved first.
    if (hotkey_toggle_stash.kind == StashHotkey::Kind::Custom)
        claim("Stop & stash", hotkey_toggle_stash.accelerator);
    if (hotkey_push_to_talk_stash.kind == StashHotkey::Kind::Custom)
        claim("Push-to-talk stash", hotkey_push_to_talk_stash.accelerator);
    for (const Profile& p : profiles)
        if (p.hotkey) claim(profile_label(p), *p.hotkey);
    // With equal bases, the toggle takes the derived chord and push to talk reports "Stop & stash"
    // as the holder.
    StashResolution toggle = resolve(hotkey_toggle_stash, hotkey_toggle, "Stop & stash", claimed);
    StashResolution push =
        resolve(hotkey_push_to_talk_stash, hotkey_push_to_talk, "Push-to-talk stash", claimed);
    return {std::move(toggle), std::move(push)};
}

std::vector<HotkeyBinding> Settings::hotkey_bindings() const {
    const auto [toggle, push] = resolve_stash_hotkeys();
    std::vector<HotkeyBinding> out;
    out.push_back({"Toggle", hotkey_toggle});
    if (toggle.kind == StashResolution::Kind::Bound) out.push_back({"Stop & stash", toggle.accelerator});
    out.push_back({"Push to talk", hotkey_push_to_talk});
    if (push.kind == StashResolution::Kind::Bound) out.push_back({"Push-to-talk stash", push.accelerator});
    for (const Profile& p : profiles)
        if (p.hotkey) out.push_back({profile_label(p), *p.hotkey});
    return out;
}

}  // namespace kelo
