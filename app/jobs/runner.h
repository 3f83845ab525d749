// The job runner "kelo-transcription-jobs": pass after pass it claims the
// oldest queued job with a guarded write and runs it on its own thread,
// waiting up to 2 s (or until a wake-up) between passes. The first pass that
// finds a library open (at start, or once History is switched on) re-queues
// the jobs a previous run left running; a job interrupted that way twice
// fails instead, so a recording that brings the engine down cannot take
// every later launch with it. Nothing starts while the library is not
// usable, the engine is shutting down or something records.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/jobs/queue.h"

namespace kelo::jobs {

inline constexpr std::chrono::seconds kRunnerWait{2};
// Runs cut short before a job is given up on.
inline constexpr std::int64_t kMaxInterruptedRuns = 2;
inline constexpr std::string_view kInterruptedTooOften =
    "kelo stopped twice while transcribing this recording, so it was not tried again. Choose Retry to try "
    "once more.";

// What the runner keeps from one pass to the next.
struct RunnerMemory {
    // Finished jobs whose final write failed, written again on a later pass.
    std::vector<Job> unwritten;
    // The folder of the library whose left-over running jobs were already
    // dealt with. By folder, not by pointer: each pass holds a lease of its
    // own, whose pointer ends with the pass; and a job running in that
    // library since is this launch's (a dictation's, while its engine works).
    std::optional<std::filesystem::path> recovered;
};

// Deals with every running job of `vault` but those in `unwritten` (their
// run ended in this process): re-queues it, or fails it once it has been
// interrupted kMaxInterruptedRuns times; each change is written and announced.
// The changes are stamped by `services`' clock and told to `events`.
void requeue_interrupted(const JobServices& services, EventSink* events, vault::Vault& vault,
                         const std::vector<Job>& unwritten = {});

// One pass: writes again the ends of jobs whose final write failed, deals
// with left-over running jobs the first time it sees this library open, then
// claims and runs the next queued job. True when a job ran.
bool run_pass(const RunnerParts& parts, RunnerMemory& memory);

// The runner's body: serves `wakes` until the channel is closed.
void run_queue(const RunnerParts& parts, Channel<JobQueue::Wake>& wakes);

// Registers `services` and the JobQueue, then starts the runner thread over
// the application's parts as they are registered then.
// The failure is "spawn kelo-transcription-jobs thread: …".
Result<std::shared_ptr<JobQueue>> start_job_runner(const AppHandle& app, JobServices services);

}  // namespace kelo::jobs
