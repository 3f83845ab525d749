// The scripted command runner.
#include "platform/fake/fake_command_runner.h"

namespace kelo::platform {

Result<CommandOutcome> FakeCommandRunner::run(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds) {
    std::lock_guard lock(mu_);
    // Recorded before either check, so runs() also lists empty argument lists and programs that
    // have no answer.
    runs_.push_back(argv);
    if (argv.empty()) return fail(ErrorKind::invalid_argument, "no program to run");
    // Only the program name picks the answer; the arguments play no part. The entry stays in the
    // map, so each later run of that program gets it too.
    auto it = answers_.find(argv.front());
    if (it == answers_.end()) return fail(ErrorKind::not_found, "No such file or directory");
    return it->second;
}

void FakeCommandRunner::answer(const std::string& program, Result<CommandOutcome> outcome) {
    std::lock_guard lock(mu_);
    // A second answer for the same program replaces the first.
    answers_.insert_or_assign(program, std::move(outcome));
}

std::vector<std::vector<std::string>> FakeCommandRunner::runs() const {
    std::lock_guard lock(mu_);
    return runs_;
}

}  // namespace kelo::platform
