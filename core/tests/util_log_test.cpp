// The logger: the KELO_LOG directive grammar with its warnings, the record
// line, the rotating kelo.log and its owner-only folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/log.h"

namespace kelo::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2026-12-17T04:27:01Z
constexpr Clock::time_point kFixed{std::chrono::seconds(1797481621)};

// Binary mode keeps the bytes as written, so sizes and line ends can be compared exactly. A file
// that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(LogFilter, SpecsGiveDirectivesAndWarnings) {
    struct Case {
        const char* filter;
        std::vector<Directive> directives;
        std::vector<std::string> warnings;
        bool pattern = false;
    };
    // What the filter falls back to when no usable directive is left, be it empty, only commas or
    // wholly invalid.
    const Directive only_errors{std::nullopt, Level::error};
    // Directives are compared in order, and the one without a target comes first even when it is
    // written last, as in "kelo_vault=debug,warn". A lone word that is no level is taken as a
    // target at trace. A bad item such as "a=b=c" is dropped by itself and its neighbours stay,
    // but a second '/' spoils the whole text, so "info/a/b" loses its info too.
    const std::vector<Case> cases = {
        {"info", {{std::nullopt, Level::info}}, {}},
        {"", {only_errors}, {}},
        {" , ,", {only_errors}, {}},
        {"WARN", {{std::nullopt, Level::warn}}, {}},
        {"kelo_vault=debug,warn", {{std::nullopt, Level::warn}, {"kelo_vault", Level::debug}}, {}},
        {"kelo_app_lib", {{"kelo_app_lib", Level::trace}}, {}},
        {"kelo_app_lib=", {{"kelo_app_lib", Level::trace}}, {}},
        {"kelo_app_lib=off,info", {{std::nullopt, Level::info}, {"kelo_app_lib", Level::off}}, {}},
        {"kelo_vault=loud", {only_errors}, {"warning: invalid log filter 'loud', ignoring it"}},
        {"a=b=c,debug", {{std::nullopt, Level::debug}}, {"warning: invalid log filter 'a=b=c', ignoring it"}},
        {"info/a/b", {only_errors}, {"warning: invalid log filter 'info/a/b' (too many '/'s), ignoring it"}},
        {"debug/took \\d+ ms", {{std::nullopt, Level::debug}}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        FilterParse parsed = parse_filter(c.filter);
        EXPECT_EQ(parsed.filter.directives(), c.directives);
        EXPECT_EQ(parsed.warnings, c.warnings);
        EXPECT_EQ(parsed.filter.has_pattern(), c.pattern);
    }

    // The unclosed group makes the regex invalid. Only the pattern is dropped; the info before the
    // slash still counts.
    FilterParse bad_regex = parse_filter("info/(unclosed");
    ASSERT_EQ(bad_regex.warnings.size(), 1u);
    // The middle of this warning is the reason for the regex error, so only its fixed start and
    // end are compared.
    EXPECT_TRUE(bad_regex.warnings[0].starts_with("warning: invalid regex filter - "))
        << bad_regex.warnings[0];
    EXPECT_TRUE(bad_regex.warnings[0].ends_with(", ignoring it"));
    EXPECT_FALSE(bad_regex.filter.has_pattern());
    EXPECT_EQ(bad_regex.filter.directives(), (std::vector<Directive>{{std::nullopt, Level::info}}));
}

TEST(LogFilter, LongestTargetDecidesAndTheLevelDropsEarly) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool allowed;
    };
    // A target also covers the names below it, so kelo_vault decides for kelo_vault::captures. The
    // more specific directive wins in both directions: it lets debug through under a general warn,
    // and its off silences even errors under a general info.
    const std::vector<Case> cases = {
        {"warn,kelo_vault=debug", Level::debug, "kelo_vault::captures", true},
        {"warn,kelo_vault=debug", Level::trace, "kelo_vault::captures", false},
        {"warn,kelo_vault=debug", Level::info, "kelo_app_lib", false},
        {"warn,kelo_vault=debug", Level::warn, "kelo_app_lib", true},
        {"kelo_app_lib=off,info", Level::error, "kelo_app_lib::windows", false},
        {"kelo_app_lib=off,info", Level::info, "kelo_vault", true},
        {"kelo_app_lib", Level::trace, "kelo_app_lib::hotkeys", true},
        {"kelo_app_lib", Level::error, "kelo_vault", false},  // no directive for other targets
        {"", Level::warn, "kelo_app_lib", false},
        {"", Level::error, "kelo_app_lib", true},
        {"off", Level::error, "kelo_app_lib", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " " + c.target);
        EXPECT_EQ(parse_filter(c.filter).filter.allows(c.level, c.target), c.allowed);
    }
    // The maximum is the most verbose level of the directives, not the general one: with warn and
    // kelo_vault=debug it must be debug, or an early check on the level alone would drop records
    // that kelo_vault wants.
    EXPECT_EQ(parse_filter("warn,kelo_vault=debug").filter.max_level(), Level::debug);
    EXPECT_EQ(parse_filter("").filter.max_level(), Level::error);
    EXPECT_EQ(parse_filter("off").filter.max_level(), Level::off);

    // The pattern may match anywhere in the message; it need not cover all of it.
    const Filter pattern = parse_filter("info/took \\d+ ms").filter;
    EXPECT_TRUE(pattern.allows_message("the load took 12 ms here"));
    EXPECT_FALSE(pattern.allows_message("the load took long"));
}

