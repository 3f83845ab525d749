// Routing of the settings commands that run as tasks.
#include "app/settings/retention_commands.h"
#include "app/settings/routes.h"
#include "app/settings/save_settings.h"

namespace kelo::commands {

// Binds two command names to handlers that take typed arguments and shared states out of the
// invocation, run the save and turn its failure into the reply's error.
void route_settings_commands(Routes& d) {
    d.route("save_settings", [](Invocation& inv) -> Reply {
        // No rebind limit is passed, so the hotkey step waits at most the default,
        // shortcuts::kRebindLimit.
        auto saved = save::save_settings(
            inv.app, inv.args.get<Settings>("settings"), *inv.args.state<SettingsState>("state"),
            *inv.args.state<audio::CaptureControls>("capture"), *inv.args.state<VaultAccess>("vault"),
            *inv.args.state<LoginItemAccess>("loginItem"));
        if (!saved) return fail(saved.error());
        return null_reply();
    });
    d.route("save_retention_policy", [](Invocation& inv) -> Reply {
        auto answer = retention::save_retention_policy(
            inv.app->try_state<EventSink>().get(), *inv.args.state<SettingsState>("state"),
            *inv.args.state<VaultAccess>("vault"), inv.args.get<RetentionPolicy>("policy"),
            inv.args.get<std::string>("planId"));
        if (!answer) return fail(answer.error());
        // Unlike save_settings, which answers null, success here carries a value, moved out of the
        // result into the reply.
        return *std::move(answer);
    });
}

}  // namespace kelo::commands
