// The storage report and the library move.
#include "app/library/relocation.h"

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/events.h"
#include "app/library/location.h"
#include "app/login/login.h"
#include "app/shell/core_failure.h"
#include "app/shell/shared_states.h"
#include "app/updater/updater.h"
#include "core/json/json.h"
#include "core/text/unicode.h"
#include "core/util/log.h"
#include "core/util/try.h"
#include "platform/file_chooser.h"
#include "platform/message_dialogs.h"
#include "vault/paths.h"
#include "vault/relocate.h"

namespace fs = std::filesystem;

namespace kelo::library {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::vault";
constexpr const char* kCannotRestart = "this build cannot restart itself";
constexpr const char* kNoDialog = "kelo can't show a dialog here.";

// A failed save's answer once the library is back where it was.
std::unexpected<Error> not_saved(const Error& error) {
    return fail(error.kind(), "The new location could not be saved (" + error.message() +
                                  "), so nothing was changed. Your library is still where it was.");
}

LocationStatus status_of(vault::LocationProblem problem) {
    using P = vault::LocationProblem;
    switch (problem) {
        case P::DriveNotConnected:
            return LocationStatus::DriveNotConnected;
        case P::HoldsOtherFiles:
            return LocationStatus::HoldsOtherFiles;
        case P::NotFullPath:
            return LocationStatus::NotFullPath;
        case P::IsFile:
            return LocationStatus::IsFile;
        case P::CloudSynced:
            return LocationStatus::CloudSynced;
        case P::NetworkVolume:
            return LocationStatus::NetworkDrive;
        case P::HoldsLibrary:
            return LocationStatus::HoldsAnotherLibrary;
        case P::NotWritable:
            return LocationStatus::NoWritePermission;
    }
    return LocationStatus::NotFullPath;
}

std::string outcome(std::string_view kind) {
    nlohmann::ordered_json out;
    out["kind"] = kind;
    return json::dump_compact(out);
}

std::string refused(std::string_view notice) {
    nlohmann::ordered_json out;
    out["kind"] = "refused";
    out["notice"] = notice;
    return json::dump_compact(out);
}

std::string moved(const fs::path& target) {
    nlohmann::ordered_json out;
    out["kind"] = "moved";
    out["path"] = display_path(target);
    return json::dump_compact(out);
}

// Shows a two-button dialog and waits for the answer: true for `accept`.
bool ask(platform::MessageDialogs& dialogs, std::string_view title, std::string message,
         std::string_view accept, std::string_view cancel) {
    return platform::confirm(dialogs,
                             {std::string(title), std::move(message), platform::DialogKind::information,
                              std::string(accept), std::string(cancel)});
}

// The new folder and the library share folders: one holds the other (real
// paths, so links do not hide it).
bool overlapping(const fs::path& library, const fs::path& target) {
    std::error_code ec;
    fs::path a = fs::weakly_canonical(library, ec);
    if (ec) a = library.lexically_normal();
    fs::path b = fs::weakly_canonical(target, ec);
    if (ec) b = target.lexically_normal();
    auto contains = [](const fs::path& outer, const fs::path& inner) {
        auto i = inner.begin();
        for (const fs::path& part : outer) {
            if (part.empty()) continue;
            if (i == inner.end() || *i != part) return false;
            ++i;
        }
        return true;
    };
    return contains(a, b) || contains(b, a);
}

void announce_settings(EventSink* events) {
    if (events) events->emit_json_all("settings-changed", "null");
}

Result<void> relaunch_through_updater(const std::weak_ptr<AppStates>& weak) {
    auto app = weak.lock();
    if (!app) return fail(ErrorKind::cancelled, "kelo is shutting down");
    auto updater = app->try_state<updater::UpdaterState>();
    if (!updater || !updater->restart) return fail(ErrorKind::unsupported, kCannotRestart);
    const std::string program = login_item::running_program_path();
    if (program.empty()) return fail(ErrorKind::not_found, "the path of the running kelo program is unknown");
    if (updater->before_restart) updater->before_restart();
    if (updater->close_engine) updater->close_engine();
    if (updater->remove_socket_file) updater->remove_socket_file();
    return updater->restart(program);
}

}  // namespace

std::string busy_text(std::string_view activity) {
    return "kelo can't move the library while " + std::string(activity) + ". Try again once it has finished.";
}

RelocationPorts relocation_ports(const AppHandle& app) {
    RelocationPorts ports;
    if (auto registered = app->try_state<RelocationPorts>()) ports = *registered;
    if (!ports.probe) ports.probe = probe_folder;
    if (!ports.relaunch)
        ports.relaunch = [weak = std::weak_ptr<AppStates>(app)] { return relaunch_through_updater(weak); };
    if (!ports.recorder) ports.recorder = app->try_state<dictation::RecorderState>();
    if (!ports.chooser) ports.chooser = app->try_state<platform::FileChooser>();
    if (!ports.dialogs) ports.dialogs = app->try_state<platform::MessageDialogs>();
    if (!ports.events) ports.events = app->try_state<EventSink>();
    return ports;
}

