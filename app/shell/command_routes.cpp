// The arguments' getters and the answers every feature gives alike.
#include "app/shell/command_routes.h"

#include <cstdlib>

#include "core/json/json.h"

namespace kelo::commands {

// Supports the command handlers: looks up a call's arguments, quotes text as JSON and words the
// failures for an unregistered state or an unbuilt owner. Handlers reach find through the Args
// getters, which then check the type of the value found.
std::string json_text(std::string_view s) {
    return json::dump_compact(nlohmann::ordered_json(std::string(s)));
}

// Scans in insertion order, so the first of two equal keys wins. The reference lasts until put
// grows the vector.
const Args::Value& Args::find(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return v;
    KELO_VERIFY(false, "argument read that the command does not declare");
    std::abort();
}

Error state_not_managed(std::string_view key, std::string_view command) {
    return Error(ErrorKind::internal, "state not managed for field `" + std::string(key) + "` on command `" +
                                          std::string(command) +
                                          "`. You must call `.manage()` before using this command");
}

std::string unbuilt_answer(const CommandRow& row) {
    return "kelo cannot run " + std::string(row.name) + " yet: " + std::string(owner_name(row.owner)) +
           " is not part of this build.";
}

}  // namespace kelo::commands
