// The job rules.
#include "core/jobs/job.h"

#include <map>
#include <tuple>

#include "core/text/unicode.h"
#include "core/util/try.h"

namespace kelo::jobs {
namespace {

// Indexed by the numeric value of JobState in both directions, so the order here must match the
// enum. A new state needs its word here and a higher bound in job_state_from_word.
constexpr std::string_view kStateWords[] = {"queued", "running", "done", "failed", "canceled"};

// (rowid, id) of a is less than that of b.
bool order_less(const Job& a, const Job& b) {
    // The id settles ties, such as between jobs not yet stored, whose rowid is still 0.
    return std::tie(a.rowid, a.id) < std::tie(b.rowid, b.id);
}

// Puts the job back in line as if it had never started.
void requeue(Job& job) {
    // The rowid is left alone, so the job returns to its old place in the queue and not to the
    // end. interrupted_runs is also left, for the calling move to decide.
    job.state = JobState::Queued;
    job.error.reset();
    job.progress = 0;
    job.started_at.reset();
    job.finished_at.reset();
}

}  // namespace

std::string_view job_kind_word(JobKind kind) {
    return kind == JobKind::TranscribeCapture ? "transcribe_capture" : "transcribe";
}

JobKind job_kind_from_word(std::string_view word) {
    // The older word is not kept: a job read from it is written back as "transcribe_capture".
    return word == "transcribe_capture" || word == "transcribe_meeting" ? JobKind::TranscribeCapture
                                                                        : JobKind::Transcribe;
}

std::string_view job_state_word(JobState state) {
    return kStateWords[static_cast<int>(state)];
}

JobState job_state_from_word(std::string_view word) {
    for (int i = 0; i < 5; ++i)
        if (kStateWords[i] == word) return static_cast<JobState>(i);
    return JobState::Queued;
}

Expected<void, CoreError> require_state(JobState current, JobState required, std::string_view event) {
    if (current == required) return {};
    return std::unexpected(
        CoreError::invalid_transition(std::string(job_state_word(current)), std::string(event)));
}

Expected<void, CoreError> Job::start(std::int64_t now) {
    KELO_TRY(require_state(state, JobState::Queued, "start"));
    state = JobState::Running;
    started_at = now;
    progress = 0;
    error.reset();
    finished_at.reset();
    return {};
}

Expected<void, CoreError> Job::set_progress(float p) {
    KELO_TRY(require_state(state, JobState::Running, "set_progress"));
    // Stored as given, neither clamped nor compared with the previous value.
    progress = p;
    return {};
}

Expected<void, CoreError> Job::complete(std::int64_t now, std::optional<std::string> notice) {
    KELO_TRY(require_state(state, JobState::Running, "complete"));
    state = JobState::Done;
    progress = 1.0f;
    finished_at = now;
    // A done job can carry a text in error too: the notice that transcript_notice later returns.
    // Passing none clears the field.
    error = std::move(notice);
    return {};
}

Expected<void, CoreError> Job::fail(std::int64_t now, std::string text) {
    KELO_TRY(require_state(state, JobState::Running, "fail"));
    // Progress and started_at keep their values, so a failed job still shows how far it got.
    state = JobState::Failed;
    finished_at = now;
    error = std::move(text);
    return {};
}

Expected<void, CoreError> Job::cancel(std::int64_t now) {
    KELO_TRY(require_state(state, JobState::Queued, "cancel"));
    state = JobState::Canceled;
    finished_at = now;
    return {};
}

Expected<void, CoreError> Job::retry() {
    KELO_TRY(require_state(state, JobState::Failed, "retry"));
    requeue(*this);
    // This reset is the only difference in effect from requeue_interrupted, which keeps the count
    // and does not raise it either.
    interrupted_runs = 0;
    return {};
}

Expected<void, CoreError> Job::requeue_interrupted() {
    KELO_TRY(require_state(state, JobState::Running, "requeue_interrupted"));
    requeue(*this);
    return {};
}

bool queued_before(const Job& a, const Job& b) {
    return order_less(a, b);
}

std::vector<Job> cancel_requested(const std::vector<Job>& jobs, const std::set<std::string>& ids,
                                  std::int64_t now) {
    std::vector<Job> out;
    for (const Job& j : jobs) {
        // Ids that are unknown or belong to a job in another state are skipped without an error.
        // The input list is not changed, so the caller has to store the returned copies.
        if (j.state != JobState::Queued || !ids.contains(j.id)) continue;
        Job copy = j;
        if (copy.cancel(now)) out.push_back(std::move(copy));
    }
    return out;
}

std::optional<Job> latest_for_recording(const std::vector<Job>& jobs, std::string_view recording_id) {
    const Job* kept = nullptr;
    // "Not less" lets a later list entry win an exact tie in (rowid, id), whereas next_queued
    // compares strictly and keeps the earlier one.
    for (const Job& j : jobs)
        if (j.recording_id == recording_id && (!kept || !order_less(j, *kept))) kept = &j;
    if (!kept) return std::nullopt;
    return *kept;
}

std::vector<Job> queue_view(const std::vector<Job>& jobs) {
    // The views and pointers refer into `jobs`, which stays unchanged during the call; the result
    // holds copies.
    std::vector<std::string_view> first_met;
    std::map<std::string_view, const Job*> latest;
    for (const Job& j : jobs) {
        auto [it, fresh] = latest.try_emplace(j.recording_id, &j);
        if (fresh)
            first_met.push_back(j.recording_id);
        else if (!order_less(j, *it->second))
            it->second = &j;
    }
    std::vector<Job> out;
    for (std::string_view rec : first_met) {
        const Job& j = *latest.at(rec);
        // The state is tested only after the latest job is chosen. With a failed job at rowid 3
        // and a done one at rowid 7, the recording is left out; filtering first would bring the
        // old failure back.
        if (j.state == JobState::Queued || j.state == JobState::Running || j.state == JobState::Failed)
            out.push_back(j);
    }
    return out;
}

std::optional<Job> next_queued(const std::vector<Job>& jobs) {
    const Job* best = nullptr;
    for (const Job& j : jobs)
        if (j.state == JobState::Queued && (!best || order_less(j, *best))) best = &j;
    if (!best) return std::nullopt;
    return *best;
}

std::optional<std::string> transcript_notice(const std::vector<Job>& jobs, std::string_view recording_id,
                                             bool has_transcript) {
    const Job* kept = nullptr;
    for (const Job& j : jobs) {
        if (j.recording_id != recording_id) continue;
        // Unlike latest_for_recording, this passes over queued, running and canceled jobs, so a
        // newer job still waiting does not hide the notice of the last finished one.
        if (j.state != JobState::Done && j.state != JobState::Failed) continue;
        if (!kept || !order_less(j, *kept)) kept = &j;
    }
    if (!kept) return std::nullopt;
    if (kept->state == JobState::Done) return kept->error;
    // The notice speaks of a transcript from an earlier run, which would be untrue when the
    // recording has no text.
    if (!has_transcript) return std::nullopt;
    // kEarlierRun has no closing punctuation, so it takes either a full stop or a colon and the
    // reason.
    if (!kept->error) return std::string(kEarlierRun) + ".";
    return std::string(kEarlierRun) + ": " + *kept->error;
}

std::vector<std::string> window_texts(const std::vector<WindowResult>& results) {
    std::vector<std::string> out;
    out.reserve(results.size());
    // Empty texts are kept, so positions still match the windows; join_window_texts drops them
    // later.
    for (const auto& r : results) out.push_back(r.text);
    return out;
}

std::string join_window_texts(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) {
        const std::string_view trimmed = text::trim(t);
        if (trimmed.empty()) continue;
        // The space depends on what has been written, not on the position, so skipped texts leave
        // no stray gap: " a ", "" and "b" give "a b".
        if (!out.empty()) out += ' ';
        out += trimmed;
    }
    return out;
}

std::string mark_cut_off(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    // Without this check an empty text would become a bare " [cut off]" mark.
    if (trimmed.empty()) return {};
    return std::string(trimmed) + " [cut off]";
}

std::optional<std::string> partial_notice(std::size_t succeeded, std::size_t failed) {
    if (failed == 0) return std::nullopt;
    // The total is the sum of both counts: 3 succeeded and 1 failed reads "1 of 4 windows failed."
    return "Part of this recording could not be transcribed: " + std::to_string(failed) + " of " +
           std::to_string(succeeded + failed) + " windows failed.";
}

}  // namespace kelo::jobs
