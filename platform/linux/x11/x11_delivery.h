// Delivery of a transcript on an X11 desktop: the recorder's TextInjector,
// FocusProbe and Clipboard ports over the CLIPBOARD selection (Xlib and
// XFIXES) and synthetic Ctrl+V (XTEST).
//
// The three ports share one X11Session: a connection for requests and key
// events, used under the session's mutex by whichever thread calls, and the
// "kelo-clipboard" thread that owns the selection on a connection of its own.
// Both are opened on first use, and opened again after the server was lost;
// without an X display (a Wayland session without XWayland) every operation
// answers with an error that says so, and nothing blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/recorder/delivery.h"

namespace kelo::platform {

struct X11Options {
    // The X display (":0"); empty: $DISPLAY.
    std::string display;
    // How long a clipboard owner may take to answer one request or send one
    // piece of a large answer.
    std::chrono::milliseconds reply_timeout{250};
    // How long taking a snapshot of the user's clipboard may take in all;
    // targets not read by then are not kept.
    std::chrono::milliseconds snapshot_budget{1000};
    // A clipboard target larger than this is not kept.
    std::size_t max_target_bytes = std::size_t{64} << 20;
};

class X11Session {
public:
    explicit X11Session(X11Options options = {});
    ~X11Session();
    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;

    const X11Options& options() const;

private:
    friend class X11PasteInjector;
    friend class X11FocusProbe;
    friend class X11Clipboard;
    struct Impl;
    Impl& impl() { return *impl_; }
    std::unique_ptr<Impl> impl_;
};

// Pastes by borrowing the clipboard: keeps a copy of every target the user's
// clipboard offers, serves the transcript, sends Ctrl+V, waits up to 250 ms
// for the application to take it, then serves the user's copy again (unless
// another client took the clipboard meanwhile).
class X11PasteInjector final : public recorder::TextInjector {
public:
    explicit X11PasteInjector(std::shared_ptr<X11Session> session) : session_(std::move(session)) {}
    Expected<void, CoreError> paste(const std::string& text) override;
    std::optional<std::chrono::steady_clock::time_point> keystroke_sent_at() const override {
        return keystroke_sent_at_;
    }
    // X11 has no secure keyboard entry: always false.
    bool secure_input_active() override { return false; }
    // True without an X display or without its XTEST extension.
    bool lacks_post_event_access() override;

private:
    std::shared_ptr<X11Session> session_;
    std::optional<std::chrono::steady_clock::time_point> keystroke_sent_at_;
};

// Our own window is in front when the window manager's _NET_ACTIVE_WINDOW
// (or, without one, the window holding the input focus) carries our pid in
// _NET_WM_PID.
class X11FocusProbe final : public recorder::FocusProbe {
public:
    explicit X11FocusProbe(std::shared_ptr<X11Session> session) : session_(std::move(session)) {}
    bool own_app_frontmost() override;

private:
    std::shared_ptr<X11Session> session_;
};

// Plain text on the CLIPBOARD selection. What write_text puts there stays
// available until another client takes the clipboard.
class X11Clipboard final : public recorder::Clipboard {
public:
    explicit X11Clipboard(std::shared_ptr<X11Session> session) : session_(std::move(session)) {}
    Expected<std::optional<std::string>, CoreError> read_text() override;
    Expected<void, CoreError> write_text(const std::string& text) override;

private:
    std::shared_ptr<X11Session> session_;
};

}  // namespace kelo::platform
