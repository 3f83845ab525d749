// The job queue's commands, routed into the dispatcher.
#pragma once

#include "app/shell/command_routes.h"

namespace kelo::jobs {

void route_job_commands(commands::Routes& routes);

}  // namespace kelo::jobs
