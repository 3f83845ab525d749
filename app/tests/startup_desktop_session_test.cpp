// The session kelo runs in and the layer chosen for each desktop service:
// X11 keeps its layers; a Wayland session takes the compositor's protocols
// and the portal, XWayland only where they are missing, and says so.
#include <gtest/gtest.h>

#include "app/startup/desktop_session.h"

namespace kelo::startup {
namespace {

TEST(DesktopSession, TheSessionTypeDecidesAndWithoutItTheWaylandDisplay) {
    struct Case {
        const char* type;
        const char* wayland_display;
        SessionKind kind;
    } cases[] = {
        {"wayland", "wayland-0", SessionKind::wayland},
        {"wayland", "", SessionKind::wayland},
        {"x11", "wayland-0", SessionKind::x11},
        {"", "wayland-0", SessionKind::wayland},
        {"", "", SessionKind::x11},
        {"tty", "", SessionKind::x11},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session_kind(c.type, c.wayland_display), c.kind) << c.type << " / " << c.wayland_display;
}

TEST(DesktopSession, WaylandDeliveryTakesTheCompositorsProtocolsAndFallsBackOnlyWhereTheyAreMissing) {
    struct Case {
        WaylandOffer offer;
        Layer keystrokes, clipboard;
        std::size_t notices;
    } cases[] = {
        // sway, KDE: virtual keyboard and data control.
        {{true, true, true, true, true}, Layer::native, Layer::native, 0},
        // No virtual keyboard, XWayland takes synthetic keys: its selection goes with its keys.
        {{true, true, false, true, true}, Layer::xwayland, Layer::xwayland, 1},
        // Data control but no way to type, no XWayland: copied through data control.
        {{true, true, false, false, false}, Layer::none, Layer::native, 1},
        // GNOME without XWayland keys: the copy goes through XWayland's selection.
        {{true, false, false, false, true}, Layer::none, Layer::xwayland, 1},
        // Nothing at all.
        {{false, false, false, false, false}, Layer::none, Layer::none, 2},
        // No virtual keyboard, the portal's keyboard: it types over data control, before XWayland.
        {{true, true, false, true, true, true}, Layer::portal, Layer::native, 0},
        // The portal's keyboard without data control has no clipboard of its layer to paste.
        {{true, false, false, false, true, true}, Layer::none, Layer::xwayland, 1},
        // GNOME: no data control, the portal lends its clipboard with its keyboard, before XWayland.
        {{true, false, false, true, true, true, true}, Layer::portal, Layer::portal, 0},
        {{true, false, false, false, false, true, true}, Layer::portal, Layer::portal, 0},
        // With data control the portal's clipboard is not needed.
        {{true, true, false, false, false, true, true}, Layer::portal, Layer::native, 0},
        // A virtual keyboard of its own goes first.
        {{true, true, true, false, false, true}, Layer::native, Layer::native, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const DesktopSession s = choose_wayland_delivery(c.offer);
        EXPECT_EQ(s.kind, SessionKind::wayland);
        EXPECT_EQ(layer_name(s.keystrokes), layer_name(c.keystrokes)) << "case " << i;
        EXPECT_EQ(layer_name(s.clipboard), layer_name(c.clipboard)) << "case " << i;
        EXPECT_EQ(s.notices.size(), c.notices) << "case " << i;
        for (const auto& n : s.notices) EXPECT_EQ(n.find("X11 session"), std::string::npos) << n;
    }
}

TEST(DesktopSession, WithoutAShortcutsPortalTheUserIsToldWhatWorks) {
    DesktopSession portal;
    choose_wayland_shortcuts(portal, true, true);
    EXPECT_EQ(portal.shortcuts, Layer::native);
    EXPECT_TRUE(portal.notices.empty());

    DesktopSession xwayland;
    choose_wayland_shortcuts(xwayland, false, true);
    EXPECT_EQ(xwayland.shortcuts, Layer::xwayland);
    ASSERT_EQ(xwayland.notices.size(), 1u);
    EXPECT_NE(xwayland.notices[0].find("only while a window of an X11 application has the focus"),
              std::string::npos);

    DesktopSession none;
    choose_wayland_shortcuts(none, false, false);
    EXPECT_EQ(none.shortcuts, Layer::none);
    ASSERT_EQ(none.notices.size(), 1u);
    EXPECT_NE(none.notices[0].find("Bind a shortcut in the desktop's keyboard settings"), std::string::npos);

    EXPECT_EQ(shortcut_command_hint("/home/me/.local/share/com.fernwick.kelo/kelo.sock"),
              "printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"trigger_dictation\",\"params\":{\"mode\":"
              "\"toggle\"}}\\n' | nc -U -q 1 '/home/me/.local/share/com.fernwick.kelo/kelo.sock'");
}

TEST(DesktopSession, TheStateKeepsEachNoticeOnceAndAsksThePortalsProblemWhenRead) {
    DesktopSessionState state(SessionKind::wayland);
    const DesktopSession delivery = choose_wayland_delivery({true, true, false, true, true});
    state.set_delivery(delivery);
    state.set_delivery(delivery);
    std::optional<std::string> problem;
    DesktopSession shortcuts;
    choose_wayland_shortcuts(shortcuts, true, false);
    state.set_shortcuts(shortcuts, [&] { return problem; });

    DesktopSession now = state.get();
    EXPECT_EQ(now.kind, SessionKind::wayland);
    EXPECT_EQ(now.keystrokes, Layer::xwayland);
    EXPECT_EQ(now.shortcuts, Layer::native);
    EXPECT_EQ(now.notices.size(), 1u);

    problem = "the desktop refused CreateSession";
    now = state.get();
    EXPECT_EQ(now.shortcuts, Layer::none);
    ASSERT_EQ(now.notices.size(), 2u);
    EXPECT_EQ(now.notices[1], "Global shortcuts: the desktop refused CreateSession.");
}

TEST(DesktopSession, APortalKeystrokeNotAllowedYetIsToldAndKeepsItsLayer) {
    DesktopSessionState state(SessionKind::wayland);
    std::optional<std::string> problem = "kelo has not been allowed to press keys on this desktop yet";
    state.set_delivery(choose_wayland_delivery({true, true, false, false, false, true}),
                       [&] { return problem; });
    DesktopSession now = state.get();
    EXPECT_EQ(now.keystrokes, Layer::portal);
    ASSERT_EQ(now.notices.size(), 1u);
    EXPECT_EQ(now.notices[0],
              "Typing at your cursor: kelo has not been allowed to press keys on this desktop yet.");
    problem.reset();
    now = state.get();
    EXPECT_EQ(now.keystrokes, Layer::portal);
    EXPECT_TRUE(now.notices.empty());
}

}  // namespace
}  // namespace kelo::startup
