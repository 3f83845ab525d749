// The private headless Wayland compositor (sway) of the integration tests.
// scripts/test-services starts one for the whole test run and writes its
// socket's path to <build>/services/wayland/display; a test program run on
// its own starts one for itself with the same script and stops it on exit.
//
// A native test window (support/wayland_window.py, GTK 3 on the Wayland
// backend) holds a text entry with the keyboard focus and writes what it
// receives to a file.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/wait_until.h"
#include "testing/test_paths.h"

namespace kelo::testing {

class WaylandTestCompositor {
public:
    static WaylandTestCompositor& get() {
        static WaylandTestCompositor compositor;
        return compositor;
    }

    bool ok() const { return !display_.empty(); }
    // The socket's path, as WAYLAND_DISPLAY and wl_display_connect take it.
    const std::string& display() const { return display_; }
    const std::string& problem() const { return problem_; }

    // The environment prefix of a client of this compositor.
    std::string client_env() const {
        return "env -u DISPLAY WAYLAND_DISPLAY='" + display_ + "' XDG_RUNTIME_DIR='" + runtime_.string() +
               "' GDK_BACKEND=wayland ";
    }

    // What a client's environment sets, name and value.
    std::vector<std::pair<std::string, std::string>> client_vars() const {
        return {{"WAYLAND_DISPLAY", display_},
                {"XDG_RUNTIME_DIR", runtime_.string()},
                {"GDK_BACKEND", "wayland"}};
    }

    // Runs `command` as a client of the compositor; its exit status, and its
    // standard output in `out` when given.
    int run(const std::string& command, std::string* out = nullptr) const {
        FILE* p = popen((client_env() + command).c_str(), "r");
        if (!p) return -1;
        std::string text;
        std::array<char, 4096> buf;
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) text.append(buf.data(), n);
        const int status = pclose(p);
        if (out) *out = std::move(text);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The clipboard's bytes of one type (wl-paste, over data control); none
    // when the clipboard is empty or lacks the type.
    std::optional<std::string> paste(const std::string& type = "text/plain;charset=utf-8") const {
        std::string out;
        if (run("timeout 5 wl-paste --no-newline --type '" + type + "' 2>/dev/null", &out) != 0)
            return std::nullopt;
        return out;
    }
    // The types the clipboard offers, one a line.
    std::string types() const {
        std::string out;
        run("timeout 5 wl-paste --list-types 2>/dev/null", &out);
        return out;
    }
    // Puts `text` on the clipboard as `type` (wl-copy serves it from the background).
    bool copy(const std::string& text, const std::string& type = "text/plain;charset=utf-8") const {
        const std::filesystem::path file = runtime_.parent_path() / ("copy-" + std::to_string(getpid()));
        std::ofstream(file, std::ios::binary) << text;
        // wl-copy serves from a child left running: it must not hold our output open.
        return run("timeout 5 wl-copy --type '" + type + "' < '" + file.string() + "' >/dev/null 2>&1") == 0;
    }
    bool clear() const { return run("timeout 5 wl-copy --clear >/dev/null 2>&1") == 0; }

    ~WaylandTestCompositor() {
        if (!own_dir_.empty()) {
            run_script("stop");
            std::error_code ec;
            std::filesystem::remove_all(own_dir_, ec);
        }
    }

private:
    WaylandTestCompositor() {
        const std::filesystem::path shared = std::filesystem::path(KELO_BINARY_DIR) / "services";
        if (read_display(shared) && answers()) return;
        display_.clear();
        own_dir_ = std::filesystem::path(KELO_BINARY_DIR) / ("services-wayland-" + std::to_string(getpid()));
        if (run_script("start") != 0) {
            problem_ = "scripts/test-services could not start a Wayland compositor in " + own_dir_.string();
            return;
        }
        if (!read_display(own_dir_)) problem_ = "no socket path in " + own_dir_.string();
    }

    bool read_display(const std::filesystem::path& services) {
        std::ifstream in(services / "wayland" / "display");
        std::string display;
        if (!(in >> display) || display.empty()) return false;
        display_ = display;
        runtime_ = services / "wayland" / "client-runtime";
        std::filesystem::create_directories(runtime_);
        return true;
    }

    bool answers() const {
        return run("timeout 5 wl-paste --list-types >/dev/null 2>&1; test $? -ne 124") == 0;
    }

    int run_script(const char* what) const {
        const std::string command = "KELO_SERVICES_DIR='" + own_dir_.string() + "' '" + KELO_SOURCE_DIR +
                                    "/scripts/test-services' " + what + " wayland >/dev/null 2>&1";
        return std::system(command.c_str());
    }

    std::string display_;
    std::string problem_;
    std::filesystem::path runtime_;
    std::filesystem::path own_dir_;
};

// The native test window, started in the constructor and ended with the object.
class WaylandTestWindow {
public:
    explicit WaylandTestWindow(const std::string& app_id, const std::string& claim = {}) {
        auto& c = WaylandTestCompositor::get();
        out_ = std::filesystem::temp_directory_path() /
               ("kelo-wayland-window-" + std::to_string(getpid()) + "-" + std::to_string(++count()));
        std::filesystem::remove(out_);
        ready_ = out_.string() + ".ready";
        std::string command = c.client_env() + "/usr/bin/python3 '" + std::string(KELO_SOURCE_DIR) +
                              "/platform/tests/support/wayland_window.py' --out '" + out_.string() +
                              "' --app-id '" + app_id + "'";
        if (!claim.empty()) command += " --claim '" + claim + "'";
        command += " > '" + ready_.string() + "' 2>/dev/null";
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~WaylandTestWindow() {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove(out_, ec);
        std::filesystem::remove(ready_, ec);
    }
    WaylandTestWindow(const WaylandTestWindow&) = delete;
    WaylandTestWindow& operator=(const WaylandTestWindow&) = delete;

    // Waits until the compositor has given the window the keyboard focus.
    bool wait_active(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return wait_until([&] { return text_of(ready_).find("ready") != std::string::npos; }, limit);
    }
    // What the entry holds (empty before anything arrived).
    std::string text() const { return text_of(out_); }

private:
    static int& count() {
        static int n = 0;
        return n;
    }
    static std::string text_of(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    pid_t pid_ = -1;
    std::filesystem::path out_, ready_;
};

}  // namespace kelo::testing
