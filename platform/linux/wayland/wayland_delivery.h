// Delivery of a transcript on a Wayland desktop: the recorder's TextInjector,
// FocusProbe and Clipboard ports over the compositor's own protocols. The
// clipboard is read and served through data control (the selection of the
// seat, whoever has the keyboard focus), the paste keystroke, Ctrl+V, is
// typed on a virtual keyboard of the seat, and our own window is found in
// front through the foreign-toplevel list. Where the compositor lacks data
// control or a virtual keyboard, a service of the desktop (its portal) may
// lend the clipboard and the keystroke instead.
//
// The three ports share one WaylandSession: a connection to the compositor
// served by the thread "kelo-wayland", which owns every protocol object,
// serves what kelo puts on the clipboard and runs the callers' requests.
// The connection is opened on first use and opened again after the
// compositor was lost; without one (no WAYLAND_DISPLAY) or without the
// protocols a port needs, its operations answer an error that says which,
// and nothing blocks for longer than the session's limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/recorder/delivery.h"
#include "platform/paste_keystroke.h"
#include "platform/shared_clipboard.h"

namespace kelo::platform {

struct WaylandOptions {
    // The compositor's socket ("wayland-0" or a path); empty: $WAYLAND_DISPLAY.
    std::string display;
    // How long one request to the compositor may take to be answered, and
    // how long a clipboard owner may take to send one piece of an answer.
    std::chrono::milliseconds reply_timeout{250};
    // How long taking a snapshot of the user's clipboard may take in all;
    // types not read by then are not kept.
    std::chrono::milliseconds snapshot_budget{1000};
    // A clipboard type larger than this is not kept.
    std::size_t max_type_bytes = std::size_t{64} << 20;
    // The application id our own windows carry (the GTK application's id).
    std::string app_id;
    // Leaves the compositor's virtual keyboard unused, as on a compositor
    // that has none (the tests' road to the desktop portal's keyboard).
    bool ignore_virtual_keyboard = false;
    // Leaves the compositor's data control unused, as on a compositor that
    // has none (the tests' road to the desktop portal's clipboard).
    bool ignore_data_control = false;
};

// What the compositor offers kelo, as found on connecting.
struct WaylandAbilities {
    bool connected = false;
    bool data_control = false;      // the clipboard, read and written
    bool virtual_keyboard = false;  // the paste keystroke
    bool toplevels = false;         // which window is in front
    // Why there is no connection, when there is none.
    std::string unavailable;
};

class WaylandSession {
public:
    explicit WaylandSession(WaylandOptions options = {});
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    const WaylandOptions& options() const;
    // Connects when not connected yet, and answers what the compositor offers.
    WaylandAbilities abilities();

    struct Impl;

private:
    friend class WaylandPasteInjector;
    friend class WaylandFocusProbe;
    friend class WaylandClipboard;
    std::shared_ptr<Impl> impl_;
};

// Pastes by borrowing the clipboard: keeps a copy of every type the user's
// clipboard offers, serves the transcript, types Ctrl+V (on the virtual
// keyboard, or through `keystroke` when one is given), waits up to 250 ms
// for another client to take the clipboard, then serves the user's copy
// again (unless another client took it). A clipboard that offers types of
// which not one can be read is left untouched and the paste fails. The
// clipboard is the compositor's,
// through data control, or `clipboard` when one is given (the desktop
// portal's, on a compositor without data control).
class WaylandPasteInjector final : public recorder::TextInjector {
public:
    explicit WaylandPasteInjector(std::shared_ptr<WaylandSession> session,
                                  std::shared_ptr<PasteKeystroke> keystroke = nullptr,
                                  std::shared_ptr<SharedClipboard> clipboard = nullptr)
        : session_(std::move(session)), keystroke_(std::move(keystroke)), clipboard_(std::move(clipboard)) {}
    Expected<void, CoreError> paste(const std::string& text) override;
    std::optional<std::chrono::steady_clock::time_point> keystroke_sent_at() const override {
        return keystroke_sent_at_;
    }
    // The compositor does not tell: always false.
    bool secure_input_active() override { return false; }
    // True when the clipboard cannot be borrowed (no compositor, no data
    // control; `clipboard` unavailable) or the keystroke cannot be typed (no
    // virtual keyboard; `keystroke` unavailable).
    bool lacks_post_event_access() override;

private:
    // Why Ctrl+V cannot be typed over the clipboard now; none when it can.
    std::optional<std::string> no_keystroke(const WaylandAbilities& a) const;
    std::shared_ptr<WaylandSession> session_;
    std::shared_ptr<PasteKeystroke> keystroke_;
    std::shared_ptr<SharedClipboard> clipboard_;
    std::optional<std::chrono::steady_clock::time_point> keystroke_sent_at_;
};

// Our own window is in front when the activated toplevel carries our
// application id. Without the foreign-toplevel list: never.
class WaylandFocusProbe final : public recorder::FocusProbe {
public:
    explicit WaylandFocusProbe(std::shared_ptr<WaylandSession> session) : session_(std::move(session)) {}
    bool own_app_frontmost() override;

private:
    std::shared_ptr<WaylandSession> session_;
};

// Plain text on the seat's clipboard: the compositor's through data
// control, or `shared` when one is given. What write_text puts there stays
// available until another client takes the clipboard. While `shared` cannot
// be used (not allowed, refused, gone), `fallback` serves in its place when
// there is one (XWayland's clipboard, which the desktop passes on to its
// Wayland windows).
class WaylandClipboard final : public recorder::Clipboard {
public:
    explicit WaylandClipboard(std::shared_ptr<WaylandSession> session,
                              std::shared_ptr<SharedClipboard> shared = nullptr,
                              std::shared_ptr<recorder::Clipboard> fallback = nullptr)
        : session_(std::move(session)), shared_(std::move(shared)), fallback_(std::move(fallback)) {}
    Expected<std::optional<std::string>, CoreError> read_text() override;
    Expected<void, CoreError> write_text(const std::string& text) override;

private:
    std::shared_ptr<WaylandSession> session_;
    std::shared_ptr<SharedClipboard> shared_;
    std::shared_ptr<recorder::Clipboard> fallback_;
};

}  // namespace kelo::platform
