// The private X server (Xvfb) of the integration tests. scripts/test-services
// starts one for the whole test run and writes its display name to
// <build>/services/x11/display; a test program run on its own starts one for
// itself with the same script and stops it when it exits.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/test_paths.h"

namespace kelo::testing {

class X11TestServer {
public:
    static X11TestServer& get() {
        static X11TestServer server;
        return server;
    }

    bool ok() const { return !display_.empty(); }
    // ":N", as XOpenDisplay and DISPLAY take it.
    const std::string& display() const { return display_; }
    const std::string& problem() const { return problem_; }

    // Runs `command` with DISPLAY set to the server; its exit status, and its
    // standard output in `out` when given.
    int run(const std::string& command, std::string* out = nullptr) const {
        const std::string line = "DISPLAY='" + display_ + "' " + command;
        FILE* p = popen(line.c_str(), "r");
        if (!p) return -1;
        std::string text;
        std::array<char, 4096> buf;
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) text.append(buf.data(), n);
        const int status = pclose(p);
        if (out) *out = std::move(text);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~X11TestServer() {
        if (!own_dir_.empty()) {
            run_script("stop");
            std::error_code ec;
            std::filesystem::remove_all(own_dir_, ec);
        }
    }

private:
    X11TestServer() {
        const std::filesystem::path shared = std::filesystem::path(KELO_BINARY_DIR) / "services";
        if (auto display = read_display(shared); display && answers(*display)) {
            display_ = *display;
            return;
        }
        own_dir_ = std::filesystem::path(KELO_BINARY_DIR) / ("services-x11-" + std::to_string(getpid()));
        if (run_script("start") != 0) {
            problem_ = "scripts/test-services could not start an X server in " + own_dir_.string();
            return;
        }
        if (auto display = read_display(own_dir_))
            display_ = *display;
        else
            problem_ = "no display name in " + own_dir_.string();
    }

    static std::optional<std::string> read_display(const std::filesystem::path& services) {
        std::ifstream in(services / "x11" / "display");
        std::string display;
        if (!(in >> display) || display.empty()) return std::nullopt;
        return display;
    }

    static bool answers(const std::string& display) {
        return std::system(("DISPLAY='" + display + "' xdpyinfo >/dev/null 2>&1").c_str()) == 0;
    }

    int run_script(const char* what) const {
        const std::string command = "KELO_SERVICES_DIR='" + own_dir_.string() + "' '" + KELO_SOURCE_DIR +
                                    "/scripts/test-services' " + what + " x11 >/dev/null 2>&1";
        return std::system(command.c_str());
    }

    std::string display_;
    std::string problem_;
    std::filesystem::path own_dir_;
};

}  // namespace kelo::testing
