// The pill window: created hidden at start-up from its definition and made
// a floating panel that lets clicks through and never takes focus.
#pragma once

#include "app/shell/app_states.h"
#include "platform/window_shell.h"

namespace kelo::startup {

platform::WindowDefinition pill_definition();

// Every failure is logged; start-up goes on without a pill or with an
// ordinary window.
void create_pill_window(const AppHandle& app);

}  // namespace kelo::startup
