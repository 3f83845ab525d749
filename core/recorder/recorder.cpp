/*
 * Carries a dictation take from the microphone to the clipboard or the cursor by stepping the
 * session state and calling the ports in a fixed order. While a take records, its samples may flow
 * through a TakeTrim shared with the capture's sink; at the stop that object is closed, and
 * speech_of takes its result or works it out afresh. finish_recording hands out the speech with a
 * new cancel flag, and complete accepts an answer only with that same flag. A take that ends in
 * silence, an error or a delivery drives the session back to Idle before the answer is returned.
 */
#include "core/recorder/recorder.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/dsp/audio_chain.h"
#include "core/dsp/speech_trim.h"
#include "core/text/chains.h"
#include "core/text/filter.h"
#include "core/text/unicode.h"
#include "core/util/log.h"
#include "core/util/try.h"

namespace kelo::recorder {
namespace {

constexpr std::string_view kLog = "kelo_core::recorder";

// Merges several lambdas into one callable, from which std::visit picks the one for the
// alternative held. An alternative without a lambda does not compile, so handle cannot miss a new
// command kind.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// The default profile's chains: high-pass at 80 Hz and normalize to -20 dBFS;
// the filler stage with the default words.
std::vector<AudioStage> default_audio_chain() {
    // Normalize is enabled and needs the whole take, so a recorder left on these defaults runs
    // chain and trim at the stop, not while recording.
    return {AudioStage::HighPass{true, 80.0f}, AudioStage::Normalize{true, -20.0f, -50.0f}};
}

std::vector<TextStage> default_text_chain() {
    return {TextStage::Filler{true, FillerSettings::default_words()}};
}

}  // namespace

// The chain and the trim over the take being recorded. Fed on the capture's
// thread; `mu` guards everything, and once `closed` nothing is fed and the
// detector is the recorder's again.
struct Recorder::TakeTrim {
    // Members are initialised in the order they are declared: `chain` must stay above `stream`,
    // which is built from it.
    TakeTrim(std::vector<AudioStage> stages, VoiceActivity& detector)
        : chain(std::move(stages)), stream(chain), trim(detector) {}

    void feed(std::span<const float> samples) {
        std::lock_guard lock(mu);
        if (closed) return;
        // Counts captured samples, not the chain's output, because speech_of compares the sum with
        // the size of the take.
        fed += samples.size();
        processed.clear();
        stream.push(samples, processed);
        trim.push(processed);
    }

