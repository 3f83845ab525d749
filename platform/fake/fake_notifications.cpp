// The in-memory notification service.
#include "platform/fake/fake_notifications.h"

#include <algorithm>

namespace kelo::platform {

Result<void> FakeNotifications::connect() {
    std::lock_guard lock(mu_);
    // Counted before the refusal is checked, so connects() includes refused attempts.
    ++connects_;
    if (refusal_) return std::unexpected(*refusal_);
    return {};
}

Result<NotificationSettingsStatus> FakeNotifications::settings_status(std::chrono::milliseconds) {
    std::lock_guard lock(mu_);
    // Failed queries count too. The timeout argument is ignored, as the answer is ready at once.
    ++status_queries_;
    if (status_error_) return std::unexpected(*status_error_);
    return status_;
}

void FakeNotifications::set_status(NotificationSettingsStatus status, std::optional<Error> error) {
    std::lock_guard lock(mu_);
    // Status and error are replaced together, so passing nullopt as the error clears an earlier
    // one.
    status_ = status;
    status_error_ = std::move(error);
}

int FakeNotifications::status_queries() const {
    std::lock_guard lock(mu_);
    return status_queries_;
}

void FakeNotifications::set_response_handler(ResponseHandler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

void FakeNotifications::set_categories(std::vector<NotificationCategory> categories) {
    std::lock_guard lock(mu_);
    categories_ = std::move(categories);
}

void FakeNotifications::post(NotificationRequest request, Done done) {
    {
        std::lock_guard lock(mu_);
        // Posting an identifier that is already shown replaces the old entry and moves it to the
        // end of the list. This has to run before the push, which moves from the request whose
        // identifier is compared here.
        std::erase_if(shown_,
                      [&](const NotificationRequest& r) { return r.identifier == request.identifier; });
        shown_.push_back(std::move(request));
    }
    // Runs on the caller's thread before post() returns, and outside the lock so that the callback
    // may call back into this object.
    if (done) done({});
}

void FakeNotifications::remove(std::vector<std::string> identifiers) {
    std::lock_guard lock(mu_);
    for (auto& id : identifiers) {
        std::erase_if(shown_, [&](const NotificationRequest& r) { return r.identifier == id; });
        std::erase(earlier_, id);
        // Recorded even when nothing matched, so removed() lists what was asked for. The move
        // comes last because both erasures above still compare against id.
        removed_.push_back(std::move(id));
    }
}

void FakeNotifications::delivered(std::function<void(std::vector<std::string>)> done) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mu_);
        // Identifiers left from an earlier run come first, then the shown ones in posting order.
        // The list is a snapshot taken under the lock and handed over after it is released.
        ids = earlier_;
        for (const auto& r : shown_) ids.push_back(r.identifier);
    }
    done(std::move(ids));
}

void FakeNotifications::refuse_connection(Error reason) {
    std::lock_guard lock(mu_);
    // Affects connect() alone; posting, removing and status queries do not look at it.
    refusal_ = std::move(reason);
}

void FakeNotifications::leave_from_earlier_run(std::string identifier) {
    std::lock_guard lock(mu_);
    earlier_.push_back(std::move(identifier));
}

bool FakeNotifications::answer(const NotificationResponse& response) {
    ResponseHandler handler;
    {
        std::lock_guard lock(mu_);
        // The copy lets the handler run unlocked, so it can post or remove notifications while it
        // deals with the response.
        handler = handler_;
    }
    if (!handler) return false;
    handler(response);
    return true;
}

std::vector<NotificationCategory> FakeNotifications::categories() const {
    std::lock_guard lock(mu_);
    return categories_;
}

std::vector<NotificationRequest> FakeNotifications::shown() const {
    std::lock_guard lock(mu_);
    return shown_;
}

std::vector<std::string> FakeNotifications::removed() const {
    std::lock_guard lock(mu_);
    return removed_;
}

int FakeNotifications::connects() const {
    std::lock_guard lock(mu_);
    return connects_;
}

}  // namespace kelo::platform
