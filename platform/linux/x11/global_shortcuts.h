// System-wide shortcuts on X11: passive key grabs on the root window from a
// connection and thread of their own. Registration waits (bounded) for the
// grab's answer from the server; presses and releases reach the handler
// through the UI dispatch, so the handler runs on the main thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/util/result.h"
#include "core/util/ui_dispatch.h"
#include "platform/global_shortcuts.h"

namespace kelo::platform {

struct X11ShortcutOptions {
    std::string display;  // empty: $DISPLAY
    // How long a registration waits for the shortcut thread's answer.
    std::chrono::milliseconds answer{2000};
};

// Thread: the public calls come from the main thread; the X connection is
// used only by the layer's own thread ("kelo-hotkeys-x11"), which takes
// commands from a queue and is woken through an eventfd. When the connection
// to the X server is lost, the loss is logged once, the thread ends, and
// every later call answers an error at once: the application goes on
// without shortcuts. When the keyboard map changes (a layout switch), the
// grabs move to the keys that now produce the chords.
class X11GlobalShortcuts final : public GlobalShortcuts {
public:
    // Opens the display and starts the thread; `ui` carries events to the main thread.
    static Result<std::unique_ptr<X11GlobalShortcuts>> start(std::shared_ptr<UiDispatch> ui,
                                                             X11ShortcutOptions options = {});
    ~X11GlobalShortcuts() override;

    void set_handler(Handler handler) override;
    // Grabs the chord's key with its modifiers, alone and with NumLock,
    // CapsLock or both. Errors: the chord names a key this keyboard cannot
    // produce, another program already holds one of the grabs (nothing of
    // the chord stays grabbed then), the chord is already registered (also
    // under another name of the same key, "=" for "EQUAL"), or the
    // connection is lost.
    Result<void> register_chord(std::string_view chord) override;
    Result<void> unregister_chord(std::string_view chord) override;
    bool is_registered(std::string_view chord) const override;

    // False once the connection to the X server is lost.
    bool connected() const;
    // The X resource id of a window on our connection, so that a test can
    // cut the connection from the server's side (XKillClient).
    unsigned long resource_id() const;

    struct State;

private:
    explicit X11GlobalShortcuts(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The service the application registers: the X11 layer, or, when no X
// display can be opened (a Wayland session without XWayland), a service
// that refuses every chord with "global shortcuts are unavailable: <why>",
// so that start-up goes on without shortcuts. The reason is logged once.
std::shared_ptr<GlobalShortcuts> start_global_shortcuts(std::shared_ptr<UiDispatch> ui,
                                                        X11ShortcutOptions options = {});

}  // namespace kelo::platform
