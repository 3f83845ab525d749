// Recorder: one dictation take from the first chord to the delivered text. It
// owns the session state, starts and stops the microphone, turns the take into
// the speech the engine hears (audio chain, then voice-activity trim), and
// turns the engine's text into a delivered transcript (text chain, clean-up,
// then stash, copy or paste through the delivery ports).
//
// Threads: none of its own, and no lock. The application keeps one Recorder
// behind a mutex and every caller holds it for each call. The only state
// shared beyond that mutex is a take's cancel flag: the transcription worker
// reads it while the engine runs, handle(Cancel) sets it (release) and
// complete() reads it (acquire).
//
// While a take records, the audio chain and the voice-activity detector run
// over its samples as they arrive (on the capture's thread, through a
// TakeSink), so a stop has only the take's tail left to judge. A chain that
// needs the whole take (an enabled Normalize), or one changed during the
// take, is run over the whole take at the stop instead; the speech is the
// same either way.
//
// A take is split in two so the dictation worker need not hold the mutex
// while the engine runs: finish_recording() hands back the speech and a
// cancel flag, the engine runs elsewhere, complete() delivers. A cancel in
// between sets the flag, and the late complete() then changes nothing, even
// when a newer take has started. stop_and_transcribe() does all three on the
// caller's thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dsp/voice_activity.h"
#include "core/error.h"
#include "core/recorder/audio_capture.h"
#include "core/recorder/delivery.h"
#include "core/recorder/outcomes.h"
#include "core/recorder/session.h"
#include "core/recorder/transcriber.h"
#include "core/settings/stages.h"

namespace kelo::recorder {

// The recorder's contacts with the world, moved in at construction; none may
// be null.
struct RecorderPorts {
    std::unique_ptr<AudioCapture> capture;
    std::unique_ptr<VoiceActivity> voice_activity;
    std::shared_ptr<Transcriber> transcriber;
    std::unique_ptr<TextInjector> injector;
    std::unique_ptr<FocusProbe> focus;
    std::unique_ptr<Clipboard> clipboard;
};

class Recorder {
public:
    // Starts Idle with the default profile's chains, paste at cursor on.
    explicit Recorder(RecorderPorts ports);
    ~Recorder();
    Recorder(Recorder&&) noexcept = default;
    Recorder& operator=(Recorder&&) = delete;

    // Applies a command in the current state: starts, stops, cancels or
    // ignores. Fails only when the microphone cannot start or stop.
    Expected<CommandOutcome, CoreError> handle(const DictationCommand& command);
    // Toggle (stash false) and ToggleStash (stash true): start in Idle, stop
    // while recording, ignored otherwise.
    Expected<CommandOutcome, CoreError> toggle(bool stash);

    // Stops the microphone and prepares the take for the engine. Leaves the
    // session Transcribing only when it answers ReadyToTranscribe.
    Expected<FinishedRecording, CoreError> finish_recording(bool stash);

    // Delivers the engine's answer for the take whose flag is `cancel`.
    // Answers TakeCancelled, changing nothing, when that take was cancelled
    // or is no longer the recorder's take.
    Completion complete(Expected<std::string, CoreError> result, bool stash, const CancelFlag& cancel);

    // Capture-only mode's stop: the take as captured, untouched, and the
    // session back to Idle (also when the microphone fails to stop). Call
    // only while Recording.
    Expected<std::vector<float>, CoreError> finish_capture_only();

    // finish_recording, the engine and complete on the caller's thread.
    Expected<CommandOutcome, CoreError> stop_and_transcribe(bool stash);

    // Applies delivery-done (Delivering to Idle).
    Expected<void, CoreError> delivery_done();

    SessionState state() const { return state_; }
    // The cleaned text of the last take that reached delivery.
    const std::optional<std::string>& last_transcript() const { return last_transcript_; }
    // When the last take's text left for the application in front: the
    // paste's keystroke, or the clipboard write that copied or stashed it.
    std::chrono::steady_clock::time_point last_delivered_at() const { return last_delivered_at_; }

    // Replaced by the application whenever a profile becomes active or the
    // settings are saved, under the recorder's mutex.
    std::vector<AudioStage> audio_chain;
    std::vector<TextStage> text_chain;
    std::shared_ptr<Transcriber> transcriber;
    bool paste_at_cursor = true;
    // Never read here; the dictation worker reads it.
    bool capture_only = false;

private:
    struct TakeTrim;

    Expected<CommandOutcome, CoreError> start();
    // The take's trim as it stands, no longer fed; none when the take is not trimmed as it records.
    std::shared_ptr<TakeTrim> end_take_trim();
    // The take's speech: what the chain and trim fed while recording give, or the same worked out now.
    std::optional<std::vector<float>> speech_of(const std::vector<float>& take,
                                                const std::shared_ptr<TakeTrim>& trim);
    CommandOutcome cancel_recording();
    CommandOutcome cancel_transcription();
    // Applies an event the recorder has already checked against the state.
    void drive(SessionEvent event);
    // Delivers and notes when the text left (last_delivered_at).
    DeliveryOutcome deliver(const Transcript& transcript, bool stash);
    DeliveryOutcome deliver_by_route(const Transcript& transcript, bool stash);

    std::unique_ptr<AudioCapture> capture_;
    std::unique_ptr<VoiceActivity> voice_activity_;
    std::unique_ptr<TextInjector> injector_;
    std::unique_ptr<FocusProbe> focus_;
    std::unique_ptr<Clipboard> clipboard_;
    std::optional<std::string> last_transcript_;
    std::chrono::steady_clock::time_point last_delivered_at_{};
    CancelFlag cancel_;  // the take being transcribed; none otherwise
    // The take being recorded, trimmed as it arrives; none otherwise. Shared
    // with the capture's sink, which feeds it under its own mutex until it
    // is closed; only then does the recorder use the detector again.
    std::shared_ptr<TakeTrim> take_trim_;
    SessionState state_ = SessionState::Idle;
};

}  // namespace kelo::recorder
