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
#include "support/test_portal.h"
#include "support/wait_until.h"

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;
using kelo::testing::TestPortal;
using kelo::testing::wait_until;

// The handler's calls, as the main thread would see them.
struct Seen {
    // Guards events. The handler takes it as well, so it must not be held while the UI queue is
    // being drained.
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

    // Starts the shortcuts and records what their handler receives in `seen`. It returns a value,
    // which gtest's ASSERT macros do not allow, so a failure is noted with EXPECT and reported as
    // null; callers assert on the pointer. The handler refers to the fixture, so the returned
    // object must not outlive the test.
    std::unique_ptr<PortalGlobalShortcuts> start() {
        auto started = PortalGlobalShortcuts::start(ui, options);
        EXPECT_TRUE(started) << (started ? "" : started.error().message());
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
        // The queue is drained before each check, because this thread stands in for the main
        // thread and nobody else runs its jobs.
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

// SUPER becomes LOGO, ENTER becomes Return, and a single letter or a named key such as SPACE goes
// to lower case, while F5 and the other modifiers keep their spelling. The order of the parts is
// unchanged.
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
    // A chord that is already registered is refused, and the refusal does not disturb the first
    // registration: it still appears once in the bound list below.
    EXPECT_FALSE(shortcuts->register_chord("CTRL+SUPER+V"));
    // Registering only notes the chord; the portal is asked afterwards. Settling waits for that
    // exchange to finish, so bound() and the portal's own list can be compared.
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
    // Pressed after the unregistered chord on purpose. If that earlier press still reached the
    // handler, it would be the third event, so finding this chord in third place shows that the
    // other was dropped without having to wait for nothing to happen.
    portal->call("Press", "SHIFT+SUPER+SPACE");
    ASSERT_TRUE(pump_until([&] { return seen.snapshot().size() == 3; }));
    EXPECT_EQ(seen.snapshot()[2].first, "SHIFT+SUPER+SPACE");
}

// Makes three changes, register, register and unregister, and settles after each so that they are
// not bound together. Binding again within the session leaves the count at 1, while one binding
// per session takes a new session for each change and ends at 3.
TEST_F(PortalShortcutsTest, AChordChangeKeepsTheSessionWhereThePortalBindsAgainWithinIt) {
    // "bind": the portal binds again in the same session; "once": it binds
    // once per session, and each change takes a new one.
    const std::pair<const char*, const char*> cases[] = {{"bind", "(uint32 1,)\n"},
                                                         {"once", "(uint32 3,)\n"}};
    for (const auto& [mode, sessions] : cases) {
        SCOPED_TRACE(mode);
        portal.reset();  // the name goes to a fresh portal
        portal = std::make_unique<TestPortal>(bus.address());
        ASSERT_TRUE(portal->ready());
        portal->call("SetMode", mode);
        auto shortcuts = start();
        ASSERT_TRUE(shortcuts);
        ASSERT_TRUE(shortcuts->register_chord("SHIFT+SUPER+SPACE"));
        ASSERT_TRUE(shortcuts->settle(5s));
        ASSERT_TRUE(shortcuts->register_chord("CTRL+SUPER+V"));
        ASSERT_TRUE(shortcuts->settle(5s));
        ASSERT_TRUE(shortcuts->unregister_chord("SHIFT+SUPER+SPACE"));
        ASSERT_TRUE(shortcuts->settle(5s));
        EXPECT_EQ(shortcuts->bound(), (std::vector<std::string>{"CTRL+SUPER+V"}));
        EXPECT_FALSE(shortcuts->problem()) << shortcuts->problem().value_or("");
        EXPECT_EQ(portal->call("Sessions"), sessions);
        portal->call("Press", "CTRL+SUPER+V");
        ASSERT_TRUE(pump_until([&] { return !seen.snapshot().empty(); }));
        EXPECT_EQ(seen.snapshot().back().first, "CTRL+SUPER+V");
        // Empties the record so the next mode does not find this one's press. The lock is declared
        // after `shortcuts`, so it is released before they are destroyed.
        std::lock_guard lock(seen.mu);
        seen.events.clear();
    }
}

TEST_F(PortalShortcutsTest, TheDesktopsOwnDialogOpensWhereItHasOneAndTheKeysItGivesAreFollowed) {
    {
        auto old = start();
        ASSERT_TRUE(old);
        ASSERT_TRUE(old->register_chord("SHIFT+SUPER+SPACE"));
        ASSERT_TRUE(old->settle(5s));
        // Until the version is raised below, the portal offers no dialog, and configure() has to
        // say so with an error the user can read.
        EXPECT_FALSE(old->can_configure());
        auto refused = old->configure();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  Error(ErrorKind::unsupported,
                        "this desktop's shortcuts portal has no dialog of its own to change the keys"));
    }
    // Set before the next start(), so the new object meets a portal that has the dialog.
    portal->call("SetShortcutsVersion", "2");
    auto shortcuts = start();
    ASSERT_TRUE(shortcuts);
    EXPECT_FALSE(shortcuts->configure());  // nothing bound yet
    ASSERT_TRUE(shortcuts->register_chord("SHIFT+SUPER+SPACE"));
    ASSERT_TRUE(shortcuts->register_chord("CTRL+SUPER+V"));
    ASSERT_TRUE(shortcuts->settle(5s));
    using Triggers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(shortcuts->triggers(),
              (Triggers{{"SHIFT+SUPER+SPACE", "SHIFT+LOGO+space"}, {"CTRL+SUPER+V", "CTRL+LOGO+v"}}));
    ASSERT_TRUE(shortcuts->configure());
    ASSERT_TRUE(wait_until([&] { return portal->call("Configured") == "(uint32 1,)\n"; }, 5s));
    // The user picks other keys in that dialog.
    portal->call("ChangeTrigger", "CTRL+SUPER+V", "Ctrl+Alt+D");
    // The change arrives as a signal from the portal, so it has to be waited for. CTRL+SUPER+V was
    // registered second, which makes it the last trigger.
    ASSERT_TRUE(wait_until([&] { return shortcuts->triggers().back().second == "Ctrl+Alt+D"; }, 5s));
    EXPECT_EQ(shortcuts->triggers(),
              (Triggers{{"SHIFT+SUPER+SPACE", "SHIFT+LOGO+space"}, {"CTRL+SUPER+V", "Ctrl+Alt+D"}}));
    // One session belongs to `old` and one to `shortcuts`. Neither opening the dialog nor the
    // changed key has cost another.
    EXPECT_EQ(portal->call("Sessions"), "(uint32 2,)\n");
}

