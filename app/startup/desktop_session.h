// Which desktop session kelo runs in, and which layer serves each desktop
// service there. An X11 session keeps the X11 layers. A Wayland session
// takes the compositor's own protocols and portals; where it has none for a
// service, XWayland serves it as far as it can (it reaches only XWayland
// windows) and the user is told, and where neither is there the service is
// missing and the user is told what works instead. Chosen once, when the
// delivery ports are made; the record is registered as a shared state that
// the setup and settings pages ask about.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/error.h"

namespace kelo::startup {

enum class SessionKind { x11, wayland };

// XDG_SESSION_TYPE decides; without it, a WAYLAND_DISPLAY makes a Wayland session.
SessionKind session_kind(std::string_view xdg_session_type, std::string_view wayland_display);
SessionKind session_kind_from_environment();
std::string_view session_name(SessionKind kind);

// What serves a service: the session's own layer, the desktop portal (on
// behalf of the compositor, once the user allowed it), XWayland in its
// place, or nothing.
enum class Layer { native, portal, xwayland, none };
std::string_view layer_name(Layer layer);

// What a Wayland session was found to offer.
struct WaylandOffer {
    bool compositor = false;        // a compositor answered
    bool data_control = false;      // its clipboard protocol
    bool virtual_keyboard = false;  // its virtual keyboard
    bool xwayland_keys = false;     // an XWayland display that takes synthetic keys
    bool xwayland_clipboard = false;
    bool portal_keyboard = false;   // the desktop portal's remote-desktop keyboard
    bool portal_clipboard = false;  // its clipboard, in the same session as the keyboard
};

struct DesktopSession {
    SessionKind kind = SessionKind::x11;
    Layer keystrokes = Layer::native;
    Layer clipboard = Layer::native;
    Layer shortcuts = Layer::native;
    // What the user is told about the layers in place (a fallback, or a missing service).
    std::vector<std::string> notices;
    // Where the desktop's portal binds the chords: each bound chord with the
    // desktop's description of its keys, and whether the desktop has a
    // dialog of its own for changing them.
    std::vector<std::pair<std::string, std::string>> shortcut_triggers;
    bool shortcut_dialog = false;
};

// What the shortcuts portal tells and does, as the session state asks it.
struct ShortcutPortalHooks {
    std::function<std::vector<std::pair<std::string, std::string>>()> triggers;
    std::function<bool()> has_dialog;
    std::function<Result<void>()> open_dialog;
    // Why Esc cannot cancel a take here; none where it can.
    std::function<std::optional<std::string>()> cancel_problem;
};

// The shared state: the session as the layers were chosen, filled in as the
// delivery ports and the shortcut service are made. Each notice is logged
// once when it is added.
class DesktopSessionState {
public:
    explicit DesktopSessionState(SessionKind kind) { session_.kind = kind; }
    DesktopSession get() const;
    // The delivery layers (and their notices) of `chosen`; `problem` tells,
    // when asked, why a portal keystroke cannot be typed now (none: it can).
    void set_delivery(const DesktopSession& chosen, std::function<std::optional<std::string>()> problem = {});
    // The shortcut layer of `chosen` and its notices; `problem` tells, when
    // asked, why the chosen layer's chords do not fire now (none: they do).
    void set_shortcuts(const DesktopSession& chosen, std::function<std::optional<std::string>()> problem = {},
                       ShortcutPortalHooks portal = {});
    // Opens the desktop's own dialog for changing the chords' keys. Errors:
    // the session has none (unsupported), or the dialog's own.
    Result<void> open_shortcut_dialog() const;

private:
    void add_notices(const std::vector<std::string>& notices);
    mutable std::mutex mu_;
    DesktopSession session_;
    std::function<std::optional<std::string>()> shortcut_problem_;
    std::function<std::optional<std::string>()> keystroke_problem_;
    ShortcutPortalHooks shortcut_portal_;
};

// The layers of delivery on a Wayland session. The keystroke needs the
// clipboard of the same layer: the compositor's virtual keyboard, or the
// portal's keyboard on a compositor without one, pastes what its data
// control serves; on a compositor without data control the portal's keyboard
// pastes what the portal's clipboard serves; XTEST what the X selection holds.
DesktopSession choose_wayland_delivery(const WaylandOffer& offer);

// The shortcut layer of a Wayland session, added to `session` with its notice.
void choose_wayland_shortcuts(DesktopSession& session, bool portal, bool xwayland);

// What works without global shortcuts: a desktop shortcut bound to a command
// that sends trigger_dictation over kelo's socket at `socket`.
std::string shortcut_command_hint(const std::string& socket);

}  // namespace kelo::startup
