// The dictation worker with its two neighbours, over scripted ports: whole
// takes from the first command to the delivered, reported and stored text.
#include "app/dictation/dictation_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/dictation/dialogs.h"
#include "app/dictation/install.h"
#include "app/dictation/profile_switch.h"
#include "app/dictation/results.h"
#include "app/dictation/spool.h"
#include "app/models/models.h"
#include "support/dictation_fixture.h"
#include "support/vault_dir.h"

namespace kelo {
namespace {

using dictation::ListenReply;
using recorder::DictationCommand;
using recorder::SessionState;

// Runs while its take is not cancelled, for the first `blocking` runs.
class SlowEngine final : public recorder::Transcriber {
public:
    Expected<std::string, CoreError> transcribe(std::span<const float>) override { return answer; }
    Expected<recorder::TranscribeOutcome, CoreError> transcribe_detailed(std::span<const float>) override {
        return recorder::TranscribeOutcome{answer, false};
    }
    std::string model_id() const override { return "slow"; }
    Expected<std::string, CoreError> transcribe_take(std::span<const float>,
                                                     const recorder::CancelFlag& cancel) override {
        // fetch_add returns the count before this run, so runs 0 to blocking - 1 are held: with
        // blocking at 1 only the first, with 0 none. A held run ends with ordinary text and no
        // error, which leaves it to the worker to throw away the answer of a cancelled take.
        const int run = runs.fetch_add(1);
        if (run < blocking)
            while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return answer;
    }
    std::string answer = "stopped late";
    int blocking = 1;
    // Atomic because the tests poll it from their own thread while the engine runs on the
    // worker's.
    std::atomic<int> runs{0};
};

// The dictation workers over a library in `dir` (registered before they
// start unless `library_later`: the test registers `slot` itself), the main
// window's navigator recording into `navigated`.
struct WorkerApp : testing::DictationApp {
    // The base class is initialised first and gets a copy of the pointer; only then is the
    // parameter moved into the member of the same name. After that the parameter is empty, so the
    // constructor's body must not use it.
    explicit WorkerApp(
        std::shared_ptr<recorder::Transcriber> engine = std::make_shared<testing::ScriptedTranscriber>(),
        library::LocationStatus location = library::LocationStatus::Ready, bool library_later = false)
        : DictationApp(engine), engine(std::move(engine)) {
        slot = std::make_shared<library::VaultSlot>(dir.root, RetentionPolicy{}, location);
        slot->open(true);
        if (!library_later) app->manage(slot);
        app->manage(std::make_shared<dictation::TakeSpoolFolder>(spool_dir.root / "spool"));
        app->manage(std::make_shared<dictation::MainNavigator>(
            dictation::MainNavigator{[this](const dictation::Navigation& to) { navigated.push_back(to); }}));
        // The spool folder and the navigator, and normally the library slot, are registered before
        // this call, so the workers can find them from their first message on.
        auto started = dictation::start_workers(app);
        EXPECT_TRUE(started.has_value());
        if (started) threads = std::move(*started);
    }
    ~WorkerApp() {
        // Closing the lane lets the worker threads end, so it has to come before the join. The
        // join in turn has to happen in this body, while the members that the workers reach, such
        // as the list behind the navigator's captured this, still exist.
        if (auto lane = app->try_state<dictation::DictationLane>()) lane->close();
        threads.join();
    }

    // The cast is unchecked and holds only when the fixture was built with a ScriptedTranscriber.
    // Tests that pass a SlowEngine must keep their own pointer to it.
    testing::ScriptedTranscriber& scripted() { return static_cast<testing::ScriptedTranscriber&>(*engine); }

