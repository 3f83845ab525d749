// The settings commands, routed into the dispatcher: save_settings and
// save_retention_policy.
#pragma once

#include "app/shell/command_routes.h"

namespace kelo::commands {

void route_settings_commands(Routes& routes);

}  // namespace kelo::commands
