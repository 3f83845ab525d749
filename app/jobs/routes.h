// The job queue's commands, routed into the dispatcher.
#pragma once

#include "app/commands/dispatcher.h"

namespace kelo::jobs {

void route_job_commands(commands::Dispatcher& dispatcher);

}  // namespace kelo::jobs
