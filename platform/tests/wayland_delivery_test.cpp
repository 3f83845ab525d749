// Delivery on a real headless Wayland compositor (see support/wayland_compositor.h):
// the clipboard read and served through data control, pasting into a focused
// native window through the virtual keyboard, the user's clipboard served
// again afterwards, a client that takes the clipboard during the paste kept,
// our own window found in front, the paste keystroke through the desktop
// portal's keyboard where the virtual keyboard is not used, and no compositor
// at all.
#include "platform/linux/wayland/wayland_delivery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/portal/portal_remote_desktop.h"
#include "support/private_session_bus.h"
#include "support/test_portal.h"
#include "support/wait_until.h"
#include "support/wayland_compositor.h"

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;
using kelo::testing::wait_until;
using kelo::testing::WaylandTestCompositor;
using kelo::testing::WaylandTestWindow;

constexpr const char* kTranscript = "héllo wörld ✓";
constexpr const char* kWindowId = "org.kelo.TestWindow";

class WaylandDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& c = WaylandTestCompositor::get();
        ASSERT_TRUE(c.ok()) << c.problem();
        ASSERT_TRUE(c.clear());
        WaylandOptions options;
        options.display = c.display();
        options.app_id = kWindowId;
        session_ = std::make_shared<WaylandSession>(options);
        // The seat has a keyboard only once our virtual keyboard exists, and
        // a window gets the focus only from a seat with a keyboard.
        const auto a = session_->abilities();
        ASSERT_TRUE(a.connected) << a.unavailable;
    }

    WaylandTestCompositor& compositor() { return WaylandTestCompositor::get(); }

    std::shared_ptr<WaylandSession> session_;
};

TEST_F(WaylandDeliveryTest, TheCompositorOffersEveryProtocolDeliveryUses) {
    const auto a = session_->abilities();
    EXPECT_TRUE(a.data_control);
    EXPECT_TRUE(a.virtual_keyboard);
    EXPECT_TRUE(a.toplevels);
    EXPECT_FALSE(WaylandPasteInjector(session_).lacks_post_event_access());
}

TEST_F(WaylandDeliveryTest, ClipboardTextIsReadAndServedToOtherClients) {
    WaylandClipboard clipboard(session_);
    auto empty = clipboard.read_text();
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_FALSE(empty->has_value());

    ASSERT_TRUE(compositor().copy("from another app"));
    ASSERT_TRUE(wait_until([&] {
        auto t = clipboard.read_text();
        return t && *t == std::optional<std::string>("from another app");
    }));

    ASSERT_TRUE(clipboard.write_text(kTranscript));
    EXPECT_EQ(compositor().paste(), std::optional<std::string>(kTranscript));
    EXPECT_EQ(compositor().paste("UTF8_STRING"), std::optional<std::string>(kTranscript));
    auto back = clipboard.read_text();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::optional<std::string>(kTranscript));

    // An image only: no text to read.
    ASSERT_TRUE(compositor().copy("\x89PNG\r\n", "image/png"));
    ASSERT_TRUE(wait_until([&] { return compositor().types().find("image/png") != std::string::npos; }));
    auto image = clipboard.read_text();
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->has_value());
}

TEST_F(WaylandDeliveryTest, PasteLandsInTheFocusedWindowAndTheUserClipboardComesBack) {
    const std::string html = "<b>the user's</b> clipboard";
    ASSERT_TRUE(compositor().copy(html, "text/html"));
    const std::string types = compositor().types();
    ASSERT_NE(types.find("text/html"), std::string::npos) << types;
    WaylandTestWindow window(kWindowId);
    ASSERT_TRUE(window.wait_active());

    WaylandPasteInjector injector(session_);
    auto pasted = injector.paste(kTranscript);
    ASSERT_TRUE(pasted) << pasted.error().display();
    EXPECT_TRUE(wait_until([&] { return window.text() == kTranscript; }, 5s)) << window.text();
    EXPECT_EQ(compositor().paste("text/html"), std::optional<std::string>(html));
    EXPECT_EQ(compositor().types(), types);
    EXPECT_EQ(compositor().paste(), std::optional<std::string>(html));
}

TEST_F(WaylandDeliveryTest, AnEmptyClipboardIsEmptyAgainAfterAPaste) {
    WaylandTestWindow window(kWindowId);
    ASSERT_TRUE(window.wait_active());
    WaylandPasteInjector injector(session_);
    ASSERT_TRUE(injector.paste("short"));
    EXPECT_TRUE(wait_until([&] { return window.text() == "short"; }, 5s)) << window.text();
    EXPECT_EQ(compositor().types(), "");
    auto now = WaylandClipboard(session_).read_text();
    ASSERT_TRUE(now);
    EXPECT_FALSE(now->has_value());
}

