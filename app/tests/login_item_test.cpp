// The login item: the two generators byte for byte, the autostart entry
// written, rewritten and removed in a temporary configuration folder, and
// each failure text.
#include "app/login/login_item.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace kelo::login_item {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that the comparisons see the exact bytes. A file that cannot be opened gives
// an empty string, so it shows up as a mismatch and not as an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The whole text is compared, so a changed tab or line break fails too. The path /a&b/<x> has to
// come out as /a&amp;b/&lt;x&gt; to keep the XML well formed.
TEST(LoginItemText, PlistIsByteExactAndEscapesTheProgramPath) {
    EXPECT_EQ(plist_content("com.fernwick.kelo", "/a&b/<x>"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>Label</key>\n"
              "\t<string>com.fernwick.kelo</string>\n"
              "\t<key>ProgramArguments</key>\n"
              "\t<array>\n"
              "\t\t<string>/a&amp;b/&lt;x&gt;</string>\n"
              "\t</array>\n"
              "\t<key>RunAtLoad</key>\n"
              "\t<true/>\n"
              "\t<key>ProcessType</key>\n"
              "\t<string>Interactive</string>\n"
              "</dict>\n"
              "</plist>\n");
    // The literal with \xff is split in two because a hex escape takes in every hex digit that
    // follows, and b is one.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"&amp;", "&amp;amp;"},  // an entity already there is escaped like any text
        {"'\"q\"'", "'\"q\"'"},  // quotes stay
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},  // not UTF-8: the replacement character
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_xml_text(c.in), c.out) << c.in;
}

// This format is not XML, so & and < stay as they are and the path is put in double quotes
// instead.
TEST(LoginItemText, DesktopEntryQuotesTheProgramForItsExecKey) {
    EXPECT_EQ(desktop_entry_content("com.fernwick.kelo", "/a&b/<x>"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=kelo\n"
              "Comment=Dictation and meeting recording on this computer\n"
              "Exec=\"/a&b/<x>\"\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "X-GNOME-Autostart-enabled=true\n"
              "X-Kelo-Label=com.fernwick.kelo\n");
    // Two layers of escaping meet here. Quoting puts a backslash before $, a backtick, a double
    // quote or a backslash, and the entry's string format then doubles every backslash: $ becomes
    // \$ and then \\$, and one backslash becomes two and then four. A percent sign is doubled
    // because a single one starts a field code. The raw strings show the characters exactly as
    // they stand in the file.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/opt/my apps/kelo", R"("/opt/my apps/kelo")"},
        {"/x/100%/kelo", R"("/x/100%%/kelo")"},
        {"/x/$HOME/`id`", R"("/x/\\$HOME/\\`id\\`")"},
        {"/x/\"q\"", R"("/x/\\"q\\"")"},
        {"/x/a\\b", R"("/x/a\\\\b")"},  // four backslashes for one
        {"/x/a\nb", R"("/x/a\nb")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.in), c.out) << c.in;
}

// Gives each test a home folder and an environment of its own, so the real login items of whoever
// runs the tests are never touched.
class LoginItemFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep runs side by side apart. Leftovers under the
        // same name are removed before the folder is made.
        root = fs::temp_directory_path() / ("kelo-login-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "home");
        env_vars["HOME"] = (root / "home").string();
    }
    void TearDown() override {
        std::error_code ec;
        // A test may have made this folder read-only, which would stop remove_all from emptying
        // it. The error code swallows the failure in tests where the folder does not exist.
        fs::permissions(root / "home" / ".config" / "autostart", fs::perms::owner_all, ec);
        fs::remove_all(root);
    }
    // The lookup reads env_vars each time it is called and captures the fixture by pointer, so it
    // must not outlive the test. An unset name gives nullopt, which differs from an empty value.
    Env env() {
        return [this](const char* name) -> std::optional<std::string> {
            auto it = env_vars.find(name);
            if (it == env_vars.end()) return std::nullopt;
            return it->second;
        };
    }
    // The place used when only HOME is set: .config below it.
    fs::path entry() const { return root / "home" / ".config" / "autostart" / "com.fernwick.kelo.desktop"; }

    fs::path root;
    std::map<std::string, std::string> env_vars;
    LoginItemState item{std::string(kLabel), "/opt/kelo/bin/kelo"};
};

// Enabling writes the entry even when one is already there, so a stale or hand-edited file is
// replaced in full.
TEST_F(LoginItemFiles, EnableWritesTheEntryEachTimeAndDisableRemovesIt) {
    ASSERT_TRUE(set_enabled(item, true, env()));
    EXPECT_EQ(read(entry()), desktop_entry_content(kLabel, "/opt/kelo/bin/kelo"));
    { std::ofstream(entry(), std::ios::trunc) << "edited by hand"; }
    ASSERT_TRUE(set_enabled(item, true, env()));
    EXPECT_EQ(read(entry()), desktop_entry_content(kLabel, "/opt/kelo/bin/kelo"));
    ASSERT_TRUE(set_enabled(item, false, env()));
    EXPECT_FALSE(fs::exists(entry()));
    // Off with nothing on disk is a success that creates nothing.
    ASSERT_TRUE(set_enabled(item, false, env()));
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(LoginItemFiles, AnAbsoluteConfigHomeWinsOverHome) {
    env_vars["XDG_CONFIG_HOME"] = (root / "cfg").string();
    ASSERT_TRUE(set_enabled(item, true, env()));
    EXPECT_TRUE(fs::exists(root / "cfg" / "autostart" / "com.fernwick.kelo.desktop"));
    EXPECT_FALSE(fs::exists(entry()));
    // A relative XDG_CONFIG_HOME is ignored, and the path falls back to the one below HOME.
    env_vars["XDG_CONFIG_HOME"] = "relative/cfg";
    EXPECT_EQ(*entry_path(item, env()), entry());
}

TEST_F(LoginItemFiles, EachFailureAnswersItsTextAndTouchesNothing) {
    env_vars.erase("HOME");
    // Switching off fails as well, because without HOME or XDG_CONFIG_HOME there is no path to
    // remove the entry from.
    for (bool enabled : {true, false}) {
        const auto refused = set_enabled(item, enabled, env());
        EXPECT_EQ(refused.error().message(), "HOME is not set");
        EXPECT_EQ(refused.error().kind(), ErrorKind::not_found);
    }
    env_vars["HOME"] = (root / "home").string();

    LoginItemState unknown{std::string(kLabel), ""};
    const auto nameless = set_enabled(unknown, true, env());
    EXPECT_EQ(nameless.error().message(),
              "the path of the running kelo program is unknown, so no login item was written");
    EXPECT_EQ(nameless.error().kind(), ErrorKind::unavailable);
    // The missing program path is noticed before anything is created: not even .config exists.
    EXPECT_FALSE(fs::exists(root / "home" / ".config"));

    // The configuration folder is a file.
    std::ofstream(root / "home" / ".config") << "x";
    // With a file in place of .config, the folders below it cannot be made. The system's "Not a
    // directory" arrives as the kind not_found.
    const auto uncreated = set_enabled(item, true, env());
    EXPECT_EQ(uncreated.error().message(),
              "create " + (root / "home" / ".config" / "autostart").string() + ": Not a directory");
    EXPECT_EQ(uncreated.error().kind(), ErrorKind::not_found);
    fs::remove(root / "home" / ".config");

    // A folder where the entry belongs.
    fs::create_directories(entry() / "inside");
    // Only the start of this message is checked. The kind stands for the system's reason, that the
    // target is a directory.
    auto written = set_enabled(item, true, env());
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with("write " + entry().string() + ": ")) << written.error();
    EXPECT_EQ(written.error().kind(), ErrorKind::invalid_argument);  // EISDIR
    // The folder "inside" matters: an empty directory could be removed, while a filled one gives
    // the error expected here.
    auto removed = set_enabled(item, false, env());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "remove " + entry().string() + ": Directory not empty");
    EXPECT_EQ(removed.error().kind(), ErrorKind::already_exists);  // ENOTEMPTY
    fs::remove_all(entry());
}

