/*
 * Builds the per-user folders from the XDG variables, with the home folder as the base when a
 * variable is unset or relative. Nothing is created or checked on disk.
 */
#include "core/util/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/util/error.h"

namespace kelo::paths {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdg(const char* var, const char* fallback_under_home) {
    const char* v = std::getenv(var);
    if (v && v[0] == '/') return v;
    return home_dir() / fallback_under_home;
}

}  // namespace

std::filesystem::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    // The last resort, so home_dir() gives a path in any case.
    return "/";
}

std::filesystem::path data_dir() {
    return xdg("XDG_DATA_HOME", ".local/share") / kBundleId;
}

Result<std::filesystem::path> app_data_dir() {
    if (const char* v = std::getenv("XDG_DATA_HOME"); v && v[0] == '/')
        return std::filesystem::path(v) / kBundleId;
    if (const char* h = std::getenv("HOME"); h && *h)
        return std::filesystem::path(h) / ".local/share" / kBundleId;
    // home_dir() is not used here: its "/" could not be told from a real home, and this function
    // must fail instead. An empty password entry is refused too.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir) / ".local/share" / kBundleId;
    return fail(ErrorKind::not_found, "unknown path");
}

std::filesystem::path logs_dir() {
    return xdg("XDG_STATE_HOME", ".local/state") / kBundleId / "logs";
}

std::filesystem::path autostart_dir() {
    return xdg("XDG_CONFIG_HOME", ".config") / "autostart";
}

}  // namespace kelo::paths
