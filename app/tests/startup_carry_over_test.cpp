// Taking over the sibling application's data folder and autostart entry, in
// a temporary home.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/startup/carry_over.h"
#include "support/log_capture.h"

namespace kelo::startup {
namespace {

namespace fs = std::filesystem;

// Builds a private home under the temporary directory for each test, named by process id and test
// name. Only `own` and `autostart` are passed to carry_over_sibling, so it has to find `sibling`
// next to `own` and `entry` inside `autostart` by itself.
class CarryOver : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() / ("kelo-carry-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an aborted run with the same process id could already hold `own`, which
        // would stop the move.
        fs::remove_all(home);
        data = home / ".local/share";
        own = data / "com.fernwick.kelo";
        sibling = data / "com.fernwick.pirl";
        autostart = home / ".config/autostart";
        entry = autostart / "com.fernwick.pirl.desktop";
        // Only the parent folders are made here; `own`, `sibling` and `entry` stay absent until a
        // test creates them.
        fs::create_directories(data);
        fs::create_directories(autostart);
    }
    void TearDown() override { fs::remove_all(home); }

    fs::path home;
    fs::path data, own, sibling, autostart, entry;
};

TEST_F(CarryOver, TheSiblingFolderMovesOnceAndItsLoginItemGoes) {
    fs::create_directories(sibling / "models");
    std::ofstream(sibling / "settings.json") << "{}";
    std::ofstream(entry) << "[Desktop Entry]\n";
    testing::LogCapture logs;
    carry_over_sibling(own, autostart);
    EXPECT_TRUE(fs::exists(own / "settings.json"));
    EXPECT_TRUE(fs::is_directory(own / "models"));
    EXPECT_FALSE(fs::exists(sibling));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO  kelo_app_lib] carried the pirl data directory over to " + own.string(),
                                "INFO  kelo_app_lib] removed pirl's login item " + entry.string()}));
    // The next start finds nothing to do and says nothing.
    carry_over_sibling(own, autostart);
    // The capture spans both calls, so a total of two means that the second call added no line.
    EXPECT_EQ(logs.lines().size(), 2u);
}

TEST_F(CarryOver, AnOwnFolderOrAFileSiblingIsNeverTouched) {
    struct Case {
        const char* name;
        bool own_present;
        bool sibling_is_file;
    };
    for (const Case c : {Case{"own folder present", true, false}, Case{"sibling is a file", false, true}}) {
        SCOPED_TRACE(c.name);
        // TearDown runs after the whole loop, so each case has to clear what the one before it
        // left.
        fs::remove_all(own);
        fs::remove_all(sibling);
        // This is the same path as `own`, but a regular file: existing at all is enough to block
        // the move.
        if (c.own_present) std::ofstream(data / "com.fernwick.kelo") << "a file counts as present";
        if (c.sibling_is_file)
            std::ofstream(sibling) << "x";
        else
            fs::create_directories(sibling);
        testing::LogCapture logs;
        carry_over_sibling(own, autostart);
        EXPECT_TRUE(fs::exists(sibling));
        EXPECT_EQ(fs::exists(own), c.own_present);
        EXPECT_TRUE(logs.lines().empty());
    }
}

TEST_F(CarryOver, ADanglingLinkCountsAsAnOwnFolder) {
    fs::create_directories(sibling);
    // The link's target does not exist, so a check that follows links would report `own` as absent
    // and let the move go ahead.
    fs::create_symlink(home / "nowhere", own);
    testing::LogCapture logs;
    carry_over_sibling(own, autostart);
    EXPECT_TRUE(fs::is_directory(sibling));
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(CarryOver, NoLoginItemOrNoHomeSaysNothing) {
    testing::LogCapture logs;
    carry_over_sibling(own, autostart);
    // Here the data folder is an error and the autostart folder is empty; both have to be accepted
    // without a log line.
    carry_over_sibling(fail(ErrorKind::not_found, "unknown path"), std::nullopt);
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace kelo::startup
