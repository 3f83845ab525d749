// The second half of the set-up hook, step by step.
#include "app/startup/second_half.h"

#include "app/library/library.h"
#include "app/models/models.h"
#include "app/settings/settings.h"
#include "app/shell/shared_states.h"
#include "app/startup/env_overrides.h"
#include "app/startup/main_window.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "vault/paths.h"

namespace kelo::startup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "kelo_app_lib";
constexpr std::string_view kVaultLog = "kelo_app_lib::vault";
constexpr std::string_view kHotkeysLog = "kelo_app_lib::hotkeys";

// Zero means the drive is not connected; every other reason is shown as a folder that holds other
// files.
library::LocationStatus problem_status(std::uint8_t reason) {
    return reason == 0 ? library::LocationStatus::DriveNotConnected
                       : library::LocationStatus::HoldsOtherFiles;
}

}  // namespace

// KELO_VAULT_DIR wins over the chosen folder, which wins over the remembered library and then the
// data folder. None is returned only when no folder is named and the data folder cannot be
// resolved; an unusable folder still yields a location, with its problem in the status.
std::optional<LibraryLocation> resolve_library_location(
    const VaultLocation& setting, const std::optional<std::string>& env_dir,
    const std::function<Result<fs::path>()>& app_data_dir) {
    std::optional<fs::path> candidate;
    std::string_view source;
    // A variable set to nothing counts as unset, here and where the folder is recorded.
    if (env_dir && !env_dir->empty()) {
        candidate = *env_dir;
        source = "KELO_VAULT_DIR";
    } else if (setting.chosen) {
        candidate = *setting.chosen;
        source = "the storage location setting";
    }
    std::optional<fs::path> data_dir;
    // Resolves the data folder at most once with success and keeps it. The quiet call at the end
    // only serves the record of the library, so a failure there costs no more than that record and
    // is not logged as an error.
    auto resolve_data = [&](bool quiet) -> bool {
        if (data_dir) return true;
        auto data = app_data_dir ? app_data_dir() : paths::app_data_dir();
        if (!data) {
            if (quiet) return false;
            log::error(kVaultLog,
                       "could not resolve the app data directory for the vault ({}); nothing is stored",
                       data.error());
            return false;
        }
        data_dir = *data;
        return true;
    };
    bool found = false;
    if (!candidate) {
        if (!resolve_data(false)) return std::nullopt;
        std::error_code ec;
        // Settings that lost the chosen folder (a damaged or missing file)
        // must not hide the library there behind a new, empty one.
        if (!fs::exists(*data_dir / "vault.sqlite3", ec))
            if (auto remembered = library::remembered_library(*data_dir);
                remembered &&
                vault::inspect_folder(*remembered).kind == vault::FolderInspection::Kind::Library) {
                log::warn(
                    kVaultLog,
                    "the settings name no library folder, but kelo's library was last kept in {}; using it",
                    remembered->string());
                // From here on the remembered folder is treated like a named one and goes through
                // the same inspection below.
                candidate = *remembered;
                source = "the data folder's record of the library";
                found = true;
            }
        // The data folder is used as it is, without the "kelo" subfolder that an empty named
        // folder gets.
        if (!candidate) return LibraryLocation{*data_dir, library::LocationStatus::Ready, std::nullopt};
    }
    const vault::FolderInspection inspection = vault::inspect_folder(*candidate);
    LibraryLocation location;
    std::error_code ec;
    // Applies to the setting alone: a KELO_VAULT_DIR that does not exist yet goes on to the Empty
    // case. A chosen folder that exists but is empty also passes. The error code keeps exists from
    // throwing, and a failed check counts as missing.
    if (setting.chosen && source != "KELO_VAULT_DIR" &&
        inspection.kind == vault::FolderInspection::Kind::Empty && !fs::exists(*candidate, ec)) {
        // The folder a move put the library in is gone (renamed, deleted):
        // a new empty library is not made in its place.
        location.folder = *candidate;
        location.status = library::LocationStatus::FolderMissing;
        log::error(kVaultLog, "the vault location {} from {} is unusable: {}", candidate->string(), source,
                   location_status_text(location.status));
        return location;
    }
    switch (inspection.kind) {
        case vault::FolderInspection::Kind::Library:
            // For a candidate /media/disk, a nested library gives /media/disk/kelo and a direct
            // one /media/disk itself.
            location.folder = inspection.nested ? *candidate / "kelo" : *candidate;
            break;
        case vault::FolderInspection::Kind::Empty:
            // A new library gets a subfolder of its own, so /media/disk becomes /media/disk/kelo.
            location.folder = *candidate / "kelo";
            break;
        case vault::FolderInspection::Kind::Unusable:
            // Returning here also skips the record below, so an unusable folder never replaces the
            // remembered one.
            location.folder = *candidate;
            location.status = problem_status(inspection.reason);
            log::error(kVaultLog, "the vault location {} from {} is unusable: {}", candidate->string(),
                       source, location_status_text(location.status));
            return location;
    }
    log::info(kVaultLog, "vault location from {}: {}", source, location.folder.string());
    // The candidate is handed back, not the folder with "kelo" added, because second_half stores
    // it as the chosen folder and the next resolution starts from that.
    if (found) location.found_choice = *candidate;
    // The chosen folder in use is recorded beside the settings, for a start
    // whose settings lost it.
    if ((found || setting.chosen) && !(env_dir && !env_dir->empty()) && resolve_data(true))
        library::remember_library(*data_dir, *candidate);
    return location;
}

