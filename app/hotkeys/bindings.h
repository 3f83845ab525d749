// The dictation chords the settings ask for (ChordSet), resolved from the
// accelerator texts leniently at start-up and strictly when settings are
// saved, the shared state that holds the installed set, and registration
// with the global-shortcut service.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings/settings.h"
#include "core/util/result.h"
#include "platform/global_shortcuts.h"

namespace kelo::shortcuts {

// A chord is the shortcut service's value for one key combination: its
// canonical text ("SHIFT+SUPER+SPACE"), equal when modifiers and key are.
using Chord = std::string;

struct ChordSet {
    Chord toggle;
    Chord push_to_talk;
    std::optional<Chord> toggle_stash;                          // only when its stash resolution is bound
    std::optional<Chord> push_to_talk_stash;                    // likewise
    std::vector<std::pair<std::string, Chord>> profile_chords;  // (profile id, chord), in profile order

    // toggle, toggle_stash, push_to_talk, push_to_talk_stash, then the
    // profile chords: the order of registration, unregistration and rebinding.
    std::vector<Chord> chords() const;
    bool operator==(const ChordSet&) const = default;
};

// The installed set, shared by the chord handler and the settings save.
class HotkeyState {
public:
    explicit HotkeyState(ChordSet set) : set_(std::move(set)) {}
    ChordSet get() const {
        std::lock_guard lock(mu_);
        return set_;
    }
    void set(ChordSet set) {
        std::lock_guard lock(mu_);
        set_ = std::move(set);
    }

private:
    mutable std::mutex mu_;
    ChordSet set_;  // guarded by mu_
};

// The chord of an accelerator text, or "“<text>” is not a valid shortcut
// (<reason>)".
Result<Chord> parse_accelerator(std::string_view text);

// A stash or profile shortcut: lenient mode logs a bad text ("hotkey: the
// <label> shortcut <e>; it is left unbound") and answers no chord; strict
// mode answers the error "the <label> shortcut <e>".
Result<std::optional<Chord>> parse_labelled_accelerator(std::string_view text, std::string_view label,
                                                        bool lenient);

// The chords `settings` ask for. A bad toggle or push-to-talk text is an
// error in both modes; bad stash and profile texts are skipped when lenient.
Result<ChordSet> resolve_bindings(const Settings& settings, bool lenient);

// The labels that registration logs beside each chord of `set`, in the
// order of ChordSet::chords.
std::vector<std::pair<Chord, std::string>> labelled_chords(const ChordSet& set);

// Registers `chord` and logs "hotkey: registered <label>", or the service's
// refusal at error level. A refused chord is not retried: it never fires.
void register_labelled(platform::GlobalShortcuts& service, const Chord& chord, std::string_view label);

}  // namespace kelo::shortcuts
