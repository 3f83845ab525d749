// How a finished take is reported: the answer to a waiting command-line
// `listen`, one delivery log line (the text's length, never its words), the
// "dictation-result" event to the main window (pointing the user to the model
// choice when a take failed for want of a model), and short words flashed in
// the pill ("copied", "no-model", "model-downloading"). All run on the
// dictation worker's thread with no pipeline lock held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dictation/lane.h"
#include "app/dictation/window_ports.h"
#include "core/recorder/outcomes.h"
#include "core/util/log.h"

namespace kelo {
class Clock;
}

namespace kelo::models {
struct ModelHost;
}

namespace kelo::dictation {

class Pill;
struct PillLoading;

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

// What a flash in the pill reaches: the pill, its hold counter (none: no
// flash is shown), the session whose state the pill shows again, and the
// clock that times the flash (none: the system's). A null pill or session
// skips only its own step.
struct FlashParts {
    std::shared_ptr<Pill> pill;
    std::shared_ptr<PillLoading> loading;
    std::shared_ptr<RecorderState> recorder;
    std::shared_ptr<Clock> clock;
};

// What a finished take's report reaches. The model host comes up after the
// dictation workers, so it is asked for at each failed take (null: there is
// none yet).
struct ResultParts {
    FlashParts flash;
    std::shared_ptr<EventSink> events;  // none: no "dictation-result" is sent
    std::shared_ptr<UiDispatch> ui;     // where the model choice is opened from
    std::function<std::shared_ptr<models::ModelHost>()> model_host;
    MainNavigator navigator;
};

// Sends "dictation-result" to the main window while it is open; a failed take
// first runs the model check (the pill flashes and the model choice opens
// when the active model is missing).
void emit_dictation_result(const ResultParts& parts, const recorder::DeliveryOutcome& outcome);

// The end of a flash, on "kelo-pill-beat": after `duration`, when the pill's
// hold counter still holds `captured`, moves it on by one and shows the
// dictation session's state again; otherwise the pill belongs to whoever
// moved the counter and nothing is sent.
void resend_state_after(const FlashParts& parts, std::chrono::nanoseconds duration, std::uint64_t captured);

// Shows `word` in the pill for `duration`; a dictation state or a newer
// flash ends it early.
void flash(const FlashParts& parts, std::string_view word, std::chrono::nanoseconds duration);

inline constexpr std::chrono::milliseconds kCopiedFlash{1200};
inline constexpr std::chrono::milliseconds kModelFlash{3500};

}  // namespace kelo::dictation
