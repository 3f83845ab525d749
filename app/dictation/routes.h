// The dictation pipeline's commands, routed into the dispatcher.
#pragma once

#include "app/shell/command_routes.h"

namespace kelo::dictation {

void route_dictation_commands(commands::Routes& routes);

}  // namespace kelo::dictation
