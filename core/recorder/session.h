// The dictation session: the four states of a take, the events that move it,
// and the commands that chords, the socket server and profile switches send.
//
//   Idle --start-recording--> Recording --finish-recording--> Transcribing
//   Transcribing --transcription-ready--> Delivering --delivery-done--> Idle
//   Recording, Transcribing --cancel--> Idle
//   Transcribing --transcription-empty--> Idle
//
// Every other pair is refused; Delivering cannot be cancelled.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace kelo::recorder {

enum class SessionState : std::uint8_t { Idle, Recording, Transcribing, Delivering };

enum class SessionEvent : std::uint8_t {
    StartRecording,
    FinishRecording,
    TranscriptionReady,
    TranscriptionEmpty,
    DeliveryDone,
    Cancel,
};

// "idle", "recording", "transcribing", "delivering".
std::string_view name(SessionState state);
// "start-recording", "finish-recording", "transcription-ready",
// "transcription-empty", "delivery-done", "cancel".
std::string_view name(SessionEvent event);

// Moves `state` by `event` and returns the new state, or InvalidTransition
// naming both and leaves `state` as it was.
Expected<SessionState, CoreError> apply(SessionState& state, SessionEvent event);

// What a chord, the socket server or a profile switch asks of the session.
struct DictationCommand {
    struct Toggle {
        bool operator==(const Toggle&) const = default;
    };
    struct ToggleStash {
        bool operator==(const ToggleStash&) const = default;
    };
    struct PushToTalkPress {
        bool operator==(const PushToTalkPress&) const = default;
    };
    struct PushToTalkRelease {
        bool stash = false;
        bool operator==(const PushToTalkRelease&) const = default;
    };
    struct Cancel {
        bool operator==(const Cancel&) const = default;
    };
    using Kind = std::variant<Toggle, ToggleStash, PushToTalkPress, PushToTalkRelease, Cancel>;

    Kind kind;

    template <class K>
    requires std::is_constructible_v<Kind, K> DictationCommand(K k) : kind(std::move(k)) {}

    bool operator==(const DictationCommand&) const = default;
};

}  // namespace kelo::recorder
