// Registration of the detected-audio notification: the "Record" action and
// its category, the process-wide handler of the user's answer, and the sweep
// that withdraws the prompts an earlier run left on screen. Call detection
// posts its prompts through the same service later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/notifications.h"

namespace kelo::platform {

inline constexpr std::string_view kDetectedAudioCategory = "kelo.detected-audio";
inline constexpr std::string_view kRecordAction = "kelo.detected-audio.record";
inline constexpr std::string_view kRecordTitle = "Record";
inline constexpr std::string_view kRequestStem = "kelo-detected-audio";

// The user's answer to one prompt.
struct PromptAnswer {
    std::string app;
    std::uint64_t generation = 0;
    bool accepted = false;  // "Record" pressed; a notification never answers false
    bool operator==(const PromptAnswer&) const = default;
};

// Called on the notification service's thread; must return promptly.
using DetectedAudioHandler = std::function<void(const PromptAnswer&)>;

// "kelo-detected-audio:<pid>:<generation>:<app>".
std::string request_identifier(std::uint32_t pid, std::uint64_t generation, std::string_view app);
// (app, generation) for an identifier of process `pid`; none for another
// process's or a malformed one.
std::optional<std::pair<std::string, std::uint64_t>> parse_request_identifier(std::string_view identifier,
                                                                              std::uint32_t pid);

// A cell set at most once and never cleared. Thread-safe.
class AnswerCell {
public:
    // False, and `handler` dropped, when one is already set.
    bool set(DetectedAudioHandler handler);
    // Calls the handler; false when none is set.
    bool call(const PromptAnswer& answer) const;
    // The process's cell.
    static AnswerCell& process();

private:
    mutable std::mutex mu_;
    DetectedAudioHandler handler_;  // guarded by mu_
};

// The registered detected-audio service (NotificationDelegateState's
// content): the desktop's notifications with the category and the answer
// routing installed.
struct DetectedAudioNotifications {
    std::shared_ptr<Notifications> service;
    std::uint32_t pid = 0;
};

// Connects to the notification server; when there is none, logs that the
// prompts stay on the tray and answers null. Otherwise stores `handler` in
// `cell` (a second install keeps the first, with a warning), routes "Record"
// responses of this process to the cell, registers the category with its one
// action and withdraws the prompts of earlier runs still shown. Main thread.
std::shared_ptr<DetectedAudioNotifications> install_detected_audio(std::shared_ptr<Notifications> service,
                                                                   DetectedAudioHandler handler,
                                                                   AnswerCell& cell = AnswerCell::process(),
                                                                   std::uint32_t pid = 0);

// What install does with one response: "Record" on a prompt of this process
// goes to the cell; everything else is logged.
void route_response(const NotificationResponse& response, const AnswerCell& cell, std::uint32_t pid);

// The identifiers that begin with the stem but are not this process's, in order.
std::vector<std::string> stale_identifiers(const std::vector<std::string>& delivered, std::uint32_t pid);

}  // namespace kelo::platform
