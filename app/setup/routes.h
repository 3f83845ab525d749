// The first-run setup's commands in the dispatcher: the model commands,
// the permissions, the microphone meter and completion.
#pragma once

#include "app/shell/command_routes.h"

namespace kelo::setup {

void route_setup_commands(commands::Routes& routes);

}  // namespace kelo::setup
