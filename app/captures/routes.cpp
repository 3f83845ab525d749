// Routing the capture commands.
#include "app/captures/routes.h"

#include <nlohmann/json.hpp>

#include "app/captures/capture_state.h"
#include "app/captures/profiles.h"
#include "app/captures/start.h"
#include "app/captures/stop.h"

namespace kelo::captures {

void route_capture_commands(commands::Dispatcher& d) {
    d.route("capture_status", [](commands::Invocation& inv) -> commands::Reply {
        CaptureStatus status;
        if (auto snapshot = inv.args.state<CaptureState>("captures")->status()) {
            status.id = snapshot->id;
            status.elapsed_ms = snapshot->elapsed_ms;
        }
        return status.json();
    });
    d.route("start_capture", [](commands::Invocation& inv) -> commands::Reply {
        const auto id = inv.args.get<std::optional<std::string>>("profileId");
        const auto profile = id ? find_capture_profile(inv.app, id) : default_capture_profile(inv.app);
        if (!profile) return std::unexpected(std::string(id ? kProfileGone : kNoProfile));
        auto started = begin_capture(inv.app, true, std::nullopt, *profile);
        if (!started) return std::unexpected(started.error());
        return started->json();
    });
    d.route("stop_capture", [](commands::Invocation& inv) -> commands::Reply {
        auto stopped = end_capture(inv.app);
        if (!stopped) return std::unexpected(stopped.error());
        return nlohmann::json(*stopped).dump();
    });
}

}  // namespace kelo::captures
