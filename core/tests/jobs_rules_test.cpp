// Job rules: every state against every move, the latest job, the queue view,
// the transcript notice, the window text rules and the window plan.
#include <gtest/gtest.h>

#include "core/jobs/job.h"
#include "core/jobs/windows.h"
#include "support/recorder_doubles.h"

namespace kelo::jobs {
namespace {

// Builds a job with just the fields the rules look at. The rowid stands for the order of
// insertion, which is separate from the creation time.
Job job(std::string id, std::string rec, JobState state, std::int64_t rowid, std::int64_t created = 0) {
    Job j;
    j.id = std::move(id);
    j.recording_id = std::move(rec);
    j.state = state;
    j.rowid = rowid;
    j.created_at = created;
    return j;
}

// Keeps the order of the list, so comparing ids also checks sorting.
std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
}

constexpr std::int64_t kNow = 5000;

TEST(JobsRules, EveryMoveIsAllowedFromItsOneStateOnly) {
    using Move = std::function<Expected<void, CoreError>(Job&)>;
    struct Row {
        std::string_view event;
        JobState required;
        Move move;
    };
    // Running jobs cannot be cancelled, since cancel needs Queued. Done and Canceled are required
    // by no row, so the seven moves are all refused from them.
    const Row moves[] = {
        {"start", JobState::Queued, [](Job& j) { return j.start(kNow); }},
        {"set_progress", JobState::Running, [](Job& j) { return j.set_progress(0.5f); }},
        {"complete", JobState::Running, [](Job& j) { return j.complete(kNow, std::nullopt); }},
        {"fail", JobState::Running, [](Job& j) { return j.fail(kNow, "broke"); }},
        {"cancel", JobState::Queued, [](Job& j) { return j.cancel(kNow); }},
        {"retry", JobState::Failed, [](Job& j) { return j.retry(); }},
        {"requeue_interrupted", JobState::Running, [](Job& j) { return j.requeue_interrupted(); }},
    };
    for (const Row& m : moves)
        for (JobState from :
             {JobState::Queued, JobState::Running, JobState::Done, JobState::Failed, JobState::Canceled}) {
            Job j = job("a", "r", from, 1);
            // Values other than the defaults, so that a refused move which still cleared the error
            // or the progress would differ from the copy taken below.
            j.error = "old";
            j.progress = 0.25f;
            const Job before = j;
            auto r = m.move(j);
            if (from == m.required) {
                EXPECT_TRUE(r.has_value()) << m.event;
                continue;
            }
            ASSERT_FALSE(r.has_value()) << m.event;
            EXPECT_EQ(r.error().display(), "invalid session transition: cannot apply `" +
                                               std::string(m.event) + "` while `" +
                                               std::string(job_state_word(from)) + "`");
            // A refused move leaves the job as it was, so a caller can go on using it after the
            // error.
            EXPECT_EQ(j, before) << m.event;
        }
}

TEST(JobsRules, MovesSetTheFieldsTheyOwn) {
    // The job starts with leftovers of an earlier run, which start() has to clear.
    Job j = job("a", "r", JobState::Queued, 1);
    j.error = "old";
    j.progress = 0.7f;
    j.finished_at = 3;
    ASSERT_TRUE(j.start(kNow));
    EXPECT_EQ(j.state, JobState::Running);
    EXPECT_EQ(j.started_at, kNow);
    EXPECT_EQ(j.progress, 0.f);
    EXPECT_EQ(j.error, std::nullopt);
    EXPECT_EQ(j.finished_at, std::nullopt);

    // A progress between 0 and 1 tells the outcomes apart: fail keeps 0.25, retry sets 0 and
    // complete sets 1. The failed, done and back jobs are copies of this one running job.
    ASSERT_TRUE(j.set_progress(0.25f));
    Job failed = j;
    ASSERT_TRUE(failed.fail(kNow + 1, "engine broke"));
    EXPECT_EQ(failed.state, JobState::Failed);
    EXPECT_EQ(failed.progress, 0.25f);  // kept
    EXPECT_EQ(failed.error, "engine broke");
    EXPECT_EQ(failed.finished_at, kNow + 1);

    ASSERT_TRUE(failed.retry());
    EXPECT_EQ(failed.state, JobState::Queued);
    EXPECT_EQ(failed.progress, 0.f);
    EXPECT_EQ(failed.error, std::nullopt);
    EXPECT_EQ(failed.started_at, std::nullopt);
    EXPECT_EQ(failed.finished_at, std::nullopt);

    Job done = j;
    // A job that is Done can carry text in its error field: complete() stores its notice there,
    // and the transcript notice reads it back.
    ASSERT_TRUE(done.complete(kNow + 2, "a notice"));
    EXPECT_EQ(done.state, JobState::Done);
    EXPECT_EQ(done.progress, 1.f);
    EXPECT_EQ(done.error, "a notice");

    Job back = j;
    ASSERT_TRUE(back.requeue_interrupted());
    EXPECT_EQ(back.state, JobState::Queued);
    EXPECT_EQ(back.started_at, std::nullopt);

    Job queued = job("q", "r", JobState::Queued, 2);
    // A cancelled job gets a finish time although it was never started.
    ASSERT_TRUE(queued.cancel(kNow));
    EXPECT_EQ(queued.state, JobState::Canceled);
    EXPECT_EQ(queued.finished_at, kNow);
}

TEST(JobsRules, WordsReadBackAndUnknownWordsAreQueued) {
    for (JobState s :
         {JobState::Queued, JobState::Running, JobState::Done, JobState::Failed, JobState::Canceled})
        EXPECT_EQ(job_state_from_word(job_state_word(s)), s);
    // An unknown word is no error; the job is read as waiting in the queue.
    EXPECT_EQ(job_state_from_word("paused"), JobState::Queued);
    // A second word is accepted for this kind when reading, but writing gives transcribe_capture,
    // so the word does not survive a round trip.
    EXPECT_EQ(job_kind_from_word("transcribe_meeting"), JobKind::TranscribeCapture);
    EXPECT_EQ(job_kind_word(JobKind::TranscribeCapture), "transcribe_capture");
}

TEST(JobsRules, TheLatestJobIsTheLastInsertedWhateverItsCreationTime) {
    // Creation times run against the rowids: b was created at 900 with rowid 1, a at 100 with
    // rowid 2. The higher rowid wins, so a is the latest.
    const std::vector<Job> jobs = {job("b", "r", JobState::Failed, 1, 900),
                                   job("a", "r", JobState::Done, 2, 100),
                                   job("x", "other", JobState::Queued, 3)};
    EXPECT_EQ(latest_for_recording(jobs, "r")->id, "a");
    EXPECT_EQ(latest_for_recording(jobs, "none"), std::nullopt);
    // Equal rowids fall back to the id's bytes.
    EXPECT_EQ(
        latest_for_recording({job("a", "r", JobState::Done, 4), job("c", "r", JobState::Done, 4)}, "r")->id,
        "c");
    // The queue is served from the lowest rowid: a (3) goes before b (7) although b has the
    // earlier creation time. c has a lower rowid still but is already running.
    EXPECT_EQ(next_queued({job("b", "r", JobState::Queued, 7, 1), job("a", "s", JobState::Queued, 3, 9),
                           job("c", "t", JobState::Running, 1)})
                  ->id,
              "a");
}

TEST(JobsRules, TheQueueViewShowsEachRecordingsLatestUnfinishedJob) {
    struct Row {
        std::vector<Job> jobs;
        std::vector<std::string> shown;
    };
    // Failed counts as unfinished and stays in view, while Done and Canceled hide the recording.
    // The state is judged on the latest job alone: a failed A1 does not reappear when the later A2
    // was cancelled. The newest job comes first, so A2 (rowid 3) precedes B1 (rowid 2).
    const Row rows[] = {
        {{job("A1", "A", JobState::Done, 1), job("B1", "B", JobState::Failed, 2),
          job("A2", "A", JobState::Queued, 3)},
         {"A2", "B1"}},
        {{job("A1", "A", JobState::Failed, 1), job("A2", "A", JobState::Canceled, 2)}, {}},
        {{job("A1", "A", JobState::Running, 1), job("B1", "B", JobState::Done, 2)}, {"A1"}},
        {{}, {}},
    };
    for (const Row& r : rows) EXPECT_EQ(ids(queue_view(r.jobs)), r.shown);
}

TEST(JobsRules, CancelTakesOnlyRequestedQueuedJobs) {
    // b is requested but running, and c is queued but not requested. Both are left out of the
    // result without an error.
    const std::vector<Job> jobs = {job("a", "r", JobState::Queued, 1), job("b", "s", JobState::Running, 2),
                                   job("c", "t", JobState::Queued, 3), job("d", "u", JobState::Queued, 4)};
    const auto cancelled = cancel_requested(jobs, {"a", "b", "d"}, kNow);
    EXPECT_EQ(ids(cancelled), (std::vector<std::string>{"a", "d"}));
    for (const auto& j : cancelled) {
        EXPECT_EQ(j.state, JobState::Canceled);
        EXPECT_EQ(j.finished_at, kNow);
    }
}

TEST(JobsRules, TheTranscriptNoticeFollowsTheLatestFinishedJob) {
    auto failed = [](std::optional<std::string> error, std::int64_t rowid) {
        Job j = job("f" + std::to_string(rowid), "r", JobState::Failed, rowid);
        j.error = std::move(error);
        return j;
    };
    Job partial = job("d", "r", JobState::Done, 1);
    partial.error = "Part of this recording could not be transcribed: 1 of 4 windows failed.";
    struct Row {
        std::vector<Job> jobs;
        bool has_transcript;
        std::optional<std::string> notice;
    };
    const std::string earlier =
        "The last attempt to transcribe this failed, so this transcript is an earlier run's";
    // Without a transcript there is no notice, as the text speaks of an earlier run's transcript.
    // In the last row the partial job is listed after the failure but has the lower rowid (1
    // against 2), so the failure still decides.
    const Row rows[] = {
        {{}, true, std::nullopt},
        {{partial}, true, partial.error},
        {{job("d", "r", JobState::Done, 1)}, true, std::nullopt},
        {{failed("engine broke", 2)}, false, std::nullopt},
        {{failed("engine broke", 2)}, true, earlier + ": engine broke"},
        {{failed(std::nullopt, 2)}, true, earlier + "."},
        // A newer queued job does not hide the failure.
        {{failed("engine broke", 2), job("q", "r", JobState::Queued, 3)}, true, earlier + ": engine broke"},
        {{failed("engine broke", 2), partial}, true, earlier + ": engine broke"},
    };
    for (const Row& r : rows) EXPECT_EQ(transcript_notice(r.jobs, "r", r.has_transcript), r.notice);
}

TEST(JobsRules, WindowTextsJoinTrimmedAndCutOffsAreMarked) {
    // Blank texts are dropped before joining, so they leave no double spaces.
    EXPECT_EQ(join_window_texts({"one ", "", "  ", "two"}), "one two");
    EXPECT_EQ(join_window_texts({}), "");
    EXPECT_EQ(mark_cut_off("  word  "), "word [cut off]");
    // Blank text stays empty instead of becoming a lone marker, which would look like speech.
    EXPECT_EQ(mark_cut_off("   "), "");
    EXPECT_EQ(partial_notice(3, 0), std::nullopt);
    // The arguments are the windows that succeeded and those that failed; the total in the text is
    // their sum, 3 + 1 = 4.
    EXPECT_EQ(partial_notice(3, 1),
              "Part of this recording could not be transcribed: 1 of 4 windows failed.");
    EXPECT_EQ(window_texts({{{0, 1, 0}, "a"}, {{1, 2, 0}, "b"}}), (std::vector<std::string>{"a", "b"}));
}

// --- the window plan ---------------------------------------------------------

std::vector<bool> speech_at(std::size_t chunks,
                            std::initializer_list<std::pair<std::size_t, std::size_t>> runs) {
    std::vector<bool> s(chunks, false);
    for (auto [from, to] : runs)
        for (std::size_t i = from; i < to; ++i) s[i] = true;
    return s;
}

// Window lengths and starts, in chunks.
std::vector<std::pair<std::size_t, std::size_t>> in_chunks(const std::vector<SpeechWindow>& windows) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // The length is rounded up, so a window that ends inside a chunk counts that chunk as a whole
    // one.
    for (const auto& w : windows) out.push_back({w.start / kChunk, (w.end - w.start + kChunk - 1) / kChunk});
    return out;
}

