/*
 * Reports a finished take as a log line and a "dictation-result" event, and shows short words in
 * the pill for a limited time. emit_dictation_result picks the outcome's word; a failure without a
 * transcript goes through failed_word, which may flash the pill and post a navigation to the UI
 * thread. Flashes share the pill's hold counter: flash() moves it to a new odd value and starts a
 * thread, and resend_state_after() ends the flash only if that value still stands. A newer word
 * can thus take over without stopping the older thread.
 */
#include "app/dictation/results.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/dictation/pill.h"
#include "app/models/models.h"
#include "app/settings/settings.h"
#include "core/util/clock.h"
#include "core/util/thread.h"
#include "core/util/ui_dispatch.h"

namespace kelo::dictation {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::hotkeys";
constexpr std::string_view kSetupLog = "kelo_app_lib::setup";

using recorder::DeliveryOutcome;

// Counts UTF-8 code points by skipping continuation bytes (binary 10xxxxxx): "é" stored as C3 A9
// counts as 1, while a letter followed by a separate combining accent counts as 2.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The model check of a failed take: "failed" when a model is there to blame
// the failure on, else the pill and the model choice tell the user why.
std::string_view failed_word(const ResultParts& parts) {
    // Being set is enough, even to an empty value; the host is then not asked at all.
    if (std::getenv("KELO_MODEL_PATH") != nullptr) return "failed";
    auto host = parts.model_host ? parts.model_host() : nullptr;
    if (!host) return "failed";
    const std::string id = models::active_model(*host);
    if (models::is_model_installed(*host, id)) return "failed";
    // Tested before "no-model", since a model still downloading is not installed either. The
    // pill's word has a hyphen, the event's an underscore; they are separate vocabularies.
    if (host->downloads && host->downloads->contains(id)) {
        flash(parts.flash, "model-downloading", kModelFlash);
        return "model_downloading";
    }
    flash(parts.flash, "no-model", kModelFlash);
    // Without settings to ask, setup counts as finished and the models section of the settings
    // opens.
    bool setup_finished = true;
    if (host->settings) setup_finished = host->settings->snapshot().setup_finished;
    Navigation to = setup_finished ? Navigation{"settings", "models", std::nullopt}
                                   : Navigation{"setup", "model", std::nullopt};
    // Navigation belongs to the main thread and this runs on the dictation worker, so the closure
    // carries its own copies of the navigator and the target.
    const bool posted = parts.ui && parts.ui->post([navigator = parts.navigator, to = std::move(to)] {
        if (navigator.navigate) navigator.navigate(to);
    });
    if (!posted) log::error(kSetupLog, "could not open the model choice: the UI event loop has ended");
    return "no_model";
}

}  // namespace

void answer_listen(ListenState* listen, ListenReply reply) {
    if (!listen) return;
    std::lock_guard lock(listen->mutex);
    if (!listen->sender) return;
    // A client that went away refuses the send; nothing to do about it.
    (void)listen->sender->send(std::move(reply));
    // Dropping the sender under the same lock is what limits each wait to one reply; a second call
    // finds it empty and returns.
    listen->sender.reset();
}

DeliveryLogLine delivery_log_line(const DeliveryOutcome& outcome) {
    // std::visit needs an overload for every kind of outcome, so a newly added kind does not
    // compile until it has a line here.
    struct Line {
        DeliveryLogLine operator()(const DeliveryOutcome::Pasted& p) const {
            return {log::Level::info,
                    fmt::format("pasted at the cursor ({} chars) — your own clipboard is untouched",
                                char_count(p.transcript.cleaned_transcript))};
        }
        DeliveryLogLine operator()(const DeliveryOutcome::Copied& c) const {
            return {
                log::Level::info,
                fmt::format("copied to the clipboard ({} chars) — Ctrl+V pastes it ({})",
                            char_count(c.transcript.cleaned_transcript), recorder::reason_text(c.reason))};
        }
        DeliveryLogLine operator()(const DeliveryOutcome::Stashed& s) const {
            return {log::Level::info,
                    fmt::format("stashed to the library and copied to the clipboard ({} chars)",
                                char_count(s.transcript.cleaned_transcript))};
        }
        DeliveryLogLine operator()(const DeliveryOutcome::Silent&) const {
            return {log::Level::info, "· silent take — nothing delivered"};
        }
        DeliveryLogLine operator()(const DeliveryOutcome::Failed& f) const {
            return {log::Level::error, "delivery failed (nothing was pasted or copied): " + f.message};
        }
    };
    return std::visit(Line{}, outcome.kind);
}

