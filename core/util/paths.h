// The application's folders on Linux (XDG base directories).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/util/error.h"
#include "core/util/version.h"

namespace kelo::paths {

using kelo::kBundleId;

// $XDG_DATA_HOME/com.fernwick.kelo (default ~/.local/share/com.fernwick.kelo):
// settings.json, models, kelo.sock and the default library live here.
std::filesystem::path data_dir();

// The same data folder, or "unknown path" when neither $XDG_DATA_HOME (as an
// absolute path) nor the home folder ($HOME, else the password database) is
// known. Callers that must not write to an invented place use this one.
Result<std::filesystem::path> app_data_dir();

// $XDG_STATE_HOME/com.fernwick.kelo/logs (default ~/.local/state/...).
std::filesystem::path logs_dir();

// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).
std::filesystem::path autostart_dir();

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();

}  // namespace kelo::paths