TEST_F(LoginItemFiles, AnEntryThatCannotBeRemovedSaysSoAndStays) {
    // The permission bits set below do not hold root back, so the removal would succeed and the
    // test would fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root removes files from a read-only folder";
    ASSERT_TRUE(set_enabled(item, true, env()));
    // Removing a file needs write permission on its folder, not on the file. Read and execute
    // remain, so the entry can still be found by the last check.
    fs::permissions(entry().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    const auto kept = set_enabled(item, false, env());
    EXPECT_EQ(kept.error().message(), "remove " + entry().string() + ": Permission denied");
    EXPECT_EQ(kept.error().kind(), ErrorKind::permission_denied);
    EXPECT_TRUE(fs::exists(entry()));
}

TEST(LoginItemAccessPort, WritesThroughTheRegisteredItem) {
    const fs::path root = fs::temp_directory_path() / ("kelo-login-port-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // The lambda captures root by reference, so root has to be declared before login and outlive
    // it. No HOME is offered: an absolute XDG_CONFIG_HOME is enough.
    LoginItem login({std::string(kLabel), "/usr/bin/kelo"},
                    [&](const char* name) -> std::optional<std::string> {
                        if (std::string_view(name) == "XDG_CONFIG_HOME") return root.string();
                        return std::nullopt;
                    });
    // The calls go through the interface, as they do for code that knows only LoginItemAccess.
    LoginItemAccess& access = login;
    ASSERT_TRUE(access.set_enabled(true));
    EXPECT_NE(read(root / "autostart" / "com.fernwick.kelo.desktop").find("Exec=\"/usr/bin/kelo\"\n"),
              std::string::npos);
    ASSERT_TRUE(access.set_enabled(false));
    EXPECT_FALSE(fs::exists(root / "autostart" / "com.fernwick.kelo.desktop"));
    fs::remove_all(root);
    // This asks about the test program itself and does not depend on the path given to login.
    EXPECT_FALSE(running_program_path().empty());
}

}  // namespace
}  // namespace kelo::login_item
