// An in-memory notification service: records what is posted and removed,
// can be told there is no server, keeps notifications "left by an earlier
// run", and answers as a user would. Completions run at once, on the
// calling thread.
#pragma once

#include <mutex>
#include <optional>

#include "platform/notifications.h"

namespace kelo::platform {

class FakeNotifications final : public Notifications {
public:
    Result<void> connect() override;
    void set_response_handler(ResponseHandler handler) override;
    void set_categories(std::vector<NotificationCategory> categories) override;
    void post(NotificationRequest request, Done done) override;
    void remove(std::vector<std::string> identifiers) override;
    void delivered(std::function<void(std::vector<std::string>)> done) override;
    Result<NotificationSettingsStatus> settings_status(std::chrono::milliseconds limit) override;

    // Scripting.
    // What settings_status answers (an error text instead when given).
    void set_status(NotificationSettingsStatus status, std::optional<Error> error = std::nullopt);
    void refuse_connection(Error reason);
    void leave_from_earlier_run(std::string identifier);
    // Delivers a response as the user's; false when no handler is set.
    bool answer(const NotificationResponse& response);

    // Inspection.
    std::vector<NotificationCategory> categories() const;
    std::vector<NotificationRequest> shown() const;
    std::vector<std::string> removed() const;
    int connects() const;
    int status_queries() const;

private:
    mutable std::mutex mu_;
    std::optional<Error> refusal_;
    ResponseHandler handler_;
    std::vector<NotificationCategory> categories_;
    std::vector<NotificationRequest> shown_;
    std::vector<std::string> earlier_;
    std::vector<std::string> removed_;
    int connects_ = 0;
    NotificationSettingsStatus status_ = NotificationSettingsStatus::Enabled;
    std::optional<Error> status_error_;
    int status_queries_ = 0;
};

}  // namespace kelo::platform