    void command(DictationCommand c) { dictation::dispatch_command(app, c); }
    void wait_for(SessionState s) {
        testing::wait_until([&] { return state() == s; });
    }
    // Records one take of `samples` and stops it with `stop`.
    void take(std::vector<float> samples, DictationCommand start, DictationCommand stop) {
        // The samples are queued before the start command so that the capture has them when it
        // opens. The wait for Recording keeps the stop from overtaking the start. The call returns
        // as soon as the stop is sent, so callers wait for the result or the stored entry
        // themselves.
        capture->takes.push_back(std::move(samples));
        command(start);
        wait_for(SessionState::Recording);
        command(stop);
    }
    std::vector<vault::LibraryEntry> stored() { return testing::VaultDir::entries(*slot); }
    // Waits until `n` takes are stored with their text (the audio comes first).
    void wait_stored_with_text(std::size_t n) {
        testing::wait_until([&] {
            const auto entries = stored();
            return entries.size() == n && std::all_of(entries.begin(), entries.end(), [](const auto& e) {
                       return e.recording.current_version_id.has_value();
                   });
        });
    }
    std::vector<nlohmann::json> results() {
        std::vector<nlohmann::json> out;
        for (const auto& e : events->named("dictation-result")) out.push_back(e.payload);
        return out;
    }

    std::shared_ptr<recorder::Transcriber> engine;
    testing::VaultDir spool_dir;
    testing::VaultDir dir;
    std::shared_ptr<library::VaultSlot> slot;
    std::vector<dictation::Navigation> navigated;
    dictation::DictationThreads threads;
};

// One second of sound: these 16000 samples are stored with a duration of 1000 ms.
const std::vector<float> kSecond(16000, 0.2f);

// A missing recorder ends the process instead of coming back as the error value that start_workers
// can also return. The suite's name ends in DeathTest because GoogleTest runs such suites first,
// before other tests start threads.
TEST(DictationWorkerDeathTest, TheWorkersDoNotStartWithoutTheRecorder) {
    EXPECT_DEATH((void)dictation::start_workers(std::make_shared<AppStates>()),
                 "the dictation workers need the recorder");
}

TEST(DictationWorker, ATakeIsDeliveredReportedAndStored) {
    WorkerApp fx;
    fx.scripted().answer = std::string("hello from the worker");
    // The listen is parked before the take starts, because a waiting listen changes how the take
    // is delivered: a plain toggle ends as "stashed" here, although the same commands paste in the
    // table test below.
    auto listen = testing::park_listen(fx.app);
    fx.take(kSecond, DictationCommand::Toggle{}, DictationCommand::Toggle{});

    auto reply = listen.recv();
    ASSERT_TRUE(reply.has_value());
    // A waiting listen makes the take a stash take: the text is the client's.
    const auto* delivered = std::get_if<ListenReply::Delivered>(&reply->kind);
    ASSERT_NE(delivered, nullptr);
    EXPECT_NE(delivered->text.find("hello from the worker"), std::string::npos);
    EXPECT_EQ(fx.clipboard->held, delivered->text);

    // The listen's reply, the result event and the stored entry reach the test separately, so each
    // one is waited for and none is taken as proof of the next.
    testing::wait_until([&] { return !fx.results().empty(); });
    EXPECT_EQ(fx.results().front(), (nlohmann::json{{"outcome", "stashed"}, {"text", delivered->text}}));

    fx.wait_stored_with_text(1);
    const auto entries = fx.stored();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].recording.duration_ms, 1000u);
    EXPECT_EQ(entries[0].cleaned_transcript, delivered->text);
    EXPECT_EQ(entries[0].model_used, "scripted");
    EXPECT_TRUE(std::filesystem::exists(fx.dir.root / entries[0].recording.audio_filepath));
    EXPECT_EQ(fx.state(), SessionState::Idle);
    testing::wait_until([&] {
        // The lookup has two layers: the outer value says that the query worked, the inner one
        // that the recording has a job. The job's state is polled because the text can already be
        // visible before the job is marked as done.
        auto job = fx.slot->vault_arc()->latest_job(entries[0].recording.id);
        return job && *job && (*job)->state == jobs::JobState::Done;
    });
}

