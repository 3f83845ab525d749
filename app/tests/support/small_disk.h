// A small disk a test can fill: a tmpfs of a few megabytes mounted in the
// test process's own mount namespace (so nothing outside it sees the mount,
// and it goes with the process) and made the temporary folder, so that a
// library made after it lies on it. Needs root and a single thread: call
// make() first thing in the test.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kelo::testing {

class SmallDisk {
public:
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
};

}  // namespace kelo::testing
