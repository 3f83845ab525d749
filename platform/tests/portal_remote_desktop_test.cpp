// The paste keystroke through the desktop portal's RemoteDesktop keyboard,
// against the stand-in portal of support/test_portal.py on a private bus:
// consent asked once and kept as a restore token, Ctrl+V as keysyms, and a
// desktop that refuses, never answers, revokes the keyboard or leaves the bus.
#include "platform/linux/portal/portal_remote_desktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "support/private_session_bus.h"
#include "support/test_portal.h"
#include "support/wait_until.h"

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;
using kelo::testing::TestPortal;
using kelo::testing::wait_until;
namespace fs = std::filesystem;

// Ctrl+V as the portal sees it: Control_L and v down, then up in reverse.
constexpr const char* kPasteKeys = "([(65507, uint32 1), (118, 1), (118, 0), (65507, 0)],)";

class PortalRemoteDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        portal = std::make_unique<TestPortal>(bus.address());
        ASSERT_TRUE(portal->ready());
        fs::create_directories(folder);
        options.bus_address = bus.address();
        options.answer = 1000ms;
        options.consent_answer = 1500ms;
        options.token_file = folder / "remote-desktop.token";
    }
    void TearDown() override {
        fs::remove(config);
        fs::remove_all(folder);
    }

    std::unique_ptr<PortalRemoteDesktop> start() {
        auto started = PortalRemoteDesktop::start(options);
        EXPECT_TRUE(started) << (started ? "" : started.error().message());
        return started ? std::move(*started) : nullptr;
    }
    std::string dialogs() const { return portal->call("Dialogs"); }

    std::string config = testing::isolated_bus_config();
    testing::PrivateSessionBus bus{config};
    std::unique_ptr<TestPortal> portal;
    fs::path folder = fs::temp_directory_path() / ("kelo-remote-desktop-" + std::to_string(getpid()));
    RemoteDesktopOptions options;
};

TEST_F(PortalRemoteDesktopTest, TheDesktopAsksOnceAndTheKeptPermissionTypesCtrlVAfterARestart) {
    {
        auto keyboard = start();
        ASSERT_TRUE(keyboard);
        // Nothing is asked before the user is: the first take copies.
        EXPECT_EQ(keyboard->consent(), KeyboardConsent::none);
        ASSERT_TRUE(keyboard->unavailable());
        EXPECT_NE(keyboard->unavailable()->find("not been allowed"), std::string::npos);
        EXPECT_FALSE(keyboard->press_paste());
        EXPECT_EQ(dialogs(), "(uint32 0,)\n");

        keyboard->ask();
        ASSERT_TRUE(keyboard->settle(5s));
        ASSERT_EQ(keyboard->consent(), KeyboardConsent::ready) << keyboard->unavailable().value_or("");
        EXPECT_FALSE(keyboard->unavailable());
        ASSERT_TRUE(keyboard->press_paste());
        EXPECT_EQ(portal->call("Keys"), std::string(kPasteKeys) + "\n");
        // Asking again while allowed shows nothing.
        keyboard->ask();
        EXPECT_EQ(dialogs(), "(uint32 1,)\n");
    }
    ASSERT_TRUE(fs::exists(options.token_file));
    EXPECT_EQ(fs::status(options.token_file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    auto again = start();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->settle(5s));
    EXPECT_EQ(again->consent(), KeyboardConsent::ready) << again->unavailable().value_or("");
    EXPECT_EQ(dialogs(), "(uint32 1,)\n");
    EXPECT_TRUE(again->press_paste());
}

TEST_F(PortalRemoteDesktopTest, ARefusalOrNoAnswerLeavesNoKeystrokeAndSaysWhy) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"refuse", "the desktop refused Start", false},
        {"cancel", "the desktop refused Start (the user cancelled it)", false},
        {"silent", "the desktop's portal did not answer Start within 1 s", true},
    };
    for (const auto& [mode, why, token_kept] : cases) {
        SCOPED_TRACE(mode);
        // A token the desktop no longer honours is dropped with the refusal;
        // a desktop that is slow to answer has not refused it.
        std::ofstream(options.token_file) << "stale-token\n";
        portal->call("SetKeyboardMode", mode);
        auto keyboard = start();
        ASSERT_TRUE(keyboard);
        ASSERT_TRUE(keyboard->settle(5s));
        EXPECT_EQ(keyboard->consent(), KeyboardConsent::refused);
        EXPECT_EQ(keyboard->unavailable().value_or(""), why);
        const auto before = std::chrono::steady_clock::now();
        auto typed = keyboard->press_paste();
        ASSERT_FALSE(typed);
        EXPECT_EQ(typed.error(), Error(ErrorKind::unavailable, why));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
        EXPECT_EQ(fs::exists(options.token_file), token_kept);
        EXPECT_EQ(portal->call("Keys"), "(@a(iu) [],)\n");
        // The user may be asked again, and may say yes this time.
        portal->call("SetKeyboardMode", "grant");
        keyboard->ask();
        ASSERT_TRUE(keyboard->settle(5s));
        EXPECT_EQ(keyboard->consent(), KeyboardConsent::ready);
        fs::remove(options.token_file);
    }
}

TEST_F(PortalRemoteDesktopTest, ARevokedKeyboardOrAVanishedPortalStopsTheKeystroke) {
    auto keyboard = start();
    ASSERT_TRUE(keyboard);
    keyboard->ask();
    ASSERT_TRUE(keyboard->settle(5s));
    ASSERT_EQ(keyboard->consent(), KeyboardConsent::ready);

    portal->call("RevokeKeyboard");
    ASSERT_TRUE(wait_until([&] { return keyboard->consent() == KeyboardConsent::none; }, 5s));
    EXPECT_NE(keyboard->unavailable().value_or("").find("ended kelo's keyboard session"), std::string::npos);
    EXPECT_FALSE(keyboard->press_paste());

    keyboard->ask();
    ASSERT_TRUE(keyboard->settle(5s));
    ASSERT_EQ(keyboard->consent(), KeyboardConsent::ready);
    portal->quit();
    ASSERT_TRUE(wait_until([&] { return keyboard->consent() == KeyboardConsent::refused; }, 5s));
    EXPECT_NE(keyboard->unavailable().value_or("").find("left the session bus"), std::string::npos);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(keyboard->press_paste());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
    // Asking a portal that is gone does nothing.
    keyboard->ask();
    EXPECT_EQ(keyboard->consent(), KeyboardConsent::refused);
    EXPECT_FALSE(PortalRemoteDesktop::available(options));
}

TEST(PortalRemoteDesktopWithoutPortal, ABusWithoutAPortalHasNone) {
    const std::string config = testing::isolated_bus_config();
    testing::PrivateSessionBus bus{config};
    ASSERT_FALSE(bus.address().empty());
    RemoteDesktopOptions options;
    options.bus_address = bus.address();
    options.answer = 1000ms;
    EXPECT_FALSE(PortalRemoteDesktop::available(options));
    std::filesystem::remove(config);
}

}  // namespace
}  // namespace kelo::platform
