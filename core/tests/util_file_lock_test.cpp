// The whole-file lock: a second taker is refused with the holder named, a
// missing folder is told apart from other failures (its owner waits for it
// rather than going on unlocked), and the lock goes with its holder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/util/file_lock.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kelo-file-lock-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

TEST_F(FileLockTest, ASecondTakerIsToldWhoHoldsItUntilTheHolderGoes) {
    const fs::path path = root_ / "one.lock";
    auto first = try_lock_file(path);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->held());

    // flock conflicts between two opens even within one process.
    auto second = try_lock_file(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::busy);
    EXPECT_EQ(second.error().message(), "held by process " + std::to_string(::getpid()));

    *first = FileLock();
    auto next = try_lock_file(path);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->held());
}

TEST_F(FileLockTest, RefusalsSayWhyByTheirKind) {
    std::ofstream(root_ / "precious") << "keep me";
    fs::create_symlink(root_ / "precious", root_ / "link.lock");
    struct Case {
        const char* name;
        fs::path path;
        ErrorKind kind;
    };
    for (const Case& c : {
             Case{"no folder", root_ / "gone" / "x.lock", ErrorKind::not_found},
             Case{"a link is not followed", root_ / "link.lock", ErrorKind::io},
         }) {
        SCOPED_TRACE(c.name);
        auto taken = try_lock_file(c.path);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().kind(), c.kind);
        EXPECT_EQ(taken.error().context(), "open " + c.path.string());
        EXPECT_FALSE(taken.error().detail().empty());
    }
    std::ifstream in(root_ / "precious");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

}  // namespace
}  // namespace kelo
