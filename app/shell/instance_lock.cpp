// The instance lock over flock(2).
#include "app/shell/instance_lock.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include "core/util/log.h"

namespace kelo::shell {
namespace fs = std::filesystem;
namespace {

// Decides whether this start may go on. claim_single_instance derives the lock's path, tries to
// take it and sorts the outcome: lock held, lock not obtainable, or another kelo running. The
// caller must keep the returned lock, since releasing it lets a second kelo start.
constexpr std::string_view kLog = "kelo_app_lib";

}  // namespace

fs::path instance_lock_path(const fs::path& data_dir) {
    fs::path folder = data_dir;
    // A trailing slash leaves the file name empty. "/home/a/kelo/" is first cut to "/home/a/kelo",
    // giving "/home/a/kelo.lock" rather than a ".lock" inside the folder.
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder.parent_path() / (folder.filename().string() + ".lock");
}

Result<InstanceLock> try_lock_instance(const fs::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_errno("create " + path.parent_path().string(), ec.value()));
    auto taken = try_lock_file(path);
    if (taken) return std::move(*taken);
    return fail(std::move(taken.error()));
}

InstanceStart claim_single_instance(const Result<fs::path>& data_dir,
                                    const std::function<bool()>& hand_over) {
    InstanceStart start;
    if (!data_dir) {
        log::warn(kLog, "no data folder to hold the single-instance lock in ({}); starting anyway",
                  data_dir.error().message());
        start.proceed = true;
        return start;
    }
    const fs::path path = instance_lock_path(*data_dir);
    auto taken = try_lock_instance(path);
    if (taken) {
        start.proceed = true;
        start.lock = std::move(*taken);
        return start;
    }
    // Only busy proves that another kelo runs; other failures must not keep the user out.
    if (!taken.error().is(ErrorKind::busy)) {
        log::warn(kLog, "could not take the single-instance lock ({}); starting anyway",
                  taken.error().message());
        start.proceed = true;
        return start;
    }
    // Returns the defaults, proceed false and exit code 0. An empty hand_over counts as a failed
    // one.
    if (hand_over && hand_over()) {
        log::info(kLog, "kelo is already running ({}); asked it to show its window", taken.error().message());
        return start;
    }
    log::error(kLog, "kelo is already running ({}); this start ends", taken.error().message());
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kAlreadyRunning.size()), kAlreadyRunning.data());
    start.exit_code = 1;
    return start;
}

}  // namespace kelo::shell
