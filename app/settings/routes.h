// The settings commands, routed into the dispatcher: save_settings and
// save_retention_policy.
#pragma once

#include "app/commands/dispatcher.h"

namespace kelo::commands {

void route_settings_commands(Dispatcher& dispatcher);

}  // namespace kelo::commands
