// Programs started with posix_spawnp: the argument list goes to the program
// as it is, no shell reads it. One that outlives the wait is reaped by a
// detached thread of its own.
#pragma once

#include "platform/command_runner.h"

namespace kelo::platform {

class SpawnCommandRunner final : public CommandRunner {
public:
    Result<CommandOutcome> run(const std::vector<std::string>& argv,
                               std::chrono::milliseconds settle) override;
};

}  // namespace kelo::platform