std::optional<std::string> busy_activity(const VaultSlot& slot, const RelocationPorts& ports) {
    if (const auto& recorder = ports.recorder) {
        std::lock_guard lock(recorder->mutex);
        if (recorder->recorder.state() != recorder::SessionState::Idle)
            return std::string("a dictation is in progress");
    }
    if (ports.capture_recording && ports.capture_recording()) return std::string("a capture is recording");
    if (auto vault = slot.open_vault()) {
        auto running = vault->running_jobs();
        auto queued = vault->next_queued_job({});
        if ((running && !running->empty()) || (queued && *queued))
            return std::string("a transcription is running");
    }
    return std::nullopt;
}

Result<void> save_location(SettingsState& settings, const fs::path& picked) {
    KELO_TRY(settings.update_and_save([&](Settings& s) { s.vault.location.chosen = picked.string(); },
                                      kNoSettingsFile));
    if (auto file = settings.file_path()) remember_library(file->parent_path(), picked);
    return {};
}

Reply vault_storage(VaultSlot& slot) {
    nlohmann::ordered_json out;
    if (auto moved_to = slot.moved_to()) {
        out["path"] = display_path(*moved_to);
        out["bytes"] = library_size(*moved_to);
        out["notice"] = kVaultMoved;
        return json::dump_compact(out);
    }
    // Checked now: a drive pulled out since the last look is not Ready.
    const LocationStatus status = slot.location_status();
    out["path"] = display_path(slot.path());
    if (status != LocationStatus::Ready) {
        out["bytes"] = 0;
        out["notice"] = location_status_text(status);
    } else {
        out["bytes"] = library_size(slot.path());
        out["notice"] = nullptr;
    }
    return json::dump_compact(out);
}

namespace {

// The library is at `target` from the next launch on: offers that launch now.
void offer_relaunch(platform::MessageDialogs& dialogs, const RelocationPorts& ports, const fs::path& target) {
    if (!ask(dialogs, kMovedTitle,
             "Your library is at " + display_path(target) +
                 " now. kelo keeps nothing new until it relaunches.",
             "Relaunch Now", "Later"))
        return;
    auto relaunched = ports.relaunch ? ports.relaunch() : fail(ErrorKind::unsupported, kCannotRestart);
    if (!relaunched)
        log::error(kLog, "could not relaunch kelo after moving the library: {}",
                   relaunched.error().message());
}

// A picked folder that holds a kelo library (one a lost settings file hid,
// or one kept on a drive): once the user agrees, kelo uses that library from
// its next launch on. Nothing is moved or merged; the library in use now
// stays where it is.
Reply adopt_library(VaultSlot& slot, SettingsState& settings, const RelocationPorts& ports,
                    const fs::path& picked, const fs::path& library) {
    const auto& dialogs = ports.dialogs;
    if (!dialogs) return fail(ErrorKind::unavailable, kNoDialog);
    const std::string question =
        display_path(library) +
        " already holds a kelo library. kelo can use that library instead; the one it "
        "uses now stays where it is, untouched. kelo has to relaunch to switch.";
    if (!ask(*dialogs, kAdoptTitle, question, "Use It", "Cancel")) return outcome("cancelled");
    if (!slot.begin_relocation()) return refused(busy_text("another move is under way"));
    if (auto saved = save_location(settings, picked); !saved) {
        slot.clear_relocation();
        return fail(saved.error().kind(), "The library in that folder could not be chosen (" +
                                              saved.error().message() +
                                              "). kelo keeps using the library where it was.");
    }
    log::info(kLog, "chose the existing library at {}", library.string());
    slot.mark_relocated(library);
    announce_settings(ports.events.get());
    offer_relaunch(*dialogs, ports, library);
    return moved(library);
}

}  // namespace

