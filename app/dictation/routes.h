// The dictation pipeline's commands, routed into the dispatcher.
#pragma once

#include "app/commands/dispatcher.h"

namespace kelo::dictation {

void route_dictation_commands(commands::Dispatcher& dispatcher);

}  // namespace kelo::dictation
