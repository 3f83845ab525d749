// The update service and its two commands.
#include "app/updater/updater.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/shell/command_routes.h"
#include "app/updater/install.h"
#include "app/updater/version.h"
#include "core/util/log.h"

namespace kelo::updater {
namespace fs = std::filesystem;
namespace {

// Finds, installs and starts updates, and binds that to the two page commands. Each command builds
// a fresh UpdateService from the shared UpdaterState through create, whose checks the later calls
// rely on, and asks check for an offer. install_update passes the offer to download_and_install,
// which fetches, verifies and only then unpacks; afterwards it runs the shutdown hooks and the
// restart, falling back to the kept copy when the restart fails. Installations take turns on
// install_mu, while check_for_update takes no lock.
constexpr std::string_view kLog = "kelo_app_lib::updater";

}  // namespace

Result<UpdateService> UpdateService::create(UpdaterConfig config) {
    if (!config.endpoint.starts_with("https://"))
        return fail(ErrorKind::invalid_argument,
                    "the update endpoint is not an https address: " + config.endpoint);
    auto key = PublicKey::parse(config.pubkey);
    if (!key) return fail(std::move(key).error());
    std::error_code ec;
    // With the error code overload a path that cannot be examined counts as not installed instead
    // of throwing.
    if (config.install_dir.empty() || !fs::is_regular_file(config.install_dir / kInstallMarker, ec))
        return fail(
            ErrorKind::unsupported,
            "kelo is not running from an installed copy, so it cannot update itself" +
                (config.install_dir.empty() ? std::string() : " (" + config.install_dir.string() + ")"));
    // check dereferences the parse of this string without testing it, so a version that does not
    // parse has to be stopped here.
    if (!Version::parse(config.current_version))
        return fail(ErrorKind::invalid_argument,
                    "the running version \"" + config.current_version + "\" is not a version number");
    UpdateService service;
    service.config_ = std::move(config);
    service.key_ = *key;
    return service;
}

Result<std::optional<Update>> UpdateService::check() const {
    auto text = fetch_text(config_.endpoint, config_.http);
    if (!text) return fail(std::move(text).error());
    auto manifest = parse_manifest(*text);
    if (!manifest) return fail(std::move(manifest).error());
    auto offered = Version::parse(manifest->version);
    if (!offered)
        return fail(ErrorKind::corrupt,
                    "the update manifest's version \"" + manifest->version + "\" is not a version number");
    // Equal and older offers end here, before the platform lookup, so a missing platform is an
    // error only when the manifest holds something newer. With 1.10.0 running, 1.9.0 is no update.
    if (!(*offered > *Version::parse(config_.current_version))) return std::optional<Update>();
    auto download = manifest->platforms.find(config_.target);
    if (download == manifest->platforms.end())
        return fail(ErrorKind::not_found, "the update manifest has no download for " + config_.target);
    Update u;
    u.version = manifest->version;
    u.current_version = config_.current_version;
    u.date = manifest->pub_date;
    u.body = manifest->notes;
    u.download = download->second;
    return std::optional<Update>(std::move(u));
}

Result<void> UpdateService::download_and_install(const Update& update) const {
    // Parsed before the download, so a malformed signature costs no transfer.
    auto signature = Signature::parse(update.download.signature);
    if (!signature) return fail(std::move(signature).error());
    // The process id in the name keeps two running processes from writing to the same file.
    const fs::path archive =
        config_.install_dir.parent_path() / (".kelo-update-" + std::to_string(::getpid()) + ".tar.gz");
    // Set up before the fetch, so the archive is removed on every return below, after a partial
    // download as well as after a finished installation. A failed removal is ignored.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } cleanup{archive};
    HttpOptions http = config_.http;
    // Only this copy of the options gets the archive's limit; check fetches the manifest with the
    // configured ones.
    http.max_bytes = config_.max_archive_bytes;
    if (auto fetched = fetch_file(update.download.url, archive, http); !fetched) return fetched;
    // Must stay ahead of install_archive: nothing from the archive is unpacked until its signature
    // has matched.
    if (auto verified = verify_file(archive, *signature, key_); !verified) return verified;
    return install_archive(archive, config_.install_dir, config_.program);
}

std::string update_info_json(const Update& update) {
    // ordered_json keeps the order of insertion, where the plain json type would sort the keys. A
    // missing date or body is written as null, so all four keys are present.
    nlohmann::ordered_json out;
    out["version"] = update.version;
    out["current_version"] = update.current_version;
    out["date"] = update.date ? nlohmann::ordered_json(render_date(*update.date)) : nlohmann::ordered_json();
    out["body"] = update.body ? nlohmann::ordered_json(*update.body) : nlohmann::ordered_json();
    return out.dump();
}

Result<std::string> check_for_update(UpdaterState& state) {
    auto service = UpdateService::create(state.config);
    if (!service) return fail(std::move(service).error());
    auto found = service->check();
    if (!found) return fail(std::move(found).error());
    if (!*found) return std::string("null");
    return update_info_json(**found);
}

Result<std::string> install_update(UpdaterState& state) {
    // Held until the function returns, restart included, so a second call waits here before it
    // makes its own check.
    std::lock_guard lock(state.install_mu);
    auto service = UpdateService::create(state.config);
    if (!service) return fail(std::move(service).error());
    // The manifest is fetched again, so what gets installed is the present offer, which can differ
    // from the one the page was shown.
    auto found = service->check();
    if (!found) return fail(std::move(found).error());
    if (!*found) return fail(ErrorKind::not_found, "No update available to install");
    if (auto installed = service->download_and_install(**found); !installed)
        return fail(std::move(installed).error().within("Failed to download and install update"));
    log::info(kLog, "update {} installed in {}; restarting", (*found)->version,
              state.config.install_dir.string());
    // The new copy is already in place here. Each hook is tested because calling an empty
    // std::function throws. The engine is closed for good, so if the restart fails this process
    // goes on without it, which is why both messages below ask the user to quit.
    if (state.before_restart) state.before_restart();
    if (state.close_engine) state.close_engine();
    if (state.remove_socket_file) state.remove_socket_file();
    const fs::path program = state.config.install_dir / state.config.program;
    // Without a restart hook the installation counts as done and this process keeps running.
    if (!state.restart) return std::string("null");
    auto restarted = state.restart(program);
    if (restarted) return std::string("null");
    // The new program never ran: the copy that did goes back in place.
    const Error& why = restarted.error();
    log::error(kLog, "update {} could not be started: {}", (*found)->version, why.message());
    // If the old copy cannot be put back either, the message must say that the update is
    // installed. Both branches keep the kind of the restart failure, not of the restore.
    if (auto restored = restore_previous_copy(state.config.install_dir); !restored) {
        log::error(kLog, "{}", restored.error().message());
        return fail(why.kind(), "The update is installed, but kelo could not restart (" + why.message() +
                                    "). Quit kelo and start it again.");
    }
    return fail(why.kind(), "The update could not be started (" + why.message() +
                                "), so kelo kept the version it had. Quit kelo and start it again.");
}

void route_update_commands(commands::Routes& d) {
    // The returned handler holds its own copy of the command and looks the state up on each call,
    // so a missing state is reported to the page as unsupported.
    auto with_state = [](auto command) {
        return [command](commands::Invocation& inv) -> commands::Reply {
            auto state = inv.app->try_state<UpdaterState>();
            if (!state)
                return fail(ErrorKind::unsupported, "the update service is not available in this build");
            auto answer = command(*state);
            if (!answer) return fail(answer.error());
            return *std::move(answer);
        };
    };
    d.route("check_for_update", with_state(check_for_update));
    d.route("install_update", with_state(install_update));
}

Result<void> exec_program(const fs::path& program) {
    const std::string path = program.string();
    // execv wants pointers to non-const characters but does not change them, hence the cast. The
    // list must end in null, and `path` has to live until the call.
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    // The system's text alone: callers put it in their own sentence.
    return fail(Error::from_errno("", errno));
}

}  // namespace kelo::updater
