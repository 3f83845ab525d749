/*
 * Handles requests against one stored capture and hands back either JSON text or an Error. Control
 * runs one way through each command: get the vault, check the id, read the rows, then write, so a
 * request turned down by one of those checks has changed nothing. Transcription answers with the
 * update of a job, be it found, retried or new, whereas the other commands answer the JSON text
 * null. Re-cleaning queues no job: it reads the stored segments and a source version and writes
 * the new version within the call.
 */
#include "app/captures/transcript_commands.h"

#include "app/captures/profiles.h"
#include "app/jobs/jobs.h"
#include "app/library/library.h"
#include "core/jobs/job.h"
#include "core/json/json.h"
#include "core/text/unicode.h"

namespace kelo::captures {
namespace {

// Vault calls fail with a CoreError while commands answer with the application's Error, so vault
// failures pass through this one conversion.
std::unexpected<Error> failed(const CoreError& e) {
    return fail(from_core(e));
}

// The event and the returned answer are built from the same job, so the caller and the listeners
// see one state. Call it once the job's row is written, or listeners would hear of a change that
// may still fail.
std::string announce(EventSink* events, const jobs::Job& job) {
    jobs::emit_transcription_job(events, job);
    return json::dump_compact(jobs::job_update_json(job));
}

// The capture's session row exists.
Result<void> require_capture(vault::Vault& vault, const std::string& id) {
    KELO_TRY(require_uuid(id));
    // The result has two layers: the outer one fails when the row could not be read, the inner one
    // is empty when there is no such row. Treating both alike would report a read failure as a
    // missing capture.
    auto session = vault.get_capture_session(id);
    if (!session) return failed(session.error());
    if (!*session) return fail(ErrorKind::not_found, std::string(kCaptureGone));
    return {};
}

}  // namespace

Answer transcribe_capture(const AppHandle& app, const VaultAccess& access, const std::string& id,
                          const std::optional<std::string>& profile_id) {
    KELO_TRY_ASSIGN(auto vault, open_library(access));
    KELO_TRY(require_capture(*vault, id));
    if (!profile_id) {
        auto all = vault->list_jobs();
        if (!all) return failed(all.error());
        // Jobs of other kinds go first, so that the latest job found for this id is a capture
        // transcription. A job in a state other than queued, running or failed falls through to a
        // new one below.
        std::erase_if(*all, [](const jobs::Job& j) { return j.kind != jobs::JobKind::TranscribeCapture; });
        if (auto latest = jobs::latest_for_recording(*all, id)) {
            if (latest->state == jobs::JobState::Queued || latest->state == jobs::JobState::Running)
                return json::dump_compact(jobs::job_update_json(*latest));
            if (latest->state == jobs::JobState::Failed) {
                // This changes only the copy in memory and can refuse; the stored job stays failed
                // until update_job succeeds.
                if (auto retried = latest->retry(); !retried) return failed(retried.error());
                std::string answer;
                {
                    // Held over both the write and its event, so that another holder of the queue
                    // order cannot come between them. The block ends before wake_runner, so the
                    // order is no longer held here when the runner is woken.
                    const auto order = jobs::hold_queue_order();
                    if (auto written = vault->update_job(*latest); !written) return failed(written.error());
                    answer = announce(app->try_state<EventSink>().get(), *latest);
                }
                jobs::wake_runner(app->try_state<jobs::JobQueue>().get());
                return answer;
            }
        }
    }
    KELO_TRY_ASSIGN(auto job,
                    jobs::enqueue_capture_transcription(jobs::job_queuing(app), *vault, id, profile_id));
    return json::dump_compact(jobs::job_update_json(job));
}

Answer copy_capture_transcript(const TrackNaming& naming, const VaultAccess& access,
                               recorder::Clipboard* clipboard, const std::string& id) {
    KELO_TRY_ASSIGN(auto vault, open_library(access));
    KELO_TRY(require_uuid(id));
    auto segments = vault->list_segments(id);
    if (!segments) return failed(segments.error());
    // An empty transcript is answered before the clipboard is looked at, so a capture without
    // segments gets this message even when there is no clipboard either.
    if (segments->empty()) return fail(ErrorKind::not_found, std::string(kNoTranscriptYet));
    auto tracks = vault->list_tracks(id);
    if (!tracks) return failed(tracks.error());
    const auto labels =
        capture_track_labels(naming.services, *tracks, profile_of_capture(naming.settings, *vault, id));
    const std::string text = capture_model::render_transcript(*segments, labels);
    if (!clipboard)
        return fail(ErrorKind::unavailable, CoreError::clipboard("no clipboard is available").display());
    if (auto written = clipboard->write_text(text); !written) return failed(written.error());
    return std::string("null");
}

Answer reclean_capture(const VaultAccess& access, const SettingsState& settings, const std::string& id,
                       const std::string& profile_id, std::int64_t now_ms) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    KELO_TRY_ASSIGN(Profile profile, library::find_profile(settings, profile_id));
    KELO_TRY(require_uuid(id));
    KELO_TRY_ASSIGN(vault::TranscriptVersion source, library::reclean_source(*vault, id));
    auto segments = vault->list_segments(id);
    if (!segments) return failed(segments.error());
    if (segments->empty()) return fail(ErrorKind::not_found, std::string(kNothingToReclean));

