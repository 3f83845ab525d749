// end_capture.
#include "app/captures/stop.h"

#include <cstdio>
#include <filesystem>
#include <limits>

#include "app/captures/capture_state.h"
#include "app/captures/events.h"
#include "app/captures/finalize.h"
#include "app/captures/profiles.h"
#include "app/dictation/dictation.h"
#include "app/jobs/jobs.h"
#include "app/library/library.h"
#include "app/tray/tray.h"
#include "core/util/log.h"
#include "core/util/thread.h"

namespace kelo::captures {
namespace {

using capture_model::CaptureSessionState;
using capture_model::SessionEvent;

constexpr std::uint32_t kMaxMs = std::numeric_limits<std::uint32_t>::max();

// Adds two millisecond counts and stops at the 32-bit maximum, where a plain sum would wrap to a
// small number. The test subtracts instead of adding, so it cannot wrap itself: with a =
// 4294967290 and b = 10, a is above 4294967285 and the result is 4294967295.
std::uint32_t add_sat(std::uint32_t a, std::uint32_t b) {
    return a > kMaxMs - b ? kMaxMs : a + b;
}

// These names reach more than the log: end_capture also puts them in the failure text kept as the
// session's error.
std::string_view source_name(CaptureSource source) {
    return source == CaptureSource::Microphone ? "Microphone" : "SystemOutput";
}

}  // namespace

// Copies each report into the track at the same index and returns the capture's length, the latest
// end among the tracks, or 0 for none. A track without a report keeps its values and still counts.
// The first-audio delay is added to the offset already there, so a report must be applied only
// once.
std::uint32_t apply_reports(std::vector<vault::AudioTrack>& tracks,
                            const std::vector<std::optional<capture_model::TrackReport>>& reports) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        auto& track = tracks[i];
        if (i < reports.size() && reports[i]) {
            const auto& report = *reports[i];
            track.duration_ms = report.duration_ms;
            track.heard_audio = report.heard_audio;
            track.rate_diverged = report.rate_diverged;
            // With a start offset of 200 ms, first audio at 300 ms and a duration of 5000 ms, the
            // track starts at 500 ms and ends at 5500 ms.
            if (report.first_audio_ms)
                track.start_offset_ms = add_sat(track.start_offset_ms, *report.first_audio_ms);
        }
        length = std::max(length, add_sat(track.start_offset_ms, track.duration_ms));
    }
    return length;
}

