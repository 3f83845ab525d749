// The bulk commands, routed into the dispatcher.
#pragma once

#include "app/shell/command_routes.h"

namespace kelo::bulk {

void route_bulk_commands(commands::Routes& routes);

}  // namespace kelo::bulk
