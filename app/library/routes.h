// The library's commands, routed into the dispatcher.
#pragma once

#include "app/commands/dispatcher.h"

namespace kelo::library {

void route_library_commands(commands::Dispatcher& dispatcher);

}  // namespace kelo::library
