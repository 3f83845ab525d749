// The queue commands.
#include "app/jobs/commands.h"

#include "app/library/library.h"
#include "app/shell/core_failure.h"
#include "core/json/json.h"

namespace kelo::jobs {
namespace {

// Answers the two queue commands from the library's job rows. enqueue_transcription returns the
// recording's latest job while it is pending, queues it again if it failed, and otherwise inserts
// a new one. announce then emits the event, wakes the runner and gives the same record back as the
// reply. It has to run after the row is written and with the queue order still held, or the runner
// could send the job's "running" first. The listing only reads and does not take that lock.
std::string announce(EventSink* events, JobQueue* queue, const Job& job) {
    emit_transcription_job(events, job);
    wake_runner(queue);
    return json::dump_compact(job_update_json(job));
}

}  // namespace

Result<std::string> enqueue_transcription(EventSink* events, JobQueue* queue, const VaultAccess& access,
                                          const std::string& id, const std::string& profile_id) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    // Taken before the first read: of two requests for one recording, the second then finds the
    // job of the first instead of inserting another.
    const auto order = hold_queue_order();
    auto entry = vault->get_recording(id);
    if (!entry) return fail(from_core(entry.error()));
    if (!*entry) return fail(ErrorKind::not_found, std::string(library::kRecordingGone));
    if ((*entry)->recording.current_version_id)
        return fail(ErrorKind::already_exists, std::string(kAlreadyTranscribed));
    auto latest = vault->latest_job(id);
    if (!latest) return fail(from_core(latest.error()));
    if (*latest) {
        Job& job = **latest;
        // A pending job keeps the profile it was queued with; `profile_id` is not applied to it.
        if (job.state == JobState::Queued || job.state == JobState::Running)
            return announce(events, queue, job);
        if (job.state == JobState::Failed) {
            if (auto retried = job.retry(); !retried) return fail(from_core(retried.error()));
            job.profile_id = profile_id;
            if (auto written = vault->update_job(job); !written) return fail(from_core(written.error()));
            return announce(events, queue, job);
        }
    }
    Job job;
    job.id = vault::new_uuid();
    job.kind = (*entry)->recording.kind == vault::RecordingKind::Capture ? JobKind::TranscribeCapture
                                                                         : JobKind::Transcribe;
    job.recording_id = id;
    job.profile_id = profile_id;
    job.created_at = library::now_ms();
    if (auto inserted = vault->insert_job(job); !inserted) return fail(from_core(inserted.error()));
    return announce(events, queue, job);
}

Result<std::string> list_transcription_jobs(const VaultAccess& access) {
    auto vault = library::usable_vault(access);
    if (!vault) return std::string("[]");
    auto view = vault->queue_view_jobs();
    if (!view) return fail(from_core(view.error()));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Job& j : *view) out.push_back(job_update_json(j));
    return json::dump_compact(out);
}

}  // namespace kelo::jobs
