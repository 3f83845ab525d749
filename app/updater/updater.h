// The updater: the service that checks the signed manifest and installs the
// update it offers, and the two commands the web page drives it with,
// check_for_update and install_update. After a successful installation the
// speech engine is closed, the socket file removed and the program started
// anew from the installed update; when it cannot be started the copy it
// replaced is put back. The installed copy an update replaced is kept
// beside the new one until the new program has started (install.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/updater/http.h"
#include "app/updater/install.h"
#include "app/updater/manifest.h"
#include "app/updater/minisign.h"
#include "core/util/result.h"

namespace kelo::commands {
class Routes;
}

namespace kelo::updater {

struct UpdaterConfig {
    std::string endpoint;  // https://<host>/downloads/kelo/latest.json
    std::string pubkey;    // Base64 of the minisign public key file
    std::string current_version;
    std::string target = platform_target();
    // The installed copy the update replaces, holding kInstallMarker and
    // `program`; empty when the program does not run from one.
    std::filesystem::path install_dir;
    std::string program = "kelo";
    HttpOptions http;
    std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
};

struct Update {
    std::string version;
    std::string current_version;
    std::optional<PublishedAt> date;
    std::optional<std::string> body;
    Download download;
};

class UpdateService {
public:
    // A service for `config`; the reason when it cannot serve (unsupported
    // outside an installed copy, invalid_argument for a bad endpoint or
    // version, corrupt for a bad key).
    static Result<UpdateService> create(UpdaterConfig config);

    // The update the manifest offers, or none when it is not newer than ours.
    Result<std::optional<Update>> check() const;
    // Downloads the archive, checks its signature and puts it in place.
    Result<void> download_and_install(const Update& update) const;

    const UpdaterConfig& config() const { return config_; }

private:
    UpdaterConfig config_;
    PublicKey key_;
};

// The shared state the commands use.
struct UpdaterState {
    UpdaterConfig config;
    // Runs first when kelo is about to restart itself: a place to finish
    // work that must not be cut off (none by default).
    std::function<void()> before_restart;
    // Closes the speech engine for good, waiting for a transcription in flight.
    std::function<void()> close_engine;
    std::function<void()> remove_socket_file;
    // Starts `program` in place of this process; returns only on failure.
    std::function<Result<void>(const std::filesystem::path& program)> restart;
    std::mutex install_mu;  // one installation at a time
};

// {version, current_version, date, body} in that order.
std::string update_info_json(const Update& update);

// The commands' answers: a JSON text, or the failure (its message is the
// page's text).
Result<std::string> check_for_update(UpdaterState& state);
Result<std::string> install_update(UpdaterState& state);

// Routes both commands to the registered UpdaterState.
void route_update_commands(commands::Routes& routes);

// Replaces this process with `program` (execv), keeping the environment.
Result<void> exec_program(const std::filesystem::path& program);

}  // namespace kelo::updater