    std::mutex mu;
    const std::vector<AudioStage> chain;  // the chain at the take's start
    dsp::AudioChainStream stream;
    dsp::SpeechTrim trim;
    std::vector<float> processed;  // the chain's output of one feed
    std::size_t fed = 0;           // samples of the take fed so far
    bool closed = false;
};

Recorder::Recorder(RecorderPorts ports)
    : audio_chain(default_audio_chain()),
      text_chain(default_text_chain()),
      transcriber(std::move(ports.transcriber)),
      capture_(std::move(ports.capture)),
      voice_activity_(std::move(ports.voice_activity)),
      injector_(std::move(ports.injector)),
      focus_(std::move(ports.focus)),
      clipboard_(std::move(ports.clipboard)) {
    // The transcriber is not part of this check: without one, stop_and_transcribe ends the take
    // with an error outcome.
    KELO_VERIFY(capture_ && voice_activity_ && injector_ && focus_ && clipboard_,
                "the recorder is built with all of its ports");
}

Recorder::~Recorder() {
    // A capture left behind may still hold the sink: it must not reach the detector.
    (void)end_take_trim();
}

// Detaches the take's trim from the recorder and closes it. A second call finds null and does
// nothing, so any path that ends a take may call it.
std::shared_ptr<Recorder::TakeTrim> Recorder::end_take_trim() {
    std::shared_ptr<TakeTrim> trim = std::exchange(take_trim_, nullptr);
    if (trim) {
        // Taking the lock waits for a feed in progress; after this block no feed can still be
        // using the detector.
        std::lock_guard lock(trim->mu);
        trim->closed = true;
    }
    return trim;
}

std::optional<std::vector<float>> Recorder::speech_of(const std::vector<float>& take,
                                                      const std::shared_ptr<TakeTrim>& trim) {
    // The streamed work counts only if it covers the whole take under the chain in force now. With
    // 48000 samples captured but 47000 fed, everything is worked out again from `take`. `fed` may
    // be read before locking because the trim is already closed and feed no longer changes it.
    if (trim && trim->fed == take.size() && trim->chain == audio_chain) {
        std::lock_guard lock(trim->mu);
        trim->processed.clear();
        // What the stream gives out at its end must still pass through the trim before the trim is
        // finished, or the take's tail would be missing.
        trim->stream.finish(trim->processed);
        trim->trim.push(trim->processed);
        return trim->trim.finish();
    }
    // Not fed the whole take, or the chain changed under the take.
    const std::vector<float> processed = dsp::apply_audio_chain(take, audio_chain);
    return dsp::trim_to_speech(processed, *voice_activity_);
}

// Callers must have made sure that the state accepts `event`; a refused one fails the check
// instead of becoming an error answer.
void Recorder::drive(SessionEvent event) {
    KELO_VERIFY(apply(state_, event).has_value(), "recorder drives only valid session transitions");
}

Expected<CommandOutcome, CoreError> Recorder::handle(const DictationCommand& command) {
    using C = DictationCommand;
    using S = SessionState;
    const S state = state_;
    return std::visit(Overloaded{
                          [&](const C::Toggle&) { return toggle(false); },
                          [&](const C::ToggleStash&) { return toggle(true); },
                          [&](const C::PushToTalkPress&) -> Expected<CommandOutcome, CoreError> {
                              if (state == S::Idle) return start();
                              return CommandOutcome::Ignored{};
                          },
                          [&](const C::PushToTalkRelease& release) -> Expected<CommandOutcome, CoreError> {
                              if (state == S::Recording) return stop_and_transcribe(release.stash);
                              return CommandOutcome::Ignored{};
                          },
                          [&](const C::Cancel&) -> Expected<CommandOutcome, CoreError> {
                              // Cancel means different work in each state: while recording the
                              // microphone must be stopped, while transcribing only the flag is
                              // set. In Idle and Delivering it is ignored.
                              if (state == S::Recording) return cancel_recording();
                              if (state == S::Transcribing) return cancel_transcription();
                              return CommandOutcome::Ignored{};
                          },
                      },
                      command.kind);
}

Expected<CommandOutcome, CoreError> Recorder::toggle(bool stash) {
    if (state_ == SessionState::Idle) return start();
    if (state_ == SessionState::Recording) return stop_and_transcribe(stash);
    return CommandOutcome::Ignored{};
}

// Expects Idle, which handle and toggle check first. The state moves only after the microphone has
// started, so a failed start leaves the session Idle.
Expected<CommandOutcome, CoreError> Recorder::start() {
    std::shared_ptr<TakeTrim> trim;
    TakeSink sink;
    if (dsp::AudioChainStream::streams(audio_chain)) {
        trim = std::make_shared<TakeTrim>(audio_chain, *voice_activity_);
        // The sink owns a share of the trim, so a capture that calls it late still finds a live
        // object, and `closed` makes that call a no-op.
        sink = [trim](std::span<const float> samples) { trim->feed(samples); };
    }
    take_trim_ = trim;
    if (auto started = capture_->start(std::move(sink)); !started) {
        (void)end_take_trim();
        return std::unexpected(std::move(started).error());
    }
    drive(SessionEvent::StartRecording);
    return CommandOutcome::Started{};
}

CommandOutcome Recorder::cancel_recording() {
    // The take is thrown away, so a microphone that fails to stop changes nothing.
    (void)capture_->stop();
    (void)end_take_trim();
    drive(SessionEvent::Cancel);
    return CommandOutcome::Cancelled{};
}

CommandOutcome Recorder::cancel_transcription() {
    // Giving up the recorder's handle is what makes the late complete() fail its comparison;
    // setting the flag tells a decode that watches it.
    if (CancelFlag flag = std::exchange(cancel_, nullptr)) flag->store(true, std::memory_order_release);
    drive(SessionEvent::Cancel);
    return CommandOutcome::Cancelled{};
}

// Passes through Transcribing without a decode, since Recording has no direct event to Idle other
// than Cancel. A microphone error is returned only after the session is Idle again.
Expected<std::vector<float>, CoreError> Recorder::finish_capture_only() {
    drive(SessionEvent::FinishRecording);
    auto take = capture_->stop();
    (void)end_take_trim();
    drive(SessionEvent::TranscriptionEmpty);
    return take;
}

Expected<FinishedRecording, CoreError> Recorder::finish_recording(bool stash) {
    if (state_ != SessionState::Recording) return FinishedRecording::NotRecording{};
    drive(SessionEvent::FinishRecording);

    // Stop comes before the trim is closed: samples delivered during the stop still count, whereas
    // closing first could leave `fed` short and force the whole take to be processed again.
    auto take = capture_->stop();
    const std::shared_ptr<TakeTrim> trim = end_take_trim();
    const auto captured_at = std::chrono::steady_clock::now();
    if (!take) {
        drive(SessionEvent::TranscriptionEmpty);
        return std::unexpected(std::move(take).error());
    }
    if (take->empty()) {
        drive(SessionEvent::TranscriptionEmpty);
        return FinishedRecording::Finished{StopOutcome{std::move(*take), DeliveryOutcome::Silent{}}};
    }

    auto speech = speech_of(*take, trim);
    if (!speech) {
        log::debug(kLog, "take of {} samples held no speech", take->size());
        drive(SessionEvent::TranscriptionEmpty);
        return FinishedRecording::Finished{StopOutcome{std::move(*take), DeliveryOutcome::Silent{}}};
    }
    log::debug(kLog, "take of {} samples holds {} samples of speech", take->size(), speech->size());

    // A new flag for each take, because complete() recognises the take by the pointer, not by the
    // flag's value.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    return FinishedRecording::ReadyToTranscribe{std::move(*take), std::move(*speech), cancel_, stash,
                                                captured_at};
}