void log_delivery(const DeliveryOutcome& outcome) {
    const DeliveryLogLine line = delivery_log_line(outcome);
    if (log::enabled(line.level)) log::write(line.level, kLog, line.text);
}

std::string dictation_result_payload(std::string_view outcome, std::string_view text) {
    using Json = nlohmann::ordered_json;
    Json payload{{"outcome", outcome}, {"text", text}};
    // Engine output may hold broken UTF-8; replace it rather than refuse it.
    return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void emit_dictation_result(const ResultParts& parts, const DeliveryOutcome& outcome) {
    // Both views point into `outcome` or at literals, so they hold until the payload is built. The
    // text stays empty for a silent or failed take, even when the failure carries a transcript.
    std::string_view word;
    std::string_view text;
    if (const auto* p = std::get_if<DeliveryOutcome::Pasted>(&outcome.kind)) {
        word = "pasted";
        text = p->transcript.cleaned_transcript;
    } else if (const auto* c = std::get_if<DeliveryOutcome::Copied>(&outcome.kind)) {
        word = "copied";
        text = c->transcript.cleaned_transcript;
    } else if (const auto* s = std::get_if<DeliveryOutcome::Stashed>(&outcome.kind)) {
        word = "stashed";
        text = s->transcript.cleaned_transcript;
    } else if (std::holds_alternative<DeliveryOutcome::Silent>(outcome.kind)) {
        word = "silent";
    } else if (const auto* f = std::get_if<DeliveryOutcome::Failed>(&outcome.kind); f && f->transcript) {
        word = "failed";  // the model did its part: only the delivery failed
    } else {
        word = failed_word(parts);
    }
    // Tested after the word is chosen, so the flash and the model choice of failed_word happen
    // even with the main window closed. Without a pill nobody can say whether that window is open,
    // and no event is sent.
    const auto& pill = parts.flash.pill;
    if (!pill || !parts.events || !pill->main_window_open()) return;
    (void)parts.events->emit(kMainWindow, "dictation-result", dictation_result_payload(word, text));
}

void resend_state_after(const FlashParts& parts, std::chrono::nanoseconds duration, std::uint64_t captured) {
    if (duration > std::chrono::nanoseconds::zero()) {
        // The application's clock when it has one (tests drive it), else the system's.
        if (parts.clock) {
            parts.clock->sleep_for(duration);
        } else {
            std::this_thread::sleep_for(duration);  // resumes by itself when interrupted
        }
    }
    if (!parts.loading) return;
    // With 5 captured and 5 still there, the counter becomes 6 and the session's state is shown
    // again. If a newer flash made it 7, the exchange fails and the pill is left to that flash.
    std::uint64_t expected = captured;
    // A dictation state or a newer flash moved the counter on: superseded.
    if (parts.loading->value.compare_exchange_strong(expected, captured + 1))
        sync_pill_to_session(parts.recorder.get(), parts.pill.get());
}

void flash(const FlashParts& parts, std::string_view word, std::chrono::nanoseconds duration) {
    const auto& loading = parts.loading;
    // Without the counter the end of the flash could not be told from a newer one, so no word is
    // shown.
    if (!loading) return;
    // The next odd value: one on from even, two on from another flash's odd.
    std::uint64_t seen = loading->value.load();
    std::uint64_t generation = 0;
    do {
        // From 4 this gives 5, and from 5 it gives 7: still odd, so the pill stays held, yet
        // different, so the older flash's thread no longer matches. A failed exchange reloads
        // `seen` and the value is worked out anew.
        generation = seen % 2 == 0 ? seen + 1 : seen + 2;
    } while (!loading->value.compare_exchange_weak(seen, generation));

    // The counter is already odd here, so an idle state arriving now waits instead of hiding the
    // word.
    if (parts.pill) {
        parts.pill->show();
        (void)parts.pill->emit_state(kPillWindow, word);
    }
    // The closure copies `parts`, so the pill, counter, session and clock outlive the caller until
    // the detached thread is done.
    auto beat = spawn_named_thread(
        "kelo-pill-beat", [parts, duration, generation] { resend_state_after(parts, duration, generation); });
    if (beat) {
        beat->detach();
    } else {
        // No thread will end this flash. A counter left odd would make idle states wait without
        // end, so it is stepped back to even and the pill is hidden at once.
        loading->value.fetch_add(1);
        if (parts.pill) parts.pill->hide();
    }
}

}  // namespace kelo::dictation
