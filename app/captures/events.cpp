// Capture events through an event sink.
#include "app/captures/events.h"

#include <nlohmann/json.hpp>

#include "core/util/log.h"

namespace kelo::captures {
namespace {

// Without a sink the event is dropped, not kept for later.
void send(EventSink* events, std::string_view name, const std::string& payload) {
    if (events) events->emit_json_all(name, payload);
}

// Error texts can hold bytes that are not valid UTF-8, on which a strict dump would throw; here
// they are replaced, so the alert still goes out.
std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Any source other than the microphone gets the computer audio's text.
std::string_view live_silence_warning(CaptureSource source) {
    if (source == CaptureSource::Microphone)
        return "kelo isn't hearing anything from your microphone right now. Check that it isn't muted.";
    return "kelo isn't hearing any audio from this computer right now. Check that the sound plays on the "
           "default output device and that it is not muted.";
}

std::string_view silent_track_notice(CaptureSource source) {
    if (source == CaptureSource::Microphone)
        return "kelo recorded no sound from your microphone for the whole recording. Check that it isn't muted "
               "and that kelo has microphone access.";
    // The sound server records what an output plays without asking: silence
    // means nothing played there, or it played muted.
    return "kelo recorded no audio from this computer for the whole recording. Check that the sound plays on "
           "the output device kelo records (the desktop's default output) and that it is not muted, then record "
           "again.";
}

// The error is set in mid-sentence and a full stop follows it, so it reads best without its own.
// "disk full" on the microphone gives "kelo could not save any more of your microphone's
// recording: disk full. Everything recorded until then is kept."
std::string track_failure_alert(CaptureSource source, std::string_view error) {
    const std::string_view what =
        source == CaptureSource::Microphone ? "your microphone's recording" : "this computer's audio";
    return "kelo could not save any more of " + std::string(what) + ": " + std::string(error) +
           ". Everything recorded until then is kept.";
}

// The status is already JSON and goes out unquoted, unlike the alert texts.
void emit_capture_status(EventSink* events, const CaptureStatus& status) {
    send(events, kStatusEvent, status.json());
}

// The log line is written even when there is no sink to send to.
void emit_capture_alert(EventSink* events, std::string_view text) {
    log::warn(kLog, "capture: {}", text);
    send(events, kAlertEvent, json_string(text));
}

// The payload is the text alone, so the wording is all that tells a listener which alert has
// ended.
void emit_capture_alert_cleared(EventSink* events, std::string_view text) {
    log::info(kLog, "capture: no longer true — {}", text);
    send(events, kAlertClearedEvent, json_string(text));
}

}  // namespace kelo::captures