// The program brings the library and the model host up after the workers
// start: each take finds them then.
TEST(DictationWorker, TheLibraryAndTheModelHostComingUpLaterAreFoundAtTheTake) {
    ::unsetenv("KELO_MODEL_PATH");
    // The last argument keeps the fixture from registering the slot, so the workers are already
    // running when the next line adds it. A worker that looked the library up only once at its
    // start would never store this take.
    WorkerApp fx(std::make_shared<testing::ScriptedTranscriber>(), library::LocationStatus::Ready, true);
    fx.app->manage(fx.slot);
    testing::VaultDir data;  // holds no model
    auto host = std::make_shared<models::ModelHost>();
    host->data_dir = [root = data.root]() -> Result<std::filesystem::path> { return root; };
    host->downloads = std::make_shared<models::Downloads>();
    host->settings = fx.settings;
    fx.app->manage(host);

    fx.scripted().answer = std::string("stored later");
    fx.take(kSecond, DictationCommand::Toggle{}, DictationCommand::Toggle{});
    fx.wait_stored_with_text(1);
    const auto entries = fx.stored();
    ASSERT_EQ(entries.size(), 1u);
    auto job = fx.slot->vault_arc()->latest_job(entries[0].recording.id);
    EXPECT_TRUE(job && *job);

    // A failed take with no model installed sends the user to the model choice.
    fx.scripted().answer = std::unexpected(CoreError::transcription("inference failed"));
    fx.take(kSecond, DictationCommand::Toggle{}, DictationCommand::Toggle{});
    // The first take has already left one result, so the second take's is number two, at index 1.
    testing::wait_until([&] { return fx.results().size() == 2; });
    EXPECT_EQ(fx.results()[1]["outcome"], "no_model");
}