TEST_F(WaylandDeliveryTest, AClientThatTakesTheClipboardDuringThePasteKeepsIt) {
    ASSERT_TRUE(compositor().copy("the user's"));
    WaylandTestWindow window(kWindowId, "copied by the window");
    ASSERT_TRUE(window.wait_active());
    WaylandPasteInjector injector(session_);
    ASSERT_TRUE(injector.paste(kTranscript));
    EXPECT_TRUE(wait_until([&] { return window.text() == kTranscript; }, 5s)) << window.text();
    EXPECT_EQ(compositor().paste(), std::optional<std::string>("copied by the window"));
}

TEST_F(WaylandDeliveryTest, OurOwnWindowInFrontIsTold) {
    WaylandTestWindow window(kWindowId);
    ASSERT_TRUE(window.wait_active());
    EXPECT_TRUE(wait_until([&] { return WaylandFocusProbe(session_).own_app_frontmost(); }, 5s));

    WaylandOptions other;
    other.display = compositor().display();
    other.app_id = "org.kelo.SomeoneElse";
    EXPECT_FALSE(WaylandFocusProbe(std::make_shared<WaylandSession>(other)).own_app_frontmost());
}

TEST_F(WaylandDeliveryTest, WithoutTheVirtualKeyboardThePortalsKeyboardPastesOnceTheUserAllowedIt) {
    const std::string config = testing::isolated_bus_config();
    testing::PrivateSessionBus bus{config};
    ASSERT_FALSE(bus.address().empty());
    // The portal types through a keyboard of the compositor's own, as a real one does.
    testing::TestPortal portal(bus.address(),
                               std::string(KELO_BINARY_DIR) + "/platform/platform_wayland_test_keyboard",
                               compositor().client_vars());
    ASSERT_TRUE(portal.ready());
    WaylandOptions bare;
    bare.display = compositor().display();
    bare.ignore_virtual_keyboard = true;
    auto session = std::make_shared<WaylandSession>(bare);
    ASSERT_FALSE(session->abilities().virtual_keyboard);
    EXPECT_TRUE(WaylandPasteInjector(session).lacks_post_event_access());

    RemoteDesktopOptions options;
    options.bus_address = bus.address();
    options.answer = 1000ms;
    options.token_file =
        std::filesystem::temp_directory_path() / ("kelo-wayland-token-" + std::to_string(getpid()));
    auto keyboard = PortalRemoteDesktop::start(options);
    ASSERT_TRUE(keyboard) << keyboard.error();
    std::shared_ptr<PortalRemoteDesktop> keys = std::move(*keyboard);
    WaylandPasteInjector injector(session, keys);
    ASSERT_TRUE(compositor().copy("the user's"));
    WaylandTestWindow window(kWindowId);
    ASSERT_TRUE(window.wait_active());

    // Not allowed yet: no paste, and the clipboard is the user's still.
    EXPECT_TRUE(injector.lacks_post_event_access());
    auto refused = injector.paste(kTranscript);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("not been allowed"), std::string::npos)
        << refused.error().display();
    EXPECT_EQ(compositor().paste(), std::optional<std::string>("the user's"));

    keys->ask();
    ASSERT_TRUE(keys->settle(5s));
    EXPECT_FALSE(injector.lacks_post_event_access());
    auto pasted = injector.paste(kTranscript);
    ASSERT_TRUE(pasted) << pasted.error().display();
    EXPECT_TRUE(wait_until([&] { return window.text() == kTranscript; }, 5s)) << window.text();
    EXPECT_EQ(compositor().paste(), std::optional<std::string>("the user's"));
    std::filesystem::remove(options.token_file);
    std::filesystem::remove(config);
}

TEST(WaylandWithoutCompositorTest, EveryPortAnswersAtOnceWithTheReason) {
    WaylandOptions options;
    options.display = "/nonexistent/wayland-socket";
    auto session = std::make_shared<WaylandSession>(options);
    const auto start = std::chrono::steady_clock::now();
    WaylandPasteInjector injector(session);
    EXPECT_TRUE(injector.lacks_post_event_access());
    auto pasted = injector.paste(kTranscript);
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().display(),
              "text injection failed: the paste keystroke cannot be typed: cannot connect to the Wayland "
              "compositor \"/nonexistent/wayland-socket\"");
    auto read = WaylandClipboard(session).read_text();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(),
              "clipboard access failed: open system pasteboard: cannot connect to the Wayland compositor "
              "\"/nonexistent/wayland-socket\"");
    EXPECT_FALSE(WaylandClipboard(session).write_text("x"));
    EXPECT_FALSE(WaylandFocusProbe(session).own_app_frontmost());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace kelo::platform
