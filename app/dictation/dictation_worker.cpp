/*
 * Runs the dictation worker: one loop takes messages off the lane, turns each into recorder calls,
 * and then brings the rest of the application in line with the session. A stop sends the audio to
 * persistence and then to the transcription worker; the text returns later as a Transcribed
 * message on the same lane, where it is delivered, archived and reported. The recorder is shared
 * and guarded by its mutex, so each handler reads the state it needs under the lock and releases
 * it before sending, answering or logging. Handlers return whether a take is still in progress,
 * and after_message acts on that.
 */
#include "app/dictation/dictation_worker.h"

#include <chrono>

#include "app/dictation/dialogs.h"
#include "app/dictation/pill.h"
#include "app/dictation/results.h"
#include "core/util/log.h"
#include "core/util/try.h"
#include "vault/records.h"

namespace kelo::dictation {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::hotkeys";

using recorder::CommandOutcome;
using recorder::DeliveryOutcome;
using recorder::DictationCommand;
using recorder::FinishedRecording;
using recorder::SessionState;

// A registered sender is the sign that a `listen` waits. The answer is a snapshot, since the mutex
// is released on return.
bool listener_waiting(ListenState* listen) {
    if (!listen) return false;
    std::lock_guard lock(listen->mutex);
    return listen->sender.has_value();
}

// The pointer leads into `outcome`, so it must not outlive it. Null means that no text reached the
// user, be it a failure or a silent take.
const recorder::Transcript* delivered_transcript(const DeliveryOutcome& outcome) {
    if (const auto* p = std::get_if<DeliveryOutcome::Pasted>(&outcome.kind)) return &p->transcript;
    if (const auto* c = std::get_if<DeliveryOutcome::Copied>(&outcome.kind)) return &c->transcript;
    if (const auto* s = std::get_if<DeliveryOutcome::Stashed>(&outcome.kind)) return &s->transcript;
    return nullptr;
}

// An outcome with neither delivered text nor a failure is answered as Silent, so the waiting
// `listen` still gets a reply.
ListenReply listen_reply_for(const DeliveryOutcome& outcome) {
    if (const auto* t = delivered_transcript(outcome)) return {ListenReply::Delivered{t->cleaned_transcript}};
    if (const auto* f = std::get_if<DeliveryOutcome::Failed>(&outcome.kind))
        return {ListenReply::Failed{f->message}};
    return {ListenReply::Silent{}};
}

// Without any text both transcripts stay at their defaults, but the model is recorded all the
// same.
ArchiveText archive_text(const DeliveryOutcome& outcome, std::string model_used) {
    ArchiveText text;
    const recorder::Transcript* kept = delivered_transcript(outcome);
    // Text that could not be pasted or copied is all the user has of the take.
    if (const auto* f = std::get_if<DeliveryOutcome::Failed>(&outcome.kind); f && f->transcript)
        kept = &*f->transcript;
    if (kept) {
        text.raw_transcript = kept->raw_transcript;
        text.cleaned_transcript = kept->cleaned_transcript;
    }
    text.model_used = std::move(model_used);
    return text;
}

class Worker {
public:
    // `rec_` refers to what `w_.recorder` points at, so `w_` has to be initialised first and its
    // recorder must not be null; dictation_loop checks that before it constructs this.
    explicit Worker(DictationWorker w) : w_(std::move(w)), rec_(*w_.recorder) {}

    void run() {
        // An empty result from recv ends the loop. Messages are handled one at a time, so two
        // handlers never overlap.
        while (auto message = w_.lane.recv()) {
            bool take_running = false;
            if (auto* done = std::get_if<Transcribed>(&message->kind)) {
                take_running = on_transcribed(std::move(*done));
            } else if (std::holds_alternative<LaneMessage::IdleReconcile>(message->kind)) {
                // Nothing to do with the recorder here: the message exists to run after_message as
                // if idle, which applies a queued switch and shows a pending notice.
                take_running = false;
            } else {
                take_running = on_command(*message);
            }
            after_message(take_running);
        }
        // Nothing will answer a `listen` any more.
        answer_listen(w_.listen.get(), ListenReply{ListenReply::Failed{std::string(kListenInterrupted)}});
    }

private:
    // Each take's end, reported the same way wherever it ended.
    void report(const DeliveryOutcome& outcome) {
        answer_listen(w_.listen.get(), listen_reply_for(outcome));
        log_delivery(outcome);
        if (w_.reactions.report_result) w_.reactions.report_result(outcome);
    }

