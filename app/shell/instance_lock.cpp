// The instance lock over flock(2).
#include "app/shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "core/util/log.h"

namespace kelo::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "kelo_app_lib";

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The running program's id in the file, for the log of a second start.
void note_pid(int fd) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0) return;
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
}

std::string holder_of(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? std::string("unknown") : text;
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

fs::path instance_lock_path(const fs::path& data_dir) {
    fs::path folder = data_dir;
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder.parent_path() / (folder.filename().string() + ".lock");
}

std::expected<InstanceLock, LockRefused> try_lock_instance(const fs::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected(
            LockRefused{false, "create " + path.parent_path().string() + ": " + ec.message()});
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(LockRefused{false, "open " + path.string() + ": " + errno_text(errno)});
    InstanceLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EWOULDBLOCK)
            return std::unexpected(LockRefused{true, "held by process " + holder_of(fd)});
        return std::unexpected(LockRefused{false, "lock " + path.string() + ": " + errno_text(error)});
    }
    note_pid(fd);
    return lock;
}

InstanceStart claim_single_instance(const std::expected<fs::path, std::string>& data_dir,
                                    const std::function<bool()>& hand_over) {
    InstanceStart start;
    if (!data_dir) {
        log::warn(kLog, "no data folder to hold the single-instance lock in ({}); starting anyway",
                  data_dir.error());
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
    if (!taken.error().held_elsewhere) {
        log::warn(kLog, "could not take the single-instance lock ({}); starting anyway",
                  taken.error().reason);
        start.proceed = true;
        return start;
    }
    if (hand_over && hand_over()) {
        log::info(kLog, "kelo is already running ({}); asked it to show its window", taken.error().reason);
        return start;
    }
    log::error(kLog, "kelo is already running ({}); this start ends", taken.error().reason);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kAlreadyRunning.size()), kAlreadyRunning.data());
    start.exit_code = 1;
    return start;
}

}  // namespace kelo::shell
