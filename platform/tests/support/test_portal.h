// The stand-in desktop portal of support/test_portal.py, run as a process of
// its own on a test's private bus, and driven through its org.kelo.TestPortal
// methods.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_paths.h"

namespace kelo::testing {

class TestPortal {
public:
    // `keyboard`: the program the portal types through, `selection`: the one
    // it owns and reads the clipboard through (see test_portal.py); `env`:
    // what the portal's environment adds (the compositor's).
    explicit TestPortal(const std::string& address, const std::string& keyboard = {},
                        const std::vector<std::pair<std::string, std::string>>& env = {},
                        const std::string& selection = {})
        : address_(address) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            if (!env.empty()) unsetenv("DISPLAY");
            const std::string script =
                std::string(KELO_SOURCE_DIR) + "/platform/tests/support/test_portal.py";
            std::vector<std::string> args = {"python3", script, address};
            for (const auto& [flag, program] :
                 {std::pair{"--keyboard", keyboard}, {"--selection", selection}})
                if (!program.empty()) args.insert(args.end(), {flag, program});
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv("/usr/bin/python3", argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        ready_ = line == "ready";
    }
    ~TestPortal() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

    // A call of org.kelo.TestPortal through gdbus; its printed answer.
    std::string call(const std::string& method, const std::string& arg = {},
                     const std::string& arg2 = {}) const {
        std::string command =
            "gdbus call --address '" + address_ +
            "' --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop "
            "--method org.kelo.TestPortal." +
            method;
        if (!arg.empty()) command += " '" + arg + "'";
        if (!arg2.empty()) command += " '" + arg2 + "'";
        command += " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        std::string out;
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
        return out;
    }
    void quit() {
        call("Quit");
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::string address_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace kelo::testing
