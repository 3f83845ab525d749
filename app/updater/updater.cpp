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

constexpr std::string_view kLog = "kelo_app_lib::updater";

}  // namespace

std::expected<UpdateService, std::string> UpdateService::create(UpdaterConfig config) {
    if (!config.endpoint.starts_with("https://"))
        return std::unexpected("the update endpoint is not an https address: " + config.endpoint);
    auto key = PublicKey::parse(config.pubkey);
    if (!key) return std::unexpected(key.error());
    std::error_code ec;
    if (config.install_dir.empty() || !fs::is_regular_file(config.install_dir / kInstallMarker, ec))
        return std::unexpected(
            "kelo is not running from an installed copy, so it cannot update itself" +
            (config.install_dir.empty() ? std::string() : " (" + config.install_dir.string() + ")"));
    if (!Version::parse(config.current_version))
        return std::unexpected("the running version \"" + config.current_version +
                               "\" is not a version number");
    UpdateService service;
    service.config_ = std::move(config);
    service.key_ = *key;
    return service;
}

std::expected<std::optional<Update>, std::string> UpdateService::check() const {
    auto text = fetch_text(config_.endpoint, config_.http);
    if (!text) return std::unexpected(text.error());
    auto manifest = parse_manifest(*text);
    if (!manifest) return std::unexpected(manifest.error());
    auto offered = Version::parse(manifest->version);
    if (!offered)
        return std::unexpected("the update manifest's version \"" + manifest->version +
                               "\" is not a version number");
    if (!(*offered > *Version::parse(config_.current_version))) return std::optional<Update>();
    auto download = manifest->platforms.find(config_.target);
    if (download == manifest->platforms.end())
        return std::unexpected("the update manifest has no download for " + config_.target);
    Update u;
    u.version = manifest->version;
    u.current_version = config_.current_version;
    u.date = manifest->pub_date;
    u.body = manifest->notes;
    u.download = download->second;
    return std::optional<Update>(std::move(u));
}

std::expected<void, std::string> UpdateService::download_and_install(const Update& update) const {
    auto signature = Signature::parse(update.download.signature);
    if (!signature) return std::unexpected(signature.error());
    const fs::path archive =
        config_.install_dir.parent_path() / (".kelo-update-" + std::to_string(::getpid()) + ".tar.gz");
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } cleanup{archive};
    HttpOptions http = config_.http;
    http.max_bytes = config_.max_archive_bytes;
    if (auto fetched = fetch_file(update.download.url, archive, http); !fetched)
        return std::unexpected(fetched.error());
    if (auto verified = verify_file(archive, *signature, key_); !verified)
        return std::unexpected(verified.error());
    return install_archive(archive, config_.install_dir, config_.program);
}

std::string update_info_json(const Update& update) {
    nlohmann::ordered_json out;
    out["version"] = update.version;
    out["current_version"] = update.current_version;
    out["date"] = update.date ? nlohmann::ordered_json(render_date(*update.date)) : nlohmann::ordered_json();
    out["body"] = update.body ? nlohmann::ordered_json(*update.body) : nlohmann::ordered_json();
    return out.dump();
}

std::expected<std::string, std::string> check_for_update(UpdaterState& state) {
    auto service = UpdateService::create(state.config);
    if (!service) return std::unexpected(service.error());
    auto found = service->check();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::string("null");
    return update_info_json(**found);
}

std::expected<std::string, std::string> install_update(UpdaterState& state) {
    std::lock_guard lock(state.install_mu);
    auto service = UpdateService::create(state.config);
    if (!service) return std::unexpected(service.error());
    auto found = service->check();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(std::string("No update available to install"));
    if (auto installed = service->download_and_install(**found); !installed)
        return std::unexpected("Failed to download and install update: " + installed.error());
    log::info(kLog, "update {} installed in {}; restarting", (*found)->version,
              state.config.install_dir.string());
    if (state.before_restart) state.before_restart();
    if (state.close_engine) state.close_engine();
    if (state.remove_socket_file) state.remove_socket_file();
    const fs::path program = state.config.install_dir / state.config.program;
    if (!state.restart) return std::string("null");
    auto restarted = state.restart(program);
    if (restarted) return std::string("null");
    // The new program never ran: the copy that did goes back in place.
    log::error(kLog, "update {} could not be started: {}", (*found)->version, restarted.error());
    if (auto restored = restore_previous_copy(state.config.install_dir); !restored) {
        log::error(kLog, "{}", restored.error());
        return std::unexpected("The update is installed, but kelo could not restart (" + restarted.error() +
                               "). Quit kelo and start it again.");
    }
    return std::unexpected("The update could not be started (" + restarted.error() +
                           "), so kelo kept the version it had. Quit kelo and start it again.");
}

void route_update_commands(commands::Routes& d) {
    auto with_state = [](auto command) {
        return [command](commands::Invocation& inv) -> commands::Reply {
            auto state = inv.app->try_state<UpdaterState>();
            if (!state)
                return std::unexpected(std::string("the update service is not available in this build"));
            return command(*state);
        };
    };
    d.route("check_for_update", with_state(check_for_update));
    d.route("install_update", with_state(install_update));
}

std::expected<void, std::string> exec_program(const fs::path& program) {
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace kelo::updater
