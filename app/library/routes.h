// The library's commands, routed into the dispatcher.
#pragma once

#include "app/shell/command_routes.h"

namespace kelo::library {

void route_library_commands(commands::Routes& routes);

}  // namespace kelo::library
