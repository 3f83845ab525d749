// The input-access permission as the settings screen asks about it. On
// X11 any client may synthesise keys, so the desktop probe reports access
// whenever a display is reachable; the flags still follow the user's
// round trip to the desktop's settings, as the paste injector reads them.
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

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
    // Opens the desktop's settings where access is granted.
    virtual std::expected<void, std::string> open_settings() = 0;
};

// The X11 desktop: access follows the display.
class DesktopAccessProbe final : public AccessProbe {
public:
    bool trusted() override;
    bool prompt_for_trust() override { return trusted(); }
    bool may_post_events() override { return trusted(); }
    void request_post_events() override {}
    std::expected<void, std::string> open_settings() override { return {}; }
};

// Settles the flags and answers "granted" or "denied".
std::string_view accessibility_state(AccessProbe& probe);

}  // namespace kelo::access
