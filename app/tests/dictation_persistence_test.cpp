// Dictation persistence: what a take becomes in the library, and the
// retention rules that act on a new recording at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/dictation/persistence.h"
#include "app/dictation/spool.h"
#include "app/events.h"
#include "app/jobs/jobs.h"
#include "app/library/retention.h"
#include "support/vault_dir.h"

namespace kelo {
namespace {

using dictation::ArchiveTake;
using dictation::ArchiveText;
using retention::RetentionFacts;

// Checks what a take leaves behind in the library, the recordings folder, the job queue and the
// spool. Most tests build a PersistenceLoop, which runs the real persistence loop on its own
// thread, send it ArchiveTake values and then call finish(), which closes the channel and joins
// the worker so that the results can be read without racing it. What has to be seen earlier is
// awaited through a take's future or polled with a time limit. The remaining tests call the
// retention table, the quit wording or the unsaved list directly.
TEST(DictationPersistence, RetentionAfterATake) {
    using V = RetentionValue;
    // Sets only the dictation rules, so everything else in the policy keeps its default.
    auto policy = [](V transcripts, V audio, bool coupled = false) {
        RetentionPolicy p;
        p.transcripts.dictations = transcripts;
        p.audio.dictations = audio;
        p.audio_coupled_to_text.dictations = coupled;
        return p;
    };
    RetentionFacts text_and_audio;
    text_and_audio.has_text = true;
    text_and_audio.has_audio = true;
    // The other cases are copies of text_and_audio with just the facts under test changed, so a
    // different outcome can only come from those facts.
    RetentionFacts audio_only = text_and_audio;
    audio_only.has_text = false;
    RetentionFacts starred = text_and_audio;
    starred.is_starred = true;
    RetentionFacts failed = text_and_audio;
    failed.failed_run = true;
    RetentionFacts recording_capture = text_and_audio;
    recording_capture.is_capture = true;
    recording_capture.capture_in_progress = true;

    // An action of nullopt means that nothing is removed right after the take.
    struct Row {
        const char* name;
        RetentionFacts facts;
        RetentionPolicy policy;
        std::optional<PurgeKind> action;
    };
    // Dropping the text takes the whole item along when the audio has no life of its own: never()
    // with forever() gives Transcripts, but the same pair with coupling, or with follow_item(),
    // gives Item. Audio set to never() still stays when there is no text or the run failed. The
    // starred and capturing rows use never() for both, so only those facts can explain why nothing
    // happens.
    const std::vector<Row> rows = {
        {"defaults keep everything", text_and_audio, RetentionPolicy{}, std::nullopt},
        {"no transcripts, audio forever", text_and_audio, policy(V::never(), V::forever()),
         PurgeKind::Transcripts},
        {"no transcripts, audio follows", text_and_audio, policy(V::never(), V::follow_item()),
         PurgeKind::Item},
        {"no transcripts, audio coupled", text_and_audio, policy(V::never(), V::forever(), true),
         PurgeKind::Item},
        {"no transcripts, no text, audio kept", audio_only, policy(V::never(), V::days(3)), std::nullopt},
        {"no transcripts, no text, audio never", audio_only, policy(V::never(), V::never()), PurgeKind::Item},
        {"no audio", text_and_audio, policy(V::forever(), V::never()), PurgeKind::Audio},
        {"no audio, no text", audio_only, policy(V::forever(), V::never()), std::nullopt},
        {"no audio, failed run", failed, policy(V::forever(), V::never()), std::nullopt},
        {"starred", starred, policy(V::never(), V::never()), std::nullopt},
        {"capture still recording", recording_capture, policy(V::never(), V::never()), std::nullopt},
        {"days and counts wait for the retention pass", text_and_audio, policy(V::days(1), V::count(1)),
         std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(retention::post_process_action(row.facts, row.policy), row.action) << row.name;
}

// One running worker with its own library, spool, unsaved list and event sink. finish() must run
// before the fixture goes out of scope, because destroying a std::thread that is still joinable
// terminates the process.
struct PersistenceLoop {
    explicit PersistenceLoop(RetentionPolicy policy = {}, bool enabled = true,
                             std::optional<dictation::TakeSpoolFolder> kept_aside = std::nullopt) {
        // The slot and the spool are set before the thread starts, since parts() copies both into
        // what the worker receives.
        slot = dir.open_slot(std::move(policy));
        if (!enabled) slot->open(false);
        // By default only the spool folder is named; a test that needs a last-resort folder passes
        // both in kept_aside.
        spool = kept_aside ? *kept_aside : dictation::TakeSpoolFolder{spool_folder()};
        auto [tx, rx] = dictation::make_channel<ArchiveTake>();
        takes = std::move(tx);
        // Both captures are evaluated on the constructing thread, so the worker never reads the
        // fixture's members itself. The lambda is mutable because it moves its captures on into
        // the loop.
        worker = std::thread([rx = std::move(rx), parts = parts()]() mutable {
            dictation::persistence_loop(std::move(rx), std::move(parts));
        });
    }
    // The worker's parts as a start registers them.
    dictation::PersistenceParts parts() const {
        dictation::PersistenceParts parts;
        parts.spool = spool;
        parts.unsaved = unsaved;
        parts.events = events;
        parts.library = [slot = slot] { return slot; };
        return parts;
    }
    // Every take sent so far has been handled.
    void finish() {
        // Dropping the sender closes the channel, and the loop returns once it has worked through
        // what was sent. Joining first would wait forever on an open channel.
        takes = {};
        worker.join();
    }
    std::vector<vault::LibraryEntry> stored() { return testing::VaultDir::entries(*slot); }
    std::size_t wav_files() {
        std::size_t n = 0;
        // A library that has stored nothing may have no recordings folder, and directory_iterator
        // throws on a missing path, so that case counts as zero.
        if (std::filesystem::exists(dir.root / "recordings"))
            for ([[maybe_unused]] const auto& e :
                 std::filesystem::directory_iterator(dir.root / "recordings"))
                ++n;
        return n;
    }

    // Lies outside the library's folder, so a test can rename the library away and the spool stays
    // reachable.
    std::filesystem::path spool_folder() const { return spool_dir.root / "spool"; }

    // The pages' events, by name.
    struct Events final : EventSink {
        void emit_json_all(std::string_view name, std::string_view) override {
            std::lock_guard lock(mu);
            names.emplace_back(name);
        }
        std::size_t count(std::string_view name) {
            std::lock_guard lock(mu);
            return std::count(names.begin(), names.end(), name);
        }
        std::mutex mu;
        std::vector<std::string> names;
    };

    // Both folders are declared before the slot, so they are created before it and destroyed after
    // the fixture has let go of it.
    testing::VaultDir spool_dir;
    testing::VaultDir dir;
    std::shared_ptr<library::VaultSlot> slot;
    std::shared_ptr<dictation::UnsavedTakes> unsaved = std::make_shared<dictation::UnsavedTakes>();
    std::shared_ptr<Events> events = std::make_shared<Events>();
    dictation::TakeSpoolFolder spool;
    dictation::Sender<ArchiveTake> takes;
    std::thread worker;
};

// The first step of a take that goes to the engine; answers when it is done.
void audio_first(dictation::Sender<ArchiveTake>& takes, const std::string& id) {
    // The future has to be taken before the send, because the promise moves away with the take.
    ArchiveTake take = ArchiveTake::audio_first(std::vector<float>(16000, 0.1f), id);
    auto stored = take.stored->get_future();
    takes.send(std::move(take));
    // Ready means the worker has dealt with this step, not that the library holds it: with the
    // library folder gone, the take is in the spool by then. The limit turns a stuck worker into a
    // failure rather than a hang.
    ASSERT_EQ(stored.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The second step of a take, tied to the first by its id. Callers pass an empty text and then set
// cancelled or failure for a take that ends without words.
ArchiveTake result(const std::string& id, ArchiveText text) {
    ArchiveTake take = ArchiveTake::result(id);
    take.samples.assign(16000, 0.1f);
    take.transcript = std::move(text);
    return take;
}

TEST(DictationPersistence, ATakeWithTextBecomesADictationWithItsWavAndVersion) {
    PersistenceLoop loop;
    loop.takes.send(
        ArchiveTake{std::vector<float>(16000, 0.1f), ArchiveText{"raw words", "Raw words.", "tiny"}});
    // Durations are whole milliseconds at 16 samples each: 16000 samples give 1000, while these 15
    // give 0. Such a short take is still stored, just without a text version.
    loop.takes.send(ArchiveTake{std::vector<float>(15, 0.1f), std::nullopt});
    loop.takes.send(ArchiveTake{{}, ArchiveText{"lost", "lost", "tiny"}});  // no audio: nothing stored
    loop.finish();
    auto entries = loop.stored();
    ASSERT_EQ(entries.size(), 2u);
    // The longer take comes first, so the checks below don't depend on the order in which the
    // library lists its entries.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.recording.duration_ms > b.recording.duration_ms; });
    const auto& with_text = entries[0];
    EXPECT_EQ(with_text.recording.duration_ms, 1000u);
    EXPECT_EQ(with_text.recording.kind, vault::RecordingKind::Dictation);
    EXPECT_EQ(with_text.recording.audio_filepath, "recordings/" + with_text.recording.id + ".wav");
    EXPECT_EQ(with_text.raw_transcript, "raw words");
    EXPECT_EQ(with_text.cleaned_transcript, "Raw words.");
    EXPECT_EQ(with_text.model_used, "tiny");
    auto versions = loop.slot->vault_arc()->list_versions(with_text.recording.id);
    ASSERT_TRUE(versions && versions->size() == 1);
    EXPECT_EQ((*versions)[0].kind, vault::VersionKind::Capture);
    // The first version carries the recording's own time, not a later one from when it was
    // written.
    EXPECT_EQ((*versions)[0].created_at, with_text.recording.created_at);
    EXPECT_FALSE((*versions)[0].profile_id.has_value());

    const auto& audio_only = entries[1];
    EXPECT_EQ(audio_only.recording.duration_ms, 0u);
    EXPECT_FALSE(audio_only.recording.current_version_id.has_value());
    EXPECT_EQ(loop.wav_files(), 2u);
}

TEST(DictationPersistence, NothingIsStoredWhileTheLibraryIsOffAndAMoveKeepsTakesAside) {
    {
        // With the library switched off, the take is dropped.
        PersistenceLoop loop({}, false);
        loop.takes.send(ArchiveTake{std::vector<float>(1600, 0.1f), ArchiveText{}});
        loop.finish();
        EXPECT_TRUE(loop.stored().empty());
        EXPECT_EQ(loop.wav_files(), 0u);
    }
    {
        // During a move the take waits aside for the library's next start.
        PersistenceLoop loop;
        loop.slot->mark_relocating();
        loop.takes.send(ArchiveTake{std::vector<float>(1600, 0.1f), ArchiveText{}});
        loop.finish();
        EXPECT_TRUE(loop.stored().empty());
        EXPECT_EQ(dictation::TakeSpool(loop.spool_folder()).ids().size(), 1u);
    }
}

TEST(DictationPersistence, TakesWaitAsideWhileTheLibraryFolderIsGoneAndGoInOnceItIsBack) {
    PersistenceLoop loop;
    const std::filesystem::path away = loop.dir.root.string() + "-away";
    // The slot stays open while its folder vanishes beneath it, as with a drive that is unplugged.
    std::filesystem::rename(loop.dir.root, away);
    const std::string transcribing = vault::new_uuid();
    loop.takes.send(ArchiveTake{std::vector<float>(16000, 0.25f), ArchiveText{"first", "First.", "tiny"}});
    // Takes are handled in the order sent, so once this one answers, the one before it is handled
    // too, and both can be counted in the spool without waiting.
    audio_first(loop.takes, transcribing);

    dictation::TakeSpool spool(loop.spool_folder());
    ASSERT_EQ(spool.ids().size(), 2u);
    auto owed = spool.load(transcribing);
    ASSERT_TRUE(owed.has_value()) << owed.error();
    // The flag marks a kept take whose text is still to come, which lets the result sent below
    // find it by id.
    EXPECT_TRUE(owed->transcribing);
    EXPECT_EQ(owed->samples, std::vector<float>(16000, 0.1f));
    // The library is not made anew where it was, and the report says why.
    EXPECT_FALSE(std::filesystem::exists(loop.dir.root));
    EXPECT_EQ(loop.slot->location_status(), LocationStatus::FolderMissing);
    // Its text joins it aside.
    loop.takes.send(result(transcribing, ArchiveText{"second", "Second.", "tiny"}));

    // The worker may handle the second text before or after this rename; the checks hold either
    // way, since they look only at the final state.
    std::filesystem::rename(away, loop.dir.root);
    loop.takes.send(ArchiveTake{std::vector<float>(1600, 0.1f), ArchiveText{"third", "Third.", "tiny"}});
    loop.finish();
    std::map<std::string, std::string> texts;
    for (const auto& e : loop.stored()) texts[e.cleaned_transcript] = e.recording.id;
    EXPECT_EQ(texts.size(), 3u);
    EXPECT_TRUE(texts.contains("First."));
    EXPECT_TRUE(texts.contains("Third."));
    // The text arrived under the id of the audio sent earlier, so the two steps ended as one
    // recording rather than two.
    EXPECT_EQ(texts["Second."], transcribing);
    auto audio = loop.slot->vault_arc()->read_dictation_audio(transcribing);
    ASSERT_TRUE(audio.has_value());
    EXPECT_EQ(audio->size(), 16000u);
    // A take leaves the spool once it is in the library, so a later start would not store it
    // twice.
    EXPECT_TRUE(spool.ids().empty());
}

// Neither the library nor the data folder can be written (the drive is
// full; here both folders are blocked by files in their place): a take is
// held in memory, listed as unsaved with its text and stored by itself once
// the library can be written; one still held when kelo ends is kept in the
// last-resort folder and stored by the next start.
TEST(DictationPersistence, TakesNothingCanHoldAreListedAsUnsavedAndOutlastTheEnd) {
    testing::VaultDir blocked;
    std::ofstream(blocked.root / "data") << "a file where the data folder would be";
    // The spool path runs through a regular file, so it cannot be created. The last-resort folder
    // is beside that file and can still be written.
    const dictation::TakeSpoolFolder folders{blocked.root / "data" / "spool", blocked.root / "runtime"};
    std::filesystem::path away;
    {
        PersistenceLoop loop({}, true, folders);
        away = loop.dir.root.string() + "-away";
        std::filesystem::rename(loop.dir.root, away);
        loop.takes.send(
            ArchiveTake{std::vector<float>(16000, 0.25f), ArchiveText{"first", "First.", "tiny"}});
        // A take sent without a future gives no answer, so the list is polled for up to 500 times
        // 10 ms, about 5 seconds. If it runs out, the size check below fails.
        for (int i = 0; i < 500 && loop.unsaved->count() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto listed = loop.unsaved->list();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].text, "First.");
        EXPECT_EQ(listed[0].duration_ms, 1000u);
        EXPECT_FALSE(loop.unsaved->reason().empty());
        // At least one, because the number of announcements is not part of what is promised.
        EXPECT_GE(loop.events->count("library-changed"), 1u);
        const auto json = nlohmann::json::parse(dictation::unsaved_takes_json(*loop.unsaved));
        EXPECT_EQ(json["takes"][0]["text"], "First.");

        // The library back: the held take goes in by itself.
        std::filesystem::rename(away, loop.dir.root);
        // Nothing is sent here, so the loop has to try the held take again without being woken by
        // a new one.
        for (int i = 0; i < 1000 && loop.unsaved->count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(loop.unsaved->count(), 0u);
        ASSERT_EQ(loop.stored().size(), 1u);
        EXPECT_EQ(loop.stored()[0].cleaned_transcript, "First.");

        // Away again, and kelo ends with a take held.
        std::filesystem::rename(loop.dir.root, away);
        loop.takes.send(
            ArchiveTake{std::vector<float>(8000, 0.5f), ArchiveText{"second", "Second.", "tiny"}});
        // The library is still away when the channel closes, so the held take is written to the
        // last-resort folder before the worker ends.
        loop.finish();
        dictation::TakeSpool last_resort(folders.last_resort.value());
        ASSERT_EQ(last_resort.ids().size(), 1u);
        auto kept = last_resort.load(last_resort.ids()[0]);
        ASSERT_TRUE(kept.has_value()) << kept.error();
        EXPECT_EQ(kept->samples, std::vector<float>(8000, 0.5f));
        // The library has to be back before the next loop starts, since that loop gets no takes
        // and ends as soon as its start-up work is done.
        std::filesystem::rename(away, loop.dir.root);
        // The next start, on the same library.
        auto [tx, rx] = dictation::make_channel<ArchiveTake>();
        std::thread next([rx = std::move(rx), parts = loop.parts()]() mutable {
            dictation::persistence_loop(std::move(rx), std::move(parts));
        });
        // Closed without sending anything, so whatever the second loop stores can only come from
        // the folder left by the first.
        tx = {};
        next.join();
        std::set<std::string> texts;
        for (const auto& e : loop.stored()) texts.insert(e.cleaned_transcript);
        EXPECT_EQ(texts, (std::set<std::string>{"First.", "Second."}));
        EXPECT_TRUE(last_resort.ids().empty());
    }
}

TEST(DictationPersistence, QuitAsksInTheUsersWordsHowManyTakesItWouldDrop) {
    // One take is worded in the singular, without a number; from two on, the message states the
    // count. The reason is passed on word for word.
    const auto one = dictation::quit_with_unsaved_request(1, "The drive holding the library is full.", true);
    EXPECT_EQ(one.title, "A dictation isn't saved");
    EXPECT_NE(one.message.find("The drive holding the library is full."), std::string::npos);
    EXPECT_EQ(one.ok_label, "Quit Anyway");
    EXPECT_EQ(one.cancel_label, "Keep kelo Running");
    const auto three = dictation::quit_with_unsaved_request(3, "x", true);
    EXPECT_EQ(three.title, "Some dictations aren't saved");
    EXPECT_NE(three.message.find("3 dictations couldn't be saved"), std::string::npos);
}

// The list and its reason change together, and a reader sees them together:
// a writer flips between one take held for one reason and two for another.
TEST(DictationPersistence, TheUnsavedListIsReadWithItsOwnReason) {
    dictation::UnsavedTakes unsaved;
    const dictation::UnsavedTake a{"a", 1, 1000, "A."}, b{"b", 2, 1000, "B."};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Even rounds write two takes with "two", odd rounds one take with "one". Neither list is
        // empty, so an empty one means only that the writer has not started yet.
        for (int i = 0; !done.load(); ++i)
            if (i % 2)
                unsaved.set({a}, "one");
            else
                unsaved.set({a, b}, "two");
    });
    int mixed = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto json = nlohmann::json::parse(dictation::unsaved_takes_json(unsaved));
        if (json["takes"].empty()) continue;
        // One take must come with "one" and two takes with "two"; any other pair means the list
        // and the reason were read from different writes.
        if (json["reason"] != (json["takes"].size() == 1 ? "one" : "two")) ++mixed;
    }
    // Must come before the join, because the writer loops until it sees the flag.
    done = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}

// A quit keeps the takes until a restart only where the session has a
// runtime folder to write them to.
TEST(DictationPersistence, QuitSaysWhatBecomesOfTheTakesWithOrWithoutARuntimeFolder) {
    struct Row {
        std::size_t count;
        bool kept_past_quit;
        std::string_view ending;
    };
    // Each count is paired with both values of kept_past_quit, so singular and plural are checked
    // for both endings.
    const Row rows[] = {
        {1, true,
         "If it quits now, it is kept only until this computer restarts, and it is lost if even that "
         "cannot be written."},
        {2, true,
         "If it quits now, they are kept only until this computer restarts, and they are lost if even "
         "that cannot be written."},
        {1, false, "If it quits now, it is lost."},
        {2, false, "If it quits now, they are lost."},
    };
    for (const Row& row : rows) {
        const auto request = dictation::quit_with_unsaved_request(row.count, "Full.", row.kept_past_quit);
        EXPECT_TRUE(request.message.ends_with(row.ending)) << request.message;
        // Checked in both directions: a restart is mentioned when the takes are kept past the
        // quit, and left out when they are not.
        EXPECT_EQ(request.message.find("restarts") != std::string::npos, row.kept_past_quit)
            << request.message;
    }
}

TEST(DictationPersistence, ATakeAnEarlierRunKeptAsideGoesInWithItsTranscriptionQueued) {
    const std::string id = vault::new_uuid();
    testing::VaultDir spool_dir;
    dictation::SpooledTake kept;
    kept.id = id;
    kept.created_at = 1700000000000;
    kept.duration_ms = 1000;
    // Marks audio whose text never came, which is what makes the worker queue a transcription when
    // it stores the take.
    kept.transcribing = true;
    kept.profile_id = "default";
    kept.samples.assign(16000, 0.5f);
    ASSERT_TRUE(dictation::TakeSpool(spool_dir.root / "spool").keep(kept));

    PersistenceLoop loop;
    // The worker is already running here, so the prepared spool is moved into place in one rename
    // instead of being written file by file under its eyes.
    std::filesystem::rename(spool_dir.root / "spool", loop.spool_folder());
    loop.takes.send(ArchiveTake{});  // wakes the worker; holds nothing
    loop.finish();
    const auto entries = loop.stored();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].recording.id, id);
    // The time kept in the spool survives, so the recording is dated by when it was spoken, not by
    // when it reached the library.
    EXPECT_EQ(entries[0].recording.created_at, 1700000000000);
    EXPECT_FALSE(entries[0].recording.current_version_id.has_value());
    auto job = loop.slot->vault_arc()->latest_job(id);
    ASSERT_TRUE(job && *job);
    // Queued, not Running as for a take sent to the engine in this session: no engine is working
    // on this one.
    EXPECT_EQ((*job)->state, jobs::JobState::Queued);
    EXPECT_EQ((*job)->profile_id, "default");
    EXPECT_TRUE(dictation::TakeSpool(loop.spool_folder()).ids().empty());
}

TEST(DictationPersistence, RetentionActsOnTheNewDictationAtOnce) {
    RetentionPolicy no_text;
    no_text.transcripts.dictations = RetentionValue::never();
    no_text.audio.dictations = RetentionValue::forever();
    {
        PersistenceLoop loop(no_text);
        loop.takes.send(ArchiveTake{std::vector<float>(1600, 0.1f), ArchiveText{"a", "a", "m"}});
        loop.finish();
        const auto entries = loop.stored();
        ASSERT_EQ(entries.size(), 1u);
        // The text is gone but the recording and its wav remain, since the audio is kept forever
        // on its own account.
        EXPECT_FALSE(entries[0].recording.current_version_id.has_value());
        EXPECT_EQ(loop.wav_files(), 1u);
    }
    RetentionPolicy nothing = no_text;
    // Differs from no_text only in the audio rule: audio that follows its item has no reason to
    // stay once the text goes, so the entry and its wav are both removed.
    nothing.audio.dictations = RetentionValue::follow_item();
    {
        PersistenceLoop loop(nothing);
        loop.takes.send(ArchiveTake{std::vector<float>(1600, 0.1f), ArchiveText{"a", "a", "m"}});
        loop.finish();
        EXPECT_TRUE(loop.stored().empty());
        EXPECT_EQ(loop.wav_files(), 0u);
    }
    RetentionPolicy no_audio;
    no_audio.audio.dictations = RetentionValue::never();
    {
        PersistenceLoop loop(no_audio);
        loop.takes.send(ArchiveTake{std::vector<float>(1600, 0.1f), ArchiveText{"a", "a", "m"}});
        // Two empty texts count as no text: the audio stays.
        loop.takes.send(ArchiveTake{std::vector<float>(1600, 0.1f), ArchiveText{"", "", "m"}});
        loop.finish();
        // Both entries remain but only one wav: the first take keeps its text and loses its audio,
        // the second has nothing but its audio and keeps it.
        EXPECT_EQ(loop.stored().size(), 2u);
        EXPECT_EQ(loop.wav_files(), 1u);
    }
}

TEST(DictationPersistence, ATakeForTheEngineIsStoredAsAudioFirstAndItsEndFollows) {
    PersistenceLoop loop;
    const std::string delivered = vault::new_uuid(), cancelled = vault::new_uuid(),
                      failed = vault::new_uuid(), crashed = vault::new_uuid();
    auto vault = loop.slot->vault_arc();
    // A lookup that fails and a recording without a job both come back as nullopt.
    auto job_of = [&](const std::string& id) -> std::optional<jobs::Job> {
        auto job = vault->latest_job(id);
        return job ? *job : std::nullopt;
    };

    audio_first(loop.takes, delivered);
    // Before any text: the audio is in the library, its transcription running.
    auto entries = loop.stored();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].recording.id, delivered);
    EXPECT_FALSE(entries[0].recording.current_version_id.has_value());
    EXPECT_TRUE(std::filesystem::exists(loop.dir.root / entries[0].recording.audio_filepath));
    ASSERT_TRUE(job_of(delivered).has_value());
    EXPECT_EQ(job_of(delivered)->state, jobs::JobState::Running);
    loop.takes.send(result(delivered, ArchiveText{"raw words", "Raw words.", "tiny"}));

    audio_first(loop.takes, cancelled);
    // Cancelling removes the audio that the first step had already stored, so neither the entry
    // nor its wav is left at the end.
    ArchiveTake cancel = result(cancelled, {});
    cancel.cancelled = true;
    loop.takes.send(std::move(cancel));

    audio_first(loop.takes, failed);
    ArchiveTake failure = result(failed, {});
    failure.failure = "the engine broke";
    loop.takes.send(std::move(failure));

    // Its end never comes: the process died while the engine ran.
    audio_first(loop.takes, crashed);
    loop.finish();

    std::map<std::string, vault::LibraryEntry> by_id;
    for (auto& e : loop.stored()) by_id.emplace(e.recording.id, e);
    // Four takes went in and the cancelled one is gone, which leaves the delivered, failed and
    // crashed ones, each with its wav.
    ASSERT_EQ(by_id.size(), 3u);
    EXPECT_FALSE(by_id.contains(cancelled));
    EXPECT_EQ(by_id[delivered].cleaned_transcript, "Raw words.");
    EXPECT_EQ(by_id[delivered].model_used, "tiny");
    EXPECT_EQ(job_of(delivered)->state, jobs::JobState::Done);
    EXPECT_EQ(job_of(failed)->state, jobs::JobState::Failed);
    EXPECT_EQ(job_of(failed)->error, "the engine broke");
    EXPECT_FALSE(by_id[crashed].recording.current_version_id.has_value());
    // Closing the channel does not settle a job whose result never arrived; it stays Running.
    EXPECT_EQ(job_of(crashed)->state, jobs::JobState::Running);
    EXPECT_EQ(loop.wav_files(), 3u);
}

