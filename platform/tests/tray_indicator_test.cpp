// The application indicator on a real X server with a private session bus
// on which no StatusNotifier watcher and no file manager run: the icon falls
// back as the library does and the menu follows the model; revealing a file
// falls back to xdg-open.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/linux/tray/indicator_tray.h"
#include "support/private_session_bus.h"
#include "support/wait_until.h"
#include "support/x11_server.h"
#include "testing/test_paths.h"

namespace kelo::platform {
namespace {

namespace fs = std::filesystem;

// Exercises the tray icon, its menu, the icon folder sweep and file revealing through their
// outward effects: rows shown, ids reported, folders left on disk, a recorded command line and
// URIs received over D-Bus. The fixture sets up one private bus and one GTK initialisation for its
// whole suite, so its tests share that process-wide state and the environment variables behind it.
// No main loop runs on the test thread; tests turn the default main context themselves through
// spin(). FakeFileManager serves the bus from a thread and context of its own, so the test thread
// can block on a call that it answers.
class IndicatorTrayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto& x = testing::X11TestServer::get();
        ASSERT_TRUE(x.ok()) << x.problem();
        bus_ = new testing::PrivateSessionBus();
        ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
        // Both addresses must be in the environment before gtk_init_check, which opens the display
        // named there; the last argument 1 replaces a value inherited from the developer's own
        // session.
        setenv("DISPLAY", x.display().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus for a test program
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    static void TearDownTestSuite() {
        // Runs after a failed set-up too; if that stopped before the bus was created, this deletes
        // a null pointer, which does nothing.
        delete bus_;
        bus_ = nullptr;
    }
    // Dispatches what is already pending without blocking (FALSE) and stops at the first turn that
    // finds nothing to do. The cap of 100 turns keeps a source that is always ready from hanging
    // the test.
    static void spin() {
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }
    static testing::PrivateSessionBus* bus_;
};
testing::PrivateSessionBus* IndicatorTrayTest::bus_ = nullptr;

TEST_F(IndicatorTrayTest, WithoutAWatcherTheIconStillShowsAndTheMenuFollowsTheModel) {
    IndicatorTray tray;
    std::vector<std::string> picked;
    const std::string_view svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><path fill="#bebebe" d="M4 4h8v8H4z"/></svg>)";
    ASSERT_TRUE(tray.show(svg, "kelo", [&](const std::string& id) { picked.push_back(id); }));
    spin();

    TrayMenu menu;
    TrayEntry profiles = TrayEntry::submenu("profile", "Transcription profile");
    profiles.children = {TrayEntry::check("dictation-profile:a", "A", false),
                         TrayEntry::check("dictation-profile:b", "B", true)};
    menu.entries = {TrayEntry::item("record", "Start recording"), TrayEntry::separator(), profiles,
                    TrayEntry::item("detected-status", "Zoom is playing audio", false),
                    TrayEntry::item("quit", "Quit kelo")};
    ASSERT_TRUE(tray.set_menu(menu));
    spin();
    // The two children of the submenu are listed beneath it, indented, so five entries give seven
    // rows. A star marks the checked profile, brackets the disabled entry.
    EXPECT_EQ(tray.shown_rows(),
              (std::vector<std::string>{"Start recording", "-", "Transcription profile >", "  A", "  * B",
                                        "[Zoom is playing audio]", "Quit kelo"}));
    // Building the checked row reported nothing; picks report their ids.
    EXPECT_TRUE(picked.empty());
    EXPECT_TRUE(tray.activate("dictation-profile:a"));
    EXPECT_TRUE(tray.activate("quit"));
    // A disabled entry and an unknown id are both refused, and neither may reach the callback:
    // picked holds just the two accepted ids.
    EXPECT_FALSE(tray.activate("detected-status"));
    EXPECT_FALSE(tray.activate("nothing"));
    EXPECT_EQ(picked, (std::vector<std::string>{"dictation-profile:a", "quit"}));

