// The capture events the windows follow: "capture-status" with the status
// record, "capture-alert" and "capture-alert-cleared" with an alert text,
// and the alert texts of each source. Each goes out through the event sink
// its caller hands on; without one (null) nobody listens.
#pragma once

#include <string>
#include <string_view>

#include "app/captures/capture_state.h"
#include "app/events.h"
#include "core/settings/capture.h"

namespace kelo::captures {

inline constexpr std::string_view kStatusEvent = "capture-status";
inline constexpr std::string_view kAlertEvent = "capture-alert";
inline constexpr std::string_view kAlertClearedEvent = "capture-alert-cleared";

// Raised while a source hears nothing, cleared when sound is back.
std::string_view live_silence_warning(CaptureSource source);
// After a stop, for a track that heard nothing at all.
std::string_view silent_track_notice(CaptureSource source);
// When a source's track could not be written on; `error` says why.
std::string track_failure_alert(CaptureSource source, std::string_view error);

void emit_capture_status(EventSink* events, const CaptureStatus& status);
// Logged as a warning, then sent.
void emit_capture_alert(EventSink* events, std::string_view text);
// Logged, then sent.
void emit_capture_alert_cleared(EventSink* events, std::string_view text);

}  // namespace kelo::captures
