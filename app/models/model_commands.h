// The page commands of the model manager: download_model, cancel_download,
// delete_model and set_active_model, routed into the dispatcher.
#pragma once

#include "app/shell/command_routes.h"

namespace kelo::models {

// Gives the four commands their handlers (replacing any earlier route).
void route_model_commands(commands::Routes& routes);

}  // namespace kelo::models