TEST_F(PortalShortcutsTest, EscIsLentForATakeWithinTheSessionAndNeverCostsANewOne) {
    {
        auto shortcuts = start();
        ASSERT_TRUE(shortcuts);
        ASSERT_TRUE(shortcuts->register_chord("SHIFT+SUPER+SPACE"));
        ASSERT_TRUE(shortcuts->settle(5s));
        ASSERT_TRUE(shortcuts->register_chord("ESCAPE"));
        ASSERT_TRUE(shortcuts->settle(5s));
        EXPECT_EQ(shortcuts->bound(), (std::vector<std::string>{"SHIFT+SUPER+SPACE", "ESCAPE"}));
        portal->call("Press", "ESCAPE");
        ASSERT_TRUE(pump_until([&] { return !seen.snapshot().empty(); }));
        EXPECT_EQ(seen.snapshot()[0], std::make_pair(std::string("ESCAPE"), ShortcutEvent::pressed));
        ASSERT_TRUE(shortcuts->unregister_chord("ESCAPE"));
        ASSERT_TRUE(shortcuts->settle(5s));
        EXPECT_EQ(shortcuts->bound(), (std::vector<std::string>{"SHIFT+SUPER+SPACE"}));
        EXPECT_EQ(portal->call("Sessions"), "(uint32 1,)\n");
        EXPECT_FALSE(shortcuts->key_alone_problem());
    }
    // A portal that binds once per session: Esc stays with the applications,
    // the chords keep their session, and the user is told why.
    portal->call("SetMode", "once");
    auto shortcuts = start();
    ASSERT_TRUE(shortcuts);
    ASSERT_TRUE(shortcuts->register_chord("SHIFT+SUPER+SPACE"));
    ASSERT_TRUE(shortcuts->settle(5s));
    // This first registration is accepted because the portal's limit shows only when the binding
    // is tried. Settling then leaves ESCAPE unbound and sets key_alone_problem(), while problem()
    // stays empty since the ordinary chord still works.
    ASSERT_TRUE(shortcuts->register_chord("ESCAPE"));
    ASSERT_TRUE(shortcuts->settle(5s));
    EXPECT_EQ(shortcuts->bound(), (std::vector<std::string>{"SHIFT+SUPER+SPACE"}));
    EXPECT_FALSE(shortcuts->problem()) << shortcuts->problem().value_or("");
    ASSERT_TRUE(shortcuts->key_alone_problem());
    ASSERT_TRUE(shortcuts->unregister_chord("ESCAPE"));
    ASSERT_TRUE(shortcuts->settle(5s));
    // The limit is now known, so the key is refused at once with the same text, without asking the
    // portal again.
    auto again = shortcuts->register_chord("ESCAPE");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), Error(ErrorKind::unsupported, *shortcuts->key_alone_problem()));
    EXPECT_EQ(shortcuts->bound(), (std::vector<std::string>{"SHIFT+SUPER+SPACE"}));
    // The first portal's session and this one: Esc made none of its own.
    EXPECT_EQ(portal->call("Sessions"), "(uint32 2,)\n");
    portal->call("Press", "SHIFT+SUPER+SPACE");
    // The ESCAPE press from the first half is still recorded, so this press is the second event,
    // at index 1.
    ASSERT_TRUE(pump_until([&] { return seen.snapshot().size() == 2; }));
    EXPECT_EQ(seen.snapshot()[1].first, "SHIFT+SUPER+SPACE");
}

// Settling succeeds even though nothing was bound: it means the attempt is over, and problem()
// tells how it went. The chord stays registered either way.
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
        // Leaves room above the 1.5 s limit but stays under the 5 s given to settle(), so an
        // answer that came only from settle() running out would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 4s) << c.mode;
        EXPECT_TRUE(shortcuts->bound().empty()) << c.mode;
        EXPECT_EQ(shortcuts->problem().value_or(""), c.problem);
        EXPECT_TRUE(shortcuts->is_registered("SHIFT+SUPER+SPACE"));
    }
}

// In this mode the portal accepts the request but binds just the first of the two chords. bound()
// has to follow the portal's answer and not the list that was asked for.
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
    // Waits without draining the UI queue, so the loss has to show in problem() even when the main
    // thread runs no jobs. After it, new chords are refused instead of being kept for a portal
    // that has gone.
    ASSERT_TRUE(wait_until([&] { return shortcuts->problem().has_value(); }, 5s));
    EXPECT_EQ(*shortcuts->problem(),
              "the desktop's portal left the session bus; kelo's shortcuts are off until kelo starts again");
    EXPECT_TRUE(shortcuts->bound().empty());
    EXPECT_FALSE(shortcuts->register_chord("CTRL+SUPER+V"));
    EXPECT_FALSE(PortalGlobalShortcuts::available(options));
}

// Uses plain TEST and builds its own bus, because the fixture's SetUp would put a portal on it.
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
