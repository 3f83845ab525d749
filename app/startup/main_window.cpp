/*
 * Gives callers that hold only the application handle a way to navigate the main window, looking
 * up the states afresh on each call.
 */
#include "app/startup/main_window.h"

#include "app/dictation/dictation.h"
#include "app/shell/shared_states.h"

namespace kelo::startup {

windows::DictationMirror dictation_mirror(const AppHandle& app) {
    return {app->try_state<dictation::RecorderState>(), app->try_state<dictation::PillShown>(),
            app->try_state<dictation::EventSink>()};
}

void navigate_main(const AppHandle& app, const windows::Navigation& navigation) {
    auto shell = app->try_state<platform::WindowShell>();
    auto inbox = app->try_state<windows::MainPageInbox>();
    if (shell && inbox) windows::navigate_main(*shell, *inbox, dictation_mirror(app), navigation);
}

dictation::MainNavigator main_navigator(std::weak_ptr<AppStates> app) {
    // The weak hold keeps the navigator from prolonging the application's life; a navigation that
    // arrives after its end does nothing.
    return {[app = std::move(app)](const dictation::Navigation& to) {
        if (auto a = app.lock()) navigate_main(a, {to.view, to.section, to.focus});
    }};
}

}  // namespace kelo::startup
