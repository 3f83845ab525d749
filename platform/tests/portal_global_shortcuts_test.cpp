// Global shortcuts through the desktop portal, against the stand-in portal of
// support/test_portal.py on a private bus: the chords bound with their keys
// as preferred triggers, presses and releases reaching the handler, changes
// bound together in a new session, and a portal that refuses, never
// answers or leaves the bus.
#include "platform/linux/portal/portal_global_shortcuts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "support/private_session_bus.h"
#include "support/wait_until.h"
#include "testing/test_paths.h"

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;
using kelo::testing::wait_until;

// The stand-in portal, as a process of its own.
class TestPortal {
public:
    explicit TestPortal(const std::string& address) : address_(address) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            const std::string script =
                std::string(KELO_SOURCE_DIR) + "/platform/tests/support/test_portal.py";
            execl("/usr/bin/python3", "python3", script.c_str(), address.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        ready_ = line == "ready";
    }
    ~TestPortal() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

    // A call of org.kelo.TestPortal through gdbus; its printed answer.
    std::string call(const std::string& method, const std::string& arg = {}) const {
        std::string command =
            "gdbus call --address '" + address_ +
            "' --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop "
            "--method org.kelo.TestPortal." +
            method;
        if (!arg.empty()) command += " '" + arg + "'";
        command += " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        std::string out;
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
        return out;
    }
    void quit() {
        call("Quit");
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::string address_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The handler's calls, as the main thread would see them.
struct Seen {
    std::mutex mu;
    std::vector<std::pair<std::string, ShortcutEvent>> events;
    auto snapshot() {
        std::lock_guard lock(mu);
        return events;
    }
};

class PortalShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        portal = std::make_unique<TestPortal>(bus.address());
        ASSERT_TRUE(portal->ready());
        options.bus_address = bus.address();
        options.answer = 1500ms;
        options.bind_answer = 1500ms;
    }
    void TearDown() override { std::filesystem::remove(config); }

    std::unique_ptr<PortalGlobalShortcuts> start() {
        auto started = PortalGlobalShortcuts::start(ui, options);
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (!started) return nullptr;
        (*started)->set_handler([this](const std::string& chord, ShortcutEvent event) {
            std::lock_guard lock(seen.mu);
            seen.events.emplace_back(chord, event);
        });
        return std::move(*started);
    }

    // Runs the main thread's jobs until `pred` holds.
    template <class Pred>
    bool pump_until(Pred pred) {
        return wait_until([&] {
            ui->drain();
            return pred();
        });
    }

    std::string config = testing::isolated_bus_config();
    testing::PrivateSessionBus bus{config};
    std::unique_ptr<TestPortal> portal;
    PortalShortcutOptions options;
    std::shared_ptr<QueuedUiDispatch> ui = std::make_shared<QueuedUiDispatch>();
    Seen seen;
};

TEST(PortalTrigger, CanonicalChordsBecomeThePortalsKeyNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"SHIFT+SUPER+SPACE", "SHIFT+LOGO+space"},
        {"CTRL+SUPER+V", "CTRL+LOGO+v"},
        {"ALT+CTRL+F5", "ALT+CTRL+F5"},
        {"SHIFT+ENTER", "SHIFT+Return"},
        {"CTRL+BRACKETLEFT", "CTRL+bracketleft"},
    };
    for (const auto& [chord, trigger] : cases) EXPECT_EQ(portal_trigger(chord), trigger) << chord;
}

