// A command runner that starts nothing: it records each argument list and
// answers from a script, program by program.
#pragma once

#include <map>
#include <mutex>

#include "platform/command_runner.h"

namespace kelo::platform {

class FakeCommandRunner final : public CommandRunner {
public:
    Result<CommandOutcome> run(const std::vector<std::string>& argv,
                               std::chrono::milliseconds settle) override;

    // What running `program` answers; a program without an answer cannot be
    // started ("No such file or directory").
    void answer(const std::string& program, Result<CommandOutcome> outcome);
    std::vector<std::vector<std::string>> runs() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, Result<CommandOutcome>> answers_;
    std::vector<std::vector<std::string>> runs_;
};

}  // namespace kelo::platform