TEST(LogRecord, LineFormat) {
    // Level names are padded to five characters, which is why INFO and WARN are followed by two
    // spaces and ERROR by one.
    EXPECT_EQ(format_record(kFixed, Level::info, "kelo_app_lib", "settings loaded"),
              "[2026-12-17T04:27:01Z INFO  kelo_app_lib] settings loaded");
    EXPECT_EQ(format_record(kFixed + 3h, Level::warn, "kelo_app_lib::windows", "x"),
              "[2026-12-17T07:27:01Z WARN  kelo_app_lib::windows] x");
    EXPECT_EQ(format_record(kFixed, Level::error, "t", ""), "[2026-12-17T04:27:01Z ERROR t] ");
    EXPECT_EQ(format_record(kFixed, Level::debug, "t", "m"), "[2026-12-17T04:27:01Z DEBUG t] m");
    EXPECT_EQ(format_record(kFixed, Level::trace, "t", "m"), "[2026-12-17T04:27:01Z TRACE t] m");
    // Times at and before the epoch must format too; a day before it is a negative count of
    // seconds.
    EXPECT_EQ(format_record(Clock::time_point{}, Level::info, "t", "m"), "[1970-01-01T00:00:00Z INFO  t] m");
    EXPECT_EQ(format_record(Clock::time_point{} - 24h, Level::info, "t", "m"),
              "[1969-12-31T00:00:00Z INFO  t] m");
}

// Gives each test an empty folder of its own and puts the logger back to plain settings
// afterwards, since its configuration outlives a single test.
class LogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart, and the test name keeps apart the tests within
        // one run.
        dir_ = fs::temp_directory_path() / ("kelo-log-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Replacing the options comes before the folder is removed. It also lets go of a clock set
        // by the test, which may refer to a local variable that no longer exists.
        Options defaults;
        defaults.filter = parse_filter("info").filter;
        configure(std::move(defaults));
        fs::remove_all(dir_);
    }

    std::vector<std::string> dated() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_ / "logs"))
            if (e.path().filename() != "kelo.log") out.push_back(e.path().filename().string());
        // Directory order is unspecified. The date in these names goes from year to second with
        // fixed widths, so sorting by text is sorting by time.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
};

TEST_F(LogFiles, RotatesBeforeALineWouldPassTheLimitKeepingTwoDatedCopies) {
    const fs::path logs = dir_ / "logs";
    // The return value is the reason for a failure, so an empty one means that the file is ready.
    ASSERT_FALSE(prepare_log_file(logs));
    Clock::time_point now = kFixed;
    Options options;
    options.filter = parse_filter("info").filter;
    options.to_stderr = false;
    options.folder = logs;
    options.max_file_bytes = 100;
    // The clock reads now by reference, so moving now forward moves the logger's time without any
    // sleeping.
    options.clock = [&] { return now; };
    configure(options);

    // An empty file takes a record of any length.
    const std::string long_message(300, 'x');
    write(Level::info, "t", long_message);
    EXPECT_TRUE(dated().empty());
    EXPECT_EQ(read(logs / "kelo.log"), format_record(now, Level::info, "t", long_message) + "\n");

    // Lines of 100 bytes: each one takes the non-empty file past the limit.
    auto record = [](int i) { return "record " + std::to_string(i) + std::string(60, '.'); };
    // The prefix takes 31 bytes, the message 68 and the line break 1, which is exactly the limit
    // of 100. The first pass pushes out the long line and each later pass the record before it, so
    // kelo.log holds just the newest line every time.
    for (int i = 0; i < 4; ++i) {
        now += 1s;
        write(Level::info, "t", record(i));
        EXPECT_EQ(read(logs / "kelo.log"), format_record(now, Level::info, "t", record(i)) + "\n");
    }
    // Four rotations, at 04:27:02 .. 04:27:05; the two newest remain.
    EXPECT_EQ(dated(),
              (std::vector<std::string>{"kelo_2026-12-17_04-27-04.log", "kelo_2026-12-17_04-27-05.log"}));
    // A copy is named after the moment of rotation, not after its contents: the one from 04:27:05
    // holds record 2, written a second earlier.
    EXPECT_EQ(read(logs / "kelo_2026-12-17_04-27-05.log"),
              format_record(now - 1s, Level::info, "t", record(2)) + "\n");

    // Records the filter drops never reach the file.
    write(Level::debug, "t", "hidden");
    EXPECT_EQ(read(logs / "kelo.log").find("hidden"), std::string::npos);
}