Completion Recorder::complete(Expected<std::string, CoreError> result, bool stash, const CancelFlag& cancel) {
    // A flag that is no longer the recorder's belongs to a take that was
    // cancelled (and perhaps followed by a newer one): it must not touch the
    // session. Only the flag of the take under way is released here.
    const bool current = cancel != nullptr && cancel_ == cancel;
    if (current) cancel_.reset();
    if (!current || cancel->load(std::memory_order_acquire)) return TakeCancelled{};

    // An engine error ends the take as a Failed outcome without a transcript, as there is no text
    // to keep.
    if (!result) {
        drive(SessionEvent::TranscriptionEmpty);
        return DeliveryOutcome::Failed{result.error().display()};
    }
    const std::string raw(text::trim(*result));
    if (raw.empty()) {
        drive(SessionEvent::TranscriptionEmpty);
        return DeliveryOutcome::Silent{};
    }
    // The text chain and the clean-up may remove everything from a text that was not empty, hence
    // the second check for silence.
    std::string cleaned(text::trim(filter::clean_text(chains::apply_text_chain(raw, text_chain))));
    if (cleaned.empty()) {
        drive(SessionEvent::TranscriptionEmpty);
        return DeliveryOutcome::Silent{};
    }

    drive(SessionEvent::TranscriptionReady);
    // Stored before `cleaned` is moved away and before delivery, so the text stays available even
    // when the paste or clipboard write fails.
    last_transcript_ = cleaned;
    DeliveryOutcome outcome = deliver(Transcript{raw, std::move(cleaned)}, stash);
    drive(SessionEvent::DeliveryDone);
    log::debug(kLog, "take delivered: {}", debug_string(outcome));
    return outcome;
}