// Stops the running capture and returns its id. It takes the capture out of the shared state,
// stops the sources, writes the tracks, queues the transcription, writes the session, then hands
// the rest to a finalizer. Past the early returns, a failing step is recorded and the work goes
// on, so the sources are always stopped and the finalizer always requested.
Result<std::string> end_capture(const AppHandle& app) {
    auto slot = library::try_vault_state(app);
    if (!slot) return fail(ErrorKind::unavailable, std::string(kVaultUnavailable));
    auto state = try_capture_state(app);
    if (!state) return fail(ErrorKind::unavailable, std::string(kRecordingUnavailable));

    RunningCapture capture;
    {
        auto lock = state->settled();
        if (!state->running) return fail(ErrorKind::busy, std::string(kNothingRecording));
        capture = std::move(*state->running);
        // A moved-from optional still holds a value, so it is reset by hand. A second stop then
        // finds nothing running and returns busy.
        state->running.reset();
        const std::int64_t end = wall_ms(state->clock());
        // Set under the same lock that cleared `running`, so a thread holding the mutex never sees
        // the capture as neither running nor stopping. stop_for_exit's wait depends on this.
        state->stopping =
            CaptureState::Snapshot{capture.session.id, elapsed_between(capture.session.started_at, end)};
    }
    capture.indicator->stop_and_wait();
    if (auto hooks = app->try_state<CaptureHooks>(); hooks && hooks->release_recording_client)
        hooks->release_recording_client(app);

    auto& session = capture.session;
    const std::string id = session.id;
    // Read once, so that every session transition below carries the same instant.
    const WallInstant now(wall_ms(state->clock()));
    // A refused transition is kept here rather than returned, because the sources still have to be
    // stopped and their tracks written. It leads the failure text later.
    std::optional<CoreError> held = std::nullopt;
    if (auto r = session.apply(SessionEvent::begin_finalize(), now); !r) held = r.error();

    std::vector<std::optional<capture_model::TrackReport>> reports;
    // Per track: why it ended before the capture, and whether the windows
    // were already told so while it recorded.
    std::vector<std::optional<std::string>> failures(capture.tracks.size());
    std::vector<bool> alerted(capture.tracks.size(), false);
    for (std::size_t i = 0; i < capture.sources.size(); ++i) {
        const CaptureSource source = capture.tracks[i].source;
        auto report = capture.sources[i]->stop();
        if (!report) {
            log::error(kLog, "capture {}: the {} source failed to stop cleanly: {}", id, source_name(source),
                       report.error().display());
            // The fault noted while recording is preferred to the error from stop(), and its
            // presence means no second alert is sent at the end.
            const auto reported =
                i < capture.faults.size() && capture.faults[i] ? capture.faults[i]->text() : std::nullopt;
            alerted[i] = reported.has_value();
            failures[i] = reported.value_or(report.error().display());
            // The empty entry keeps `reports` in step with the tracks. Without it, a later
            // source's report would be applied to the wrong track.
            reports.emplace_back(std::nullopt);
            continue;
        }
        if (report->dropped_frames > 0)
            log::warn(kLog, "capture {}: the {} track dropped {} frames", id, source_name(source),
                      report->dropped_frames);
        reports.emplace_back(*report);
    }
    capture.sources.clear();

    // A source that could not stop cleanly gave no report, yet its file
    // holds everything written before the failure: it is measured as
    // recovery measures a track, so mixdown, export and transcription see it.
    const MeasureTrack measure = state->measure;
    // This has to come before apply_reports, which takes the length of a track without a report
    // from the track itself.
    for (std::size_t i = 0; i < capture.tracks.size(); ++i)
        if (failures[i])
            if (auto measured = remeasure_track(*capture.vault, capture.tracks[i], measure);
                measured && !*measured)
                log::warn(kLog, "could not read back {}: {}",
                          (capture.vault->root() / capture.tracks[i].audio_filepath).string(),
                          measured->error().display());

    const std::uint32_t length = apply_reports(capture.tracks, reports);
    bool unwritten = false;
    // One failed write does not keep the other tracks from being tried, but it does hold back both
    // the transcription job and the session row.
    for (const auto& track : capture.tracks)
        if (auto r = capture.vault->update_track(track); !r) {
            unwritten = true;
            log::error(kLog, "could not persist the {} track: {}", source_name(track.source),
                       r.error().display());
        }

    std::string failure_text;
    for (std::size_t i = 0; i < capture.tracks.size(); ++i)
        if (failures[i]) {
            if (!failure_text.empty()) failure_text += "; ";
            failure_text += "the " + std::string(source_name(capture.tracks[i].source)) +
                            " track stopped before the capture: " + *failures[i];
        }
    if (held) {
        // When finalizing was refused, completion is not attempted, and the refusal is put ahead
        // of any track failures.
        failure_text = held->display() + (failure_text.empty() ? "" : "; " + failure_text);
    } else if (failure_text.empty()) {
        if (auto r = session.apply(SessionEvent::complete(), now); !r) failure_text = r.error().display();
    }
    if (!failure_text.empty()) {
        // If the session refuses the failure as well, the error is set directly so the reason is
        // not lost, and an end time already present is kept.
        if (!session.apply(SessionEvent::fail(failure_text), now)) {
            if (!session.ended_at) session.ended_at = now.unix_millis();
            session.error = failure_text;
        }
    }
    // Its transcription is queued before its session is final: a crash
    // after the one leaves the other for recovery, never a finished capture
    // nobody transcribes. The session is written after its tracks, so that
    // it is never final while they are not.
    const bool manual = session.trigger == capture_model::CaptureTrigger::Manual;
    bool queued = false;
    if (!unwritten && transcribes_on_stop(find_capture_profile(app, session.profile_id), manual)) {
        auto job =
            jobs::enqueue_capture_transcription(jobs::job_queuing(app), *capture.vault, id, std::nullopt);
        queued = job.has_value();  // else the finaliser tries again, and says why
    }
    if (!unwritten)
        if (auto r = capture.vault->update_capture_session(session, length); !r) {
            // The job may already be queued by now, so `queued` and `unwritten` can both be true
            // for the finalizer.
            unwritten = true;
            log::error(kLog, "could not persist the finished capture {}: {}", id, r.error().display());
        }
    log::info(kLog, "capture {} finished ({} ms, {})", id, length,
              session.state == CaptureSessionState::Complete ? "complete" : "failed");
    // The finalizer is counted before the stop is told, so a wait for the
    // stop and then for no finalizers cannot slip between the two.
    FinalizeContext finalize;
    finalize.app = app;
    finalize.capture_id = id;
    finalize.profile_id = session.profile_id;
    finalize.vault = capture.vault;
    finalize.manual = manual;
    finalize.queued = queued;
    finalize.measure = state->measure;
    std::optional<std::string> unsaved;
    if (unwritten) {
        // The files stay; the finaliser writes the rows once the library takes them.
        const LocationStatus why = library::writability(capture.vault->root());
        unsaved = std::string(kStopUnwritten) +
                  (why == LocationStatus::Ready ? "" : " " + std::string(location_status_text(why)));
        log::error(kLog, "the stop of capture {} could not be written; it is written when the library can be",
                   id);
        // The finalizer gets its own copies of the session, tracks and length, since the vault may
        // not have them.
        finalize.unwritten = UnwrittenStop{session, capture.tracks, length};
        if (auto note = unwritten_stop_note(app->try_state<dictation::TakeSpoolFolder>().get(), id)) {
            std::error_code ec;
            std::filesystem::create_directory(note->parent_path(), ec);
            // Nothing is written into the file; its existence is the whole note.
            if (std::FILE* f = std::fopen(note->c_str(), "w"))
                std::fclose(f);
            else
                log::warn(kLog, "could not note the unwritten stop of capture {} at {}", id, note->string());
        }
    }
    spawn_finalizer(std::move(finalize), state->finalizers);
    {
        std::lock_guard lock(state->mutex);
        state->stopping.reset();
    }
    state->stopped.notify_all();
    const auto events = app->try_state<EventSink>();
    emit_capture_status(events.get(), CaptureStatus::idle());
    tray::refresh_capture_entries(app->try_state<tray::TrayState>().get(), std::nullopt);
    // The live silence warnings are cleared before the final alerts go out, so a silent track ends
    // with only its closing notice.
    for (const auto& track : capture.tracks)
        emit_capture_alert_cleared(events.get(), live_silence_warning(track.source));
    for (std::size_t i = 0; i < capture.tracks.size(); ++i) {
        const auto& track = capture.tracks[i];
        if (failures[i] && !alerted[i])
            emit_capture_alert(events.get(), track_failure_alert(track.source, *failures[i]));
        // A failed track was told its own reason; silence is not it.
        else if (!failures[i] && !track.heard_audio)
            emit_capture_alert(events.get(), silent_track_notice(track.source));
    }
    if (unsaved) {
        emit_capture_alert(events.get(), *unsaved);
        // The capture has ended even though an error is returned; only its rows are still to be
        // written.
        return fail(ErrorKind::io, *unsaved);
    }
    return id;
}

