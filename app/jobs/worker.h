// The job worker: carries one claimed job to its end on the runner thread.
// It announces the start, finds the job's profile, loads an engine for it,
// reads the audio, transcribes it window by window, stores a new current
// transcript version and finishes the job as done, done with a notice, or
// failed, writing and announcing each step. When the engine is shutting
// down it puts the job back in the queue silently, for the next start.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/jobs/queue.h"

namespace kelo::jobs {

inline constexpr std::string_view kProfileGoneForJob = "The profile for this job no longer exists.";
inline constexpr std::string_view kNoSpeech =
    "No speech was found in this recording, so there is nothing to transcribe.";
inline constexpr std::string_view kShuttingDown = "kelo is shutting down";
inline constexpr std::chrono::milliseconds kPausePoll{200};

// The outcome of transcribing one buffer.
struct WindowRun {
    std::vector<WindowResult> results;
    std::vector<std::string> failures;  // one per window that produced nothing
    std::size_t truncated = 0;          // windows cut off that still produced text
};

// Transcribes each window in order, waiting while recording goes on, and
// after each one moves the job's progress to `progress(done)`, writes and
// announces it.
WindowRun transcribe_windows(const RunnerParts& parts, recorder::Transcriber& engine, vault::Vault& vault,
                             Job& job, std::span<const float> samples,
                             const std::vector<SpeechWindow>& windows,
                             const std::function<float(std::size_t done)>& progress);

// Runs the started `job` to its end. Answers the finished job when its final
// write failed, so the runner can write it again; otherwise none.
std::optional<Job> run_job(const RunnerParts& parts, const std::shared_ptr<vault::Vault>& vault, Job job);

}  // namespace kelo::jobs