// Unfinished set-up comes before everything else. The accessibility probe is asked only when
// pasting at the cursor is on, and only the answer "denied" leads to the captures view; none means
// no navigation.
std::optional<std::string> first_view(bool setup_finished, bool paste_at_cursor, access::AccessProbe& probe) {
    if (!setup_finished) return "setup";
    if (!paste_at_cursor) return std::nullopt;
    // The status command's settle, and its answer is the paste injector's rule.
    if (access::accessibility_state(probe) == "denied") return "captures";
    return std::nullopt;
}

// Returns the first empty port in list order; second_half calls it before it changes anything.
std::optional<std::string> missing_second_half_port(const SecondHalfPorts& p) {
    return first_missing({
        {"env", bool(p.env)},
        {"program_path", bool(p.program_path)},
        {"set_login_item", bool(p.set_login_item)},
        {"app_data_dir", bool(p.app_data_dir)},
        {"start_retention", bool(p.start_retention)},
        {"start_library_watch", bool(p.start_library_watch)},
        {"register_found_models", bool(p.register_found_models)},
        {"register_model_host", bool(p.register_model_host)},
        {"register_capture_state", bool(p.register_capture_state)},
        {"start_capture_recovery", bool(p.start_capture_recovery)},
        {"publish_capture_offers", bool(p.publish_capture_offers)},
        {"render_profile_entries", bool(p.render_profile_entries)},
        {"notifications", bool(p.notifications)},
        {"answer_handler", bool(p.answer_handler)},
        {"start_call_detection", bool(p.start_call_detection)},
        {"start_job_worker", bool(p.start_job_worker)},
        {"start_socket", bool(p.start_socket)},
    });
}

