// The job runner and worker over a real temporary library with a scripted
// engine and detector: queue order, claims, recovery, yielding, the ends of
// dictation and capture jobs, a final write that failed, and a pass beside a
// job being queued.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/dictation/lane.h"
#include "app/jobs/runner.h"
#include "app/jobs/worker.h"
#include "core/tests/support/recorder_doubles.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "vault/tracks.h"

namespace kelo {
namespace {

using jobs::Job;
using jobs::JobState;
using nlohmann::json;
using testing::LibraryApp;

// Samples covered by one entry of a speech script: a dictation of kChunk * 200 samples matches a
// script of 200 flags. At 16 kHz a chunk lasts 32 ms, so chunk 40 begins at 1.28 s.
constexpr std::size_t kChunk = 512;

// Drives the runner by hand on the test's own thread. A test writes job rows with queue(), calls
// pass() for each step of the runner, and reads the outcome back from the library and from the
// events sent. The memory is kept between passes, as one launch of the application would keep it,
// until relaunch() empties it.
struct RunnerApp : LibraryApp {
    jobs::RunnerMemory memory;
    // A short name for the list inside memory. relaunch() assigns to memory in place, so the
    // reference stays good. A copy of this struct would still refer to the list of the one it was
    // copied from.
    std::vector<Job>& unwritten = memory.unwritten;

