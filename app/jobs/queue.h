// The transcription queue's shared pieces: the services a job needs (engine,
// detector, clock, the capture controller's answers), the "transcription-job"
// event and its JobUpdate record, the JobQueue state that wakes the one
// runner, the job of a finished capture, and the test by which jobs yield to
// live recording.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/events.h"
#include "app/shell/app_states.h"
#include "core/jobs/job.h"
#include "core/jobs/windows.h"
#include "core/recorder/transcriber.h"
#include "core/settings/capture.h"
#include "core/settings/settings.h"
#include "core/util/clock.h"
#include "core/util/error.h"
#include "core/util/worker.h"
#include "vault/vault.h"

namespace kelo {
class SettingsState;
class VaultAccess;
namespace library {
class VaultSlot;
}
namespace dictation {
struct RecorderState;
}
}  // namespace kelo

namespace kelo::jobs {

inline constexpr std::string_view kJobEvent = "transcription-job";
inline constexpr std::string_view kSettingsGone = "Settings are unavailable.";

// What jobs need of the capture controller and of system audio. The capture
// controller implements it; without one, no capture runs and no capture has
// a profile.
class CaptureLink {
public:
    virtual ~CaptureLink() = default;
    // A capture is running and its session is recording.
    virtual bool recording() const = 0;
    // The capture profile the capture was made under, when it still exists.
    virtual std::optional<CaptureProfile> profile_of_capture(const std::string& capture_id) = 0;
    // The name of the microphone the profile records from; none when unknown.
    virtual std::optional<std::string> microphone_name(const CaptureProfile* profile) = 0;
    // Display names of the applications known by id; empty when unknown.
    virtual std::vector<std::pair<std::string, std::string>> applications() = 0;
};

// A transcriber for a model id and language; null when none could be made.
using LoadModel =
    std::function<std::shared_ptr<recorder::Transcriber>(const std::string& model_id, const LanguageChoice&)>;

struct JobServices {
    LoadModel load_model;
    std::function<bool()> shutting_down;
    MakeDetector make_detector;            // none: each buffer is one window
    std::shared_ptr<CaptureLink> capture;  // none: no capture controller
    std::shared_ptr<Clock> clock;
    // Told of each job the runner chose, before it claims it (diagnostics).
    std::function<void(const Job&)> chosen;
};

// The registered services with the application's defaults for what they
// leave out: models through the model host, the engine's shutdown flag, the
// system clock.
JobServices job_services(const AppHandle& app);

// The record of "transcription-job" and of the job commands, keys in this
// order: id, recording_id, state, progress (null when not finite), error.
nlohmann::ordered_json job_update_json(const Job& job);
// Emits it through `events`; without them no page is told.
void emit_transcription_job(EventSink* events, const Job& job);

// The runner's wake-ups: one message, one extra pass. Owns the runner thread
// ("kelo-transcription-jobs") once started.
class JobQueue {
public:
    struct Wake {};
    using Body = std::move_only_function<void(Channel<Wake>&)>;

    explicit JobQueue(std::function<Body()> make_body);
    Result<void> start() { return worker_.start(); }
    // A failed send (no runner) is ignored.
    void wake() { (void)worker_.send(Wake{}); }
    // Closes the wake channel; the runner ends after its current job.
    void shutdown() { (void)worker_.shutdown(); }
    // From now on the runner starts no job (kelo is ending); one running goes on.
    void hold() { held_.store(true, std::memory_order_release); }
    bool held() const { return held_.load(std::memory_order_acquire); }

private:
    Worker<Wake> worker_;
    std::atomic<bool> held_{false};
};

// Wakes the runner of `queue`; without a queue there is none to wake.
void wake_runner(JobQueue* queue);

// Held from a job's entry into the queue (its row written as queued) until
// its "queued" event is out, and by the runner while it picks and claims the
// next job, so that a job's "running" never goes out before its "queued".
[[nodiscard]] std::unique_lock<std::mutex> hold_queue_order();

// A dictation (`recorder`, when there is one) or a capture (`capture`, the
// capture controller's answers, when there is one) is recording now.
bool runner_paused(dictation::RecorderState* recorder, const CaptureLink* capture);

// What queuing a capture's job reaches: the services (the capture's profile,
// the clock), the settings whose profiles it picks from, and who is told.
struct JobQueuing {
    JobServices services;
    std::shared_ptr<SettingsState> settings;  // none: the job is refused
    std::shared_ptr<EventSink> events;        // none: no page is told
    std::shared_ptr<JobQueue> queue;          // none: no runner is woken
};
// The registered ones, looked up where a command or a capture hands them on.
JobQueuing job_queuing(const AppHandle& app);

// What the runner and its worker reach while they carry jobs out, looked up
// once where the runner starts.
struct RunnerParts {
    JobServices services;
    std::shared_ptr<VaultAccess> library;                // none: no job runs
    std::shared_ptr<SettingsState> settings;             // none: each job fails
    std::shared_ptr<EventSink> events;                   // none: no page is told
    std::shared_ptr<dictation::RecorderState> recorder;  // none: no dictation pauses the runner
    std::shared_ptr<library::VaultSlot> slot;            // none: no retention after a job
    // The runner's queue, which holds the runner back once kelo is ending;
    // none: nothing holds it. Not owned: the queue owns the runner.
    const JobQueue* queue = nullptr;
};
// The registered ones (no queue).
RunnerParts runner_parts(const AppHandle& app);

// Queues the transcription of a capture under `profile_id`, else its capture
// profile's processing profile, else the settings' active profile; emits its
// event and wakes the runner.
Result<Job> enqueue_capture_transcription(const JobQueuing& queuing, vault::Vault& vault,
                                          const std::string& capture_id,
                                          const std::optional<std::string>& profile_id);

}  // namespace kelo::jobs
