// How a program's end reads in a message.
#include "platform/command_runner.h"

#include <cstring>

namespace kelo::platform {

std::string CommandOutcome::describe() const {
    if (still_running) return "still running";
    if (signal != 0) return "signal: " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
    return "exit status: " + std::to_string(exit_code);
}

}  // namespace kelo::platform