TEST_F(PortalShortcutsTest, TheChordsAreBoundTogetherAndTheirPressAndReleaseReachTheHandler) {
    EXPECT_TRUE(PortalGlobalShortcuts::available(options));
    auto shortcuts = start();
    ASSERT_TRUE(shortcuts);
    ASSERT_TRUE(shortcuts->register_chord("SHIFT+SUPER+SPACE"));
    ASSERT_TRUE(shortcuts->register_chord("CTRL+SUPER+V"));
    EXPECT_FALSE(shortcuts->register_chord("CTRL+SUPER+V"));
    // A key alone is never taken from the applications.
    auto escape = shortcuts->register_chord("ESCAPE");
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error(),
              "the desktop's shortcuts portal binds keys for the whole session; ESCAPE alone stays with the "
              "applications");
    EXPECT_FALSE(shortcuts->is_registered("ESCAPE"));
    ASSERT_TRUE(shortcuts->settle(5s));
    EXPECT_EQ(shortcuts->bound(), (std::vector<std::string>{"SHIFT+SUPER+SPACE", "CTRL+SUPER+V"}));
    EXPECT_EQ(portal->call("Bound"),
              "([('SHIFT+SUPER+SPACE', 'SHIFT+LOGO+space'), ('CTRL+SUPER+V', 'CTRL+LOGO+v')],)\n");
    // Registered together: one portal session.
    EXPECT_EQ(portal->call("Sessions"), "(uint32 1,)\n");
    EXPECT_FALSE(shortcuts->problem());

    portal->call("Press", "CTRL+SUPER+V");
    portal->call("Release", "CTRL+SUPER+V");
    ASSERT_TRUE(pump_until([&] { return seen.snapshot().size() == 2; }));
    const auto events = seen.snapshot();
    EXPECT_EQ(events[0], std::make_pair(std::string("CTRL+SUPER+V"), ShortcutEvent::pressed));
    EXPECT_EQ(events[1], std::make_pair(std::string("CTRL+SUPER+V"), ShortcutEvent::released));

    // A chord unregistered since no longer fires; the rest are bound again.
    ASSERT_TRUE(shortcuts->unregister_chord("CTRL+SUPER+V"));
    EXPECT_FALSE(shortcuts->unregister_chord("CTRL+SUPER+V"));
    ASSERT_TRUE(shortcuts->settle(5s));
    EXPECT_EQ(shortcuts->bound(), (std::vector<std::string>{"SHIFT+SUPER+SPACE"}));
    EXPECT_EQ(portal->call("Bound"), "([('SHIFT+SUPER+SPACE', 'SHIFT+LOGO+space')],)\n");
    portal->call("Press", "CTRL+SUPER+V");
    portal->call("Press", "SHIFT+SUPER+SPACE");
    ASSERT_TRUE(pump_until([&] { return seen.snapshot().size() == 3; }));
    EXPECT_EQ(seen.snapshot()[2].first, "SHIFT+SUPER+SPACE");
}

TEST_F(PortalShortcutsTest, ARefusingOrSilentPortalIsReportedWithinTheLimit) {
    struct Case {
        const char* mode;
        const char* problem;
    } cases[] = {
        {"refuse", "the desktop refused CreateSession; kelo's shortcuts do not work until it is fixed"},
        {"silent",
         "the desktop's portal did not answer CreateSession within 1 s; kelo's shortcuts do not work until it is "
         "fixed"},
    };
    for (const auto& c : cases) {
        portal->call("SetMode", c.mode);
        auto shortcuts = start();
        ASSERT_TRUE(shortcuts);
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(shortcuts->register_chord("SHIFT+SUPER+SPACE"));
        ASSERT_TRUE(shortcuts->settle(5s)) << c.mode;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 4s) << c.mode;
        EXPECT_TRUE(shortcuts->bound().empty()) << c.mode;
        EXPECT_EQ(shortcuts->problem().value_or(""), c.problem);
        EXPECT_TRUE(shortcuts->is_registered("SHIFT+SUPER+SPACE"));
    }
}

TEST_F(PortalShortcutsTest, AChordTheDesktopLeftUnboundIsNotReportedBound) {
    portal->call("SetMode", "first");
    auto shortcuts = start();
    ASSERT_TRUE(shortcuts);
    ASSERT_TRUE(shortcuts->register_chord("SHIFT+SUPER+SPACE"));
    ASSERT_TRUE(shortcuts->register_chord("CTRL+SUPER+V"));
    ASSERT_TRUE(shortcuts->settle(5s));
    EXPECT_EQ(shortcuts->bound(), (std::vector<std::string>{"SHIFT+SUPER+SPACE"}));
}

TEST_F(PortalShortcutsTest, APortalThatLeavesTheBusTurnsTheShortcutsOffAndSaysSo) {
    auto shortcuts = start();
    ASSERT_TRUE(shortcuts);
    ASSERT_TRUE(shortcuts->register_chord("SHIFT+SUPER+SPACE"));
    ASSERT_TRUE(shortcuts->settle(5s));
    ASSERT_EQ(shortcuts->bound().size(), 1u);
    portal->quit();
    ASSERT_TRUE(wait_until([&] { return shortcuts->problem().has_value(); }, 5s));
    EXPECT_EQ(*shortcuts->problem(),
              "the desktop's portal left the session bus; kelo's shortcuts are off until kelo starts again");
    EXPECT_TRUE(shortcuts->bound().empty());
    EXPECT_FALSE(shortcuts->register_chord("CTRL+SUPER+V"));
    EXPECT_FALSE(PortalGlobalShortcuts::available(options));
}

TEST(PortalShortcutsWithoutPortal, ABusWithoutAPortalHasNone) {
    const std::string config = testing::isolated_bus_config();
    testing::PrivateSessionBus bus{config};
    ASSERT_FALSE(bus.address().empty());
    PortalShortcutOptions options;
    options.bus_address = bus.address();
    options.answer = 1000ms;
    EXPECT_FALSE(PortalGlobalShortcuts::available(options));
    std::filesystem::remove(config);
}

}  // namespace
}  // namespace kelo::platform
