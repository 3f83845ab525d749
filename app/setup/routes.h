// The first-run setup's commands in the dispatcher: the model commands,
// the permissions, the microphone meter and completion.
#pragma once

#include "app/commands/dispatcher.h"

namespace kelo::setup {

void route_setup_commands(commands::Dispatcher& dispatcher);

}  // namespace kelo::setup
