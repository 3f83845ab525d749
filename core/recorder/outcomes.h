// What a take ends with: the transcript, how it was delivered, and the
// answers of the recorder's operations. Each has a debug form for log lines
// that spells its type, variant and field names; texts appear in it only as
// their length, so a dictated word never reaches a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/recorder/transcriber.h"

namespace kelo::recorder {

struct Transcript {
    std::string raw_transcript;      // the engine's text without surrounding white space
    std::string cleaned_transcript;  // after the text chain and the clean-up
    bool operator==(const Transcript&) const = default;
};

// Why a take was put on the clipboard instead of being pasted, in the order
// the reasons are checked.
enum class CopyReason : std::uint8_t { PasteDisabled, SelfFrontmost, PermissionDenied, SecureInput };

// The sentence the dictation result shows for `reason`.
std::string_view reason_text(CopyReason reason);

struct DeliveryOutcome {
    struct Pasted {
        Transcript transcript;
        bool operator==(const Pasted&) const = default;
    };
    struct Copied {
        Transcript transcript;
        CopyReason reason;
        bool operator==(const Copied&) const = default;
    };
    // A stash take: on the clipboard, never pasted.
    struct Stashed {
        Transcript transcript;
        bool operator==(const Stashed&) const = default;
    };
    // No audio, no speech or no text.
    struct Silent {
        bool operator==(const Silent&) const = default;
    };
    // The error's display text; with the text when it was produced but its
    // paste or clipboard write failed, so the take can still be kept.
    struct Failed {
        std::string message;
        std::optional<Transcript> transcript{};
        bool operator==(const Failed&) const = default;
    };
    using Kind = std::variant<Pasted, Copied, Stashed, Silent, Failed>;

    Kind kind;

    template <class K>
    requires std::is_constructible_v<Kind, K> DeliveryOutcome(K k) : kind(std::move(k)) {}

    bool operator==(const DeliveryOutcome&) const = default;
};

// `complete` found the take cancelled: nothing was delivered.
struct TakeCancelled {
    bool operator==(const TakeCancelled&) const = default;
};

using Completion = std::variant<DeliveryOutcome, TakeCancelled>;

struct StopOutcome {
    std::vector<float> samples;  // the take as captured, before the audio chain
    DeliveryOutcome transcript;
    bool operator==(const StopOutcome&) const = default;
};

// The answer of Recorder::handle.
struct CommandOutcome {
    struct Started {
        bool operator==(const Started&) const = default;
    };
    struct Stopped {
        StopOutcome outcome;
        bool operator==(const Stopped&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    struct Ignored {
        bool operator==(const Ignored&) const = default;
    };
    using Kind = std::variant<Started, Stopped, Cancelled, Ignored>;

    Kind kind;

    template <class K>
    requires std::is_constructible_v<Kind, K> CommandOutcome(K k) : kind(std::move(k)) {}

    bool operator==(const CommandOutcome&) const = default;
};

// The answer of Recorder::finish_recording, the first half of a stop.
struct FinishedRecording {
    struct NotRecording {
        bool operator==(const NotRecording&) const = default;
    };
    // Nothing to transcribe; the transcript is always Silent.
    struct Finished {
        StopOutcome outcome;
        bool operator==(const Finished&) const = default;
    };
    struct ReadyToTranscribe {
        std::vector<float> take_audio;  // the take as captured
        std::vector<float> speech;      // processed and trimmed, for the engine
        CancelFlag cancel;              // this take's flag; the recorder holds the other handle
        bool stash = false;
        // When the microphone had stopped and handed the take over, before
        // the audio chain and the voice trim.
        std::chrono::steady_clock::time_point captured_at{};
    };
    using Kind = std::variant<NotRecording, Finished, ReadyToTranscribe>;

    Kind kind;

    template <class K>
    requires std::is_constructible_v<Kind, K> FinishedRecording(K k) : kind(std::move(k)) {}
};

// Debug forms, e.g. `Copied(Transcript { raw_transcript: <5 bytes>,
// cleaned_transcript: <5 bytes> }, PasteDisabled)`.
std::string debug_string(CopyReason reason);
std::string debug_string(const Transcript& transcript);
std::string debug_string(const DeliveryOutcome& outcome);
std::string debug_string(const Completion& completion);
std::string debug_string(const StopOutcome& outcome);
std::string debug_string(const CommandOutcome& outcome);
std::string debug_string(const FinishedRecording& finished);

}  // namespace kelo::recorder
