/*
 * Holds the transition table of the dictation session and the names its errors are built from.
 * apply looks up the next state for a pair of state and event, and writes it only when the pair is
 * allowed.
 */
#include "core/recorder/session.h"

#include <optional>
#include <string>

namespace kelo::recorder {

std::string_view name(SessionState state) {
    switch (state) {
        case SessionState::Idle:
            return "idle";
        case SessionState::Recording:
            return "recording";
        case SessionState::Transcribing:
            return "transcribing";
        case SessionState::Delivering:
            return "delivering";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new state lacks a name.
    return "unknown";
}

std::string_view name(SessionEvent event) {
    switch (event) {
        case SessionEvent::StartRecording:
            return "start-recording";
        case SessionEvent::FinishRecording:
            return "finish-recording";
        case SessionEvent::TranscriptionReady:
            return "transcription-ready";
        case SessionEvent::TranscriptionEmpty:
            return "transcription-empty";
        case SessionEvent::DeliveryDone:
            return "delivery-done";
        case SessionEvent::Cancel:
            return "cancel";
    }
    return "unknown";
}

Expected<SessionState, CoreError> apply(SessionState& state, SessionEvent event) {
    using S = SessionState;
    using E = SessionEvent;
    // Stays empty for a pair that is not allowed. Cancel in Idle, for example, sets nothing, so
    // the error names "idle" and "cancel" and `state` remains Idle.
    std::optional<S> next;
    switch (state) {
        case S::Idle:
            if (event == E::StartRecording) next = S::Recording;
            break;
        case S::Recording:
            if (event == E::FinishRecording) next = S::Transcribing;
            if (event == E::Cancel) next = S::Idle;
            break;
        case S::Transcribing:
            if (event == E::TranscriptionReady) next = S::Delivering;
            if (event == E::TranscriptionEmpty || event == E::Cancel) next = S::Idle;
            break;
        case S::Delivering:
            if (event == E::DeliveryDone) next = S::Idle;
            break;
    }
    if (!next)
        return std::unexpected(
            CoreError::invalid_transition(std::string(name(state)), std::string(name(event))));
    state = *next;
    return state;
}

}  // namespace kelo::recorder