TEST(JobsWindows, SpeechPatternsGiveTheirWindows) {
    using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;  // (start chunk, length)
    struct Row {
        std::string_view name;
        std::vector<bool> speech;
        Chunks windows;
    };
    // Margins are 6 chunks: speech at 10 and 44 gives 4 to 17 and 38 to 51, 13 chunks each. Speech
    // at 10 and 42 has 31 silent chunks between and becomes one window from 4 to 49, although the
    // margins do not touch. No window exceeds 937 chunks. Longer stretches are cut into windows
    // that follow on without gap or overlap: 937 + 937 + 132 = 2006, the 2000 speech chunks and
    // the closing margin.
    const Row rows[] = {
        {"silence", speech_at(100, {}), {}},
        {"one chunk at 0", speech_at(100, {{0, 1}}), {{0, 7}}},
        {"a gap of 31 merges", speech_at(100, {{10, 11}, {42, 43}}), {{4, 45}}},
        {"a gap of 33 splits", speech_at(100, {{10, 11}, {44, 45}}), {{4, 13}, {38, 13}}},
        {"937 chunks stay whole", speech_at(2000, {{6, 931}}), {{0, 937}}},
        {"938 chunks split at the margin", speech_at(2000, {{6, 932}}), {{0, 936}, {936, 2}}},
        {"long speech", speech_at(2100, {{0, 2000}}), {{0, 937}, {937, 937}, {1874, 132}}},
        {"long speech after a margin",
         speech_at(2100, {{6, 2006}}),
         {{0, 5}, {5, 937}, {942, 937}, {1879, 133}}},
    };
    for (const Row& r : rows) {
        const auto windows = windows_from_speech(r.speech, r.speech.size() * kChunk);
        EXPECT_EQ(in_chunks(windows), r.windows) << r.name;
        // A chunk lasts 32 ms, so a window starting at chunk 38 starts at 1216 ms.
        for (const auto& w : windows) EXPECT_EQ(w.start_ms, w.start / kChunk * 32) << r.name;
    }
}