DeliveryOutcome Recorder::deliver(const Transcript& transcript, bool stash) {
    DeliveryOutcome outcome = deliver_by_route(transcript, stash);
    const auto now = std::chrono::steady_clock::now();
    last_delivered_at_ = now;
    // A paste is dated by its keystroke when the injector knows it; `now`, read after the route
    // has finished, serves for every other outcome.
    if (std::holds_alternative<DeliveryOutcome::Pasted>(outcome.kind))
        last_delivered_at_ = injector_->keystroke_sent_at().value_or(now);
    return outcome;
}

DeliveryOutcome Recorder::deliver_by_route(const Transcript& transcript, bool stash) {
    // Every probe is read once, in this order, whatever the take.
    const bool lacks_access = injector_->lacks_post_event_access();
    const bool self_frontmost = focus_->own_app_frontmost();
    const bool secure_input = injector_->secure_input_active();
    const std::string& text = transcript.cleaned_transcript;

    if (stash) {
        if (auto written = clipboard_->write_text(text); !written)
            return DeliveryOutcome::Failed{written.error().display(), transcript};
        return DeliveryOutcome::Stashed{transcript};
    }

    // The first matching reason wins: with pasting switched off and secure input active, the
    // answer is PasteDisabled. Only when none applies is the text pasted.
    std::optional<CopyReason> reason;
    if (!paste_at_cursor) {
        reason = CopyReason::PasteDisabled;
    } else if (self_frontmost) {
        reason = CopyReason::SelfFrontmost;
    } else if (lacks_access) {
        reason = CopyReason::PermissionDenied;
    } else if (secure_input) {
        reason = CopyReason::SecureInput;
    }
    if (reason) {
        if (auto written = clipboard_->write_text(text); !written)
            return DeliveryOutcome::Failed{written.error().display(), transcript};
        return DeliveryOutcome::Copied{transcript, *reason};
    }
    if (auto pasted = injector_->paste(text); !pasted)
        return DeliveryOutcome::Failed{pasted.error().display(), transcript};
    return DeliveryOutcome::Pasted{transcript};
}

Expected<CommandOutcome, CoreError> Recorder::stop_and_transcribe(bool stash) {
    KELO_TRY_ASSIGN(FinishedRecording finished, finish_recording(stash));
    if (std::holds_alternative<FinishedRecording::NotRecording>(finished.kind))
        return CommandOutcome::Ignored{};
    if (auto* done = std::get_if<FinishedRecording::Finished>(&finished.kind))
        return CommandOutcome::Stopped{std::move(done->outcome)};

    auto& ready = std::get<FinishedRecording::ReadyToTranscribe>(finished.kind);
    // Starts as an error, so that a missing transcriber still goes through complete(), which
    // releases the flag and returns the session to Idle.
    Expected<std::string, CoreError> result =
        std::unexpected(CoreError::transcription("no speech model is loaded"));
    if (transcriber) result = transcriber->transcribe(ready.speech);
    Completion completion = complete(std::move(result), stash, ready.cancel);
    if (std::holds_alternative<TakeCancelled>(completion)) return CommandOutcome::Cancelled{};
    return CommandOutcome::Stopped{
        StopOutcome{std::move(ready.take_audio), std::get<DeliveryOutcome>(std::move(completion))}};
}

// Unlike drive, hands a refused event back as an error. complete() applies the same event itself,
// so a call after it finds Idle and is refused.
Expected<void, CoreError> Recorder::delivery_done() {
    KELO_TRY(apply(state_, SessionEvent::DeliveryDone));
    return {};
}

}  // namespace kelo::recorder
