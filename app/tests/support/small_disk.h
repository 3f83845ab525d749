// A small disk a test can fill: a tmpfs of a few megabytes mounted in the
// test process's own mount namespace (so nothing outside it sees the mount,
// and it goes with the process) and made the temporary folder, so that a
// library made after it lies on it. Needs root and a single thread: call
// make() first thing in the test. Its end unmounts the disk, removes the
// folder it was mounted on and gives TMPDIR back.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelo::testing {

class SmallDisk {
public:
    SmallDisk() = default;
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // The mount lives only in this process's namespace, but the folder it
    // sits on is in the real temporary folder: it goes here. Files still open
    // on the disk keep it alive until they are closed (a lazy unmount).
    ~SmallDisk() {
        if (folder_.empty()) return;
        std::error_code ec;
        if (!mounted_) {
            std::filesystem::remove(folder_, ec);
            return;
        }
        ::umount2(folder_.c_str(), MNT_DETACH);
        std::filesystem::remove_all(folder_, ec);
        // TMPDIR pointed here only once the disk was mounted.
        if (old_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    // Empty when the disk is there; else why it could not be made.
    std::string make(const char* size = "8m") {
        if (::geteuid() != 0) return "making a tmpfs needs root";
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("make mounts private: ") + std::strerror(errno);
        folder_ = std::filesystem::temp_directory_path() / ("kelo-small-disk-" + std::to_string(::getpid()));
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return std::string("mount tmpfs: ") + std::strerror(errno);
        mounted_ = true;
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        ::setenv("TMPDIR", folder_.c_str(), 1);
        return {};
    }
    const std::filesystem::path& folder() const { return folder_; }

    // Takes every free byte.
    void fill() {
        const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::vector<char> block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    // Gives the filled bytes back.
    void make_room() {
        std::error_code ec;
        std::filesystem::remove(folder_ / "filler", ec);
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::optional<std::string> old_tmpdir_;
};

}  // namespace kelo::testing
