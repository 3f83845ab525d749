// Programs run with a fixed argument list: how each way of ending reads, a
// program that outlives the wait, and one that cannot be found; the
// arguments reach the program as they are, shell characters included.
#include "platform/linux/command_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;

TEST(SpawnCommandRunner, ExitStatusSignalsStillRunningAndMissingPrograms) {
    SpawnCommandRunner runner;
    // The long limit leaves a quick program ample time to end; only the sleep below is meant to
    // outlast its wait.
    auto ok = runner.run({"true"}, 5000ms);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->succeeded());

    auto failed = runner.run({"sh", "-c", "exit 3"}, 5000ms);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->succeeded());
    EXPECT_EQ(failed->describe(), "exit status: 3");

    // The shell expands $$ to its own pid, so the program that was started is the one that dies by
    // the signal.
    auto killed = runner.run({"sh", "-c", "kill -9 $$"}, 5000ms);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->signal, 9);
    EXPECT_FALSE(killed->succeeded());
    // rfind with position 0 matches only at the start, which leaves the wording after the
    // parenthesis open.
    EXPECT_EQ(killed->describe().rfind("signal: 9 (", 0), 0u) << killed->describe();

    // One second of sleep against a 50 ms wait: the run returns while the program is alive, and
    // that counts as success.
    auto lingering = runner.run({"sleep", "1"}, 50ms);
    ASSERT_TRUE(lingering);
    EXPECT_TRUE(lingering->still_running);
    EXPECT_TRUE(lingering->succeeded());

    // A program that cannot be found is an error of run itself, not an outcome with an exit
    // status.
    auto missing = runner.run({"kelo-no-such-program-here"}, 5000ms);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error(ErrorKind::not_found, "", "No such file or directory"));
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    EXPECT_EQ(runner.run({}, 50ms).error().kind(), ErrorKind::invalid_argument);
}

TEST(SpawnCommandRunner, ArgumentsAreNeverReadByAShell) {
    // The pid keeps test processes running at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("kelo-runner-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto out = dir / "args";
    SpawnCommandRunner runner;
    // The word after the script becomes $0, the text full of shell characters $1 and the output
    // path $2. A shell does not parse the result of a quoted expansion again, so the text would
    // change only if the runner put a shell of its own in between. printf '%s' adds no newline,
    // which allows the exact comparison.
    auto ran = runner.run(
        {"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", "a; rm -rf $HOME `id` $(id)", out.string()},
        5000ms);
    ASSERT_TRUE(ran);
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "a; rm -rf $HOME `id` $(id)");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelo::platform