TEST_F(LogFiles, FolderAndFileAreOwnerOnlyWhateverTheUmask) {
    // With a umask of 0 nothing is masked away, so the modes below must come from the code that
    // creates the folder and file. The umask belongs to the whole process, so it is put back
    // before an assertion can leave the test.
    const mode_t old = ::umask(0);
    const fs::path logs = dir_ / "state" / "com.fernwick.kelo" / "logs";
    const auto reason = prepare_log_file(logs);
    ::umask(old);
    ASSERT_FALSE(reason) << *reason;
    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so those must
    // be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((logs / "kelo.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Preparing again keeps what is there.
    EXPECT_FALSE(prepare_log_file(logs));
}

TEST_F(LogFiles, AFolderThatCannotBeMadeGivesTheReason) {
    // A plain file in the middle of the path stops the folder from being made whatever rights the
    // user has, which a read-only folder would not do for root.
    std::ofstream(dir_ / "plain-file") << "x";
    const fs::path logs = dir_ / "plain-file" / "logs";
    const auto reason = prepare_log_file(logs);
    ASSERT_TRUE(reason);
    // The reason may begin with the wanted folder or with the file that blocks it; both are
    // accepted.
    EXPECT_TRUE(reason->starts_with(logs.string() + ": ") ||
                reason->starts_with((dir_ / "plain-file").string()))
        << *reason;

    // A folder holding a folder named kelo.log: the file cannot be opened.
    fs::create_directories(dir_ / "logs" / "kelo.log");
    const auto file_reason = prepare_log_file(dir_ / "logs");
    ASSERT_TRUE(file_reason);
    EXPECT_EQ(*file_reason, (dir_ / "logs" / "kelo.log").string() + ": Is a directory");
}

TEST_F(LogFiles, EnvironmentGivesFolderFilterAndReason) {
    // Changing the environment may invalidate the pointer from getenv, so the value is copied
    // first. Later the pointer only tells whether HOME was set.
    const char* saved_home = std::getenv("HOME");
    const std::string home = saved_home ? saved_home : "";
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("HOME");
    ::unsetenv("KELO_LOG");
    // With neither variable there is no place for a log file. The filter is set up all the same,
    // at the default of info.
    EXPECT_EQ(init_from_environment(), "HOME is not set");
    EXPECT_FALSE(log_dir());
    EXPECT_TRUE(enabled(Level::info));
    EXPECT_FALSE(enabled(Level::debug));

    ::setenv("HOME", dir_.c_str(), 1);
    EXPECT_EQ(log_dir(), dir_ / ".local/state/com.fernwick.kelo/logs");
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    ::setenv("KELO_LOG", "", 1);  // set but empty: errors only
    EXPECT_EQ(init_from_environment(), std::nullopt);
    const fs::path logs = dir_ / "state/com.fernwick.kelo/logs";
    EXPECT_FALSE(enabled(Level::warn));
    // The error passes the filter and the warning does not. Finding the first in the file shows
    // that writing works, so the absence of the second is the filter's doing.
    error("kelo_app_lib", "written {}", 1);
    warn("kelo_app_lib", "dropped");
    EXPECT_NE(read(logs / "kelo.log").find("ERROR kelo_app_lib] written 1\n"), std::string::npos);
    EXPECT_EQ(read(logs / "kelo.log").find("dropped"), std::string::npos);

    ::setenv("KELO_LOG", "\xff\xfe", 1);  // not UTF-8: the default
    // Unreadable text counts as unset and gives info, unlike the empty value above, which gives
    // errors only.
    init_from_environment();
    EXPECT_TRUE(enabled(Level::info));
    EXPECT_FALSE(enabled(Level::debug));

    ::unsetenv("KELO_LOG");
    ::unsetenv("XDG_STATE_HOME");
    if (saved_home) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace kelo::log
