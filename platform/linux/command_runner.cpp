// posix_spawnp and waiting on the child with a limit.
#include "platform/linux/command_runner.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/util/thread.h"

extern char** environ;

namespace kelo::platform {
namespace {

// The wait calls here ask only for children that have ended, so a status that is not a signal is a
// normal exit.
CommandOutcome outcome_of(int status) {
    CommandOutcome o;
    if (WIFSIGNALED(status))
        o.signal = WTERMSIG(status);
    else
        o.exit_code = WEXITSTATUS(status);
    return o;
}

}  // namespace

Result<CommandOutcome> SpawnCommandRunner::run(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds settle) {
    if (argv.empty()) return fail(ErrorKind::invalid_argument, "no program to run");
    std::vector<char*> args;
    // The spawn call wants non-const pointers. They borrow the strings of `argv`, which must stay
    // unchanged until the call returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns its error number rather than setting errno, so the error is built from
    // `rc`.
    if (const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0)
        return fail(Error::from_errno({}, rc));

    const auto deadline = std::chrono::steady_clock::now() + settle;
    // The child is polled before the deadline is tested, so a `settle` of zero still gets one look
    // at it. With 50 ms the polls fall at roughly 0, 20, 40 and 60 ms.
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return outcome_of(status);
        if (done < 0 && errno != EINTR) return fail(Error::from_errno({}, errno));
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running: a thread waits for it so it leaves no zombie.
    auto reaper = spawn_named_thread("kelo-reap-child", [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    if (reaper) reaper->detach();
    CommandOutcome o;
    o.still_running = true;
    return o;
}

}  // namespace kelo::platform
