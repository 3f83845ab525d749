// The retention commands on a real library in a temporary folder: previews,
// a plan that changed between preview and save, and what a save stores.
#include <gtest/gtest.h>

#include "app/settings/retention_commands.h"
#include "support/command_fixture.h"
#include "support/recording_events.h"

namespace kelo::testing {
namespace {

namespace fs = std::filesystem;

// One day in milliseconds: 24 × 60 × 60 × 1000.
constexpr std::int64_t kDay = 86'400'000;
// The preview through the dispatcher reads the real clock: the library's
// times are set around it.
const std::int64_t kNow = SystemClock::instance().unix_millis();

// Pads the number to the last twelve digits, so uid(1) ends in 000000000001. The result is 36
// characters long and fits the buffer with its terminating NUL.
std::string uid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// Sets the same limit for dictations and captures and leaves the rules for text at their defaults,
// which is why the plans below count audio but no items or transcripts.
RetentionPolicy audio_days(std::uint32_t days) {
    RetentionPolicy p;
    p.audio = {RetentionValue::days(days), RetentionValue::days(days)};
    return p;
}

// Goes through the settings' own serializer, so the command receives a policy in the same form as
// settings.json stores it.
nlohmann::json policy_json(const RetentionPolicy& p) {
    return nlohmann::json::parse(settings_json::to_json(p).dump());
}

// Keeps settings.json in one temporary folder and the library in another, the one CommandApp owns.
// preview() and save() call the retention functions directly with a fixed clock, so a plan changes
// between the two only when a test changes the library. dir has to stay declared before a, whose
// constructor uses its path.
class RetentionCommands : public ::testing::Test {
protected:
    RetentionCommands() : a(true, dir.path() / "settings.json") {}

    // Stores a recording with one transcript, both dated created_at, which is what decides its
    // age. Transcript ids start at 1000 + n, so they stay apart from the recording ids while n is
    // below 1000. A failed ASSERT leaves only this helper; the calling test goes on.
    void add_dictation(vault::Vault& v, int n, std::int64_t created_at) {
        vault::Recording r;
        r.id = uid(n);
        r.audio_filepath = "recordings/" + r.id + ".wav";
        r.created_at = created_at;
        r.duration_ms = 1000;
        vault::TranscriptVersion t;
        t.id = uid(1000 + n);
        t.recording_id = r.id;
        t.created_at = created_at;
        t.model_used = "whisper-base";
        t.raw_transcript = t.cleaned_transcript = "words";
        auto added = v.insert_dictation(r, t, std::vector<float>(1600, 0.25f));
        ASSERT_TRUE(added) << added.error().display();
    }
    // Mirrors the relative audio_filepath set in add_dictation, joined to the library folder.
    fs::path wav(int n) const { return a.dir.path() / "library" / "recordings" / (uid(n) + ".wav"); }

    Result<RetentionPreview> preview(const RetentionPolicy& p) {
        return retention::preview_retention(*a.settings, *a.vault, p, clock);
    }
    // plan_id is the one the user saw in the preview. The save works out the plan again and goes
    // ahead only if the ids agree.
    Result<std::string> save(const RetentionPolicy& p, const std::string& plan_id) {
        return retention::save_retention_policy(events.get(), *a.settings, *a.vault, p, plan_id, clock);
    }

