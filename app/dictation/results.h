// How a finished take is reported: the answer to a waiting command-line
// `listen`, one delivery log line (the text's length, never its words), the
// "dictation-result" event to the main window (pointing the user to the model
// choice when a take failed for want of a model), and short words flashed in
// the pill ("copied", "no-model", "model-downloading"). All run on the
// dictation worker's thread with no pipeline lock held.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/dictation/lane.h"
#include "core/recorder/outcomes.h"
#include "core/util/log.h"

namespace kelo::dictation {

// Where the main window should open.
struct Navigation {
    std::string view;
    std::optional<std::string> section;
    std::optional<std::string> focus;
    bool operator==(const Navigation&) const = default;
};

// The main window's navigation, as the window shell offers it; main thread.
struct MainNavigator {
    std::function<void(const Navigation&)> navigate;
};

// Hands `reply` to the `listen` waiting in `listen` (null: no listen can
// wait), if any; each wait gets one reply.
void answer_listen(ListenState* listen, ListenReply reply);

struct DeliveryLogLine {
    log::Level level;
    std::string text;
};
// The delivery log line for `outcome`.
DeliveryLogLine delivery_log_line(const recorder::DeliveryOutcome& outcome);
void log_delivery(const recorder::DeliveryOutcome& outcome);

// {"outcome":"<word>","text":"<text>"}, compact, keys in that order.
std::string dictation_result_payload(std::string_view outcome, std::string_view text);

// Sends "dictation-result" to the main window while it is open; a failed take
// first runs the model check (the pill flashes and the model choice opens
// when the active model is missing).
void emit_dictation_result(const AppHandle& app, const recorder::DeliveryOutcome& outcome);

// The end of a flash, on "kelo-pill-beat": after `duration`, when the pill's
// hold counter still holds `captured`, moves it on by one and shows the
// dictation session's state again; otherwise the pill belongs to whoever
// moved the counter and nothing is sent.
void resend_state_after(const AppHandle& app, std::chrono::nanoseconds duration, std::uint64_t captured);

// Shows `word` in the pill for `duration` (timed by the registered Clock, if
// any); a dictation state or a newer flash ends it early.
void flash(const AppHandle& app, std::string_view word, std::chrono::nanoseconds duration);

inline constexpr std::chrono::milliseconds kCopiedFlash{1200};
inline constexpr std::chrono::milliseconds kModelFlash{3500};

}  // namespace kelo::dictation