    void microphone_lost(const CoreError& error) {
        if (w_.reactions.microphone_lost) w_.reactions.microphone_lost(error);
    }

    // Command or auto-stop. Returns whether a take is running afterwards.
    bool on_command(const LaneMessage& message) {
        // Null for an auto-stop, which carries no command.
        const auto* command = std::get_if<LaneMessage::Command>(&message.kind);
        std::unique_lock lock(rec_.mutex);
        const bool listening = listener_waiting(w_.listen.get());
        // A waiting `listen` forces the stash whatever the command says. Otherwise ToggleStash
        // asks for it, and a push-to-talk release brings its own flag; for example, a release with
        // stash false while a `listen` waits still stashes.
        bool stash = listening;
        if (!listening && command) {
            if (std::holds_alternative<DictationCommand::ToggleStash>(command->command.kind)) stash = true;
            if (const auto* r = std::get_if<DictationCommand::PushToTalkRelease>(&command->command.kind))
                stash = r->stash;
        }
        // A `listen` waits for text, so its take must go through the engine even when the recorder
        // is set to capture only.
        const bool capture_only_allowed = !listening;

        Expected<CommandOutcome, CoreError> outcome = CommandOutcome{CommandOutcome::Ignored{}};
        // While recording, just Cancel and a push-to-talk press go to the recorder's own handling.
        // A toggle, a release or an auto-stop goes to stop(), which hands the audio to the
        // transcription worker instead of running the engine on this thread.
        if (rec_.recorder.state() == SessionState::Recording) {
            const bool keeps_going =
                command && (std::holds_alternative<DictationCommand::Cancel>(command->command.kind) ||
                            std::holds_alternative<DictationCommand::PushToTalkPress>(command->command.kind));
            // stop() takes over the held lock and releases it on each of its paths.
            if (!keeps_going) return stop(lock, stash, capture_only_allowed);
            outcome = rec_.recorder.handle(command->command);
        } else if (command) {
            outcome = rec_.recorder.handle(command->command);
        } else {
            // An auto-stop that finds no recording in progress ends up here, for instance when a
            // command stopped the take just before it.
            outcome = rec_.recorder.stop_and_transcribe(false);
        }
        // Read under the same lock as the call above, so the state belongs to this outcome and not
        // to a later change.
        const SessionState state = rec_.recorder.state();
        lock.unlock();

        if (!outcome) {
            answer_listen(w_.listen.get(), ListenReply{ListenReply::Failed{outcome.error().display()}});
            microphone_lost(outcome.error());
            log::error(kLog, "recorder command failed: {}", outcome.error().display());
        } else if (std::holds_alternative<CommandOutcome::Started>(outcome->kind)) {
            log::info(kLog, "● recording started");
        } else if (const auto* stopped = std::get_if<CommandOutcome::Stopped>(&outcome->kind)) {
            log_delivery(stopped->outcome.transcript);
        } else if (std::holds_alternative<CommandOutcome::Cancelled>(outcome->kind)) {
            answer_listen(w_.listen.get(), ListenReply{ListenReply::Cancelled{}});
            log::info(kLog, "✗ dictation cancelled — nothing delivered");
        } else {
            log::debug(kLog, "dictation command ignored (no state change)");
        }
        // Transcribing counts as running too, so Esc stays armed and profile switches stay queued
        // until the text is back.
        return state != SessionState::Idle;
    }