TEST(DictationWorker, CopyPasteAndStashPaths) {
    struct Row {
        const char* name;
        DictationCommand start;
        DictationCommand stop;
        bool paste_at_cursor;
        const char* outcome;
        const char* last_call;
    };
    // The stash rows leave paste_at_cursor on to show that stashing wins over that setting. For
    // push-to-talk the choice is made at the release: the press is the same in both rows, and the
    // flag passed to the release decides between pasting and stashing.
    const std::vector<Row> rows = {
        {"toggle pastes", DictationCommand::Toggle{}, DictationCommand::Toggle{}, true, "pasted", "paste"},
        {"paste off copies", DictationCommand::Toggle{}, DictationCommand::Toggle{}, false, "copied",
         "write_text"},
        {"toggle stash", DictationCommand::ToggleStash{}, DictationCommand::ToggleStash{}, true, "stashed",
         "write_text"},
        {"push-to-talk", DictationCommand::PushToTalkPress{}, DictationCommand::PushToTalkRelease{false},
         true, "pasted", "paste"},
        {"push-to-talk stash", DictationCommand::PushToTalkPress{}, DictationCommand::PushToTalkRelease{true},
         true, "stashed", "write_text"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WorkerApp fx;
        fx.scripted().answer = std::string("words");
        {
            // The recorder is shared with the worker threads, so its settings are changed under
            // its mutex, and before the take starts.
            std::lock_guard lock(fx.rec().mutex);
            fx.rec().recorder.paste_at_cursor = row.paste_at_cursor;
        }
        fx.take(kSecond, row.start, row.stop);
        testing::wait_until([&] { return !fx.results().empty(); });
        EXPECT_EQ(fx.results().front()["outcome"], row.outcome);
        ASSERT_FALSE(fx.calls.empty());
        // Only the start of the recorded call is compared, since the call's name may be followed
        // by its text.
        EXPECT_TRUE(fx.calls.back().starts_with(row.last_call)) << fx.calls.back();
        // Stored comes last, after the pill's flash.
        fx.wait_stored_with_text(1);
        // A stash writes to the clipboard as well, yet only the plain copy shows "copied" on the
        // pill. The events are searched after the take has been stored, so a flash can no longer
        // be on its way.
        bool flashed = false;
        for (const auto& e : fx.events->named("pill-state")) flashed |= e.payload == "copied";
        EXPECT_EQ(flashed, std::string(row.outcome) == "copied");
    }
}

TEST(DictationWorker, TextThatCouldNotBePastedOrCopiedIsKeptInTheLibrary) {
    struct Row {
        const char* name;
        DictationCommand start;
        DictationCommand stop;
        bool paste_fails;  // else the clipboard refuses the text
    };
    const std::vector<Row> rows = {
        {"paste refused", DictationCommand::Toggle{}, DictationCommand::Toggle{}, true},
        {"stash refused by the clipboard", DictationCommand::ToggleStash{}, DictationCommand::ToggleStash{},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WorkerApp fx;
        fx.scripted().answer = std::string("words worth keeping");
        // Each row breaks the one port its path ends on: the toggle goes through the injector,
        // while a stash does not paste and can only fail at the clipboard.
        if (row.paste_fails)
            fx.injector->paste_result = std::unexpected(CoreError::injection("could not create a key event"));
        else
            fx.clipboard->write_result =
                std::unexpected(CoreError::clipboard("write clipboard text: no owner"));
        fx.take(kSecond, row.start, row.stop);
        testing::wait_until([&] { return !fx.results().empty(); });
        EXPECT_EQ(fx.results().front()["outcome"], "failed");
        fx.wait_stored_with_text(1);
        const auto entries = fx.stored();
        ASSERT_EQ(entries.size(), 1u);
        // The text is searched for and not compared whole, because the text chain may add to what
        // the engine returned. Both versions must hold the words, so a failed delivery loses
        // neither of them.
        EXPECT_NE(entries[0].cleaned_transcript.find("words worth keeping"), std::string::npos);
        EXPECT_NE(entries[0].raw_transcript.find("words worth keeping"), std::string::npos);
    }
}

// A take the model could not transcribe (a prompt its tokenizer cannot
// encode, say) is no take without speech: it is kept as audio with the
// failure, to be transcribed again.
TEST(DictationWorker, ATakeWhoseTranscriptionFailedIsKeptAsAudioWithTheFailure) {
    WorkerApp fx;
    // The engine's failure as the engine adapter words it.
    fx.scripted().answer = std::unexpected(
        CoreError::transcription("inference failed: the prompt cannot be encoded (status 4)"));
    fx.take(kSecond, DictationCommand::Toggle{}, DictationCommand::Toggle{});
    testing::wait_until([&] { return !fx.results().empty(); });
    EXPECT_EQ(fx.results().front()["outcome"], "failed");
    testing::wait_until([&] { return !fx.stored().empty(); });
    const auto entries = fx.stored();
    ASSERT_EQ(entries.size(), 1u);
    // No current version means audio without a transcript. That is what sets a failed take apart
    // from a silent one, which is stored with a version whose texts are empty.
    EXPECT_FALSE(entries[0].recording.current_version_id.has_value());
    EXPECT_TRUE(std::filesystem::exists(fx.dir.root / entries[0].recording.audio_filepath));
    // The list is filled inside the wait, so the checks below look at the same snapshot that ended
    // it. A listing that fails counts as an empty one, and the wait goes on.
    std::vector<jobs::Job> listed;
    testing::wait_until([&] {
        auto got = fx.slot->vault_arc()->list_jobs();
        listed = got ? *got : std::vector<jobs::Job>{};
        // The job runs from the moment the take's audio is stored, and ends with the engine's answer.
        return !listed.empty() && listed[0].state != jobs::JobState::Running;
    });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].recording_id, entries[0].recording.id);
    EXPECT_EQ(listed[0].state, jobs::JobState::Failed);
    // Every layer's words once, the engine's cause last.
    EXPECT_EQ(listed[0].error,
              std::optional<std::string>(
                  "transcription failed: inference failed: the prompt cannot be encoded (status 4)"));
    EXPECT_EQ(listed[0].profile_id, fx.settings->snapshot().active_profile_id);
    // An open library learns of it as of any job's end.
    testing::wait_until([&] {
        // Only the newest broadcast counts, because an earlier one may still report the job as
        // running.
        const auto updates = fx.broadcasts->named("transcription-job");
        return !updates.empty() && updates.back()["state"] != "running";
    });
    const auto update = fx.broadcasts->named("transcription-job").back();
    EXPECT_EQ(update["recording_id"], entries[0].recording.id);
    EXPECT_EQ(update["state"], "failed");
}

