// Desktop notifications: posting a notification with action buttons,
// withdrawing it, and hearing which button the user pressed or that they
// dismissed it. On Linux the freedesktop notification server on the session
// bus serves them (platform/linux/notify); tests use the recording double
// (platform/fake).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace kelo::platform {

struct NotificationAction {
    std::string id;
    std::string title;
    bool operator==(const NotificationAction&) const = default;
};

// The buttons a kind of notification carries.
struct NotificationCategory {
    std::string id;
    std::vector<NotificationAction> actions;
    // A dismissal by the user is answered too, as kDismissAction.
    bool report_dismissal = false;
    bool operator==(const NotificationCategory&) const = default;
};

struct NotificationRequest {
    std::string identifier;  // ours, chosen by the caller; unique among those shown
    std::string title;
    std::string body;
    std::string category;
    bool operator==(const NotificationRequest&) const = default;
};

// The action of a response when the user closed the notification.
inline constexpr std::string_view kDismissAction = "dismiss";

struct NotificationResponse {
    std::string identifier;
    std::string action;  // a category's action id, or kDismissAction
    bool operator==(const NotificationResponse&) const = default;
};

// What the user lets notifications do, as far as the server tells.
enum class NotificationSettingsStatus : std::uint8_t {
    Enabled,         // the server shows notifications with action buttons
    NotRequested,    // never asked (not on this desktop: there is no permission to ask for)
    Denied,          // refused (not on this desktop)
    AlertsDisabled,  // shown, but without action buttons
    Unbundled,       // no notification server: nothing can be shown
};
// "enabled", "not_requested", "denied", "alerts_disabled", "unbundled".
std::string_view name_of(NotificationSettingsStatus status);

// Thread-safe: any thread may call; completions and responses arrive on the
// service's own thread ("kelo-notify" on Linux) and must return promptly.
class Notifications {
public:
    using ResponseHandler = std::function<void(const NotificationResponse&)>;
    using Done = std::function<void(Result<void>)>;

    virtual ~Notifications() = default;

    // Reaches the notification server; its absence is the error, in words
    // for a log line. Called once, before anything else.
    virtual Result<void> connect() = 0;
    // Replaces the handler of the user's responses.
    virtual void set_response_handler(ResponseHandler handler) = 0;
    // Replaces the registered categories.
    virtual void set_categories(std::vector<NotificationCategory> categories) = 0;
    // Shows a notification at once; `done` hears whether the server took it.
    virtual void post(NotificationRequest request, Done done) = 0;
    // Withdraws the notifications with these identifiers, of this run or an
    // earlier one; unknown identifiers are ignored.
    virtual void remove(std::vector<std::string> identifiers) = 0;
    // What the server allows now; waits for its answer at most `limit`. The
    // error reads "could not read the notification server's settings: "
    // followed by "timed out waiting on channel", or by "channel is empty and
    // sending half is closed" when the query ended without an answer.
    virtual Result<NotificationSettingsStatus> settings_status(std::chrono::milliseconds limit) = 0;
    // The identifiers of the notifications still shown, this run's and those
    // an earlier run left behind.
    virtual void delivered(std::function<void(std::vector<std::string>)> done) = 0;
};

}  // namespace kelo::platform
