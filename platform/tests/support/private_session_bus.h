// A dbus-daemon session bus of one test program alone, stopped when the
// object goes; never the user's bus.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace kelo::testing {

// A session bus configuration that starts no services of its own: the only
// services on such a bus are the ones a test puts there (the computer's real
// portal is never activated). Written to a temporary file, whose path is answered.
inline std::string isolated_bus_config() {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kelo-portal-bus-" + std::to_string(::getpid()) + ".conf");
    std::ofstream(path) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    return path.string();
}

class PrivateSessionBus {
public:
    // `config_file` empty: the usual session configuration, with the
    // system's activatable services; else the dbus-daemon configuration to use.
    explicit PrivateSessionBus(const std::string& config_file = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string config = config_file.empty() ? "--session" : "--config-file=" + config_file;
        const char* argv[] = {"dbus-daemon", config.c_str(),      "--nofork",
                              "--nopidfile", "--print-address=1", nullptr};
        const int rc =
            posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid_ = -1;
            return;
        }
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        address_ = line;
    }
    ~PrivateSessionBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace kelo::testing
