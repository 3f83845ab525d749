// The detected-audio registration over the notification service.
#include "platform/detected_audio.h"

#include <unistd.h>

#include <charconv>

#include "core/util/log.h"
#include "core/util/version.h"

namespace kelo::platform {
namespace {

// Ties the answer to a desktop prompt back to the process that posted it. Each prompt's identifier
// carries the process id, a generation and the app; a response is parsed against the current
// process id and, when it matches, handed to the handler kept in an AnswerCell. Installation
// connects first, then fills the cell, then routes responses to it, and only then registers the
// category and asks for the delivered list, from which prompts of other runs are removed.
constexpr std::string_view kLog = "kelo_platform::notifications";

// A non-empty decimal with an optional "+", fitting in T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    // std::from_chars takes no leading plus, so one is dropped here: "+7" reads as 7, while "+" is
    // left empty and "++7" still fails.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The end check refuses trailing text such as "12x"; the error code covers values too large
    // for T and a minus sign.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string_view name_of(NotificationSettingsStatus status) {
    switch (status) {
        case NotificationSettingsStatus::Enabled:
            return "enabled";
        case NotificationSettingsStatus::NotRequested:
            return "not_requested";
        case NotificationSettingsStatus::Denied:
            return "denied";
        case NotificationSettingsStatus::AlertsDisabled:
            return "alerts_disabled";
        case NotificationSettingsStatus::Unbundled:
            return "unbundled";
    }
    return "unbundled";
}

// The app goes last because it is the one part that may itself contain colons.
std::string request_identifier(std::uint32_t pid, std::uint64_t generation, std::string_view app) {
    return std::string(kRequestStem) + ":" + std::to_string(pid) + ":" + std::to_string(generation) + ":" +
           std::string(app);
}

std::optional<std::pair<std::string, std::uint64_t>> parse_request_identifier(std::string_view identifier,
                                                                              std::uint32_t pid) {
    // The size check comes first so that indexing the character after the stem stays in bounds.
    if (identifier.size() < kRequestStem.size() + 1 || !identifier.starts_with(kRequestStem) ||
        identifier[kRequestStem.size()] != ':')
        return std::nullopt;
    std::string_view rest = identifier.substr(kRequestStem.size() + 1);
    const auto pid_end = rest.find(':');
    if (pid_end == std::string_view::npos) return std::nullopt;
    auto their_pid = parse_unsigned<std::uint32_t>(rest.substr(0, pid_end));
    if (!their_pid || *their_pid != pid) return std::nullopt;
    rest.remove_prefix(pid_end + 1);
    const auto gen_end = rest.find(':');
    if (gen_end == std::string_view::npos) return std::nullopt;
    auto generation = parse_unsigned<std::uint64_t>(rest.substr(0, gen_end));
    if (!generation) return std::nullopt;
    // Everything after the third colon is the app, unsplit: for pid 41,
    // "kelo-detected-audio:41:7:a:b" gives "a:b" and 7. An empty app is accepted.
    return std::pair{std::string(rest.substr(gen_end + 1)), *generation};
}

bool AnswerCell::set(DetectedAudioHandler handler) {
    std::lock_guard lock(mu_);
    if (handler_) return false;
    handler_ = std::move(handler);
    return true;
}

bool AnswerCell::call(const PromptAnswer& answer) const {
    DetectedAudioHandler handler;
    {
        std::lock_guard lock(mu_);
        // The handler is copied under the lock and run outside it, so it may use the cell itself
        // and a slow one does not block other threads.
        handler = handler_;
    }
    if (!handler) return false;
    handler(answer);
    return true;
}

AnswerCell& AnswerCell::process() {
    static AnswerCell cell;
    return cell;
}

void route_response(const NotificationResponse& response, const AnswerCell& cell, std::uint32_t pid) {
    if (response.action != kRecordAction) {
        log::info(kLog, "a detected-audio notification response answered nothing ({})", response.action);
        return;
    }
    auto parsed = parse_request_identifier(response.identifier, pid);
    if (!parsed) {
        log::info(kLog, "ignoring a detected-audio notification action from an earlier kelo run: {}",
                  response.identifier);
        return;
    }
    // Accepted is always true here, since any action other than "Record" has already returned.
    if (!cell.call({parsed->first, parsed->second, true}))
        log::warn(kLog, "no handler is installed for a detected-audio notification answer, so {} was dropped",
                  response.identifier);
}

std::vector<std::string> stale_identifiers(const std::vector<std::string>& delivered, std::uint32_t pid) {
    std::vector<std::string> stale;
    // Malformed identifiers that begin with the stem count as stale too. For pid 41,
    // "kelo-detected-audio:40:3:x" is listed and "kelo-detected-audio:41:3:x" is not.
    for (const auto& id : delivered)
        if (id.starts_with(kRequestStem) && !parse_request_identifier(id, pid)) stale.push_back(id);
    return stale;
}

std::shared_ptr<DetectedAudioNotifications> install_detected_audio(std::shared_ptr<Notifications> service,
                                                                   DetectedAudioHandler handler,
                                                                   AnswerCell& cell, std::uint32_t pid) {
    // Zero, the default argument, stands for the calling process.
    if (pid == 0) pid = static_cast<std::uint32_t>(::getpid());
    // A null service becomes an error of its own, so it takes the same path as a failed connection
    // and leaves the cell unset.
    if (auto connected = service ? service->connect()
                                 : Result<void>(fail(ErrorKind::unavailable, "no notification service"));
        !connected) {
        log::info(kLog,
                  "desktop notifications are unavailable: there is no notification server on the session bus "
                  "({}), so kelo is not registered with one. Detected-audio prompts stay on the tray.",
                  connected.error());
        return nullptr;
    }
    log::debug(kLog, "installing the detected-audio notification handler for {}", kBundleId);
    if (!cell.set(std::move(handler)))
        log::warn(kLog, "the detected-audio notification handler was already installed");

    // The cell is captured by reference and must outlive the service's use of this handler; the
    // process-wide cell does, being a function-local static.
    service->set_response_handler(
        [&cell, pid](const NotificationResponse& response) { route_response(response, cell, pid); });
    NotificationCategory category;
    category.id = std::string(kDetectedAudioCategory);
    category.actions.push_back({std::string(kRecordAction), std::string(kRecordTitle)});
    category.report_dismissal = true;
    service->set_categories({std::move(category)});

    // The sweep runs when the list arrives; install does not wait for it.
    std::weak_ptr<Notifications> weak = service;
    // The callback holds only a weak reference, so a pending list does not keep the service alive;
    // if the service is gone by then, nothing is removed.
    service->delivered([weak, pid](std::vector<std::string> delivered) {
        auto stale = stale_identifiers(delivered, pid);
        if (stale.empty()) return;
        log::info(kLog, "retiring {} detected-audio notification(s) left by an earlier kelo run",
                  stale.size());
        if (auto s = weak.lock()) s->remove(std::move(stale));
    });
    return std::make_shared<DetectedAudioNotifications>(DetectedAudioNotifications{std::move(service), pid});
}

}  // namespace kelo::platform