TEST(DictationWorker, TakesAreKeptAsideWhileTheLibraryCannotBeWrittenAndTheUserIsToldOnce) {
    for (auto location :
         {library::LocationStatus::NoWritePermission, library::LocationStatus::DriveNotConnected}) {
        WorkerApp fx(std::make_shared<testing::ScriptedTranscriber>(), location);
        fx.scripted().answer = std::string("still here");
        // One take would show that the text is kept; the second is there to show that the warning
        // is not repeated.
        for (int take = 0; take < 2; ++take) {
            // Counting from the results already there makes each pass wait for its own take and
            // not for the one before it.
            const std::size_t before = fx.results().size();
            fx.take(kSecond, DictationCommand::Toggle{}, DictationCommand::Toggle{});
            testing::wait_until([&] { return fx.results().size() == before + 1; });
            EXPECT_EQ(fx.results().back()["outcome"], "pasted");
            ASSERT_FALSE(fx.calls.empty());
            EXPECT_TRUE(fx.calls.back().starts_with("paste ")) << fx.calls.back();
        }
        // Both takes, text and all, wait in the spool; no library folder was made.
        dictation::TakeSpool spool(fx.spool_dir.root / "spool");
        testing::wait_until([&] {
            const auto ids = spool.ids();
            return ids.size() == 2 && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
                       // An entry can be there before its text is, so the wait asks for the
                       // transcript of both and not just for two ids.
                       auto kept = spool.load(id);
                       return kept && kept->transcript;
                   });
        });
        for (const auto& id : spool.ids()) {
            auto kept = spool.load(id);
            ASSERT_TRUE(kept.has_value());
            EXPECT_NE(kept->transcript->cleaned_transcript.find("still here"), std::string::npos);
            EXPECT_EQ(kept->samples, kSecond);
            EXPECT_FALSE(kept->transcribing);
        }
        // With either of these locations the slot has no open vault, so the takes cannot have gone
        // into the library by another way.
        EXPECT_EQ(fx.slot->vault_arc(), nullptr);
        EXPECT_FALSE(std::filesystem::exists(fx.dir.root / "recordings"));
        // Dialogs are put up by work queued for the UI thread, which runs here only when the test
        // drains the queue. Each poll therefore drains first and then picks out this one dialog by
        // its title.
        auto told = [&] {
            fx.ui->drain();
            std::vector<platform::DialogRequest> out;
            for (const auto& shown : fx.dialogs->shown())
                if (shown.title == "Your library can't be written") out.push_back(shown);
            return out;
        };
        // By now both takes are in the spool with their text, so the count of one below covers the
        // two of them and not just the first.
        testing::wait_until([&] { return !told().empty(); });
        const auto shown = told();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].message.find(std::string(location_status_text(location))), std::string::npos)
            << shown[0].message;
    }
}

TEST(DictationWorker, ACancelledRecordingIsNeitherDeliveredReportedNorStored) {
    WorkerApp fx;
    fx.scripted().answer = std::string("never");
    auto listen = testing::park_listen(fx.app);
    fx.take(kSecond, DictationCommand::Toggle{}, DictationCommand::Cancel{});
    auto reply = listen.recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, ListenReply{ListenReply::Cancelled{}});
    fx.wait_for(SessionState::Idle);
    // A later take goes through, so everything of the cancelled one has passed.
    fx.take(kSecond, DictationCommand::Toggle{}, DictationCommand::Toggle{});
    fx.wait_stored_with_text(1);
    // Two takes were recorded, but there is one result and one engine run: the cancelled take
    // reached neither.
    EXPECT_EQ(fx.results().size(), 1u);
    EXPECT_TRUE(fx.scripted().heard.size() == 1);
}

