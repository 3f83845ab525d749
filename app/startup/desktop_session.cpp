/*
 * Works out which layer serves keystrokes, clipboard and shortcuts in the current session, and
 * keeps the answer for other threads to read. The choosers are plain functions that turn what was
 * found into layers and user notices, without touching shared state. DesktopSessionState then
 * stores those results under its mutex, together with callbacks that tell how things stand at the
 * moment. Reading the session copies the stored record and lays the callbacks' answers over the
 * copy, so passing conditions never alter what was chosen.
 */
#include "app/startup/desktop_session.h"

#include <algorithm>
#include <cstdlib>

#include "core/util/log.h"

namespace kelo::startup {

SessionKind session_kind(std::string_view xdg_session_type, std::string_view wayland_display) {
    if (xdg_session_type == "wayland") return SessionKind::wayland;
    if (xdg_session_type == "x11") return SessionKind::x11;
    // Reached for an unset type and also for other values: "tty" with WAYLAND_DISPLAY "wayland-0"
    // gives wayland, "tty" with no display gives x11.
    return wayland_display.empty() ? SessionKind::x11 : SessionKind::wayland;
}

SessionKind session_kind_from_environment() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    // getenv returns null for an unset variable, and a string_view must not be built from null, so
    // unset is read as empty.
    return session_kind(type ? type : "", display ? display : "");
}

std::string_view session_name(SessionKind kind) {
    return kind == SessionKind::wayland ? "wayland" : "x11";
}

std::string_view layer_name(Layer layer) {
    switch (layer) {
        case Layer::native:
            return "native";
        case Layer::portal:
            return "portal";
        case Layer::xwayland:
            return "xwayland";
        case Layer::none:
            return "none";
    }
    // Reached only by a value outside the enumerators; with no default case above, the compiler
    // can warn when a new layer is left out.
    return "none";
}

DesktopSession choose_wayland_delivery(const WaylandOffer& offer) {
    DesktopSession s;
    s.kind = SessionKind::wayland;
    // All three are needed: a virtual keyboard without data control falls through, and becomes
    // portal if the portal offers both keyboard and clipboard.
    const bool native_keys = offer.compositor && offer.virtual_keyboard && offer.data_control;
    if (native_keys) {
        s.keystrokes = Layer::native;
    } else if (offer.compositor && offer.data_control && offer.portal_keyboard) {
        // Whether the user allowed it is told when the session is read.
        s.keystrokes = Layer::portal;
    } else if (offer.portal_keyboard && offer.portal_clipboard) {
        // No data control (GNOME): the portal lends its clipboard with its keyboard.
        s.keystrokes = Layer::portal;
    } else if (offer.xwayland_keys) {
        s.keystrokes = Layer::xwayland;
        s.notices.emplace_back(
            "This desktop's compositor does not let kelo type, so kelo pastes through XWayland: pasting works "
            "only in windows of X11 applications, and other windows get each take copied instead.");
    } else {
        s.keystrokes = Layer::none;
        s.notices.emplace_back(
            "This desktop lets kelo neither type nor borrow the clipboard to paste, so each take is copied to "
            "the clipboard and Ctrl+V places it.");
    }
    // Chosen apart from the keystrokes, so a portal keyboard can go with the native clipboard.
    // With data control but only XWayland keys, this picks native and the last check turns it into
    // xwayland.
    if (offer.compositor && offer.data_control) {
        s.clipboard = Layer::native;
    } else if (s.keystrokes == Layer::portal) {
        // Until the user allows it, copies go through XWayland's selection where there is one.
        s.clipboard = Layer::portal;
    } else if (offer.xwayland_clipboard) {
        s.clipboard = Layer::xwayland;
    } else {
        s.clipboard = Layer::none;
        s.notices.emplace_back(
            "This desktop gives kelo no clipboard, so takes can only be kept in the library.");
    }
    // The clipboard a paste borrows is the one its keystroke pastes.
    if (s.keystrokes == Layer::xwayland) s.clipboard = Layer::xwayland;
    return s;
}

