// The job runner's passes.
#include "app/jobs/runner.h"

#include <algorithm>
#include <set>

#include "app/jobs/worker.h"
#include "app/shell/core_failure.h"
#include "app/shell/state_ports.h"
#include "core/util/log.h"

namespace kelo::jobs {
namespace {

// Works the queue one job at a time on the runner thread. run_queue repeats run_pass for as long
// as a pass reports a job carried out, and otherwise waits for a wake-up or a timeout. A pass
// first writes job ends that could not be written before, then requeues interrupted jobs, and only
// then claims the next one. RunnerMemory carries the unwritten ends and the last recovered library
// between passes, so it has to live as long as the loop.
constexpr std::string_view kLog = "kelo_app_lib::vault";

std::shared_ptr<vault::Vault> open_vault(const VaultAccess* access) {
    if (!access) return nullptr;
    auto v = access->require_vault();
    return v ? *v : nullptr;
}

// Final writes that failed, written again before anything new is claimed.
void write_unfinished(EventSink* events, vault::Vault& vault, std::vector<Job>& unwritten) {
    // A job whose write fails again stays in the list for the next pass. Its event goes out only
    // once the row holds the end.
    std::erase_if(unwritten, [&](const Job& job) {
        if (auto written = vault.update_job(job); !written) {
            log::error(kLog, "could not write the end of transcription job {}: {}", job.id,
                       written.error().display());
            return false;
        }
        log::info(kLog, "wrote the end of transcription job {} on a later pass", job.id);
        emit_transcription_job(events, job);
        return true;
    });
}

}  // namespace

// True means that a job was run and another pass should follow at once. A pass runs at most one
// job, so shutdown, pause and hold are tested again between jobs.
bool run_pass(const RunnerParts& parts, RunnerMemory& memory) {
    const JobServices& services = parts.services;
    if (services.shutting_down()) return false;
    auto vault = open_vault(parts.library.get());
    if (!vault) return false;
    std::vector<Job>& unwritten = memory.unwritten;
    write_unfinished(parts.events.get(), *vault, unwritten);
    // Due on the first pass and whenever the library's root has changed since. It comes before the
    // pause test, so interrupted jobs return to the queue even during a recording.
    if (memory.recovered != vault->root()) {
        requeue_interrupted(services, parts.events.get(), *vault, unwritten);
        memory.recovered = vault->root();
    }
    if (runner_paused(parts.recorder.get(), services.capture.get())) return false;
    if (parts.queue && parts.queue->held()) return false;
    // Jobs that could not be started or claimed in this pass; without the set the query could
    // offer the same one again without end.
    std::set<std::string> skip;
    for (;;) {
        auto order = hold_queue_order();
        auto next = vault->next_queued_job(skip);
        if (!next) {
            log::error(kLog, "could not start the next transcription job: {}", next.error().display());
            return false;
        }
        if (!*next) return false;
        Job job = std::move(**next);
        if (services.chosen) services.chosen(job);
        if (!job.start(services.clock->unix_millis())) {
            skip.insert(job.id);
            continue;
        }
        auto claimed = vault->claim_job(job);
        if (!claimed) {
            log::error(kLog, "could not start the next transcription job: {}", claimed.error().display());
            return false;
        }
        if (!*claimed) {
            skip.insert(job.id);
            continue;
        }
        // Released before the work, as a long transcription would otherwise block the commands
        // that queue jobs.
        order.unlock();
        if (auto left = run_job(parts, vault, std::move(job))) {
            log::error(
                kLog, "could not write the end of transcription job {}; it is written again on the next pass",
                left->id);
            unwritten.push_back(std::move(*left));
        }
        return true;
    }
}

void requeue_interrupted(const JobServices& services, EventSink* events, vault::Vault& vault,
                         const std::vector<Job>& unwritten) {
    auto running = vault.running_jobs();
    if (!running) {
        log::error(kLog, "could not read the job queue for recovery: {}", running.error().display());
        return;
    }
    for (Job& job : *running) {
        // Such a job has already ended and only its last write is missing, so a row still marked
        // as running is no interruption. Requeueing it would transcribe the recording a second
        // time.
        if (std::any_of(unwritten.begin(), unwritten.end(), [&](const Job& j) { return j.id == job.id; }))
            continue;
        // The count is saved with the row and so survives a restart: a job that is cut short every
        // time reaches the limit and fails instead of being started forever.
        ++job.interrupted_runs;
        const bool give_up = job.interrupted_runs >= kMaxInterruptedRuns;
        const auto moved = give_up
                               ? job.fail(services.clock->unix_millis(), std::string(kInterruptedTooOften))
                               : job.requeue_interrupted();
        if (!moved) continue;
        if (auto written = vault.update_job(job); !written) {
            log::error(kLog, "could not re-queue interrupted job {}: {}", job.id, written.error().display());
            continue;
        }
        if (give_up)
            log::warn(kLog, "transcription job {} was interrupted {} times; it is not started again", job.id,
                      job.interrupted_runs);
        else
            log::info(kLog, "re-queued interrupted transcription job {}", job.id);
        emit_transcription_job(events, job);
    }
}

void run_queue(const RunnerParts& parts, Channel<JobQueue::Wake>& wakes) {
    RunnerMemory memory;
    for (;;) {
        if (run_pass(parts, memory)) continue;
        JobQueue::Wake wake;
        // A wake-up and a timeout both lead to another pass, so the end of a recording is noticed
        // even when nobody sends a wake-up. Only a closed channel ends the loop.
        if (wakes.recv_for(kRunnerWait, wake) == RecvStatus::closed) return;
    }
}

Result<std::shared_ptr<JobQueue>> start_job_runner(const AppHandle& app, JobServices services) {
    app->manage(std::make_shared<JobServices>(std::move(services)));
    // The queue lives in the application's registry, so it holds the
    // application only weakly. Its parts are looked up when a thread is
    // started, by the starting thread; the runner thread keeps those states
    // and never the application, whose end closes the queue and joins it.
    std::weak_ptr<AppStates> weak = app;
    auto queue = std::make_shared<JobQueue>([weak]() -> JobQueue::Body {
        const AppHandle held = weak.lock();
        if (!held) return [](Channel<JobQueue::Wake>&) {};
        RunnerParts parts = runner_parts(held);
        parts.queue = held->try_state<JobQueue>().get();
        return [parts = std::move(parts)](Channel<JobQueue::Wake>& wakes) { run_queue(parts, wakes); };
    });
    // Registered before the start, because the body made there looks the queue up to learn of a
    // hold. If one is already registered, that one is started and returned, and the new one is
    // dropped.
    if (!app->manage(queue)) queue = app->try_state<JobQueue>();
    if (auto started = queue->start(); !started) return fail(started.error());
    return queue;
}

}  // namespace kelo::jobs
