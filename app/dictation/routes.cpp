// Routing the dictation pipeline's commands: the takes held only in memory.
#include "app/dictation/routes.h"

#include "app/dictation/persistence.h"

namespace kelo::dictation {

using commands::Invocation;
using commands::Reply;

void route_dictation_commands(commands::Routes& d) {
    d.route("unsaved_takes", [](Invocation& inv) -> Reply {
        auto unsaved = inv.app->try_state<UnsavedTakes>();
        return unsaved ? unsaved_takes_json(*unsaved) : std::string(R"({"reason":"","takes":[]})");
    });
}

}  // namespace kelo::dictation
