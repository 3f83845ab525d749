// The pages as the window shell sees them: the embedded web interface as the
// application context (windows and the assets served on kelo://localhost/)
// and a page's command call handed to the command dispatcher after the
// window's allow-list has passed it.
#pragma once

#include <string>

#include "app/commands/dispatcher.h"
#include "app/shell/app_states.h"
#include "app/startup/run.h"

namespace kelo {

// The windows and pages built into this program.
AppContext embedded_context();

// Answers one page call through `reply`: refused by the window's allow-list,
// the shell's own event subscriptions (every window receives every event and
// the page keeps its own handlers), or the dispatcher's answer.
void invoke_from_page(const AppHandle& app, const commands::Dispatcher& dispatcher, const std::string& window,
                      const std::string& command, const std::string& args_json, platform::CommandReply reply);

}  // namespace kelo
