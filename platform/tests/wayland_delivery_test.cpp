// Delivery on a real headless Wayland compositor (see support/wayland_compositor.h):
// the clipboard read and served through data control, pasting into a focused
// native window through the virtual keyboard, the user's clipboard served
// again afterwards, a client that takes the clipboard during the paste kept,
// our own window found in front, the paste keystroke through the desktop
// portal's keyboard where the virtual keyboard is not used, the portal's
// clipboard with its keyboard where data control is not used either (and
// that portal refusing, silent or gone, not taking a serving, or telling of a
// copy only after kelo served), a clipboard that could not be read
// left untouched, and no compositor at all.
#include "platform/linux/wayland/wayland_delivery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/fake/fake_delivery.h"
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

// A compositor without data control or a virtual keyboard (as GNOME's):
// the stand-in portal types and owns the clipboard through the compositor
// of its own, as a real portal does.
class PortalClipboardTest : public WaylandDeliveryTest {
protected:
    void SetUp() override {
        WaylandDeliveryTest::SetUp();
        ASSERT_FALSE(bus_.address().empty());
        portal_ = std::make_unique<testing::TestPortal>(
            bus_.address(), std::string(KELO_BINARY_DIR) + "/platform/platform_wayland_test_keyboard",
            compositor().client_vars(),
            std::string(KELO_BINARY_DIR) + "/platform/platform_wayland_test_selection");
        ASSERT_TRUE(portal_->ready());
        WaylandOptions bare;
        bare.display = compositor().display();
        bare.ignore_virtual_keyboard = true;
        bare.ignore_data_control = true;
        bare_ = std::make_shared<WaylandSession>(bare);
        const auto a = bare_->abilities();
        ASSERT_FALSE(a.data_control);
        ASSERT_FALSE(a.virtual_keyboard);
        options_.bus_address = bus_.address();
        options_.answer = 1000ms;
        options_.clipboard = true;
        options_.token_file =
            std::filesystem::temp_directory_path() / ("kelo-portal-clip-token-" + std::to_string(getpid()));
    }
    void TearDown() override {
        keys_.reset();
        portal_.reset();
        std::filesystem::remove(options_.token_file);
        std::filesystem::remove(config_);
    }

    // The portal's session, allowed by the user; none when the desktop did not allow it.
    void allow() {
        auto started = PortalRemoteDesktop::start(options_);
        ASSERT_TRUE(started) << started.error();
        keys_ = std::move(*started);
        ASSERT_TRUE(keys_->offers_clipboard());
        keys_->ask();
        ASSERT_TRUE(keys_->settle(5s));
    }

    WaylandPasteInjector injector() { return WaylandPasteInjector(bare_, keys_, keys_); }

    const std::string config_ = testing::isolated_bus_config();
    testing::PrivateSessionBus bus_{config_};
    std::unique_ptr<testing::TestPortal> portal_;
    std::shared_ptr<WaylandSession> bare_;
    RemoteDesktopOptions options_;
    std::shared_ptr<PortalRemoteDesktop> keys_;
};

