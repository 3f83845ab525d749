// One kelo per user: the first program to start holds a lock (flock) on a
// file beside its data folder for as long as it runs. A second start never
// runs a second set of workers beside the first one's (recovery and the job
// runner would disturb its capture and its jobs): it asks the first to show
// its window, over the session bus when there is one, or ends with a message.
// The lock's descriptor is closed on exec, so a program that restarts itself
// in place hands the lock on to its new image instead of keeping it from it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kelo::shell {

inline constexpr std::string_view kAlreadyRunning =
    "kelo is already running. Use its window or its icon in the panel, or quit it before starting kelo "
    "again.";

// Holds the lock until destroyed; an empty one holds nothing.
class InstanceLock {
public:
    InstanceLock() = default;
    explicit InstanceLock(int fd) : fd_(fd) {}
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// "<data folder>.lock" beside the data folder: the folder itself must not
// exist before the sibling application's folder is carried over into it.
std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir);

struct LockRefused {
    bool held_elsewhere = false;  // another kelo holds it; else `reason` says why it failed
    std::string reason;
};

// Takes the lock at `path` without waiting, creating the file (0600) and
// its folder as needed; a link at the path is not followed.
std::expected<InstanceLock, LockRefused> try_lock_instance(const std::filesystem::path& path);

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
InstanceStart claim_single_instance(const std::expected<std::filesystem::path, std::string>& data_dir,
                                    const std::function<bool()>& hand_over);

}  // namespace kelo::shell
