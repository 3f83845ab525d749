// Installing dictation's workers and chords at start-up.
#include "app/hotkeys/install.h"

#include "app/hotkeys/bindings.h"
#include "core/util/log.h"
#include "core/util/try.h"
#include "platform/global_shortcuts.h"

namespace kelo::shortcuts {

Result<std::shared_ptr<HotkeyState>> install_dictation(platform::GlobalShortcuts& service,
                                                       const Settings& settings,
                                                       const StartWorkers& start_workers) {
    // Returns the workers' error before the service is touched.
    KELO_TRY(start_workers());
    return install_hotkeys(service, settings);
}

std::shared_ptr<HotkeyState> install_hotkeys(platform::GlobalShortcuts& service, const Settings& settings) {
    // Lenient mode drops bad stash and profile texts by itself, so an error here means that the
    // toggle or push-to-talk text is bad.
    auto set = resolve_bindings(settings, true);
    if (!set) {
        log::error("kelo_app_lib::hotkeys", "hotkey: {}; falling back to the default bindings",
                   set.error().message());
        // Replaces everything: valid stash and profile chords from the user's settings are not
        // carried over into the defaults.
        set = resolve_bindings(Settings::defaults(), true);
        KELO_VERIFY(set.has_value(), "the default shortcuts always resolve");
    }
    // A refusal does not shorten the set, so the stored state lists the chords asked for, which
    // can be more than the service holds.
    for (const auto& [chord, label] : labelled_chords(*set)) register_labelled(service, chord, label);
    return std::make_shared<HotkeyState>(std::move(*set));
}

}  // namespace kelo::shortcuts