Reply change_vault_location(VaultSlot& slot, SettingsState& settings, const RelocationPorts& ports) {
    // A moved library is used only after a relaunch: a second move would
    // start from a folder that no longer holds it.
    if (slot.moved_to()) return refused(kVaultMoved);
    if (slot.relocation() == Relocation::Moving) return refused(busy_text("another move is under way"));
    // The next start would look where the environment says, not where the
    // library went.
    if (const char* env = std::getenv("KELO_VAULT_DIR"); env && *env)
        return refused(kLocationFromEnvironment);
    const fs::path current = slot.path();

    // 1-2. Nothing may be writing to the library, and it must be reachable.
    if (auto busy = busy_activity(slot, ports)) return refused(busy_text(*busy));
    // A full or read-only drive can still be read, so its library can be moved away.
    if (const LocationStatus status = slot.location_status(); status != LocationStatus::Ready &&
                                                              status != LocationStatus::DiskFull &&
                                                              status != LocationStatus::ReadOnly)
        return refused(kUnreachableLibrary);

    // 3. The folder picker.
    const auto& chooser = ports.chooser;
    if (!chooser) return fail(ErrorKind::unavailable, "kelo can't show a folder picker here.");
    auto choice = chooser->choose_folder(std::string(kChooseLibraryFolder));
    if (!choice) return std::unexpected(std::move(choice).error());
    if (!*choice) return outcome("cancelled");
    KELO_TRY_ASSIGN(const fs::path picked, platform::file_path_to_path(**choice));

    // A copy there that a crash or a failed clean-up left behind is this
    // move's own: it goes, so the folder can be judged again.
    vault::relocate::clear_unfinished_move(current, picked);

    // 4. The judgement of the picked folder.
    const vault::FolderProbe probe =
        ports.probe ? ports.probe(current, picked) : probe_folder(current, picked);
    const vault::LocationChoice verdict = vault::evaluate_location_choice(current, picked, probe);
    if (verdict.kind == vault::LocationChoice::Kind::Refused &&
        verdict.problem == vault::LocationProblem::HoldsLibrary)
        return adopt_library(slot, settings, ports, picked,
                             probe.inspection.nested ? picked / "kelo" : picked);
    if (verdict.kind == vault::LocationChoice::Kind::Refused) {
        const std::string_view notice = location_status_text(status_of(verdict.problem));
        log::info(kLog, "refused {} as a vault location: {}", picked.string(), notice);
        return refused(notice);
    }
    if (verdict.kind == vault::LocationChoice::Kind::Unchanged) return outcome("unchanged");
    const fs::path target = verdict.target;
    // A library moved into itself, or around itself, would be lost in the move.
    if (overlapping(current, target)) {
        log::info(kLog, "refused {} as a vault location: {}", picked.string(), kOverlappingFolder);
        return refused(kOverlappingFolder);
    }
    // The settings file holds the folder as text; one it cannot hold would
    // be looked for elsewhere at the next launch.
    if (!text::is_valid_utf8(picked.native()))
        return fail(ErrorKind::invalid_argument,
                    "The library could not be moved (the destination path is not valid text). It is still "
                    "where it was.");

    // 5. The folder must take files.
    if (auto writable = write_probe(picked); !writable) {
        log::error(kLog, "cannot write in {}: {}", picked.string(), writable.error().message());
        return refused(location_status_text(LocationStatus::NoWritePermission));
    }

    // 6. Confirmation.
    const auto& dialogs = ports.dialogs;
    if (!dialogs) return fail(ErrorKind::unavailable, kNoDialog);
    const std::string question =
        format_size(library_size(current)) + " will move to " + display_path(target) +
        ".\n\nkelo stores nothing new while it moves, and has to relaunch once it is "
        "there. Your models and settings stay where they are.";
    if (!ask(*dialogs, kConfirmMoveTitle, question, "Move", "Cancel")) return outcome("cancelled");

    // 7-8. Work may have started while the dialogs were open. From Moving on
    // nothing new takes the library; what already holds it is waited for,
    // since it would write to a database the move leaves behind.
    if (auto busy = busy_activity(slot, ports)) return refused(busy_text(*busy));
    if (!slot.begin_relocation()) return refused(busy_text("another move is under way"));
    if (!slot.wait_for_leases(ports.lease_wait)) {
        slot.clear_relocation();
        log::info(kLog, "the library move waited {} ms for library work to finish; nothing was moved",
                  ports.lease_wait.count());
        return refused(busy_text(kLibraryWorkRunning));
    }

    // 9. The move.
    std::error_code ec;
    const bool existed = fs::is_directory(current, ec);
    // A rename can fall back to a copy (a bind mount is one device, two mounts).
    bool renamed = false;
    if (existed) {
        auto done = vault::relocate::move_library(current, target, verdict.rename);
        if (!done) {
            slot.clear_relocation();
            return fail(
                from_core(done.error()).kind(),
                "The library could not be moved (" + done.error().display() + "). It is still where it was.");
        }
        renamed = *done == vault::relocate::MoveMethod::Renamed;
    }

    // 10. The choice recorded.
    const std::optional<std::string> before = settings.snapshot().vault.location.chosen;
    if (auto saved = save_location(settings, picked); !saved) {
        // The library goes back to where the settings still say it is.
        (void)settings.update_if([&](Settings& s) {
            s.vault.location.chosen = before;
            return false;
        });
        if (renamed) {
            if (auto back = vault::relocate::roll_back_move(current, target); !back) {
                slot.mark_relocated(target);
                announce_settings(ports.events.get());
                log::error(kLog, "the library move to {} could not be undone: {}", target.string(),
                           back.error().display());
                return fail(saved.error().kind(),
                            "The new location could not be saved (" + saved.error().message() +
                                "), and the library could not all be moved back (" + back.error().display() +
                                "). kelo puts it back together at " + display_path(current) +
                                " when it relaunches.");
            }
            slot.clear_relocation();
            return not_saved(saved.error());
        }
        // A copy is removed again: its record would have the next start remove it.
        if (existed) (void)vault::relocate::roll_back_move(current, target);
        slot.clear_relocation();
        return not_saved(saved.error());
    }

    // 11-12. Moved; the move's record goes, and a copied library's old
    // folder, once the new location is on record.
    slot.mark_relocated(target);
    announce_settings(ports.events.get());
    if (existed) vault::relocate::finish_move(current, target);

    // 13. The relaunch, now or later.
    offer_relaunch(*dialogs, ports, target);
    return moved(target);
}

}  // namespace kelo::library