    // Writes the row straight into the library, with no "queued" event and no wake. That is why
    // the updates of a job made here begin with "running", and why nothing happens to it before
    // the next pass.
    std::string queue(const std::string& recording, jobs::JobKind kind = jobs::JobKind::Transcribe,
                      std::int64_t created_at = 1, std::optional<std::string> profile = std::nullopt) {
        Job j;
        j.id = vault::new_uuid();
        j.kind = kind;
        j.recording_id = recording;
        j.profile_id = profile.value_or(profile_id());
        j.created_at = created_at;
        EXPECT_TRUE(vault->insert_job(j).has_value());
        return j.id;
    }
    // The parts are built anew from the application each time, so a recorder or services
    // registered between two passes are seen by the second. True means that a job was taken up,
    // even if it then failed; recovering or rewriting rows alone gives false.
    bool pass() { return jobs::run_pass(jobs::runner_parts(app), memory); }
    // What a new launch's runner starts with.
    void relaunch() { memory = {}; }
    // The job as a crash leaves it: claimed and running.
    void left_running(const std::string& id) {
        // start() changes this copy and claim_job() stores it. The job must be queued, or start()
        // fails. The runner's memory is not touched, so the next pass sees a crash only if
        // relaunch() is called as well.
        Job j = job(id);
        ASSERT_TRUE(j.start(10));
        ASSERT_TRUE(vault->claim_job(j).value());
    }
    Job job(const std::string& id) {
        for (auto& j : jobs())
            if (j.id == id) return j;
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and an empty job goes back to the caller.
        ADD_FAILURE() << "no job " << id;
        return {};
    }
    // Keeps the order in which the events were sent, so front() is the job's first announcement
    // and back() its latest.
    std::vector<json> updates_of(const std::string& id) {
        std::vector<json> out;
        for (const auto& p : job_events())
            if (json::parse(p)["id"] == id) out.push_back(json::parse(p));
        return out;
    }
    std::string current_raw(const std::string& recording) {
        auto entry = vault->get_recording(recording);
        EXPECT_TRUE(entry && *entry);
        // The expectation above does not stop the function, so a missing entry must not be
        // dereferenced here; it gives an empty text instead.
        return entry && *entry ? (*entry)->raw_transcript : std::string();
    }
};

// The dictation recorder over scripted ports, idle.
std::shared_ptr<dictation::RecorderState> idle_recorder() {
    // Each port is a double, so a recording can be started and cancelled without a microphone, a
    // window to paste into or the real clipboard.
    recorder::RecorderPorts ports;
    ports.capture = std::make_unique<testing::ScriptedCapture>();
    ports.voice_activity = std::make_unique<testing::ScriptedVoiceActivity>();
    ports.transcriber = std::make_shared<testing::ScriptedTranscriber>();
    static testing::CallLog calls;  // never read: the recorder is only started and cancelled
    ports.injector = std::make_unique<testing::RecordingInjector>(calls);
    ports.focus = std::make_unique<testing::FakeFocus>(calls);
    ports.clipboard = std::make_unique<testing::RecordingClipboard>(calls);
    return std::make_shared<dictation::RecorderState>(recorder::Recorder(std::move(ports)));
}

// Toggle is what starts a recording, so the recorder must be idle when `on` is true. The lock is
// the recorder state's own mutex. A failed assertion leaves only this helper, not the test that
// called it.
void set_recording(dictation::RecorderState& r, bool on) {
    std::lock_guard lock(r.mutex);
    if (on)
        ASSERT_TRUE(r.recorder.handle(recorder::DictationCommand{recorder::DictationCommand::Toggle{}}));
    else
        ASSERT_TRUE(r.recorder.handle(recorder::DictationCommand{recorder::DictationCommand::Cancel{}}));
}

// Speech in the chunks listed, silence elsewhere, for `chunks` chunks.
std::vector<bool> speech_in(std::size_t chunks, std::initializer_list<std::size_t> at) {
    // The positions are not checked against the length, so each must be below `chunks`. For
    // example, speech_in(70, {2, 40}) gives 70 flags of which numbers 2 and 40 are true.
    std::vector<bool> s(chunks, false);
    for (auto i : at) s[i] = true;
    return s;
}

// The creation times run against the order of insertion, 500 before 100, so a runner that sorted
// by time would take the second job first. Each pass runs one job, and the third finds nothing and
// returns false.
TEST(JobsRunner, TheFirstInsertedRunsFirstWhateverItsCreationTime) {
    RunnerApp a;
    const auto one = a.add_dictation(kChunk * 10);
    const auto two = a.add_dictation(kChunk * 10);
    const auto first = a.queue(one, jobs::JobKind::Transcribe, 500);
    const auto second = a.queue(two, jobs::JobKind::Transcribe, 100);
    ASSERT_TRUE(a.pass());
    EXPECT_EQ(a.job(first).state, JobState::Done);
    EXPECT_EQ(a.job(second).state, JobState::Queued);
    ASSERT_TRUE(a.pass());
    EXPECT_EQ(a.job(second).state, JobState::Done);
    EXPECT_FALSE(a.pass());
}

// The `chosen` hook stands in for a user who cancels at the worst moment: the runner has picked
// the job but has not yet claimed its row.
TEST(JobsRunner, AJobCancelledBetweenChoiceAndClaimIsSkipped) {
    RunnerApp a;
    const auto one = a.add_dictation(kChunk * 10);
    const auto two = a.add_dictation(kChunk * 10);
    const auto first = a.queue(one);
    const auto second = a.queue(two);
    auto services = a.services();
    services.chosen = [&](const Job& chosen) {
        // The same pass chooses again after losing the first job, so the hook is also called for
        // the second, which it must leave alone.
        if (chosen.id != first) return;
        Job cancelled = a.job(first);
        ASSERT_TRUE(cancelled.cancel(5));
        ASSERT_TRUE(a.vault->update_job(cancelled));
    };
    *a.app->try_state<jobs::JobServices>() = services;
    // One pass is enough: the cancelled job does not use it up, and the second job is run within
    // it.
    ASSERT_TRUE(a.pass());
    EXPECT_EQ(a.job(first).state, JobState::Canceled);
    EXPECT_EQ(a.job(second).state, JobState::Done);
}

// A job enters the queue under the queue's order (its row, then its
// "queued"): a runner's pass meanwhile leaves it alone, so its "running"
// cannot go out first.
TEST(JobsRunner, APassWaitsForAJobBeingQueuedToBeAnnounced) {
    RunnerApp a;
    const auto rec = a.add_dictation(kChunk * 10);
    std::string id;
    std::thread runner;
    {
        // The guard lasts to the end of this block. The row and its "queued" event are both made
        // while it is held, so the pass on the other thread cannot claim the job in between.
        const auto order = jobs::hold_queue_order();
        id = a.queue(rec);
        runner = std::thread([&] { EXPECT_TRUE(a.pass()); });
        // Gives the other thread time to reach the queue's order. On a slow machine a late start
        // would make the check below weaker, but would not make it fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(a.job(id).state, JobState::Queued);
        jobs::emit_transcription_job(a.events.get(), a.job(id));
    }
    // Joined only after the guard is gone: the pass waits for the order, so joining inside the
    // block would leave the two threads waiting for each other.
    runner.join();
    EXPECT_EQ(a.job(id).state, JobState::Done);
    const auto updates = a.updates_of(id);
    ASSERT_GE(updates.size(), 2u);
    EXPECT_EQ(updates[0]["state"], "queued");
    EXPECT_EQ(updates[1]["state"], "running");
}

// Calls the recovery by itself instead of through a pass, because a pass would go on to run the
// job and hide the state it was queued in.
TEST(JobsRunner, ALeftoverRunningJobIsQueuedAgainClearedAndAnnounced) {
    RunnerApp a;
    const auto rec = a.add_dictation(kChunk * 10);
    const auto id = a.queue(rec);
    // Progress, an error and a start time are all put into the row, so that the checks below show
    // each of them being cleared and not merely absent from the beginning.
    Job j = a.job(id);
    ASSERT_TRUE(j.start(10));
    ASSERT_TRUE(j.set_progress(0.5f));
    j.error = "left over";
    ASSERT_TRUE(a.vault->update_job(j));
    testing::LogCapture logs;
    jobs::requeue_interrupted(a.services(), a.events.get(), *a.vault);
    const Job back = a.job(id);
    EXPECT_EQ(back.state, JobState::Queued);
    // The count goes up as the job is queued again, from 0 to 1. It is what lets a later recovery
    // tell a second interruption from the first.
    EXPECT_EQ(back.interrupted_runs, 1);
    EXPECT_EQ(back.progress, 0.f);
    EXPECT_EQ(back.error, std::nullopt);
    EXPECT_EQ(back.started_at, std::nullopt);
    EXPECT_EQ(back.finished_at, std::nullopt);
    ASSERT_EQ(a.updates_of(id).size(), 1u);
    EXPECT_EQ(a.updates_of(id)[0]["state"], "queued");
    EXPECT_TRUE(logs.contains("INFO  kelo_app_lib::vault] re-queued interrupted transcription job " + id));
}

// Follows one job through two crashes. The first recovery raises its count to 1 and queues it; the
// second raises it to 2 and fails it, so a job that brings the application down is not started at
// each launch.
TEST(JobsRunner, AJobInterruptedTwiceFailsInsteadOfRunningAgain) {
    RunnerApp a;
    const auto rec = a.add_dictation(kChunk * 10);
    const auto id = a.queue(rec);
    // Each launch finds the job as a crash left it.
    auto crash_while_running = [&] {
        // The order of the two matters little, but both are needed: the row must say running, and
        // the memory must be empty for the next pass to do its recovery again.
        a.left_running(id);
        a.relaunch();
    };
    auto recorder = idle_recorder();
    a.app->manage(recorder);
    // The recording holds back the start of jobs but not the recovery, so a pass returns false and
    // still leaves the recovered row to be looked at.
    set_recording(*recorder, true);  // nothing starts: only the recovery is seen
    crash_while_running();
    EXPECT_FALSE(a.pass());
    EXPECT_EQ(a.job(id).state, JobState::Queued);
    EXPECT_EQ(a.job(id).interrupted_runs, 1);

    crash_while_running();
    testing::LogCapture logs;
    EXPECT_FALSE(a.pass());
    const Job failed = a.job(id);
    EXPECT_EQ(failed.state, JobState::Failed);
    EXPECT_EQ(failed.error, std::string(jobs::kInterruptedTooOften));
    ASSERT_FALSE(a.updates_of(id).empty());
    EXPECT_EQ(a.updates_of(id).back()["state"], "failed");
    EXPECT_EQ(a.updates_of(id).back()["error"], std::string(jobs::kInterruptedTooOften));
    EXPECT_TRUE(logs.contains("WARN  kelo_app_lib::vault] transcription job " + id +
                              " was interrupted 2 times; it is not started again"));

    // A retry gives the job a fresh count, and it runs to its end.
    Job again = failed;
    // Works on a copy, and update_job() below stores it. Without the count going back to 0, the
    // next crash would fail the job at once.
    ASSERT_TRUE(again.retry());
    EXPECT_EQ(again.interrupted_runs, 0);
    ASSERT_TRUE(a.vault->update_job(again));
    set_recording(*recorder, false);
    // The row is queued and not running by now, so the recovery of this new launch has nothing to
    // count and the pass simply runs the job.
    a.relaunch();
    EXPECT_TRUE(a.pass());
    EXPECT_EQ(a.job(id).state, JobState::Done);
}

// A pass that cannot reach the library must not use up the launch's one recovery, or the job would
// stay running for as long as the application is open.
TEST(JobsRunner, ALeftoverRunningJobIsRecoveredOnTheFirstPassThatFindsTheLibrary) {
    RunnerApp a;
    const auto rec = a.add_dictation(kChunk * 10);
    const auto id = a.queue(rec);
    a.left_running(id);
    // The runner starts while the library is out of reach.
    a.slot->mark_relocating();
    EXPECT_FALSE(a.pass());
    EXPECT_EQ(a.job(id).state, JobState::Running);
    a.slot->clear_relocation();
    // The same memory as in the pass before, with no relaunch: this pass both recovers the job and
    // runs it, which is why it returns true and the count is 1.
    EXPECT_TRUE(a.pass());
    EXPECT_EQ(a.job(id).state, JobState::Done);
    EXPECT_EQ(a.job(id).interrupted_runs, 1);
}

// A dictation's job runs while its engine works on the take: later passes,
// each on a library lease of its own, leave it running for the take's end
// to finish, instead of queuing the take for a second engine as if a crash
// had left it.
TEST(JobsRunner, AJobStartedInThisLaunchIsNotRecoveredByLaterPasses) {
    RunnerApp a;
    // This pass finds the library and so completes the recovery for this launch. Without it, the
    // job made below would be taken for a leftover.
    EXPECT_FALSE(a.pass());  // the first pass: nothing left over
    const auto rec = a.add_dictation(kChunk * 10);
    const auto id = a.queue(rec);
    a.left_running(id);
    testing::LogCapture logs;
    // Two passes, as one alone would not show that the recovery stays done. Both return false
    // because the only job is running and none is queued.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(a.pass()) << i;
    EXPECT_EQ(a.job(id).state, JobState::Running);
    EXPECT_EQ(a.job(id).interrupted_runs, 0);
    EXPECT_FALSE(logs.contains("re-queued interrupted transcription job"));
    // A new launch finds it as a crash left it.
    a.relaunch();
    EXPECT_TRUE(a.pass());
    EXPECT_EQ(a.job(id).state, JobState::Done);
    EXPECT_EQ(a.job(id).interrupted_runs, 1);
}

// Sets up one obstacle at a time and removes it before the next, so each false has a single cause.
// The job must still be queued and unannounced after them, and it runs once the last is gone.
TEST(JobsRunner, NothingStartsWithoutALibraryWhileShuttingDownOrWhileRecording) {
    RunnerApp a;
    const auto id = a.queue(a.add_dictation(kChunk * 10));
    a.slot->mark_relocating();
    EXPECT_FALSE(a.pass());
    a.slot->clear_relocation();
    a.shutting_down = true;
    EXPECT_FALSE(a.pass());
    a.shutting_down = false;
    auto recorder = idle_recorder();
    set_recording(*recorder, true);
    a.app->manage(recorder);
    EXPECT_TRUE(jobs::runner_paused(recorder.get(), nullptr));
    EXPECT_FALSE(a.pass());
    EXPECT_EQ(a.job(id).state, JobState::Queued);
    EXPECT_TRUE(a.job_events().empty());

    // Once kelo is ending its queue is held: nothing starts, though nothing else stops it.
    set_recording(*recorder, false);
    // A queue whose runner body returns at once, so no thread of its own can take the job. It is
    // here only to be held.
    jobs::JobQueue ending([] { return [](Channel<jobs::JobQueue::Wake>&) {}; });
    ending.hold();
    // The parts are taken by hand instead of through pass(), so that the held queue can be put in
    // place of the application's own. With no queue at all, further down, nothing is held and the
    // job runs.
    jobs::RunnerParts parts = jobs::runner_parts(a.app);
    parts.queue = &ending;
    EXPECT_FALSE(jobs::run_pass(parts, a.memory));
    EXPECT_EQ(a.job(id).state, JobState::Queued);
    parts.queue = nullptr;
    EXPECT_TRUE(jobs::run_pass(parts, a.memory));
    EXPECT_EQ(a.job(id).state, JobState::Done);
}

// The second job is inserted while the runner's thread is still inside the first, so its wake
// arrives when nobody is waiting for one. If that wake were lost, the second job would stay queued
// and the wait below would not end well.
TEST(JobsRunner, AWakeDuringAJobGivesTheNextJobAPass) {
    RunnerApp a;
    const auto one = a.add_dictation(kChunk * 10);
    const auto two = a.add_dictation(kChunk * 10);
    a.queue(one);
    std::string second;
    std::atomic<bool> inserted{false};
    a.engine->during = [&] {
        // The hook is called for the second job too. The exchange gives false once and true from
        // then on, so just one job is added.
        if (inserted.exchange(true)) return;
        second = a.queue(two);
        jobs::wake_runner(a.app->try_state<jobs::JobQueue>().get());
    };
    auto queue = jobs::start_job_runner(a.app, a.services());
    ASSERT_TRUE(queue.has_value()) << queue.error().message();
    testing::wait_for([&] {
        auto all = a.jobs();
        // The size is checked first, because until the hook has run there is a single job, and
        // reading all[1] would go past the end.
        return all.size() == 2 && all[0].state == JobState::Done && all[1].state == JobState::Done;
    });
    (*queue)->shutdown();
}

// Each row scripts what the detector hears and what the engine answers, then compares the job's
// end, its notice and the stored text. A failed window costs only its own words as long as another
// window gave text.
TEST(JobsWorker, DictationEndings) {
    struct Row {
        std::string what;
        std::vector<bool> speech;  // per chunk of a 200-chunk dictation
        // Handed out one per window, in order. The flag in an outcome says that the engine's text
        // was cut off.
        std::vector<Expected<recorder::TranscribeOutcome, CoreError>> answers;
        JobState state;
        std::optional<std::string> error;
        std::string raw;  // the new current raw transcript ("" when none was stored)
    };
    // The spoken chunks are 50 apart, which is 1.6 s, far enough for each to get a window of its
    // own: four windows for the four answers of the first row.
    const auto four = speech_in(200, {10, 60, 110, 160});
    const auto err = std::unexpected(CoreError::transcription("the engine broke"));
    const Row rows[] = {
        {"1 of 4 windows failing",
         four,
         {recorder::TranscribeOutcome{"one", false}, err, recorder::TranscribeOutcome{"three", false},
          recorder::TranscribeOutcome{"four", false}},
         JobState::Done,
         "Part of this recording could not be transcribed: 1 of 4 windows failed.",
         "one three four"},
        {"a cut-off window is kept, marked",
         speech_in(200, {10}),
         {recorder::TranscribeOutcome{" half a sent ", true}},
         JobState::Done,
         std::nullopt,
         "half a sent [cut off]"},
        {"a blank cut-off is no text",
         speech_in(200, {10}),
         {recorder::TranscribeOutcome{"  ", true}},
         JobState::Failed,
         std::string(jobs::kNoSpeech),
         ""},
        {"silence", speech_in(200, {}), {}, JobState::Failed, std::string(jobs::kNoSpeech), ""},
    };
    for (const Row& r : rows) {
        RunnerApp a;
        a.speech = r.speech;
        a.engine->answers = {r.answers.begin(), r.answers.end()};
        const auto rec = a.add_dictation(kChunk * 200);
        const auto id = a.queue(rec);
        // True for the failing rows as well: the result says that a job was run, not how it ended.
        ASSERT_TRUE(a.pass()) << r.what;
        const Job done = a.job(id);
        EXPECT_EQ(done.state, r.state) << r.what;
        EXPECT_EQ(done.error, r.error) << r.what;
        // A job that ends without text must not leave an empty version behind, so the recording
        // still has no current one.
        if (r.raw.empty()) {
            EXPECT_FALSE(a.vault->get_recording(rec).value()->recording.current_version_id) << r.what;
        } else {
            EXPECT_EQ(a.current_raw(rec), r.raw) << r.what;
            EXPECT_EQ(a.vault->list_versions(rec).value().back().kind, vault::VersionKind::ReTranscribe);
            EXPECT_EQ(a.vault->list_versions(rec).value().back().model_used, "scripted-model");
        }
        // With no speech there are no windows, so the engine is not called and the progress does
        // not move from 0.
        if (r.what == "silence") {
            EXPECT_EQ(done.progress, 0.f);
            EXPECT_TRUE(a.engine->lengths.empty());
        }
        // Announced at the start, once per window and at the end.
        const auto updates = a.updates_of(id);
        // Silence gives the fewest updates, the start and the end, so two is the least that holds
        // for each row.
        ASSERT_GE(updates.size(), 2u);
        EXPECT_EQ(updates.front()["state"], "running");
        EXPECT_EQ(updates.back()["state"], r.state == JobState::Done ? "done" : "failed");
    }
}

// Three jobs that fail before any window is transcribed, each for its own reason. The recordings'
// rows stay in the library; only the files or the profile are at fault.
TEST(JobsWorker, MissingAudioProfileOrSettingsFailTheJobWithTheirTexts) {
    RunnerApp a;
    const auto gone_wav = a.add_dictation(kChunk * 10);
    std::filesystem::remove(a.dir.root / "recordings" / (gone_wav + ".wav"));
    const auto bad_wav = a.add_dictation(kChunk * 10);
    { std::ofstream(a.dir.root / "recordings" / (bad_wav + ".wav"), std::ios::trunc) << "not a wav file"; }
    const auto fine = a.add_dictation(kChunk * 10);
    const auto no_file = a.queue(gone_wav);
    const auto undecodable = a.queue(bad_wav);
    // Uses the recording whose audio is intact, so that the missing profile is the only thing that
    // can fail this job.
    const auto no_profile = a.queue(fine, jobs::JobKind::Transcribe, 1, "deleted-profile");
    // One pass per job, then one more that finds the queue empty and ends the loop.
    while (a.pass()) {
    }
    EXPECT_TRUE(a.job(no_file).error->starts_with("vault operation failed: read ")) << *a.job(no_file).error;
    EXPECT_TRUE(a.job(undecodable).error->starts_with("vault operation failed: read WAV header: "))
        << *a.job(undecodable).error;
    EXPECT_EQ(a.job(no_profile).error, jobs::kProfileGoneForJob);
    EXPECT_EQ(a.updates_of(no_profile).front()["state"], "running");
    for (const auto& id : {no_file, undecodable, no_profile}) EXPECT_EQ(a.job(id).state, JobState::Failed);
}

// The flag goes up inside the first of three windows. The job returns to the queue with its count
// still 0, and the text already heard is dropped, since the next run starts from the beginning.
TEST(JobsWorker, ShuttingDownPutsTheJobBackInLineSilently) {
    RunnerApp a;
    a.speech = speech_in(200, {10, 60, 110});
    const auto rec = a.add_dictation(kChunk * 200);
    const auto id = a.queue(rec);
    a.engine->during = [&] { a.shutting_down = true; };
    ASSERT_TRUE(a.pass());
    // Quitting is no crash: the next launch runs the job without counting it.
    const Job back = a.job(id);
    EXPECT_EQ(back.state, JobState::Queued);
    EXPECT_EQ(back.interrupted_runs, 0);
    // The return to the queue is not announced: a "queued" update here would fail this loop.
    for (const auto& u : a.updates_of(id)) EXPECT_EQ(u["state"], "running");
    EXPECT_FALSE(a.vault->get_recording(rec).value()->recording.current_version_id);
}

// Runs on a manual clock, so the time the worker spends waiting can be measured exactly and the
// test itself does not wait.
TEST(JobsWorker, AWindowWaitsWhileSomethingRecords) {
    RunnerApp a;
    a.speech = speech_in(100, {10, 60});
    const auto rec = a.add_dictation(kChunk * 100);
    const auto id = a.queue(rec);
    auto recorder = idle_recorder();
    a.app->manage(recorder);
    const auto started = a.clock->now();
    // The first window starts a recording that ends after three polls.
    int polls_left = 0;
    a.engine->during = [&] {
        // `lengths` already holds the window being transcribed when the hook runs, so a size of 1
        // means the first. The second window must not start another recording.
        if (a.engine->lengths.size() != 1) return;
        set_recording(*recorder, true);
        polls_left = 3;
    };
    auto services = a.services();
    struct StoppingClock final : Clock {
        ManualClock& inner;
        std::function<void()> on_sleep;
        StoppingClock(ManualClock& c, std::function<void()> f) : inner(c), on_sleep(std::move(f)) {}
        TimePoint now() const override { return inner.now(); }
        std::int64_t unix_millis() const override { return inner.unix_millis(); }
        // Time moves before the callback is run, so the sleep that ends the recording is counted
        // as well.
        void sleep_for(Duration d) override {
            inner.sleep_for(d);
            on_sleep();
        }
    };
    services.clock = std::make_shared<StoppingClock>(*a.clock, [&] {
        // Counts 3, 2, 1, 0 and stops the recording on the third sleep. The worker then finds the
        // recorder idle and goes on to the second window.
        if (--polls_left == 0) set_recording(*recorder, false);
    });
    *a.app->try_state<jobs::JobServices>() = services;
    ASSERT_TRUE(a.pass());
    EXPECT_EQ(a.job(id).state, JobState::Done);
    // Three polls of 200 ms make 600 ms. The equality also shows that nothing else in the pass
    // slept on this clock.
    EXPECT_EQ(a.clock->now() - started, 3 * std::chrono::milliseconds(200));
}

// The job runs once, but its end cannot be stored. The runner keeps the finished job in memory and
// tries the write again on each later pass, without transcribing a second time.
TEST(JobsWorker, AFinalWriteThatFailedIsWrittenOnALaterPass) {
    RunnerApp a;
    const auto rec = a.add_dictation(kChunk * 10);
    const auto id = a.queue(rec);
    const auto db = a.dir.root / "vault.sqlite3";
    // The trigger refuses only the change to 'done'. The claim, which sets the row to running,
    // still goes through, so the failure falls on the last write.
    testing::raw_exec(
        db,
        "CREATE TRIGGER refuse_end BEFORE UPDATE OF state ON jobs WHEN NEW.state = 'done' BEGIN "
        "SELECT RAISE(ABORT, 'the disk is full'); END;");
    testing::LogCapture logs;
    ASSERT_TRUE(a.pass());
    EXPECT_EQ(a.job(id).state, JobState::Running);
    ASSERT_EQ(a.unwritten.size(), 1u);
    EXPECT_FALSE(a.pass());  // still refused: kept, logged
    EXPECT_EQ(a.unwritten.size(), 1u);
    testing::raw_exec(db, "DROP TRIGGER refuse_end;");
    // False although the row is written now: finishing an old write is not running a job.
    EXPECT_FALSE(a.pass());
    EXPECT_TRUE(a.unwritten.empty());
    EXPECT_EQ(a.job(id).state, JobState::Done);
    bool logged = false;
    for (const auto& m : logs.messages())
        logged |= m.starts_with("could not write the end of transcription job " + id);
    EXPECT_TRUE(logged);
}

// --- capture jobs ------------------------------------------------------------

// A stereo track of `seconds` of a tone at 48 kHz in the track's file.
void write_track(const std::filesystem::path& path, bool flac, double seconds) {
    std::filesystem::create_directories(path.parent_path());
    auto file = vault::open_track_file(path);
    ASSERT_TRUE(file.has_value());
    std::unique_ptr<vault::TrackWriter> w;
    if (flac)
        w = std::make_unique<vault::FlacTrackWriter>(*file, path, vault::TrackEncoding::lossless(24));
    else
        w = std::make_unique<vault::OpusTrackWriter>(*file, path, vault::TrackEncoding::lossy(32000), false);
    ASSERT_TRUE(w->set_format(48000, 2));
    // The samples are interleaved, so two seconds make 96000 frames and 192000 floats. What the
    // tone sounds like does not matter, as the scripted detector decides where speech is.
    std::vector<float> samples(static_cast<std::size_t>(48000 * seconds) * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    ASSERT_TRUE(w->write(samples));
    ASSERT_TRUE(w->finish());
}

struct CaptureRunner : RunnerApp {
    // Set up after the RunnerApp base is built, so the library is already there to take the
    // capture's row.
    std::string capture = add_capture();
    // Adds the track's row and, unless told otherwise, a two-second file for it. Without the file
    // the track looks like one whose audio was deleted. The file is named after the track's id,
    // with the ending that suits its codec.
    std::string track(std::string_view source, bool flac, bool rate_diverged = false, bool with_file = true) {
        const std::string id = add_track(capture, source, flac ? "flac" : "ogg_opus", rate_diverged);
        if (with_file)
            write_track(dir.root / "captures" / capture / (id + (flac ? ".flac" : ".opus")), flac, 2.0);
        return id;
    }
};

TEST(JobsWorker, TwoCaptureTracksShareTheProgress) {
    CaptureRunner a;
    // Two seconds are 62.5 chunks, so 70 flags cover a whole track. Both tracks are heard through
    // this same script.
    a.speech = speech_in(70, {2, 40});  // two windows per two-second track
    a.track("microphone", false);
    a.track("system_output", true);
    for (const char* word : {"one", "two", "three", "four"})
        a.engine->answers.push_back(recorder::TranscribeOutcome{word, false});
    const auto id = a.queue(a.capture, jobs::JobKind::TranscribeCapture);
    ASSERT_TRUE(a.pass());
    std::vector<double> progress;
    for (const auto& u : a.updates_of(id))
        if (u["state"] == "running") progress.push_back(u["progress"]);
    // Four windows over two tracks, so each adds a quarter and the second track carries on from
    // 0.5 instead of starting again at 0.
    EXPECT_EQ(progress, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
    const Job done = a.job(id);
    EXPECT_EQ(done.state, JobState::Done) << done.error.value_or("");
    EXPECT_EQ(done.error, std::nullopt);
    const auto versions = a.vault->list_versions(a.capture).value();
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].kind, vault::VersionKind::Capture);
    // The tracks' windows merge by their start in the capture.
    EXPECT_EQ(versions[0].cleaned_transcript, "one three two four");
    EXPECT_EQ(versions[0].raw_transcript,
              "[00:00:00] Microphone: one\n[00:00:00] System audio: three\n[00:00:01] Microphone: two\n"
              "[00:00:01] System audio: four");
    EXPECT_EQ(a.vault->list_segments(a.capture).value().size(), 4u);
}

TEST(JobsWorker, CaptureTracksThatAreGoneOrAtTheWrongRate) {
    struct Row {
        std::string what;
        bool first_wrong_rate;
        std::string error;
    };
    const Row rows[] = {
        {"both gone", false, "This recording's audio was deleted, so there is nothing to transcribe."},
        {"one at the wrong rate", true,
         "This was recorded at the wrong sample rate, so its audio runs at the wrong speed and cannot be "
         "transcribed."},
    };
    for (const Row& r : rows) {
        CaptureRunner a;
        // The one flag fills both arguments: the wrong-rate track needs a file, or it would count
        // as deleted, and in the other row the first track has neither.
        a.track("microphone", false, r.first_wrong_rate, r.first_wrong_rate);
        a.track("system_output", true, false, false);
        const auto id = a.queue(a.capture, jobs::JobKind::TranscribeCapture);
        ASSERT_TRUE(a.pass());
        EXPECT_EQ(a.job(id).state, JobState::Failed) << r.what;
        EXPECT_EQ(a.job(id).error, r.error) << r.what;
    }
    // A capture with no track rows at all gets a text of its own, different from the one for
    // tracks whose audio was deleted.
    CaptureRunner empty;
    const auto id = empty.queue(empty.capture, jobs::JobKind::TranscribeCapture);
    ASSERT_TRUE(empty.pass());
    EXPECT_EQ(empty.job(id).error, "This recording has no audio to transcribe.");

    // A usable track beside a wrong-rate one: done, no notice.
    CaptureRunner mixed;
    mixed.speech = speech_in(70, {2});
    mixed.track("microphone", false);
    mixed.track("system_output", true, true);
    const auto mixed_id = mixed.queue(mixed.capture, jobs::JobKind::TranscribeCapture);
    ASSERT_TRUE(mixed.pass());
    EXPECT_EQ(mixed.job(mixed_id).state, JobState::Done);
    EXPECT_EQ(mixed.job(mixed_id).error, std::nullopt);
}

// The profile asked for is used if it exists, and the active one otherwise. Only when the settings
// themselves cannot be reached is the request refused.
TEST(JobsQueue, ACapturesJobFallsBackToTheActiveProfile) {
    LibraryApp a;
    const auto capture = a.add_capture();
    auto job = jobs::enqueue_capture_transcription(jobs::job_queuing(a.app), *a.vault, capture,
                                                   std::string("deleted"));
    ASSERT_TRUE(job.has_value()) << job.error().message();
    EXPECT_EQ(job->kind, jobs::JobKind::TranscribeCapture);
    EXPECT_EQ(job->profile_id, a.profile_id());
    auto chosen = jobs::enqueue_capture_transcription(jobs::job_queuing(a.app), *a.vault, capture,
                                                      std::string("second"));
    EXPECT_EQ(chosen->profile_id, "second");
    auto bare = std::make_shared<AppStates>();
    EXPECT_EQ(
        jobs::enqueue_capture_transcription(jobs::job_queuing(bare), *a.vault, capture, std::nullopt).error(),
        Error(ErrorKind::unavailable, std::string(jobs::kSettingsGone)));
}

// The application registers its job services, default loader included, in
// itself: they must not keep it alive.
TEST(JobsQueue, TheRegisteredServicesLetTheApplicationGo) {
    auto app = std::make_shared<AppStates>();
    auto queue = jobs::start_job_runner(app, jobs::job_services(app));
    ASSERT_TRUE(queue.has_value()) << queue.error().message();
    // A copy that outlives the application, to show that its loader does not own the application
    // and can still be called afterwards.
    const jobs::JobServices kept = *app->try_state<jobs::JobServices>();
    ASSERT_TRUE(kept.load_model);
    (*queue)->shutdown();
    // Replacing the result with an error lets go of the queue held here, so that it cannot be what
    // keeps the application alive in the check below.
    queue = fail(ErrorKind::cancelled, "dropped");

    const std::weak_ptr<AppStates> weak = app;
    app.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(kept.load_model("alpha", LanguageChoice{}), nullptr) << "no application, no model";
}

}  // namespace
}  // namespace kelo
