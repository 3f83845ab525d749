// Desktop notifications through the freedesktop notification server on the
// session bus (libnotify). The server forgets nothing when kelo exits, but
// kelo would forget which notifications it left on screen, so the ones shown
// are remembered in a small ledger file, together with the bus name of the
// server that holds them: a later run withdraws them from that same server
// and never closes ids a restarted server has given to other programs.
//
// Every libnotify call runs on the GLib default main context (the GTK main
// loop's); a call from another thread is queued there.
#pragma once

#include <filesystem>
#include <memory>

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

    std::expected<void, std::string> connect() override;
    void set_response_handler(ResponseHandler handler) override;
    void set_categories(std::vector<NotificationCategory> categories) override;
    void post(NotificationRequest request, Done done) override;
    void remove(std::vector<std::string> identifiers) override;
    void delivered(std::function<void(std::vector<std::string>)> done) override;
    // Asks the server for its capabilities on a thread of its own: none on
    // the bus is unbundled, no "actions" alerts_disabled, else enabled.
    std::expected<NotificationSettingsStatus, std::string> settings_status(
        std::chrono::milliseconds limit) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelo::platform