TEST_F(PortalClipboardTest, ThePortalsClipboardIsReadAndServedAndAPasteGivesTheUsersClipboardBack) {
    ASSERT_TRUE(compositor().copy("from another app"));
    allow();
    ASSERT_EQ(keys_->consent(), KeyboardConsent::ready) << keys_->unavailable().value_or("");
    EXPECT_EQ(portal_->call("Dialogs"), "(uint32 1,)\n");
    EXPECT_FALSE(injector().lacks_post_event_access());

    // What the clipboard holds comes with the session, and each change after it.
    WaylandClipboard clipboard(bare_, keys_);
    auto read = [&] {
        auto t = clipboard.read_text();
        return t ? t->value_or("") : "error: " + t.error().display();
    };
    EXPECT_TRUE(wait_until([&] { return read() == "from another app"; })) << read();
    const std::string html = "<b>the user's</b> clipboard";
    ASSERT_TRUE(compositor().copy(html, "text/html"));
    const std::string types = compositor().types();
    ASSERT_TRUE(wait_until([&] {
        auto told = keys_->clipboard_types();
        std::string joined;
        for (const auto& t : told.value_or(std::vector<std::string>{})) joined += t + "\n";
        return joined == types;
    })) << types;
    EXPECT_EQ(read(), html);

    WaylandTestWindow window(kWindowId);
    ASSERT_TRUE(window.wait_active());
    auto pasted = injector().paste(kTranscript);
    ASSERT_TRUE(pasted) << pasted.error().display();
    EXPECT_TRUE(wait_until([&] { return window.text() == kTranscript; }, 5s)) << window.text();
    EXPECT_EQ(compositor().paste("text/html"), std::optional<std::string>(html));
    EXPECT_EQ(compositor().types(), types);
    // Kelo served the transcript and then the user's copy over the portal's pipes.
    EXPECT_NE(portal_->call("Transfers"), "(uint32 0,)\n");

    ASSERT_TRUE(clipboard.write_text("copied by kelo"));
    EXPECT_EQ(compositor().paste(), std::optional<std::string>("copied by kelo"));
    EXPECT_EQ(read(), "copied by kelo");

    // The kept permission brings the clipboard back with the keyboard on the next start, without a dialog.
    keys_.reset();
    auto again = PortalRemoteDesktop::start(options_);
    ASSERT_TRUE(again) << again.error();
    std::shared_ptr<PortalRemoteDesktop> restored = std::move(*again);
    ASSERT_TRUE(restored->settle(5s));
    EXPECT_FALSE(restored->clipboard_unavailable()) << restored->clipboard_unavailable().value_or("");
    EXPECT_EQ(portal_->call("Dialogs"), "(uint32 1,)\n");
    ASSERT_TRUE(WaylandClipboard(bare_, restored).write_text("after a restart"));
    EXPECT_EQ(compositor().paste(), std::optional<std::string>("after a restart"));
}

TEST_F(PortalClipboardTest, AClientThatTakesThePortalsClipboardDuringThePasteKeepsIt) {
    ASSERT_TRUE(compositor().copy("the user's"));
    allow();
    ASSERT_TRUE(wait_until([&] { return keys_->clipboard_types().has_value(); }));
    WaylandTestWindow window(kWindowId, "copied by the window");
    ASSERT_TRUE(window.wait_active());
    ASSERT_TRUE(injector().paste(kTranscript));
    EXPECT_TRUE(wait_until([&] { return window.text() == kTranscript; }, 5s)) << window.text();
    EXPECT_EQ(compositor().paste(), std::optional<std::string>("copied by the window"));
}

TEST_F(PortalClipboardTest, AServingThePortalDoesNotTakeKeepsThePreviousOneAndCountsNoChange) {
    allow();
    ASSERT_EQ(keys_->consent(), KeyboardConsent::ready) << keys_->unavailable().value_or("");
    WaylandClipboard clipboard(bare_, keys_);
    ASSERT_TRUE(clipboard.write_text("copied by kelo"));
    ASSERT_EQ(compositor().paste(), std::optional<std::string>("copied by kelo"));

    // A portal that never answers SetSelection, and one that answers it with an error.
    for (const char* mode : {"silent", "failing"}) {
        SCOPED_TRACE(mode);
        const auto before = keys_->clipboard_changes();
        portal_->call("SetClipboardMode", mode);
        EXPECT_FALSE(keys_->serve_clipboard(
            std::make_shared<const ClipboardContents>(ClipboardContents{{"text/plain", "never offered"}})));
        EXPECT_EQ(keys_->clipboard_changes(), before);
        portal_->call("SetClipboardMode", "grant");
        EXPECT_EQ(compositor().paste(), std::optional<std::string>("copied by kelo"));
        EXPECT_EQ(keys_->clipboard_changes(), before);
    }
}

