// The single-instance lock: a second start while the first holds it hands
// over or ends with the message, never goes on; the lock goes with its
// holder and is not passed to programs it starts; a lock that cannot be
// taken at all does not keep kelo from starting.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/shell/instance_lock.h"

extern char** environ;

namespace kelo::shell {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kelo-instance-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The data folder need not exist: the lock lies beside it.
    fs::path data() const { return root_ / "share" / "com.fernwick.kelo"; }

    // Claims as a new start would, counting the hand-over requests.
    InstanceStart claim(bool first_answers) {
        return claim_single_instance(data(), [&] {
            ++hand_overs;
            return first_answers;
        });
    }

    fs::path root_;
    int hand_overs = 0;
};

TEST_F(InstanceLockTest, ASecondStartHandsOverOrEndsButNeverGoesOn) {
    InstanceStart first = claim(true);
    ASSERT_TRUE(first.proceed);
    EXPECT_TRUE(first.lock.held());
    EXPECT_EQ(hand_overs, 0);
    EXPECT_FALSE(fs::exists(data()));  // left for the carry-over to create
    EXPECT_TRUE(fs::exists(root_ / "share" / "com.fernwick.kelo.lock"));

    struct Case {
        const char* name;
        bool first_answers;
        int exit_code;
    };
    for (const Case& c :
         {Case{"the first shows its window", true, 0}, Case{"no bus to reach it", false, 1}}) {
        SCOPED_TRACE(c.name);
        hand_overs = 0;
        ::testing::internal::CaptureStderr();
        InstanceStart second = claim(c.first_answers);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(second.proceed);
        EXPECT_FALSE(second.lock.held());
        EXPECT_EQ(second.exit_code, c.exit_code);
        EXPECT_EQ(hand_overs, 1);
        // The log writes to standard error too; the message is told only when nothing took over.
        EXPECT_EQ(printed.find(std::string(kAlreadyRunning) + "\n") != std::string::npos, !c.first_answers)
            << printed;
    }

    // Once the first has gone, the next start is the one kelo.
    first.lock = InstanceLock();
    hand_overs = 0;
    InstanceStart next = claim(true);
    EXPECT_TRUE(next.proceed);
    EXPECT_TRUE(next.lock.held());
    EXPECT_EQ(hand_overs, 0);
}

TEST_F(InstanceLockTest, AProgramStartedByTheHolderDoesNotKeepTheLock) {
    InstanceStart first = claim(false);
    ASSERT_TRUE(first.proceed);
    // A child that outlives its parent's lock, as a restart in place would.
    pid_t child = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    first.lock = InstanceLock();
    InstanceStart next = claim(false);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(next.proceed);
    EXPECT_TRUE(next.lock.held());
    EXPECT_EQ(hand_overs, 0);
}

TEST_F(InstanceLockTest, ALockThatCannotBeTakenDoesNotKeepKeloFromStarting) {
    fs::create_directories(root_);
    std::ofstream(root_ / "share") << "a file where the folder should be";
    InstanceStart start = claim(false);
    EXPECT_TRUE(start.proceed);
    EXPECT_FALSE(start.lock.held());
    EXPECT_EQ(hand_overs, 0);

    InstanceStart no_folder = claim_single_instance(fail(ErrorKind::not_found, "unknown path"), [&] {
        ++hand_overs;
        return false;
    });
    EXPECT_TRUE(no_folder.proceed);
    EXPECT_EQ(hand_overs, 0);
}

TEST_F(InstanceLockTest, ALinkAtTheLockPathIsNotFollowed) {
    fs::create_directories(root_ / "share");
    std::ofstream(root_ / "precious") << "keep me";
    fs::create_symlink(root_ / "precious", root_ / "share" / "com.fernwick.kelo.lock");
    InstanceStart start = claim(false);
    EXPECT_TRUE(start.proceed);
    EXPECT_FALSE(start.lock.held());
    std::ifstream in(root_ / "precious");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

}  // namespace
}  // namespace kelo::shell
