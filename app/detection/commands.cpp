// The call-detection and notification commands.
#include "app/detection/commands.h"

#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/util/log.h"

namespace kelo::detection {
namespace {

// How long a settings program gets to fail before it counts as started.
constexpr std::chrono::milliseconds kSettle{1500};

// Compares whole entries between colons, with case: "KDE" is found in "ubuntu:KDE" but not in
// "KDE5:GNOME" or "kde".
bool names_desktop(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const auto colon = list.find(':');
        // In the last entry `colon` is npos, and substr then takes all that is left, so that entry
        // is compared before the loop ends.
        if (list.substr(0, colon) == name) return true;
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace

std::string call_detection_json(const DetectionState& state) {
    nlohmann::ordered_json out;
    // Both keys get their empty values first, so a missing probe or a failed listing still yields
    // {"apps":[],"unavailable_reason":null}, and the page can read both keys without checking.
    out["apps"] = nlohmann::ordered_json::array();
    out["unavailable_reason"] = nullptr;
    if (!state.probe) return json::dump_compact(out);
    if (auto apps = state.probe->list_applications()) {
        for (const auto& entry : *apps) {
            nlohmann::ordered_json a;
            a["id"] = entry.id;
            a["name"] = entry.name;
            a["using_audio"] = entry.using_audio;
            out["apps"].push_back(std::move(a));
        }
    } else {
        log::warn(kLog, "could not list this computer's applications: {}", apps.error().display());
    }
    // Asked whether or not the listing succeeded, so an answer can carry applications and a reason
    // at once.
    if (auto reason = state.probe->unavailable_reason()) out["unavailable_reason"] = *reason;
    return json::dump_compact(out);
}

commands::Reply notification_status_reply(DetectionState* state,
                                          const platform::DetectedAudioNotifications* installed,
                                          std::string_view log_prefix) {
    auto status = query_notification_status(state, installed);
    if (!status) {
        log::warn(kLog, "{}{}", log_prefix, status.error().message());
        return std::unexpected(std::move(status).error());
    }
    nlohmann::ordered_json out;
    out["status"] = std::string(platform::name_of(*status));
    // Read after the status query, because that query clears the stored error when there is no
    // server or the status is anything but Enabled. Reading it earlier could report an error the
    // same query had just dropped.
    const auto error = state ? last_submission_error(*state) : std::nullopt;
    out["last_submission_error"] = error ? nlohmann::ordered_json(*error) : nullptr;
    return json::dump_compact(out);
}

// The other desktop's program stays in the list as a fallback. "ubuntu:GNOME", "XFCE" and an empty
// string give GNOME first; an entry "KDE" anywhere in the list puts systemsettings first.
std::vector<std::vector<std::string>> notification_settings_commands(std::string_view desktop) {
    std::vector<std::string> gnome = {"gnome-control-center", "notifications"};
    std::vector<std::string> kde = {"systemsettings", "kcm_notifications"};
    if (names_desktop(desktop, "KDE")) return {kde, gnome};
    return {gnome, kde};
}

commands::Reply open_notifications_settings(platform::CommandRunner* runner, std::string_view desktop) {
    // Holds the latest failure. This first text survives when there is no runner; otherwise each
    // program that cannot be run replaces it, so the answer names the last one tried.
    Error why(ErrorKind::unavailable, "this desktop has no notification settings program");
    if (runner) {
        for (const auto& argv : notification_settings_commands(desktop)) {
            auto ran = runner->run(argv, kSettle);
            if (!ran) {
                why = std::move(ran).error();
                continue;  // not installed here: try the next desktop's
            }
            if (ran->succeeded()) return commands::null_reply();
            // A program that ran but failed ends the search, unlike one that could not be run:
            // with GNOME first and exiting with an error, the KDE program is not tried, and the
            // answer reports the GNOME one's exit.
            why = Error(ErrorKind::io, "`" + argv.front() + "` exited with " + ran->describe());
            break;
        }
    }
    Error failure = why.within("could not launch the notification settings");
    log::warn(kLog, "could not open the notification settings: {}", failure.message());
    return fail(std::move(failure));
}

// The lambda captures this call's parameters by reference, so it relies on run_worker finishing
// the work before it returns.
commands::Reply notification_status_command(DetectionState* state,
                                            const platform::DetectedAudioNotifications* installed) {
    return commands::run_worker("notification status", [&] {
        return notification_status_reply(state, installed, "could not read notification status: ");
    });
}

// This desktop has no permission to ask for: the answer is the status.
commands::Reply request_notifications_command(DetectionState* state,
                                              const platform::DetectedAudioNotifications* installed) {
    // The same query as for notification_status; the worker name and the log prefix tell the two
    // apart in failures.
    return commands::run_worker("notification authorization", [&] {
        return notification_status_reply(state, installed, "could not request notification authorization: ");
    });
}

commands::Reply open_notifications_settings_command(platform::CommandRunner* runner,
                                                    std::string_view desktop) {
    return commands::run_worker("notification settings",
                                [&] { return open_notifications_settings(runner, desktop); });
}

void route_detection_commands(commands::Routes& d) {
    d.route("call_detection", [](commands::Invocation& inv) -> commands::Reply {
        // This state is a declared parameter, which the dispatcher reads before the handler runs,
        // so a missing one is answered there. The notification routes use try_state instead,
        // because their commands accept null.
        return call_detection_json(*inv.args.state<DetectionState>("state"));
    });
    d.route("notification_status", [](commands::Invocation& inv) -> commands::Reply {
        // Both handles are temporaries that live until the whole expression ends, so the raw
        // pointers hold for the length of the command. Work that outlasted the call would need the
        // handles themselves.
        return notification_status_command(inv.app->try_state<DetectionState>().get(),
                                           notifications(inv.app).get());
    });
    d.route("request_notifications", [](commands::Invocation& inv) -> commands::Reply {
        return request_notifications_command(inv.app->try_state<DetectionState>().get(),
                                             notifications(inv.app).get());
    });
    d.route("open_notifications_settings", [](commands::Invocation& inv) -> commands::Reply {
        // getenv gives null for an unset variable, and a string_view must not be built from null;
        // the empty string used instead puts GNOME first.
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        return open_notifications_settings_command(inv.app->try_state<platform::CommandRunner>().get(),
                                                   desktop ? desktop : "");
    });
}

}  // namespace kelo::detection