TEST(DictationWorker, ATakeCancelledDuringTheEngineRunDoesNotHoldTheNextTake) {
    auto engine = std::make_shared<SlowEngine>();
    // The engine's default holds only its first run until that take is cancelled. The second take
    // returns at once, provided the worker has become free for it.
    WorkerApp fx(engine);
    fx.take(kSecond, DictationCommand::Toggle{}, DictationCommand::Toggle{});
    // The run must have begun before the cancel, or the take would be skipped ahead of the engine
    // and the late answer would never arise.
    testing::wait_until([&] { return engine->runs.load() == 1; });
    ASSERT_EQ(fx.state(), SessionState::Transcribing);

    // A listen parked after the stop is answered by the late answer of the cancelled take.
    auto listen = testing::park_listen(fx.app);
    fx.command(DictationCommand::Cancel{});
    // There is no wait here: the session has to be idle by the time the command returns, even
    // though the engine may still be finishing its run.
    EXPECT_EQ(fx.state(), SessionState::Idle);
    auto reply = listen.recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, ListenReply{ListenReply::Cancelled{}});

    // The text is changed only after the cancelled take has been answered. By then the first run
    // has returned its old text, so nothing reads the string during the change, and "stopped late"
    // can only belong to the cancelled take.
    engine->answer = "second take";
    fx.take(kSecond, DictationCommand::Toggle{}, DictationCommand::Toggle{});
    testing::wait_until([&] { return !fx.results().empty(); });
    EXPECT_EQ(fx.results().size(), 1u);
    EXPECT_NE(fx.results()[0]["text"].get<std::string>().find("second take"), std::string::npos);
    fx.wait_stored_with_text(1);
    // The cancelled take's text was never pasted.
    for (const auto& call : fx.calls) EXPECT_EQ(call.find("stopped late"), std::string::npos);
}

TEST(DictationWorker, ATakesAudioIsInTheLibraryBeforeTheEngineRunsOnIt) {
    auto engine = std::make_shared<SlowEngine>();
    WorkerApp fx(engine);
    fx.take(kSecond, DictationCommand::Toggle{}, DictationCommand::Toggle{});
    // The engine counts a run as its first step and then holds it, so everything checked below is
    // seen in the middle of the run. The library is read without waiting, because the audio has to
    // be there already.
    testing::wait_until([&] { return engine->runs.load() == 1; });
    // A crash now would leave this behind: the audio and a running job.
    const auto entries = fx.stored();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].recording.current_version_id.has_value());
    EXPECT_EQ(entries[0].recording.duration_ms, 1000u);
    EXPECT_TRUE(std::filesystem::exists(fx.dir.root / entries[0].recording.audio_filepath));
    auto job = fx.slot->vault_arc()->latest_job(entries[0].recording.id);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->state, jobs::JobState::Running);

    // Cancelled, the take takes its stored audio with it: the row goes first, then the file.
    fx.command(DictationCommand::Cancel{});
    const auto audio = fx.dir.root / entries[0].recording.audio_filepath;
    testing::wait_until([&] { return fx.stored().empty() && !std::filesystem::exists(audio); });
    EXPECT_TRUE(fx.stored().empty());
    EXPECT_FALSE(std::filesystem::exists(audio));
}

TEST(DictationWorker, ASilentTakeSkipsTheEngineAndIsStoredWithEmptyTexts) {
    WorkerApp fx;
    // The samples are as loud as in the other tests; only the voice detector's script is emptied.
    // The take is silent because no speech is found in it, not because it is quiet.
    fx.vad->speech.clear();
    auto listen = testing::park_listen(fx.app);
    fx.take(kSecond, DictationCommand::Toggle{}, DictationCommand::Toggle{});
    auto reply = listen.recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, ListenReply{ListenReply::Silent{}});
    testing::wait_until([&] { return !fx.results().empty(); });
    EXPECT_EQ(fx.results().front(), (nlohmann::json{{"outcome", "silent"}, {"text", ""}}));
    testing::wait_until([&] { return !fx.stored().empty(); });
    // The silent take does get a current version, with empty texts: it counts as transcribed,
    // unlike a failed or capture-only take, which has none.
    EXPECT_TRUE(fx.stored()[0].recording.current_version_id.has_value());
    EXPECT_EQ(fx.stored()[0].cleaned_transcript, "");
    EXPECT_TRUE(fx.scripted().heard.empty());
}