// The desktop tells of a copy just before kelo serves, and kelo handles that
// news only after its serving began (its portal thread was busy): kelo still
// serves its own offer, and a later serving the desktop does not take gives
// back that offer, not nothing and not the refused one.
TEST_F(PortalClipboardTest, AChangeOfHandsToldBeforeAServingButHandledAfterItKeepsWhatKeloOffers) {
    options_.answer = 3000ms;
    allow();
    ASSERT_EQ(keys_->consent(), KeyboardConsent::ready) << keys_->unavailable().value_or("");
    ASSERT_TRUE(wait_until([&] { return keys_->clipboard_types().has_value(); }));
    auto held = [&] { return portal_->call("Held"); };
    WaylandClipboard clipboard(bare_, keys_);

    // `serve` makes `servings` while the portal thread waits on a key press
    // the desktop holds, after another client copied: the news of that copy
    // waits too, and comes once the desktop lets the keys go.
    // Kelo's servings were counted as asked for; the copy their offers
    // replaced is no change of hands and never counts.
    std::uint64_t before = 0;
    auto with_news_held = [&](const std::function<void()>& serve) {
        const std::string none_held = held();
        portal_->call("HoldKeys", "true");
        std::jthread typing([&] { (void)keys_->press_paste(); });
        ASSERT_TRUE(wait_until([&] { return held() != none_held; }));
        const std::string told = portal_->call("OwnerChanges");
        ASSERT_TRUE(compositor().copy("copied just before"));
        ASSERT_TRUE(wait_until([&] { return portal_->call("OwnerChanges") != told; }));
        before = keys_->clipboard_changes();
        serve();
        portal_->call("HoldKeys", "false");
    };

    with_news_held([&] { ASSERT_TRUE(clipboard.write_text("copied by kelo")); });
    EXPECT_EQ(compositor().paste(), std::optional<std::string>("copied by kelo"));
    EXPECT_EQ(keys_->clipboard_changes(), before + 1);

    std::jthread refused;
    with_news_held([&] {
        ASSERT_TRUE(clipboard.write_text("copied by kelo again"));
        portal_->call("SetClipboardMode", "silent");
        const std::string keys_held = held();
        refused = std::jthread([&] {
            EXPECT_FALSE(keys_->serve_clipboard(std::make_shared<const ClipboardContents>(
                ClipboardContents{{"text/plain;charset=utf-8", "never offered"}})));
        });
        // The news comes while the desktop has not answered the refused serving.
        ASSERT_TRUE(wait_until([&] { return held() != keys_held; }));
    });
    if (refused.joinable()) refused.join();
    portal_->call("SetClipboardMode", "grant");
    EXPECT_EQ(compositor().paste(), std::optional<std::string>("copied by kelo again"));
    EXPECT_EQ(keys_->clipboard_changes(), before + 1);
}

// The user copies while the desktop is busy, and kelo hears of it only
// after the paste served the transcript: the transcript replaced that copy,
// so the paste gives it back rather than leaving the transcript there.
TEST_F(PortalClipboardTest, ACopyHeardOfOnlyAfterThePastesServingIsGivenBack) {
    options_.answer = 3000ms;
    ASSERT_TRUE(compositor().copy("the user's first copy"));
    allow();
    ASSERT_EQ(keys_->consent(), KeyboardConsent::ready) << keys_->unavailable().value_or("");
    ASSERT_TRUE(wait_until([&] { return keys_->clipboard_types().has_value(); }));

    const std::string none_held = portal_->call("Held");
    portal_->call("HoldKeys", "true");
    std::jthread typing([&] { (void)keys_->press_paste(); });
    ASSERT_TRUE(wait_until([&] { return portal_->call("Held") != none_held; }));
    std::string told = portal_->call("OwnerChanges");
    ASSERT_TRUE(compositor().copy("the user's copy"));
    ASSERT_TRUE(wait_until([&] { return portal_->call("OwnerChanges") != told; }));
    told = portal_->call("OwnerChanges");
    std::optional<Expected<void, CoreError>> pasted;
    std::jthread pasting([&] { pasted = injector().paste(kTranscript); });
    // The desk holds the transcript: the desktop told that too, after the copy.
    ASSERT_TRUE(wait_until([&] { return portal_->call("OwnerChanges") != told; }));
    portal_->call("HoldKeys", "false");
    pasting.join();
    ASSERT_TRUE(pasted);
    ASSERT_TRUE(*pasted) << pasted->error().display();
    EXPECT_EQ(compositor().paste(), std::optional<std::string>("the user's copy"));
}

// Once another client took the clipboard, kelo keeps nothing it served: a
// request that crossed the change of hands gets no bytes.
TEST_F(PortalClipboardTest, WhatKeloServedIsForgottenOnceAnotherClientTakesTheClipboard) {
    allow();
    ASSERT_EQ(keys_->consent(), KeyboardConsent::ready) << keys_->unavailable().value_or("");
    WaylandClipboard clipboard(bare_, keys_);
    auto ask = [&] {
        portal_->call("AskSession", "text/plain;charset=utf-8");
        std::string asked;
        EXPECT_TRUE(wait_until([&] {
            asked = portal_->call("Asked");
            return asked != "('',)\n";
        }));
        return asked;
    };
    ASSERT_TRUE(clipboard.write_text("a password"));
    ASSERT_EQ(compositor().paste(), std::optional<std::string>("a password"));
    EXPECT_EQ(ask(), "('bytes:a password',)\n");

    const auto before = keys_->clipboard_changes();
    ASSERT_TRUE(compositor().copy("another app's"));
    ASSERT_TRUE(wait_until([&] { return keys_->clipboard_changes() != before; }));
    EXPECT_EQ(ask(), "('failed',)\n");
}