TEST(JobsWindows, TheLastWindowEndsWithTheBuffer) {
    // Ten whole chunks and 100 samples need 11 flags. The window starts at 8 - 6 = 2, and its end
    // is held to the sample count rather than to the end of the eleventh chunk.
    const std::size_t n = 10 * kChunk + 100;
    const auto windows = windows_from_speech(speech_at(11, {{8, 11}}), n);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].start, 2 * kChunk);
    EXPECT_EQ(windows[0].end, n);
}

TEST(JobsWindows, ThePlanAsksTheDetectorAndFallsBackToOneWindow) {
    const std::vector<float> samples(100 * kChunk + 10, 0.f);
    auto scripted = [](std::set<std::size_t> speech, std::optional<std::size_t> fail_at) {
        // The factory runs inside plan_windows, after this outer call has returned, so it must
        // hold copies of the script; references to the parameters would dangle.
        return [=] {
            auto vad = std::make_unique<testing::ScriptedVoiceActivity>();
            vad->speech = speech;
            vad->fail_at = fail_at;
            return PlanDetector{std::move(vad), std::nullopt};
        };
    };
    const auto planned = plan_windows(samples, scripted({10, 44}, std::nullopt));
    EXPECT_EQ(in_chunks(planned), (std::vector<std::pair<std::size_t, std::size_t>>{{4, 13}, {38, 13}}));
    // The fallback is a single window over the whole buffer, used when the detector fails part way
    // or cannot be made, so that the audio is still transcribed.
    const std::vector<SpeechWindow> whole{{0, samples.size(), 0}};
    EXPECT_EQ(plan_windows(samples, scripted({10}, 3)), whole);
    EXPECT_EQ(plan_windows(samples, [] { return PlanDetector{nullptr, std::string("no runtime")}; }), whole);
    // An empty buffer gives no window, not one of length zero. Silence reported by a working
    // detector gives none either, unlike a failed detector, which gives the whole buffer.
    EXPECT_TRUE(plan_windows({}, scripted({0}, std::nullopt)).empty());
    EXPECT_TRUE(plan_windows(samples, scripted({}, std::nullopt)).empty());
}

}  // namespace
}  // namespace kelo::jobs