TEST(DictationWorker, CaptureOnlyArchivesTheAudioWithoutText) {
    WorkerApp fx;
    {
        std::lock_guard lock(fx.rec().mutex);
        fx.rec().recorder.capture_only = true;
    }
    fx.take(kSecond, DictationCommand::Toggle{}, DictationCommand::Toggle{});
    testing::wait_until([&] { return !fx.stored().empty(); });
    // The audio is stored without a version, so the entry does not pass for a transcribed take
    // with empty text.
    EXPECT_FALSE(fx.stored()[0].recording.current_version_id.has_value());
    EXPECT_TRUE(fx.scripted().heard.empty());
    EXPECT_TRUE(fx.results().empty());
    EXPECT_EQ(fx.state(), SessionState::Idle);
}

TEST(DictationWorker, CaptureOnlyGivesWayToAWaitingListen) {
    WorkerApp fx;
    fx.scripted().answer = std::string("for the client");
    {
        std::lock_guard lock(fx.rec().mutex);
        fx.rec().recorder.capture_only = true;
    }
    // The listen has to be waiting before the take ends; it is what makes the worker run the
    // engine despite the capture-only setting.
    auto listen = testing::park_listen(fx.app);
    fx.take(kSecond, DictationCommand::Toggle{}, DictationCommand::Toggle{});
    auto reply = listen.recv();
    ASSERT_TRUE(reply && std::holds_alternative<ListenReply::Delivered>(reply->kind));
    EXPECT_EQ(fx.scripted().heard.size(), 1u);
}

TEST(DictationWorker, ALostMicrophoneShowsItsDialog) {
    struct Row {
        CoreError error;
        bool dialog;
    };
    // The dialog needs both the audio kind and the "not found" wording: a busy device has the
    // right kind only, and the transcription error the right words only. The first name holds
    // quotes, a line break and a digit to show that everything after the prefix is taken as the
    // device's name.
    const std::vector<Row> rows = {
        {CoreError::audio("input device not found: USB \"Mic\"\n2"), true},
        {CoreError::audio("input device busy: USB Mic"), false},
        {CoreError::transcription("input device not found: USB Mic"), false},
    };
    for (const auto& row : rows) {
        WorkerApp fx;
        fx.capture->start_result = std::unexpected(row.error);
        auto listen = testing::park_listen(fx.app);
        // The start fails, so the session never reaches Recording. The take helper would wait for
        // that state forever, which is why a bare command is sent.
        fx.command(DictationCommand::Toggle{});
        auto reply = listen.recv();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, ListenReply{ListenReply::Failed{row.error.display()}});
        // The pill's idle state is the worker's last step for the message.
        testing::wait_until([&] {
            for (const auto& e : fx.events->named("pill-state"))
                if (e.payload == "idle") return true;
            return false;
        });
        // Draining after the pill has gone idle makes the zero count in the rows without a dialog
        // meaningful: a dialog that was coming would already be in the queue.
        fx.ui->drain();
        ASSERT_EQ(fx.dialogs->shown().size(), row.dialog ? 1u : 0u) << row.error.display();
        if (!row.dialog) continue;
        const auto shown = fx.dialogs->shown()[0];
        EXPECT_EQ(shown.title, "Microphone unavailable");
        EXPECT_EQ(
            shown.message,
            "“USB \"Mic\"\n2” is no longer available. Reconnect it, or choose another microphone in Settings.");
        EXPECT_EQ(shown.ok_label, "Open Settings");
        EXPECT_EQ(shown.cancel_label, "Not Now");
        EXPECT_EQ(shown.kind, platform::DialogKind::warning);
        // The same dialog is answered twice. Cancel goes first and must leave the navigator alone,
        // so the single entry found afterwards can only come from the OK.
        fx.dialogs->answer(0, platform::DialogButton::cancel);
        EXPECT_TRUE(fx.navigated.empty());
        fx.dialogs->answer(0, platform::DialogButton::ok);
        EXPECT_EQ(fx.navigated,
                  (std::vector<dictation::Navigation>{{"settings", "dictation", "microphone"}}));
    }
}

