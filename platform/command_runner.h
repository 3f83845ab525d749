// Running a program with a fixed argument list, never through a shell, and
// hearing how it ended. A program that is still running after a short wait
// (a settings window the user keeps open) counts as started and is reaped
// later.
//
// Implementations: platform/linux/command_runner.h (posix_spawnp) and
// platform/fake/fake_command_runner.h.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace kelo::platform {

struct CommandOutcome {
    bool still_running = false;  // it had not ended when the wait was over
    int exit_code = 0;           // when it exited
    int signal = 0;              // when a signal ended it; 0 otherwise

    bool succeeded() const { return still_running || (signal == 0 && exit_code == 0); }
    // "exit status: 1" or "signal: 9 (Killed)".
    std::string describe() const;
    bool operator==(const CommandOutcome&) const = default;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Starts argv[0] (looked up on PATH) with the rest as its arguments and
    // waits at most `settle` for it to end. The system's error text when it
    // cannot be started.
    virtual Result<CommandOutcome> run(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds settle) = 0;
};

}  // namespace kelo::platform