    // Ends the recording take; entered with the recorder locked while recording.
    bool stop(std::unique_lock<std::mutex>& lock, bool stash, bool capture_only_allowed) {
        // Checked before the pill changes, since a capture-only take has no transcribing phase.
        if (rec_.recorder.capture_only && capture_only_allowed) return stop_capture_only(lock);

        // Taken before the capture is closed, so the logged stage times include the time it takes
        // to close it.
        const Instant stopped_at = std::chrono::steady_clock::now();
        // Before any audio work, so the pill changes at once.
        if (w_.pill) w_.pill->set_state(SessionState::Transcribing);
        auto finished = rec_.recorder.finish_recording(stash);
        // No take is left to wait for. The pill was already set to Transcribing, and
        // sync_pill_to_session puts it right once this returns.
        if (!finished) {
            lock.unlock();
            answer_listen(w_.listen.get(), ListenReply{ListenReply::Failed{finished.error().display()}});
            log::error(kLog, "failed to stop capture: {}", finished.error().display());
            return false;
        }
        // The recorder found nothing to finish, so nothing is archived or reported and the current
        // state is passed on.
        if (std::holds_alternative<FinishedRecording::NotRecording>(finished->kind)) {
            const SessionState state = rec_.recorder.state();
            lock.unlock();
            return state != SessionState::Idle;
        }
        // The take has audio for the engine. Its outcome comes later through on_transcribed, so
        // nothing is reported to a `listen` here unless the hand-over fails.
        if (auto* ready = std::get_if<FinishedRecording::ReadyToTranscribe>(&finished->kind)) {
            TakeStages stages;
            stages.captured = ready->captured_at;
            stages.speech = std::chrono::steady_clock::now();
            TranscriptionRequest request{std::move(ready->speech),
                                         std::move(ready->take_audio),
                                         stopped_at,
                                         rec_.recorder.transcriber,
                                         ready->cancel,
                                         ready->stash,
                                         {},
                                         {},
                                         stages};
            const SessionState state = rec_.recorder.state();
            lock.unlock();
            // The audio goes to the library before the engine hears it.
            ArchiveTake audio = ArchiveTake::audio_first(request.take_audio, vault::new_uuid());
            // The same id goes with the audio and with the request, so that the later result can
            // be filed under the recording that was stored first.
            request.recording_id = audio.recording_id;
            // The future has to be taken before `audio` is moved away in the next statement. It is
            // shared so that more than one holder of the request's data can wait on it.
            request.audio_stored = audio.stored->get_future().share();
            send_to_persistence(w_.persistence, std::move(audio));
            log::info(kLog, "■ recording stopped — transcribing…");
            if (!w_.transcription.send(std::move(request))) {
                log::error(kLog, "transcription worker is gone; take dropped");
                // The take will never come back: a waiting `listen` must not wait for it.
                answer_listen(w_.listen.get(),
                              ListenReply{ListenReply::Failed{std::string(kListenInterrupted)}});
            }
            return state != SessionState::Idle;
        }
        // The take ended without needing the engine. Its outcome is already complete, so it is
        // archived and reported here and no Transcribed message follows.
        auto& silent = std::get<FinishedRecording::Finished>(finished->kind).outcome;
        // The transcriber belongs to the recorder's guarded state, so its id is copied before the
        // lock goes.
        std::string model = rec_.recorder.transcriber->model_id();
        const SessionState state = rec_.recorder.state();
        lock.unlock();
        send_to_persistence(w_.persistence,
                            ArchiveTake{std::move(silent.samples), archive_text(silent.transcript, model)});
        report(silent.transcript);
        return state != SessionState::Idle;
    }

    // Keeps the audio with no transcript and sends nothing to the engine. No `listen` needs an
    // answer here, because stop() comes this way only when none was waiting.
    bool stop_capture_only(std::unique_lock<std::mutex>& lock) {
        auto samples = rec_.recorder.finish_capture_only();
        const SessionState state = rec_.recorder.state();
        lock.unlock();
        if (!samples) {
            microphone_lost(samples.error());
            log::error(kLog, "failed to stop capture: {}", samples.error().display());
            return state != SessionState::Idle;
        }
        send_to_persistence(w_.persistence, ArchiveTake{std::move(*samples), std::nullopt});
        log::info(
            kLog,
            "■ recording stopped — archived un-transcribed (capture-only; Transcribe later from the library)");
        return state != SessionState::Idle;
    }