    vault::TranscriptVersion v;
    v.id = vault::new_uuid();
    const auto recleaned = capture_model::reclean_segments(*segments, profile.text_chain, vault::new_uuid);
    v.recording_id = id;
    v.created_at = now_ms;
    v.kind = vault::VersionKind::ReClean;
    // The model and the raw transcript are carried over from the source version, because
    // re-cleaning changes only the text made from them. The profile's name and snapshot are stored
    // beside its id, so the version still tells what cleaned it after the profile is edited.
    v.model_used = source.model_used;
    v.profile_id = profile.id;
    v.profile_name = profile.name;
    v.profile_snapshot = profile.snapshot_json();
    v.raw_transcript = source.raw_transcript;
    v.cleaned_transcript = capture_model::join_segment_texts(recleaned);
    // The order matters: the version row comes first because the segments are stored under its id,
    // and it becomes current last, once its text and segments are both in place.
    if (auto stored = vault->insert_version(v); !stored) return failed(stored.error());
    if (auto stored = vault->replace_segments(id, v.id, recleaned); !stored) return failed(stored.error());
    if (auto set = vault->set_current_version(id, v.id); !set) return failed(set.error());
    return std::string("null");
}

Answer set_capture_title(const VaultAccess& access, const std::string& id,
                         const std::optional<std::string>& title) {
    KELO_TRY_ASSIGN(auto vault, open_library(access));
    KELO_TRY(require_uuid(id));
    std::optional<std::string> stored;
    // A title of "  Standup " is stored as "Standup", while "   " trims to nothing and leaves
    // `stored` empty, which clears the title just as a missing one does.
    if (title)
        if (const std::string_view trimmed = text::trim(*title); !trimmed.empty())
            stored = std::string(trimmed);
    if (auto set = vault->set_title(id, stored); !set) return failed(set.error());
    return std::string("null");
}

Answer delete_capture_audio(const VaultAccess& access, const std::string& id) {
    KELO_TRY_ASSIGN(auto vault, open_library(access));
    KELO_TRY(require_capture(*vault, id));
    // Checked before anything is removed, since a capture that is still recording is writing the
    // audio this would delete.
    KELO_TRY(library::refuse_if_capture_recording(*vault, id));
    auto removed = vault->delete_capture_audio(id);
    if (!removed) return failed(removed.error());
    if (*removed == vault::AudioRemoval::Remains)
        return fail(ErrorKind::io, std::string(library::kAudioRemains));
    return std::string("null");
}

}  // namespace kelo::captures