    // Index 3 is the detected-status entry (after record, the separator and the submenu), so seven
    // rows become six. The title set next must not add a row of its own.
    menu.entries.erase(menu.entries.begin() + 3);
    menu.title = "◌";
    ASSERT_TRUE(tray.set_menu(menu));
    spin();
    EXPECT_EQ(tray.shown_rows().size(), 6u);
}

// Each run makes a private icon folder; one that a run could not remove (it
// crashed, or was killed) goes at a later start, and a running one stays.
TEST(IconFolders, OnlyTheFoldersOfProgramsThatEndedAreSwept) {
    char pattern[] = "/tmp/kelo-sweep-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path parent = pattern;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and static destructors inherited through fork; a plain exit
    // could run ~X11TestServer in the child and stop a server the parent still uses.
    if (child == 0) ::_exit(0);
    // Reaping matters as well as waiting: an ended child that nobody has waited for keeps its
    // process id.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // its id names no process now
    // Passing nullopt leaves the owner file out altogether, which is a different case from an
    // owner file with unreadable content.
    const auto folder = [&](const std::string& name, std::optional<std::string> owner) {
        fs::create_directories(parent / name);
        if (owner) std::ofstream(parent / name / "owner") << *owner << "\n";
        std::ofstream(parent / name / "kelo-tray-symbolic.svg") << "<svg/>";
    };
    folder("kelo-tray-alive1", std::to_string(::getpid()));
    folder("kelo-tray-ended1", std::to_string(child));
    folder("kelo-tray-older1", std::nullopt);  // from before folders named their owner
    folder("kelo-tray-broken", "not a number");
    folder("kelo-tray-young1", std::nullopt);  // just made: its owner is being written
    folder("other-folder", std::nullopt);
    // Ages are set after the folders are filled, since creating a file inside a folder renews its
    // modification time. The ended1 folder stays fresh on purpose: a dead owner is enough for
    // removal whatever the age.
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const char* name : {"kelo-tray-older1", "kelo-tray-broken", "other-folder"})
        fs::last_write_time(parent / name, old);
    std::ofstream(parent / "kelo-tray-file") << "a file, not a folder";

    // The three are ended1 (dead owner), older1 (no owner, two minutes old) and broken (unreadable
    // owner, two minutes old). young1 differs from older1 only in age, and other-folder is old but
    // lacks the name prefix.
    EXPECT_EQ(sweep_stale_icon_folders(parent), 3u);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(parent)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"kelo-tray-alive1", "kelo-tray-young1", "kelo-tray-file",
                                           "other-folder"}));
    EXPECT_EQ(sweep_stale_icon_folders(parent / "missing"), 0u);
    fs::remove_all(parent);
}

TEST_F(IndicatorTrayTest, TheIconFolderNamesItsOwnerAndGoesWithTheTray) {
    // Declared outside the block so that the path outlives the tray and its removal can be checked
    // afterwards.
    std::optional<fs::path> folder;
    {
        IndicatorTray tray;
        ASSERT_TRUE(
            tray.show(R"(<svg xmlns="http://www.w3.org/2000/svg"/>)", "kelo", [](const std::string&) {}));
        for (const auto& e : fs::directory_iterator(g_get_user_runtime_dir())) {
            std::ifstream owner(e.path() / "owner");
            long pid = 0;
            // The runtime directory can hold icon folders of other running programs, so the prefix
            // alone is not enough; the process id in the owner file has to match too.
            if (e.path().filename().string().starts_with("kelo-tray-") && (owner >> pid) && pid == ::getpid())
                folder = e.path();
        }
        ASSERT_TRUE(folder) << "no icon folder owned by this process in " << g_get_user_runtime_dir();
        EXPECT_TRUE(fs::exists(*folder / "kelo-tray-symbolic.svg"));
        EXPECT_EQ(sweep_stale_icon_folders(folder->parent_path()), 0u) << "a running tray's folder was swept";
        spin();
    }
    EXPECT_FALSE(fs::exists(*folder));
}

TEST_F(IndicatorTrayTest, RevealFallsBackToXdgOpenOnTheFolderWithoutAShell) {
    const fs::path dir = fs::path(KELO_BINARY_DIR) / ("tray-reveal-" + std::to_string(getpid()));
    fs::create_directories(dir / "bin");
    // The space and semicolon would split this name into two commands if it were ever pasted
    // unquoted into a shell line.
    fs::create_directories(dir / "logs; touch pwned");
    const fs::path log = dir / "logs; touch pwned" / "kelo.log";
    std::ofstream(log) << "x";
    const fs::path record = dir / "args";
    {
        std::ofstream script(dir / "bin" / "xdg-open");
        // Writes the argument count and the first argument on separate lines, since printf reuses
        // its format for each. The rename by mv makes the record appear complete, so waiting for
        // the file to exist is enough to read it.
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record.string() << ".tmp' && mv '"
               << record.string() << ".tmp' '" << record.string() << "'\n";
    }
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);

    DesktopFileReveal reveal;
    auto r = reveal.reveal(log);
    // Restored before the assertion below, which would leave the test early and pass the changed
    // PATH on to later tests.
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record); }));
    std::ifstream in(record);
    std::string count, arg;
    std::getline(in, count);
    std::getline(in, arg);
    // A count of 1 shows that the folder name arrived as a single argument, not split at its
    // spaces.
    EXPECT_EQ(count, "1");
    EXPECT_EQ(arg, (dir / "logs; touch pwned").string());
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    fs::remove_all(dir);
}

