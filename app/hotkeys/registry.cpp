// The settings save's view of the installed hotkeys.
#include "app/hotkeys/registry.h"

#include "app/hotkeys/rebind.h"
#include "core/util/try.h"
#include "platform/global_shortcuts.h"

namespace kelo::shortcuts {

// Fields are matched by position and the two structs order them differently: here toggle_stash
// comes second, in the hotkeys' own ChordSet it is third. A change to either struct must be
// followed here and in from_save_form.
save::ChordSet to_save_form(const ChordSet& set) {
    return {set.toggle, set.toggle_stash, set.push_to_talk, set.push_to_talk_stash, set.profile_chords};
}

ChordSet from_save_form(const save::ChordSet& set) {
    return {set.toggle, set.push_to_talk, set.toggle_stash, set.push_to_talk_stash, set.profiles};
}

// The registry holds the application weakly; the returned handle keeps it alive while the caller
// uses it.
AppHandle ShortcutRegistry::app() const {
    auto strong = app_.lock();
    KELO_VERIFY(strong != nullptr, "the hotkey registry outlived its application");
    return strong;
}

// Strict mode: one bad stash or profile text fails the whole resolution.
std::expected<save::ChordSet, std::string> ShortcutRegistry::resolve(const Settings& s) {
    KELO_TRY_ASSIGN(ChordSet set, resolve_bindings(s, false));
    return to_save_form(set);
}

save::ChordSet ShortcutRegistry::registered() const {
    return to_save_form(app()->state<HotkeyState>().get());
}

void ShortcutRegistry::set_registered(save::ChordSet chords) {
    app()->state<HotkeyState>().set(from_save_form(chords));
}

// Calls rebind_chords directly on the calling thread, without the posting and ticket of
// rebind_for_save, so it must be called on the main thread. HotkeyState is not updated here; that
// takes a separate set_registered call.
std::expected<void, std::string> ShortcutRegistry::rebind(const save::ChordSet& old,
                                                          const save::ChordSet& next) {
    return rebind_chords(app()->state<platform::GlobalShortcuts>(), from_save_form(old),
                         from_save_form(next));
}

}  // namespace kelo::shortcuts
