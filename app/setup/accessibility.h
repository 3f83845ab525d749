// The input-access permission as the settings screen asks about it. On
// X11 there is no permission to grant: kelo may type when the display
// accepts synthetic key events (XTEST), so the desktop probe reports access
// whenever a display is reachable and no desktop has settings to open for
// it. The flags still follow a request and its later check, as the paste
// injector reads them.
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace kelo::access {

// Set when the user was sent to grant access; cleared by the first status
// check that then finds it granted.
std::atomic<bool>& grant_pending();
// Set once the system was asked to let kelo post key events; never cleared.
std::atomic<bool>& post_event_requested();

// What the system says. Registered as a shared state; without one the
// desktop probe is used.
class AccessProbe {
public:
    virtual ~AccessProbe() = default;
    virtual bool trusted() = 0;
    // Asks for trust, showing the system's prompt when it has one.
    virtual bool prompt_for_trust() = 0;
    virtual bool may_post_events() = 0;
    virtual void request_post_events() = 0;
    // Whether the desktop is asking the user now (its dialog is open).
    virtual bool asking() { return false; }
    // Opens the desktop's settings where access is granted. An X11 desktop
    // has none, so by default this opens nothing and says why.
    virtual Result<void> open_settings();
};

// Why there is nothing to open on X11 (the command's failure reads
// "could not launch the desktop's settings: " and this).
inline constexpr std::string_view kNoAccessSettings =
    "there are none for letting kelo type (kelo sends its key presses through the X display's XTEST "
    "extension, which asks for no permission)";

// The X11 desktop: access follows the display.
class DesktopAccessProbe final : public AccessProbe {
public:
    bool trusted() override;
    bool prompt_for_trust() override { return trusted(); }
    bool may_post_events() override { return trusted(); }
    void request_post_events() override {}
};

// Settles the flags and answers "granted" or "denied", or "asking" while the
// desktop's dialog is open.
std::string_view accessibility_state(AccessProbe& probe);

}  // namespace kelo::access