    ScratchDir dir;
    CommandApp a;
    // Stands at the same instant from which the recordings' ages are counted. The dispatcher's
    // real clock runs slightly later, which does not matter with ages whole days away from the
    // limit.
    ManualClock clock{kNow};
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

TEST_F(RetentionCommands, AStalePlanIdAnswersChangedAndDeletesNothingThenTheNewPlanApplies) {
    a.vault->open();
    auto library = a.vault->library();
    // With a limit of 30 days, the recording of 40 days is due and the one of 2 days is not, so
    // the first plan holds one audio file.
    add_dictation(*library, 1, kNow - 40 * kDay);
    add_dictation(*library, 2, kNow - 2 * kDay);

    // Through the dispatcher, as the page asks; answered from a task.
    auto answers = std::make_shared<Answers>();
    a.call("preview_retention", {{"policy", policy_json(audio_days(30))}}, answers);
    // The command only queues its work; no answer may exist before the task runner is told to run.
    EXPECT_EQ(answers->count(), 0u);
    a.tasks->run_all();
    const auto first = nlohmann::json::parse(answers->only().second);
    EXPECT_EQ(first["items"], 0);
    EXPECT_EQ(first["audio"], 1);
    EXPECT_EQ(first["transcripts"], 0);
    const std::string seen_plan = first["plan_id"];
    // The id spells out the recording behind its length, here "36:", the id of recording 1 and
    // ":a". Since it names the recordings and not just their number, another set of recordings
    // gives another id even when the counts agree.
    EXPECT_EQ(seen_plan, std::to_string(uid(1).size()) + ":" + uid(1) + ":a");

    // A recording ages past the limit between preview and save.
    add_dictation(*library, 3, kNow - 50 * kDay);
    const Settings before = a.settings->snapshot();
    // The plan the user saw covers recording 1, but recordings 1 and 3 are due now. The call still
    // succeeds, since a changed plan is an answer that carries the new preview and not an error.
    auto changed = save(audio_days(30), seen_plan);
    ASSERT_TRUE(changed) << changed.error();
    const auto reply = nlohmann::json::parse(*changed);
    EXPECT_EQ(reply["kind"], "changed");
    EXPECT_EQ(reply["preview"]["audio"], 2);
    EXPECT_NE(reply["preview"]["plan_id"], seen_plan);
    EXPECT_TRUE(fs::exists(wav(1)));
    EXPECT_TRUE(fs::exists(wav(3)));
    EXPECT_EQ(a.settings->snapshot(), before);
    // The vault has been handed no policy at all, so no later purge could apply the unconfirmed
    // one either.
    EXPECT_FALSE(a.vault->retention);
    EXPECT_TRUE(events->names().empty());

    // The library has not changed since that reply, so the new id matches and the save goes
    // through.
    auto applied = save(audio_days(30), reply["preview"]["plan_id"]);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, R"({"kind":"applied"})");
    EXPECT_FALSE(fs::exists(wav(1)));
    EXPECT_FALSE(fs::exists(wav(3)));
    EXPECT_TRUE(fs::exists(wav(2)));
    EXPECT_EQ(a.settings->snapshot().vault.retention, audio_days(30));
    EXPECT_EQ(a.vault->retention, audio_days(30));
    EXPECT_EQ(events->names(), std::vector<std::string>{"settings-changed"});
    // Reads the file afresh, so it shows what the save wrote and not what is held in memory.
    auto stored = settings::load_settings_file(dir.path());
    EXPECT_EQ(stored.settings.vault.retention, audio_days(30));
}

TEST_F(RetentionCommands, ALibraryNeverUsedHasAnEmptyPlan) {
    auto empty = preview(audio_days(1));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, RetentionPreview{});
    // The plan of an unused library has an empty id, so any other id counts as out of date, and
    // the reply carries a preview of zeros.
    EXPECT_EQ(*save(audio_days(1), "5:abcde:i"), R"({"kind":"changed","preview":{"plan_id":"","items":0,)"
                                                 R"("transcripts":0,"audio":0}})");
    EXPECT_EQ(a.settings->snapshot().vault.retention, Settings::defaults().vault.retention);
    EXPECT_EQ(*save(audio_days(1), ""), R"({"kind":"applied"})");
    EXPECT_EQ(a.settings->snapshot().vault.retention, audio_days(1));
    // Neither previewing nor saving may create a database for a library that has none.
    EXPECT_FALSE(fs::exists(a.dir.path() / "library" / "vault.sqlite3"));
}

TEST_F(RetentionCommands, AClosedLibraryWithADatabaseIsPlannedAndPurgedInPlace) {
    a.vault->open();
    add_dictation(*a.vault->library(), 1, kNow - 40 * kDay);
    // The database and the audio stay on disk. The preview and the purge have to reach them
    // although no open library is at hand.
    a.vault->close();
    auto p = preview(audio_days(30));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->audio, 1u);
    EXPECT_EQ(*save(audio_days(30), p->plan_id), R"({"kind":"applied"})");
    EXPECT_FALSE(fs::exists(wav(1)));
}

TEST_F(RetentionCommands, UnavailableFoldersAndMovesChangeNothing) {
    a.vault->status = LocationStatus::DriveNotConnected;
    EXPECT_EQ(preview(audio_days(1)).error().message(),
              location_status_text(LocationStatus::DriveNotConnected));
    EXPECT_EQ(save(audio_days(1), "").error().message(),
              location_status_text(LocationStatus::DriveNotConnected));
    EXPECT_EQ(save(audio_days(1), "").error().kind(), ErrorKind::unavailable);
    // Clears the first obstacle, so the next errors can come only from the move.
    a.vault->status = LocationStatus::Ready;
    a.vault->relocation_ = Relocation::Moved;
    EXPECT_EQ(preview(audio_days(1)).error().message(), retention::kMovingText);
    EXPECT_EQ(save(audio_days(1), "").error().message(), retention::kMovingText);
    EXPECT_EQ(preview(audio_days(1)).error().kind(), ErrorKind::busy);
    EXPECT_EQ(a.settings->snapshot(), Settings::defaults());
    EXPECT_TRUE(events->names().empty());
}

TEST_F(RetentionCommands, NoSettingsFileAppliesForThisRunOnly) {
    CommandApp session;  // no settings path
    // This session's library was never used, so the empty plan id matches. The policy takes effect
    // in memory and is announced; the missing folder shows up in the reply's kind and reason, not
    // as a failed call.
    auto out = retention::save_retention_policy(events.get(), *session.settings, *session.vault,
                                                audio_days(3), "", clock);
    EXPECT_EQ(*out, R"({"kind":"applied_not_saved","reason":"kelo has no writable settings directory"})");
    EXPECT_EQ(session.settings->snapshot().vault.retention, audio_days(3));
    EXPECT_EQ(events->names(), std::vector<std::string>{"settings-changed"});
}

TEST(RetentionPolicyToApply, AStoredCouplingStaysOnWhileItsAudioRuleIsUnchanged) {
    RetentionPolicy stored = audio_days(30);
    stored.audio_coupled_to_text = {true, true};
    RetentionPolicy sent = stored;
    // The sender switches both couplings off but changes only the captures' audio rule, from 30 to
    // 31 days. The dictations' rule is still 30 days, so their stored coupling stays on, while the
    // captures' coupling goes off as sent.
    sent.audio_coupled_to_text = {false, false};
    sent.audio.captures = RetentionValue::days(31);
    const RetentionPolicy out = retention::policy_to_apply(stored, sent);
    EXPECT_TRUE(out.audio_coupled_to_text.dictations);
    EXPECT_FALSE(out.audio_coupled_to_text.captures);
}

}  // namespace
}  // namespace kelo::testing
