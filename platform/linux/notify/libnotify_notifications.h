// Desktop notifications through the freedesktop notification server on the
// session bus (libnotify). The server forgets nothing when kelo exits, but
// kelo would forget which notifications it left on screen, so the ones shown
// are remembered in a small ledger file, together with the bus name of the
// server that holds them: a later run withdraws them from that same server
// and never closes ids a restarted server has given to other programs.
//
// Every libnotify and D-Bus call runs on a thread of the instance's own,
// "kelo-notify", whose GLib main context is that thread's default: posts,
// closes, the server's signals and the status query all happen there, so a
// notification server that hangs holds that thread alone, never the GTK main
// loop or the caller. libnotify keeps one connection per process, so one
// instance is live at a time.
#pragma once

#include <filesystem>
#include <memory>

#include "core/util/thread.h"
#include "platform/notifications.h"

namespace kelo::platform {

class LibnotifyNotifications final : public Notifications {
public:
    // `ledger`: the file that remembers the notifications shown (empty: none).
    explicit LibnotifyNotifications(std::filesystem::path ledger);
    ~LibnotifyNotifications() override;

    // $XDG_RUNTIME_DIR/com.fernwick.kelo/notifications, which ends with the
    // login session as the notifications do; else under the data folder.
    static std::filesystem::path default_ledger();

    Result<void> connect() override;
    void set_response_handler(ResponseHandler handler) override;
    void set_categories(std::vector<NotificationCategory> categories) override;
    void post(NotificationRequest request, Done done) override;
    void remove(std::vector<std::string> identifiers) override;
    void delivered(std::function<void(std::vector<std::string>)> done) override;
    // Asks the server for its capabilities: none on the bus is unbundled, no
    // "actions" alerts_disabled, else enabled.
    Result<NotificationSettingsStatus> settings_status(std::chrono::milliseconds limit) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    NamedThread thread_;       // runs the instance's main loop; joined last
    std::string start_error_;  // why that thread did not start
};

}  // namespace kelo::platform
