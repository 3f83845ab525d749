// Job events, the queue handle, capture jobs and the recording test.
#include "app/jobs/queue.h"

#include <cmath>

#include "app/events.h"
#include "app/library/library.h"
#include "app/models/models.h"
#include "app/settings/settings.h"
#include "app/shell/core_failure.h"
#include "app/shell/shared_states.h"
#include "core/json/json.h"
#include "engine-adapter/transcribe_engine.h"

namespace kelo::jobs {

// Holds what the commands, the captures and the runner share of the queue: looking up the
// registered states, building and emitting a job's record, and inserting the job of a capture.
// job_services works on a copy of the registered services and fills in the loader, the shutdown
// test and the clock, which callers may therefore use without a test. The detector, the capture
// link and the `chosen` hook stay as registered and can be empty.
JobServices job_services(const AppHandle& app) {
    JobServices s;
    if (auto registered = app->try_state<JobServices>()) s = *registered;
    if (!s.load_model)
        // The services are registered in the application they serve: the
        // loader holds it weakly, so that the application can go.
        s.load_model = [weak = std::weak_ptr<AppStates>(app)](
                           const std::string& model_id,
                           const LanguageChoice& language) -> std::shared_ptr<recorder::Transcriber> {
            const AppHandle app = weak.lock();
            // The application may have ended since the loader was made; the capture job takes the
            // null as a model that could not be loaded and fails.
            if (!app) return nullptr;
            // The registered host, else the application's own folders and catalog.
            auto host = app->try_state<models::ModelHost>();
            const models::ModelHost& used = host ? *host : models::ModelHost::with_defaults();
            return models::load_active_model(used, model_id, language, std::nullopt).transcriber;
        };
    if (!s.shutting_down) s.shutting_down = [] { return TranscribeEngine::is_shutting_down(); };
    // The clock is a shared instance that this pointer does not own, so the deleter does nothing.
    if (!s.clock) s.clock = std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {});
    return s;
}

nlohmann::ordered_json job_update_json(const Job& job) {
    nlohmann::ordered_json o;
    o["id"] = job.id;
    o["recording_id"] = job.recording_id;
    o["state"] = job_state_word(job.state);
    // JSON has no number for NaN or infinity.
    o["progress"] = std::isfinite(job.progress)
                        ? nlohmann::ordered_json(json::float_for_writing(job.progress))
                        : nlohmann::ordered_json(nullptr);
    o["error"] = job.error ? nlohmann::ordered_json(*job.error) : nlohmann::ordered_json(nullptr);
    return o;
}

void emit_transcription_job(EventSink* events, const Job& job) {
    if (events) events->emit_json_all(kJobEvent, json::dump_compact(job_update_json(job)));
}

JobQueue::JobQueue(std::function<Body()> make_body)
    : worker_(WorkerOptions{"kelo-transcription-jobs"}, std::move(make_body)) {}

void wake_runner(JobQueue* queue) {
    if (queue) queue->wake();
}

// One mutex for the whole process. It is not recursive, so a thread that holds the order must not
// call enqueue_capture_transcription or enqueue_transcription, which take it themselves.
std::unique_lock<std::mutex> hold_queue_order() {
    static std::mutex order;
    return std::unique_lock(order);
}

// The recorder's lock is released before the capture is asked, so this function does not hold it
// during that call. The answer is a snapshot: a recording may begin right after it.
bool runner_paused(dictation::RecorderState* recorder, const CaptureLink* capture) {
    if (recorder) {
        std::lock_guard lock(recorder->mutex);
        if (recorder->recorder.state() == recorder::SessionState::Recording) return true;
    }
    return capture && capture->recording();
}

JobQueuing job_queuing(const AppHandle& app) {
    return {job_services(app), app->try_state<SettingsState>(), app->try_state<EventSink>(),
            app->try_state<JobQueue>()};
}

RunnerParts runner_parts(const AppHandle& app) {
    RunnerParts parts;
    parts.services = job_services(app);
    parts.library = app->try_state<VaultAccess>();
    parts.settings = app->try_state<SettingsState>();
    parts.events = app->try_state<EventSink>();
    parts.recorder = app->try_state<dictation::RecorderState>();
    parts.slot = library::try_vault_state(app);
    return parts;
}

// The profile is settled before the queue order is taken, so the lock spans only the row and its
// event. The wake follows the release, since the runner needs the same lock to pick a job.
Result<Job> enqueue_capture_transcription(const JobQueuing& queuing, vault::Vault& vault,
                                          const std::string& capture_id,
                                          const std::optional<std::string>& profile_id) {
    std::optional<std::string> wanted = profile_id;
    if (!wanted)
        if (const auto& link = queuing.services.capture)
            if (auto profile = link->profile_of_capture(capture_id))
                wanted = profile->policy.processing_profile_id;
    const auto& settings = queuing.settings;
    if (!settings) return fail(ErrorKind::unavailable, std::string(kSettingsGone));
    std::string chosen;
    {
        const Settings s = settings->snapshot();
        // An id that no longer names a profile counts as none. With profiles p1 and p2, p2 active
        // and "p9" wanted, the job gets p2; if the active id is unknown too, it gets p1. Without
        // any profile the id stays empty.
        for (const Profile& p : s.profiles)
            if (wanted && p.id == *wanted) chosen = p.id;
        if (chosen.empty()) {
            for (const Profile& p : s.profiles)
                if (p.id == s.active_profile_id) chosen = p.id;
            if (chosen.empty() && !s.profiles.empty()) chosen = s.profiles.front().id;
        }
    }
    Job job;
    job.id = vault::new_uuid();
    job.kind = JobKind::TranscribeCapture;
    job.recording_id = capture_id;
    job.profile_id = chosen;
    job.created_at = queuing.services.clock->unix_millis();
    {
        const auto order = hold_queue_order();
        if (auto inserted = vault.insert_job(job); !inserted) return fail(from_core(inserted.error()));
        emit_transcription_job(queuing.events.get(), job);
    }
    wake_runner(queuing.queue.get());
    return job;
}

}  // namespace kelo::jobs