void choose_wayland_shortcuts(DesktopSession& session, bool portal, bool xwayland) {
    if (portal) {
        // The portal is recorded as native here, so Layer::portal on a session concerns keystrokes
        // and clipboard only.
        session.shortcuts = Layer::native;
    } else if (xwayland) {
        session.shortcuts = Layer::xwayland;
        session.notices.emplace_back(
            "This desktop has no global shortcuts portal, so kelo's shortcuts work only while a window of an X11 "
            "application has the focus. Bind a shortcut in the desktop's keyboard settings to the command below "
            "to dictate from anywhere.");
    } else {
        session.shortcuts = Layer::none;
        session.notices.emplace_back(
            "This desktop has no global shortcuts portal, so kelo's shortcuts cannot work here. Bind a shortcut "
            "in the desktop's keyboard settings to the command below to dictate from anywhere.");
    }
}

DesktopSession DesktopSessionState::get() const {
    std::function<std::optional<std::string>()> problem, keystroke;
    ShortcutPortalHooks portal;
    DesktopSession out;
    {
        // The callbacks are copied under the lock and called after it is released, so a slow one
        // does not block other threads and one that calls back into this state does not deadlock.
        std::lock_guard lock(mu_);
        out = session_;
        problem = shortcut_problem_;
        keystroke = keystroke_problem_;
        portal = shortcut_portal_;
    }
    if (portal.triggers) out.shortcut_triggers = portal.triggers();
    if (portal.has_dialog) out.shortcut_dialog = portal.has_dialog();
    if (portal.cancel_problem)
        if (auto p = portal.cancel_problem())
            out.notices.push_back("Cancelling a take with Esc: " + *p + ".");
    // The layer stays the portal's: the pages offer to ask the desktop again.
    if (keystroke && out.keystrokes == Layer::portal)
        if (auto p = keystroke()) out.notices.push_back("Typing at your cursor: " + *p + ".");
    // The chosen layer's chords do not fire now: for the user, there are none.
    if (problem)
        if (auto p = problem()) {
            // Changes only the copy: once the problem is gone, the next call reports the chosen
            // layer again.
            out.shortcuts = Layer::none;
            out.notices.push_back("Global shortcuts: " + *p + ".");
        }
    return out;
}

// The caller must hold mu_; locking it here again would deadlock, since std::mutex is not
// recursive.
void DesktopSessionState::add_notices(const std::vector<std::string>& notices) {
    for (const auto& n : notices) {
        // A session that went through both choosers can bring its delivery notices a second time;
        // they are neither stored nor logged twice.
        if (std::find(session_.notices.begin(), session_.notices.end(), n) != session_.notices.end())
            continue;
        log::warn("kelo_app_lib::desktop", "{}", n);
        session_.notices.push_back(n);
    }
}

void DesktopSessionState::set_delivery(const DesktopSession& chosen,
                                       std::function<std::optional<std::string>()> problem) {
    std::lock_guard lock(mu_);
    keystroke_problem_ = std::move(problem);
    // Only the delivery layers are taken over; the kind stays as constructed and the shortcut
    // layer is left to set_shortcuts.
    session_.keystrokes = chosen.keystrokes;
    session_.clipboard = chosen.clipboard;
    add_notices(chosen.notices);
}

void DesktopSessionState::set_shortcuts(const DesktopSession& chosen,
                                        std::function<std::optional<std::string>()> problem,
                                        ShortcutPortalHooks portal) {
    std::lock_guard lock(mu_);
    session_.shortcuts = chosen.shortcuts;
    shortcut_problem_ = std::move(problem);
    shortcut_portal_ = std::move(portal);
    add_notices(chosen.notices);
}

Result<void> DesktopSessionState::open_shortcut_dialog() const {
    ShortcutPortalHooks portal;
    {
        std::lock_guard lock(mu_);
        portal = shortcut_portal_;
    }
    // The hooks are empty until set_shortcuts supplies them, and calling an empty std::function
    // throws, so each is tested before use. Whether there is a dialog is asked afresh on each
    // call.
    if (!portal.open_dialog || !portal.has_dialog || !portal.has_dialog())
        return fail(ErrorKind::unsupported, "this desktop has no dialog of its own for kelo's shortcuts");
    return portal.open_dialog();
}

std::string shortcut_command_hint(const std::string& socket) {
    // The doubled backslash leaves \n in the shown command, which the shell's printf turns into
    // the newline ending the request.
    return "printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"trigger_dictation\",\"params\":{\"mode\":\"toggle\"}}\\n' | nc -U -q 1 '" +
           socket + "'";
}

}  // namespace kelo::startup