// The order of the steps matters, as later ones use states registered earlier. A step under
// KELO_TRY that fails ends the function with its error: the steps after it do not run, and the
// states registered before it stay.
Result<void> second_half(const AppHandle& app, SetupOutcome outcome, SecondHalfPorts ports) {
    if (auto missing = missing_second_half_port(ports)) return missing_part(*missing);
    const auto& env = ports.env;
    // A reference into outcome, whose settings are moved away in step 3; doc must not be read
    // after that.
    Settings& doc = outcome.settings.settings;

    // 1. Login item.
    login_item::LoginItemState login;
    // The program path has to be set before the login item is reconciled and before the state is
    // copied into the two objects below.
    login.program = ports.program_path();
    auto reconciled = ports.set_login_item(login, doc.launch_at_login);
    // A failure is only logged, so a login item that cannot be set does not stop start-up.
    if (!reconciled) log::warn(kLog, "could not reconcile launch-at-login: {}", reconciled.error().message());
    app->manage(std::make_shared<login_item::LoginItemState>(login));
    app->manage(std::shared_ptr<LoginItemAccess>(std::make_shared<login_item::LoginItem>(login, ports.env)));

    // 2. Library.
    if (auto location =
            resolve_library_location(doc.vault.location, env("KELO_VAULT_DIR"), ports.app_data_dir)) {
        // Must come before the folder to watch is chosen below and before the settings move into
        // their state, so that both see the library that was found.
        if (location->found_choice) doc.vault.location.chosen = location->found_choice->string();
        // The slot is made for an unusable location too and carries its status along.
        auto slot =
            std::make_shared<library::VaultSlot>(location->folder, doc.vault.retention, location->status);
        // Retention held back by a clock that disagrees with the library is
        // put to the user, from the first pass on.
        library::tell_held_retention_to(
            app->try_state<UiDispatch>(), app->try_state<platform::MessageDialogs>(), *slot,
            [weak = std::weak_ptr<AppStates>(app)] {
                // The callback holds the application weakly, so it neither keeps it alive nor
                // navigates after its end.
                if (auto a = weak.lock())
                    navigate_main(a, windows::Navigation{"settings", "library", std::nullopt});
            });
        if (doc.vault.enabled)
            slot->open(true);
        else
            log::info(kHotkeysLog, "audio vault disabled — dictation runs ephemerally (nothing is stored)");
        // Retention starts once the slot has had its chance to open and the notice for held-back
        // passes is set. If it fails, the slot is never registered.
        KELO_TRY(ports.start_retention(slot));
        library::register_vault_slot(app, slot);
        // A chosen folder that held no library that could be opened (its
        // drive unplugged, the folder renamed away) is watched for its return.
        const auto env_dir = env("KELO_VAULT_DIR");
        // Takes the folder as the user named it, by the same precedence as
        // resolve_library_location. For KELO_VAULT_DIR=/media/disk the watch gets /media/disk,
        // even where the slot's folder is /media/disk/kelo.
        std::optional<std::filesystem::path> chosen;
        if (env_dir && !env_dir->empty())
            chosen = *env_dir;
        else if (doc.vault.location.chosen)
            chosen = *doc.vault.location.chosen;
        // The default data folder is never watched, since chosen is then none.
        if (chosen && !slot->opened()) KELO_TRY(ports.start_library_watch(app, slot, *chosen));
    }

    // 3. Model, download, found-model, set-up meter, settings and capture states.
    app->manage(std::make_shared<models::ModelProbes>());
    app->manage(std::make_shared<models::Downloads>());
    ports.register_found_models(app);
    app->manage(std::make_shared<setup::SetupMeter>());
    // These three values are copied because steps 6 and 9 need them after the settings have been
    // moved.
    std::vector<CaptureProfile> capture_profiles = doc.captures.profiles;
    const bool setup_finished = doc.setup_finished;
    const bool paste_at_cursor = doc.paste_at_cursor;
    app->manage(std::make_shared<SettingsState>(std::move(outcome.settings)));
    ports.register_model_host(app);
    ports.register_capture_state(app);

    // 4. Captures.
    KELO_TRY(ports.start_capture_recovery(app));
    ports.publish_capture_offers(app);
    ports.render_profile_entries(app);

    // 5. Notifications.
    {
        std::shared_ptr<platform::Notifications> service = ports.notifications();
        platform::DetectedAudioHandler handler = ports.answer_handler(app);
        auto installed = platform::install_detected_audio(std::move(service), std::move(handler));
        // The installed result is kept in the application's states, so it outlives this block.
        app->manage(std::make_shared<detection::NotificationDelegateState>(
            detection::NotificationDelegateState{std::move(installed)}));
    }

    // 6. Call detection.
    KELO_TRY(ports.start_call_detection(app, std::move(capture_profiles)));

    // 7. Transcription jobs.
    KELO_TRY(ports.start_job_worker(app));

    // 8. Command-line socket.
    ports.start_socket(app);

    // 9. First view.
    std::shared_ptr<access::AccessProbe> probe = app->try_state<access::AccessProbe>();
    // The fallback probe is local to this step and is not registered as a state.
    if (!probe) probe = std::make_shared<access::DesktopAccessProbe>();
    // Uses the copies from step 3. With no view to open, the main window is left as it is.
    if (auto view = first_view(setup_finished, paste_at_cursor, *probe))
        navigate_main(app, {*view, std::nullopt, std::nullopt});
    return {};
}

}  // namespace kelo::startup
