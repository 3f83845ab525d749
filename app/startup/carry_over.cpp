/*
 * Moves the sibling application's data folder into the place of ours when ours is absent, and
 * deletes its autostart entry. The overload without arguments finds both folders and hands them to
 * the one that does the work. A failed move or deletion is logged and nothing is returned, so
 * start-up goes on either way.
 */
#include "app/startup/carry_over.h"

#include <cstdlib>
#include <system_error>

#include "core/util/log.h"
#include "core/util/paths.h"

namespace kelo::startup {
namespace {

constexpr std::string_view kLog = "kelo_app_lib";
constexpr const char* kSibling = "com.fernwick.pirl";

}  // namespace

void carry_over_sibling(const Result<std::filesystem::path>& own,
                        const std::optional<std::filesystem::path>& autostart) {
    namespace fs = std::filesystem;
    if (own && own->has_parent_path()) {
        const fs::path sibling = own->parent_path() / kSibling;
        std::error_code ec;
        // An own folder of any kind (even a file or a dangling link) is never replaced or merged.
        const bool own_present = fs::symlink_status(*own, ec).type() != fs::file_type::not_found && !ec;
        if (fs::is_directory(sibling, ec) && !own_present) {
            // Both folders have the same parent, so the library moves in one rename with no
            // copying; on failure the old folder keeps its data.
            fs::rename(sibling, *own, ec);
            if (!ec)
                log::info(kLog, "carried the pirl data directory over to {}", own->string());
            else
                log::error(kLog, "could not carry {} over to {}: {}; starting with an empty library",
                           sibling.string(), own->string(), ec.message());
        }
    }
    if (autostart) {
        const fs::path entry = *autostart / (std::string(kSibling) + ".desktop");
        std::error_code ec;
        if (fs::remove(entry, ec))
            log::info(kLog, "removed pirl's login item {}", entry.string());
        else if (ec && ec != std::errc::no_such_file_or_directory)
            log::warn(kLog, "could not remove pirl's login item {}: {}", entry.string(), ec.message());
    }
}

void carry_over_sibling() {
    std::optional<std::filesystem::path> autostart;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_CONFIG_HOME does not count as known; without an absolute one or a non-empty
    // HOME, the deletion is skipped.
    if ((config && config[0] == '/') || (home && *home)) autostart = paths::autostart_dir();
    carry_over_sibling(paths::app_data_dir(), autostart);
}

}  // namespace kelo::startup
