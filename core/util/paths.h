// The application's folders on Linux (XDG base directories).
#pragma once

#include <filesystem>

namespace kelo::paths {

inline constexpr const char* kBundleId = "com.fernwick.kelo";

// $XDG_DATA_HOME/com.fernwick.kelo (default ~/.local/share/com.fernwick.kelo):
// settings.json, models, kelo.sock and the default library live here.
std::filesystem::path data_dir();

// $XDG_STATE_HOME/com.fernwick.kelo/logs (default ~/.local/state/...).
std::filesystem::path logs_dir();

// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).
std::filesystem::path autostart_dir();

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();

}  // namespace kelo::paths
