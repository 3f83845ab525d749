// The bulk commands, routed into the dispatcher.
#pragma once

#include "app/commands/dispatcher.h"

namespace kelo::bulk {

void route_bulk_commands(commands::Dispatcher& dispatcher);

}  // namespace kelo::bulk