TEST(DictationPersistence, ATakeForTheEngineIsNeverInTheLibraryWithoutItsJob) {
    PersistenceLoop loop;
    auto vault = loop.slot->vault_arc();
    const std::string id = vault::new_uuid();
    // Reads the recording before the job, so a pair that appears between the two reads is not
    // mistaken for audio without a job. A failed read counts as no finding.
    auto stored_alone = [&] {
        auto rec = vault->get_recording(id);
        auto job = vault->latest_job(id);
        return rec && *rec && job && !*job;
    };
    auto stored = [&] {
        auto rec = vault->get_recording(id);
        return rec && rec->has_value();
    };
    ArchiveTake take = ArchiveTake::audio_first(std::vector<float>(16000, 0.1f), id);
    auto done = take.stored->get_future();
    {
        // While the queue's order is held, a process killed at any moment
        // must find the take's audio with its job, or neither.
        auto order = jobs::hold_queue_order();
        loop.takes.send(std::move(take));
        // With the right order the recording doesn't show up while the order is held, so a passing
        // run spends the full second here; the loop stops early only when a recording appears.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < until && !stored()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(stored_alone()) << "the take's audio is in the library before its job";
    }
    // Waits outside the block, because the worker may need the queue order to finish and gets it
    // only when the block ends.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(stored());
    auto job = vault->latest_job(id);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((**job).state, jobs::JobState::Running);
    loop.finish();
}

TEST(DictationPersistence, RetentionOfAnUnknownRecordingDoesNothing) {
    testing::VaultDir dir;
    auto slot = dir.open_slot();
    // An id that matches no recording must leave the library empty and raise no error, even though
    // the call expects a freshly stored take.
    retention::post_process_retention(*slot, "no-such-id");
    EXPECT_TRUE(testing::VaultDir::entries(*slot).empty());
}

}  // namespace
}  // namespace kelo
