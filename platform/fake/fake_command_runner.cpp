// The scripted command runner.
#include "platform/fake/fake_command_runner.h"

namespace kelo::platform {

std::expected<CommandOutcome, std::string> FakeCommandRunner::run(const std::vector<std::string>& argv,
                                                                  std::chrono::milliseconds) {
    std::lock_guard lock(mu_);
    runs_.push_back(argv);
    if (argv.empty()) return std::unexpected(std::string("no program to run"));
    auto it = answers_.find(argv.front());
    if (it == answers_.end()) return std::unexpected(std::string("No such file or directory"));
    return it->second;
}

void FakeCommandRunner::answer(const std::string& program,
                               std::expected<CommandOutcome, std::string> outcome) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(program, std::move(outcome));
}

std::vector<std::vector<std::string>> FakeCommandRunner::runs() const {
    std::lock_guard lock(mu_);
    return runs_;
}

}  // namespace kelo::platform
