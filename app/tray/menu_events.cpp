// What a pick in the tray menu does. Runs on the main thread: navigation is
// immediate, everything that records, captures or switches profiles goes to
// a named worker thread, and stale dynamic entries are ignored.
#include <filesystem>

#include "app/tray/tray.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/thread.h"

namespace kelo::tray {
namespace {

// Starts `body` on a detached thread; false when it could not start.
bool start_worker(const std::string& name, std::move_only_function<void()> body, std::string_view target,
                  bool log_as_spawn) {
    auto thread = spawn_named_thread(name, std::move(body));
    if (!thread) {
        if (log_as_spawn)
            log::error(target, "could not spawn {}: {}", name, thread.error().message());
        else
            log::error(target, "could not spawn the {} thread: {}", name, thread.error().message());
        return false;
    }
    // Nobody joins the thread, so body must own all it uses; the callers below capture copies and
    // no references.
    thread->detach();
    return true;
}

void reveal_log(const TrayActions& actions) {
    const std::filesystem::path folder = paths::logs_dir();
    if (folder.empty()) {
        log::error("kelo_app_lib",
                   "could not resolve the app log directory (HOME is not set); nothing to reveal");
        return;
    }
    std::error_code ec;
    std::filesystem::path target = folder / "kelo.log";
    // An error while looking counts as no log file, and the folder is shown instead.
    if (!std::filesystem::exists(target, ec)) target = folder;
    // canonical clears ec on success, so a leftover from exists does not matter. It fails for a
    // path that does not exist, so a missing folder ends in the log line below.
    auto canonical = std::filesystem::canonical(target, ec);
    if (ec) {
        log::error("kelo_app_lib", "could not reveal {} in the file manager: {}", target.string(),
                   ec.message());
        return;
    }
    // Without a reveal port nothing is shown and nothing is logged.
    if (!actions.reveal) return;
    if (auto r = actions.reveal->reveal(canonical); !r)
        log::error("kelo_app_lib", "could not reveal {} in the file manager: {}", canonical.string(),
                   r.error());
}

// Carries out a detected-audio entry when it still matches what the menu shows.
void handle_detected_action(const TrayState* tray, const TrayActions& actions, const std::string& app_id,
                            bool prompt_form, std::uint64_t generation, bool accept) {
    if (!tray) return;
    // Read once into a local, so the checks below compare against one state and the reference
    // shown stays valid.
    const RecordState record = tray->record_state();
    // While a capture runs the block offers nothing, whatever entry was picked.
    if (record.capture_title) return;
    const DetectedState& shown = record.detected;
    if (prompt_form) {
        // The generation tells two prompts for the same app apart: an entry made for generation 4
        // does nothing once the menu shows 5.
        if (shown.kind != DetectedState::Kind::Prompt || shown.app_id != app_id ||
            shown.generation != generation)
            return;
        // Called right on this thread, unlike the recording below, which gets a worker.
        if (actions.answer_prompt) actions.answer_prompt(app_id, generation, accept);
        return;
    }
    // Playing entries carry no generation, so the app id alone decides whether the entry is stale.
    if (shown.kind != DetectedState::Kind::Playing || shown.app_id != app_id) return;
    if (!actions.record_playing_app) return;
    start_worker(
        "kelo-call-record-playing", [body = actions.record_playing_app, app_id] { body(app_id); },
        "kelo_app_lib::detection", true);
}

void switch_profile_from_menu(TrayState* tray, const TrayActions& actions, const SettingsState* settings,
                              const std::string& profile_id) {
    // A refused request ends here, before a worker is started.
    if (!actions.request_profile_switch || !actions.request_profile_switch(profile_id)) return;
    if (!actions.switch_profile_from_tray) return;
    // The worker gets copies of the callback and the id, since this function may return before
    // they are used.
    if (!start_worker(
            "kelo-tray-profile-switch",
            [body = actions.switch_profile_from_tray, profile_id] { body(profile_id); }, "kelo_app_lib",
            true)) {
        log::error("kelo_app_lib",
                   "could not start the tray profile-switch worker; the profile did not change");
        render_profile_entries(tray, settings, &actions);  // the check mark goes back to the active profile
    }
}

}  // namespace

// Compares id with the fixed names first, then with the prefixes, and acts on the first match.
// Missing actions are tolerated: each callback is tested before it is called.
void on_menu_event(TrayState* tray, const TrayActions* found, const SettingsState* settings,
                   std::string_view id) {
    // With no actions given an empty set stands in. The copy also lets the workers keep their
    // callbacks after this call returns.
    const TrayActions actions = found ? *found : TrayActions{};
    auto navigate = [&](std::string_view view, std::optional<std::string> section,
                        std::optional<std::string> focus) {
        if (actions.navigate_main) actions.navigate_main(view, std::move(section), std::move(focus));
    };
    if (id == "open") return navigate("captures", std::nullopt, std::nullopt);
    if (id == "settings") return navigate("settings", "general", std::nullopt);
    if (id == "check-updates") return navigate("settings", "about", "updates");
    if (id == "logs") {
        // The file manager may take its time answering on the bus.
        start_worker(
            "kelo-reveal-log", [actions] { reveal_log(actions); }, "kelo_app_lib", true);
        return;
    }
    if (id == "quit") {
        if (actions.quit) actions.quit();
        return;
    }
    if (id == "record") {
        if (actions.toggle_capture)
            start_worker("kelo-capture-toggle", actions.toggle_capture, "kelo_app_lib::captures", false);
        return;
    }
    if (id.starts_with(kRecordProfilePrefix)) {
        if (actions.record_with_profile)
            start_worker(
                "kelo-capture-record",
                [body = actions.record_with_profile,
                 profile = std::string(id.substr(kRecordProfilePrefix.size()))] { body(profile); },
                "kelo_app_lib::captures", false);
        return;
    }
    if (id.starts_with(kProfilePrefix))
        return switch_profile_from_menu(tray, actions, settings,
                                        std::string(id.substr(kProfilePrefix.size())));
    if (id.starts_with(kRecordPlayingPrefix)) {
        const std::string app_id(id.substr(kRecordPlayingPrefix.size()));
        // An entry with nothing after the prefix is ignored. The 0 and the last false fill
        // arguments that the playing form does not read.
        if (!app_id.empty()) handle_detected_action(tray, actions, app_id, false, 0, false);
        return;
    }
    // Both answers share one path and differ only in the accept flag.
    for (const auto& [prefix, accept] : {std::pair{kAcceptPrefix, true}, std::pair{kDeclinePrefix, false}}) {
        if (!id.starts_with(prefix)) continue;
        // The rest of the id holds the generation and the app id; one that cannot be parsed is
        // dropped.
        if (auto parsed = parse_generation_id(id.substr(prefix.size())))
            handle_detected_action(tray, actions, parsed->second, true, parsed->first, accept);
        return;
    }
    // Submenus, the status row and unknown ids do nothing.
}

}  // namespace kelo::tray