TEST(DictationWorker, APendingNoticeIsShownOnceTheTakeHasEnded) {
    WorkerApp fx;
    fx.capture->takes.push_back(kSecond);
    fx.command(DictationCommand::Toggle{});
    fx.wait_for(SessionState::Recording);
    {
        // The notice is shared with the worker, so it is written under its mutex. It is set in the
        // middle of the recording, so it has to wait for the end of the take.
        std::lock_guard lock(fx.notice->mutex);
        fx.notice->text = "not saved";
    }
    fx.command(DictationCommand::PushToTalkPress{});  // ignored while recording: the take goes on
    fx.command(DictationCommand::Toggle{});
    testing::wait_until([&] { return !fx.results().empty(); });
    // The worker clears the text when it takes the notice up. The dialog follows through the UI
    // queue, so it needs a second wait that drains.
    testing::wait_until([&] {
        std::lock_guard lock(fx.notice->mutex);
        return !fx.notice->text.has_value();
    });
    testing::wait_until([&] {
        fx.ui->drain();
        return !fx.dialogs->shown().empty();
    });
    ASSERT_EQ(fx.dialogs->shown().size(), 1u);
    EXPECT_EQ(fx.dialogs->shown()[0], dictation::pending_notice_request("not saved"));
    EXPECT_EQ(fx.dialogs->shown()[0].title, "Profile switch not saved");
}

TEST(DictationWorker, AProfileSwitchQueuedDuringATakeIsAppliedAtIdle) {
    WorkerApp fx;
    fx.capture->takes.push_back(kSecond);
    fx.command(DictationCommand::Toggle{});
    fx.wait_for(SessionState::Recording);
    EXPECT_EQ(dictation::request_profile_switch(fx.app, "notes"),
              dictation::SwitchAnswer::QueuedWhileRecording);
    // At first the active profile is the first in the list, and the queued request must leave it
    // so while the recording runs.
    EXPECT_EQ(fx.settings->snapshot().active_profile_id, fx.settings->snapshot().profiles.front().id);
    fx.command(DictationCommand::Toggle{});
    testing::wait_until([&] { return fx.settings->snapshot().active_profile_id == "notes"; });
    // The broadcast has a wait of its own, because the new profile can be seen in the settings
    // before the event has gone out.
    testing::wait_until([&] {
        auto names = fx.broadcasts->names();
        return std::find(names.begin(), names.end(), "settings-changed") != names.end();
    });
}

TEST(DictationWorker, AutoStopEndsARecordingAndIsIgnoredAtIdle) {
    WorkerApp fx;
    fx.scripted().answer = std::string("auto");
    // This first auto-stop comes while nothing is being recorded. It must neither start a take nor
    // linger and cut short the one that follows.
    dictation::on_auto_stop(fx.app->try_state<dictation::DictationLane>().get());
    fx.capture->takes.push_back(kSecond);
    // The press is never followed by a release, so the second auto-stop is the only thing that can
    // end this recording.
    fx.command(DictationCommand::PushToTalkPress{});
    fx.wait_for(SessionState::Recording);
    dictation::on_auto_stop(fx.app->try_state<dictation::DictationLane>().get());
    testing::wait_until([&] { return !fx.results().empty(); });
    EXPECT_EQ(fx.results().front()["outcome"], "pasted");
}

TEST(DictationWorker, AListenStillWaitingWhenTheLaneClosesIsToldItWasInterrupted) {
    auto engine = std::make_shared<SlowEngine>();
    // No take is recorded here, and with blocking at 0 no engine run could hold up the shutdown
    // either.
    engine->blocking = 0;
    // The fixture is on the heap so that the test can destroy it while keeping the listen's
    // receiver. Its destructor closes the lane and joins the threads, so the reply must come from
    // the shutdown itself.
    auto fx = std::make_unique<WorkerApp>(engine);
    auto listen = testing::park_listen(fx->app);
    fx.reset();
    auto reply = listen.recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, ListenReply{ListenReply::Failed{"listen was interrupted"}});
}

}  // namespace
}  // namespace kelo
