// The main window as the composition and start-up reach it: the parts its
// steps take, looked up in the application's states.
#pragma once

#include "app/dictation/dictation.h"
#include "app/shell/app_states.h"
#include "app/windows/windows.h"

namespace kelo::startup {

// What the main window mirrors of the dictation, as `app` holds it.
windows::DictationMirror dictation_mirror(const AppHandle& app);

// windows::navigate_main through the window shell and the page's inbox
// `app` holds; nothing without either.
void navigate_main(const AppHandle& app, const windows::Navigation& navigation);

// The main window's navigation as the dictation pipeline is handed it:
// navigate_main while `app` lives.
dictation::MainNavigator main_navigator(std::weak_ptr<AppStates> app);

}  // namespace kelo::startup