TEST_F(PortalClipboardTest, APortalThatRefusesNeverAnswersOrLeavesLeavesNoPasteAndTheCopyFallsBack) {
    struct Case {
        const char* what;
        const char* keyboard_mode;
        const char* clipboard_mode;  // set after the session started
        bool quit;
        const char* said;
    };
    const Case cases[] = {
        {"clipboard refused", "grant", nullptr, false, "did not let kelo use its clipboard"},
        {"consent never answered", "silent", nullptr, false, "did not answer Start"},
        {"clipboard silent", "grant", "silent", false, nullptr},
        {"portal gone", "grant", nullptr, true, "left the session bus"},
    };
    WaylandTestWindow window(kWindowId);
    ASSERT_TRUE(window.wait_active());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!portal_) SetUp();
        ASSERT_TRUE(compositor().copy("the user's"));
        portal_->call("SetKeyboardMode", c.keyboard_mode);
        portal_->call("SetClipboardMode", std::string(c.what) == "clipboard refused" ? "refuse" : "grant");
        options_.consent_answer = 1500ms;
        allow();
        if (c.clipboard_mode) {
            ASSERT_EQ(keys_->consent(), KeyboardConsent::ready);
            portal_->call("SetClipboardMode", c.clipboard_mode);
        }
        if (c.quit) {
            portal_->quit();
            ASSERT_TRUE(wait_until([&] { return keys_->clipboard_unavailable().has_value(); }));
        }
        if (c.said) {
            ASSERT_TRUE(keys_->clipboard_unavailable());
            EXPECT_NE(keys_->clipboard_unavailable()->find(c.said), std::string::npos)
                << *keys_->clipboard_unavailable();
            EXPECT_TRUE(injector().lacks_post_event_access());
        }
        const auto start = std::chrono::steady_clock::now();
        auto pasted = injector().paste(kTranscript);
        ASSERT_FALSE(pasted);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
        if (c.said) {
            EXPECT_NE(pasted.error().display().find(c.said), std::string::npos) << pasted.error().display();
        }

        // The copy goes to the clipboard that stands in (XWayland's, on a real desktop).
        auto fallback = std::make_shared<FakeClipboard>();
        WaylandClipboard clipboard(bare_, keys_, fallback);
        if (c.said) {
            ASSERT_TRUE(clipboard.write_text(kTranscript));
            EXPECT_EQ(fallback->contents(), std::optional<std::string>(kTranscript));
        } else {
            EXPECT_FALSE(clipboard.write_text(kTranscript));
        }
        EXPECT_EQ(window.text(), "");
        if (!c.quit) {
            EXPECT_EQ(compositor().paste(), std::optional<std::string>("the user's"));
        }
        TearDown();
    }
}

// A desktop clipboard whose owner sends only the types in `readable`, and a
// keystroke that types or fails as told; what the paste serves is kept.
class ScriptedClipboard final : public SharedClipboard {
public:
    std::vector<std::string> types;
    ClipboardContents readable;
    std::vector<std::shared_ptr<const ClipboardContents>> served;

    std::optional<std::string> clipboard_unavailable() const override { return std::nullopt; }
    std::uint64_t clipboard_changes() const override { return changes_; }
    std::optional<std::vector<std::string>> clipboard_types() override { return types; }
    std::optional<std::string> read_clipboard(const std::string& type, std::chrono::steady_clock::time_point,
                                              std::size_t) override {
        for (const auto& [t, bytes] : readable)
            if (t == type) return bytes;
        return std::nullopt;
    }
    std::optional<std::uint64_t> serve_clipboard(std::shared_ptr<const ClipboardContents> contents) override {
        served.push_back(std::move(contents));
        return ++changes_;
    }
    // Another client's claim whose news is on its way: it counts once caught up with.
    void claim_unheard() { unheard_ = true; }
    void catch_up() override {
        if (std::exchange(unheard_, false)) ++changes_;
    }

private:
    std::uint64_t changes_ = 0;
    bool unheard_ = false;
};

class ScriptedKeystroke final : public PasteKeystroke {
public:
    bool types = true;
    std::function<void()> on_press;
    std::optional<std::string> unavailable() const override { return std::nullopt; }
    Result<void> press_paste() override {
        if (on_press) on_press();
        if (types) return {};
        return std::unexpected(
            Error(ErrorKind::unavailable, "type the paste keystroke", "the keyboard is gone"));
    }
};

