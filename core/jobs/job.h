// Transcription jobs as plain values: the job row, its states and the only
// moves between them, the rules that pick a recording's latest job and the
// queue the library view shows, the notice for a transcript whose last run
// failed, and the text rules that turn per-window results into one
// transcript. No locking, no storage, no clock: callers pass the time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kelo::jobs {

enum class JobKind : std::uint8_t { Transcribe, TranscribeCapture };
// "transcribe", "transcribe_capture"; the older "transcribe_meeting" reads as
// a capture job, anything else as a dictation job.
std::string_view job_kind_word(JobKind kind);
JobKind job_kind_from_word(std::string_view word);

enum class JobState : std::uint8_t { Queued, Running, Done, Failed, Canceled };
// An unknown stored word reads as queued.
std::string_view job_state_word(JobState state);
JobState job_state_from_word(std::string_view word);

struct Job {
    std::string id;
    JobKind kind = JobKind::Transcribe;
    std::string recording_id;
    std::string profile_id;
    JobState state = JobState::Queued;
    // Why it failed, or the notice of a done job that finished in part.
    std::optional<std::string> error;
    float progress = 0;
    std::int64_t created_at = 0;  // ms since the Unix epoch
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> finished_at;
    std::int64_t rowid = 0;  // the place in the queue; 0 until stored
    // Runs cut short by a crash: found still running at a later start.
    std::int64_t interrupted_runs = 0;

    // Each move requires one state and changes nothing when the job is in
    // another (the invalid-transition error).
    Expected<void, CoreError> start(std::int64_t now);
    Expected<void, CoreError> set_progress(float p);
    Expected<void, CoreError> complete(std::int64_t now, std::optional<std::string> notice);
    Expected<void, CoreError> fail(std::int64_t now, std::string text);
    Expected<void, CoreError> cancel(std::int64_t now);
    // A retry starts the count of interrupted runs afresh.
    Expected<void, CoreError> retry();
    Expected<void, CoreError> requeue_interrupted();

    bool operator==(const Job&) const = default;
};

// Ok when `current` is `required`; else the invalid transition of `event`.
Expected<void, CoreError> require_state(JobState current, JobState required, std::string_view event);

// Queue order: rowid, then id as bytes.
bool queued_before(const Job& a, const Job& b);

// Cancelled copies of the queued jobs named in `ids`, in list order.
std::vector<Job> cancel_requested(const std::vector<Job>& jobs, const std::set<std::string>& ids,
                                  std::int64_t now);

// The recording's job of greatest (rowid, id).
std::optional<Job> latest_for_recording(const std::vector<Job>& jobs, std::string_view recording_id);

// Per recording, in the order its first job entered the queue, its latest job
// when that is queued, running or failed.
std::vector<Job> queue_view(const std::vector<Job>& jobs);

// The next job to run: the queued job of smallest (rowid, id).
std::optional<Job> next_queued(const std::vector<Job>& jobs);

inline constexpr std::string_view kEarlierRun =
    "The last attempt to transcribe this failed, so this transcript is an earlier run's";

// The notice shown with a recording's transcript, from its latest finished
// (done or failed) job; `has_transcript` when the recording has text.
std::optional<std::string> transcript_notice(const std::vector<Job>& jobs, std::string_view recording_id,
                                             bool has_transcript);

// A stretch of a buffer the engine is run over.
struct SpeechWindow {
    std::size_t start = 0;  // sample index
    std::size_t end = 0;    // sample index, exclusive
    std::uint32_t start_ms = 0;
    bool operator==(const SpeechWindow&) const = default;
};

struct WindowResult {
    SpeechWindow window;
    std::string text;
    bool operator==(const WindowResult&) const = default;
};

std::vector<std::string> window_texts(const std::vector<WindowResult>& results);
// Each text trimmed, empty ones dropped, the rest joined with one space.
std::string join_window_texts(const std::vector<std::string>& texts);
// The trimmed text with " [cut off]"; empty when nothing is left.
std::string mark_cut_off(std::string_view text);
// "Part of this recording could not be transcribed: <failed> of <total>
// windows failed."; none without failures.
std::optional<std::string> partial_notice(std::size_t succeeded, std::size_t failed);

}  // namespace kelo::jobs
