// One kelo per user: the first program to start holds a lock (flock) on a
// file beside its data folder for as long as it runs. A second start never
// runs a second set of workers beside the first one's (recovery and the job
// runner would disturb its capture and its jobs): it asks the first to show
// its window, over the session bus when there is one, or ends with a message.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/util/error.h"
#include "core/util/file_lock.h"

namespace kelo::shell {

inline constexpr std::string_view kAlreadyRunning =
    "kelo is already running. Use its window or its icon in the panel, or quit it before starting kelo "
    "again.";

using InstanceLock = FileLock;

// "<data folder>.lock" beside the data folder: the folder itself must not
// exist before the sibling application's folder is carried over into it.
std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir);

// Takes the lock at `path` without waiting, creating the file (0600) and
// its folder as needed; a link at the path is not followed. Fails with
// kind busy when another kelo holds it (the message names it), else with
// the reason it could not be taken.
Result<InstanceLock> try_lock_instance(const std::filesystem::path& path);

struct InstanceStart {
    bool proceed = false;  // this is the one kelo: go on starting
    int exit_code = 0;     // otherwise end with this
    InstanceLock lock;     // kept for the life of the program
};

// The program's first step. When another kelo holds the lock, `hand_over`
// is asked to show it (true when it did: end with 0); when it cannot, the
// message kAlreadyRunning goes to standard error and the log, and the
// answer is to end with 1. When no lock can be taken at all (no data
// folder, a read-only file system) kelo starts anyway, with a warning.
InstanceStart claim_single_instance(const Result<std::filesystem::path>& data_dir,
                                    const std::function<bool()>& hand_over);

}  // namespace kelo::shell