TEST(WaylandBorrowTest, TheUsersClipboardIsServedAgainAsFarAsItCouldBeReadAndNeverEmptied) {
    const ClipboardContents transcript = {{"text/plain;charset=utf-8", kTranscript},
                                          {"text/plain", kTranscript},
                                          {"UTF8_STRING", kTranscript},
                                          {"STRING", kTranscript},
                                          {"TEXT", kTranscript}};
    const ClipboardContents html = {{"text/html", "<b>the user's</b>"}};
    constexpr const char* kUnreadable =
        "text injection failed: could not read a pasteboard item while snapshotting the clipboard";
    constexpr const char* kNoKey = "text injection failed: could not create a key event";
    struct Case {
        const char* what;
        std::vector<std::string> types;
        ClipboardContents readable;
        bool keystroke_types;
        const char* failure;  // none: pasted
        // What the clipboard holds after the paste: its last serving; none
        // served at all when the paste must not touch it.
        bool touched;
        std::optional<ClipboardContents> after;  // none: emptied
    };
    const Case cases[] = {
        {"all read", {"text/html"}, html, true, nullptr, true, html},
        {"one of two read", {"text/html", "image/png"}, html, true, nullptr, true, html},
        {"empty", {}, {}, true, nullptr, true, std::nullopt},
        {"no read answered", {"text/html", "image/png"}, {}, true, kUnreadable, false, {}},
        {"no read answered, keystroke failing", {"text/html"}, {}, false, kUnreadable, false, {}},
        {"all read, keystroke failed", {"text/html"}, html, false, kNoKey, true, html},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto clipboard = std::make_shared<ScriptedClipboard>();
        clipboard->types = c.types;
        clipboard->readable = c.readable;
        auto keystroke = std::make_shared<ScriptedKeystroke>();
        keystroke->types = c.keystroke_types;
        WaylandOptions options;
        options.display = "/nonexistent/wayland-socket";  // the desktop's services need no compositor
        WaylandPasteInjector injector(std::make_shared<WaylandSession>(options), keystroke, clipboard);

        auto pasted = injector.paste(kTranscript);
        EXPECT_EQ(pasted.has_value(), c.failure == nullptr);
        if (!pasted && c.failure) {
            EXPECT_EQ(pasted.error().display(), c.failure);
        }
        if (!c.touched) {
            EXPECT_TRUE(clipboard->served.empty());
            continue;
        }
        ASSERT_FALSE(clipboard->served.empty());
        ASSERT_TRUE(clipboard->served.front());
        EXPECT_EQ(*clipboard->served.front(), transcript);
        const auto& last = clipboard->served.back();
        if (c.after) {
            ASSERT_TRUE(last);
            EXPECT_EQ(*last, *c.after);
        } else {
            EXPECT_FALSE(last);
        }
    }
}

// A claim the clipboard has not told of yet counts when the paste catches up:
// one made before the paste is no change during its snapshot, and one made
// during the paste is not served over.
TEST(WaylandBorrowTest, AClaimStillUnheardOfCountsBeforeTheSnapshotAndBeforeTheLastLook) {
    const ClipboardContents html = {{"text/html", "<b>the user's</b>"}};
    for (const bool before_the_paste : {true, false}) {
        SCOPED_TRACE(before_the_paste ? "claimed before the paste" : "claimed during the paste");
        auto clipboard = std::make_shared<ScriptedClipboard>();
        clipboard->types = {"text/html"};
        clipboard->readable = html;
        auto keystroke = std::make_shared<ScriptedKeystroke>();
        if (before_the_paste)
            clipboard->claim_unheard();
        else
            keystroke->on_press = [&] { clipboard->claim_unheard(); };
        WaylandOptions options;
        options.display = "/nonexistent/wayland-socket";
        WaylandPasteInjector injector(std::make_shared<WaylandSession>(options), keystroke, clipboard);

        auto pasted = injector.paste(kTranscript);
        ASSERT_TRUE(pasted) << pasted.error().display();
        if (before_the_paste) {
            ASSERT_EQ(clipboard->served.size(), 2u);
            ASSERT_TRUE(clipboard->served.back());
            EXPECT_EQ(*clipboard->served.back(), html);
        } else {
            // The transcript alone: the claim keeps the clipboard.
            EXPECT_EQ(clipboard->served.size(), 1u);
        }
    }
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