    bool on_transcribed(Transcribed done) {
        // Taken before the lock, so time spent waiting for the recorder falls after this mark.
        const Instant received = std::chrono::steady_clock::now();
        std::unique_lock lock(rec_.mutex);
        std::optional<std::string> engine_failure;
        // Copied out first, because the next statement moves the result into the recorder.
        if (!done.result) engine_failure = done.result.error().display();
        // Delivers the text under the lock, or yields TakeCancelled when the take was called off
        // in the meantime. Of the two possible results, the cancelled one returns early below, so
        // the later std::get is valid.
        auto completion = rec_.recorder.complete(std::move(done.result), done.stash, done.cancel);
        // The moment the text left, not the end of the paste's clipboard hold.
        Instant delivered = std::chrono::steady_clock::now();
        if (const auto* outcome = std::get_if<DeliveryOutcome>(&completion);
            outcome && delivered_transcript(*outcome))
            delivered = rec_.recorder.last_delivered_at();
        const SessionState state = rec_.recorder.state();
        std::string model = rec_.recorder.transcriber->model_id();
        lock.unlock();

        ArchiveTake result = ArchiveTake::result(std::move(done.recording_id));
        if (std::holds_alternative<recorder::TakeCancelled>(completion)) {
            // The audio stored ahead of the text goes with the take.
            result.cancelled = true;
            send_to_persistence(w_.persistence, std::move(result));
            answer_listen(w_.listen.get(), ListenReply{ListenReply::Cancelled{}});
            log::info(kLog, "✗ dictation cancelled mid-transcription — nothing delivered or persisted");
            return state != SessionState::Idle;
        }
        const auto& outcome = std::get<DeliveryOutcome>(completion);
        // Read before the samples are moved into the archive entry. At 16000 samples a second,
        // 48000 samples give 3.0 s.
        const double seconds = static_cast<double>(done.take_audio.size()) / 16000.0;
        // Stored first: a window that lists the library on the result finds the take sooner.
        result.samples = std::move(done.take_audio);
        // A failed run keeps no text: the library shows the failure and offers the take again.
        if (!engine_failure) result.transcript = archive_text(outcome, std::move(model));
        // Moved only now because the transcript check above still needs to know whether there was
        // a failure.
        result.failure = std::move(engine_failure);
        send_to_persistence(w_.persistence, std::move(result));
        report(outcome);
        log::info(kLog, "dictation timing: {:.1f} s take, {}", seconds,
                  stage_times(done.stopped_at, done.stages, received, delivered));
        if (std::holds_alternative<DeliveryOutcome::Copied>(outcome.kind) && w_.reactions.flash)
            w_.reactions.flash("copied", kCopiedFlash);
        return state != SessionState::Idle;
    }

    // Runs after each message, whatever it was. Queued switches are applied before the pill is
    // synchronised, and a pending notice waits until no take is running, so no dialog comes up in
    // the middle of one.
    void after_message(bool take_running) {
        set_take_active(w_.dialogs.ui, w_.shortcuts, w_.take_flag, take_running);
        if (auto* queue = w_.queued_switch.get()) {
            if (take_running) {
                // While this is set, a requested switch waits in `pending`; apply_queued_switches
                // clears it once the session is idle.
                std::lock_guard lock(queue->mutex);
                queue->take_in_flight = true;
            } else {
                apply_queued_switches(*queue);
            }
        }
        sync_pill_to_session(&rec_, w_.pill.get());
        if (take_running) return;
        if (auto* notice = w_.notice.get()) {
            std::optional<std::string> text;
            {
                // The text is taken out under the lock, so a notice is shown once, and the dialog
                // is posted after the lock is released.
                std::lock_guard lock(notice->mutex);
                text = std::exchange(notice->text, std::nullopt);
            }
            if (text) show_pending_notice(w_.dialogs, std::move(*text));
        }
    }

    // Repeats until the queue is empty, because another switch may be requested while one is being
    // applied. The mutex is not held during the switch itself.
    void apply_queued_switches(QueuedProfileSwitch& queue) {
        while (true) {
            std::optional<std::string> id;
            {
                std::lock_guard lock(queue.mutex);
                if (!queue.take_in_flight) return;
                // Taking the request and clearing the flag share one locked step. With "a"
                // pending, the first round takes "a" and leaves the flag set; the second finds
                // nothing and clears it. Clearing it earlier would let a new request run beside
                // the one in progress.
                id = std::exchange(queue.pending, std::nullopt);
                if (!id) queue.take_in_flight = false;
            }
            if (!id) return;
            // The request has just left the queue, so the pill and the tray are refreshed to stop
            // showing it as waiting. If the switch then fails, the tray is drawn again.
            if (w_.pill) w_.pill->emit_config();
            render_tray_profiles(w_.tray_profiles.get());
            log::info(kLog, "applying queued profile switch '{}' at idle", *id);
            if (!w_.reactions.switch_profile || !w_.reactions.switch_profile(*id))
                render_tray_profiles(w_.tray_profiles.get());
        }
    }

    DictationWorker w_;
    RecorderState& rec_;
};

}  // namespace

void send_to_persistence(const Sender<ArchiveTake>& persistence, ArchiveTake take) {
    // A failed send loses the recording; the log line is the one trace of it, as the caller gets
    // no result.
    if (!persistence.send(std::move(take)))
        log::error(kLog, "persistence worker is gone; recording not saved");
}

void dictation_loop(DictationWorker worker) {
    KELO_VERIFY(worker.recorder, "the dictation worker needs the recorder");
    Worker(std::move(worker)).run();
}

}  // namespace kelo::dictation
