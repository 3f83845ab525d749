// Installing dictation's workers and chords at start-up.
#include "app/hotkeys/install.h"

#include "app/hotkeys/bindings.h"
#include "core/util/log.h"
#include "core/util/try.h"
#include "platform/global_shortcuts.h"

namespace kelo::shortcuts {

Result<void> install_dictation(const AppHandle& app, const Settings& settings,
                               const StartWorkers& start_workers) {
    KELO_TRY(start_workers(app));
    install_hotkeys(app, settings);
    return {};
}

void install_hotkeys(const AppHandle& app, const Settings& settings) {
    auto set = resolve_bindings(settings, true);
    if (!set) {
        log::error("kelo_app_lib::hotkeys", "hotkey: {}; falling back to the default bindings",
                   set.error().message());
        set = resolve_bindings(Settings::defaults(), true);
        KELO_VERIFY(set.has_value(), "the default shortcuts always resolve");
    }
    auto& service = app->state<platform::GlobalShortcuts>();
    for (const auto& [chord, label] : labelled_chords(*set)) register_labelled(service, chord, label);
    app->manage(std::make_shared<HotkeyState>(std::move(*set)));
}

}  // namespace kelo::shortcuts