// Stops any running capture and waits for it and the finalizers, returning true only if all ended
// within `limit`. Both waits share one deadline: if stopping takes 3 s of a 5 s limit, the
// finalizers have 2 s left.
bool stop_for_exit(const AppHandle& app, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto state = try_capture_state(app);
    if (!state) return true;
    bool runs = false;
    {
        auto lock = state->settled();
        runs = state->running.has_value();
    }
    if (runs) {
        // On a thread of its own, so a source that never stops cannot hold
        // the exit past its limit.
        auto thread = spawn_named_thread("kelo-capture-exit", [app] {
            // Another caller may have taken the capture since the check above, so an error here is
            // only logged as information.
            if (auto stopped = end_capture(app); !stopped)
                log::info(kLog, "nothing to stop on exit: {}", stopped.error());
        });
        if (!thread) {
            log::error(kLog, "could not stop the capture on exit: {}", thread.error().message());
            return false;
        }
        thread->detach();
    }
    {
        // The stop clears `stopping` and tells `stopped` once its rows are final.
        std::unique_lock lock(state->mutex);
        // `running` is part of the condition because the new thread may not have reached
        // end_capture yet; testing `stopping` alone could pass before the stop began.
        if (!state->stopped.wait_until(
                lock, deadline, [&] { return !state->stopping && !state->running && !state->starting; })) {
            log::error(kLog, "the capture was still being stopped when kelo exited");
            return false;
        }
    }
    if (!state->finalizers->wait_for_none_until(deadline)) {
        log::warn(kLog, "a capture was still being finalised when kelo exited");
        return false;
    }
    return true;
}

}  // namespace kelo::captures
