/*
 * Describes the pill window and has the window shell create it. The label set in pill_definition
 * is the key by which the later calls find the window, so creation has to come first.
 */
#include "app/startup/pill_window.h"

#include "app/dictation/dictation.h"
#include "core/util/log.h"

namespace kelo::startup {

platform::WindowDefinition pill_definition() {
    platform::WindowDefinition d;
    d.label = std::string(dictation::kPillWindow);
    d.title = "kelo";
    d.url = "kelo://localhost/pill.html";
    d.width = dictation::kPillWidth;
    d.height = dictation::kPillHeight;
    d.resizable = false;
    d.visible = false;
    d.transparent = true;
    d.decorations = false;
    d.always_on_top = true;
    d.focus_on_show = false;
    d.all_workspaces = true;
    return d;
}

void create_pill_window(const AppHandle& app) {
    auto shell = app->try_state<platform::WindowShell>();
    if (!shell) return;
    if (auto made = shell->create_window(pill_definition()); !made) {
        // With no window made, the calls below would have nothing to act on.
        log::error("kelo_app_lib", "could not create the pill HUD window: {}", made.error());
        return;
    }
    (void)shell->set_ignore_cursor_events(dictation::kPillWindow, true);
    // A failure here leaves the window in place, so the pill can still be used.
    if (auto panel = shell->make_floating_panel(dictation::kPillWindow); !panel)
        log::error("kelo_app_lib::windows",
                   "pill HUD: could not access the native window ({}); it may take focus when shown",
                   panel.error());
}

}  // namespace kelo::startup