// A file manager on the private bus: owns org.freedesktop.FileManager1 and
// records the items ShowItems was asked to show.
class FakeFileManager {
public:
    // Returns once the name is owned or the set-up has failed, so callers must check ready(). The
    // thread starts in the body, when the members declared after thread_, which run() uses, are
    // already initialised.
    FakeFileManager(const std::string& address) {
        thread_ = std::thread([this, address] { run(address); });
        testing::wait_until([&] { return ready_.load() || failed_.load(); });
    }
    // loop_ is still null if the set-up failed, and run() then ends by itself. The join keeps the
    // members alive until the thread has stopped using them.
    ~FakeFileManager() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool ready() const { return ready_; }
    // Returns a copy made under the lock, because on_call appends from the bus thread.
    std::vector<std::string> shown() {
        std::lock_guard lock(mu_);
        return shown_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        auto* fm = static_cast<FakeFileManager*>(self);
        if (std::string(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // The iterator is allocated here and must be freed, while the strings read with & are
            // borrowed from params; push_back copies them into shown_.
            g_variant_get(params, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            std::lock_guard lock(fm->mu_);
            while (g_variant_iter_next(uris, "&s", &uri)) fm->shown_.push_back(uri);
            g_variant_iter_free(uris);
        }
        // The reply goes out after the URIs are stored, so a caller that waits for it finds them
        // in shown().
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static void on_name(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<FakeFileManager*>(self)->ready_ = true;
    }

    void run(const std::string& address) {
        GMainContext* ctx = g_main_context_new();
        // GDBus delivers method calls and name callbacks to the context that is the thread's
        // default at registration, so this push must come before both registrations below.
        g_main_context_push_thread_default(ctx);
        // A connection of its own, not the process's shared one, so that it can be closed at the
        // end without affecting other users of the bus.
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        if (!conn || !node ||
            !g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", node->interfaces[0],
                                               &vtable, this, nullptr, nullptr)) {
            failed_ = true;
        } else {
            // Assigned before the name is requested: on_name runs from this loop, so ready_
            // becomes true only after loop_ is set.
            loop_ = g_main_loop_new(ctx, FALSE);
            const guint owner =
                g_bus_own_name_on_connection(conn, "org.freedesktop.FileManager1",
                                             G_BUS_NAME_OWNER_FLAGS_NONE, on_name, nullptr, this, nullptr);
            g_main_loop_run(loop_);
            g_bus_unown_name(owner);
            g_main_loop_unref(loop_);
        }
        if (node) g_dbus_node_info_unref(node);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> failed_{false};
    GMainLoop* loop_ = nullptr;
    std::mutex mu_;
    std::vector<std::string> shown_;
};

TEST_F(IndicatorTrayTest, RevealAsksTheFileManagerOnTheBusForTheFile) {
    FakeFileManager manager(bus_->address());
    // Without the name on the bus, reveal would have no file manager to ask and this test would
    // not cover the D-Bus path.
    ASSERT_TRUE(manager.ready());
    const fs::path file =
        fs::path(KELO_BINARY_DIR) / ("tray-reveal-bus-" + std::to_string(getpid()) + ".log");
    std::ofstream(file) << "x";
    DesktopFileReveal reveal;
    auto r = reveal.reveal(file);
    ASSERT_TRUE(r) << r.error();
    // Compares the whole list, so a second request for the same file would fail here as well.
    EXPECT_EQ(manager.shown(), std::vector<std::string>{"file://" + file.string()});
    fs::remove(file);
}

}  // namespace
}  // namespace kelo::platform
