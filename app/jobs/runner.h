// The job runner "kelo-transcription-jobs": at start it re-queues the jobs a
// previous run left running; then, pass after pass, it claims the oldest
// queued job with a guarded write and runs it on its own thread, waiting up
// to 2 s (or until a wake-up) between passes. Nothing starts while the
// library is not usable, the engine is shutting down or something records.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/jobs/queue.h"

namespace kelo::jobs {

inline constexpr std::chrono::seconds kRunnerWait{2};

// Re-queues and announces every running job of the open library.
void requeue_interrupted(const AppHandle& app);

// One pass: writes again the ends of jobs whose final write failed (kept in
// `unwritten`), then claims and runs the next queued job. True when a job ran.
bool run_pass(const AppHandle& app, std::vector<Job>& unwritten);

// The runner's body: serves `wakes` until the channel is closed.
void run_queue(const AppHandle& app, Channel<JobQueue::Wake>& wakes);

// Registers `services` and the JobQueue, then starts the runner thread.
// The failure is "spawn kelo-transcription-jobs thread: …".
std::expected<std::shared_ptr<JobQueue>, std::string> start_job_runner(const AppHandle& app,
                                                                       JobServices services);

}  // namespace kelo::jobs
