// The library slot: opening with storing on or off, unusable folders, moves,
// and confirmed retention plans.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/captures/recovery.h"
#include "app/dictation/persistence.h"
#include "app/library/library_watch.h"
#include "app/library/vault_slot.h"
#include "support/library_fixture.h"
#include "support/vault_dir.h"
#include "vault/relocate.h"

namespace kelo {
namespace {

using library::LocationStatus;
using library::VaultSlot;

// One slot goes through off, on, off and on again. is_ready needs both an open library and storing
// switched on, so open(false) after open(true) turns it off while vault_arc still gives the
// library. The second open(true) picks up that same object instead of opening another.
TEST(LibraryVaultSlot, StoringFollowsTheSettingAndAnOpenLibraryStaysOpen) {
    testing::VaultDir dir;
    VaultSlot slot(dir.root, RetentionPolicy{});
    EXPECT_FALSE(slot.is_ready());
    slot.open(false);
    EXPECT_EQ(slot.vault_arc(), nullptr);
    slot.open(true);
    ASSERT_NE(slot.vault_arc(), nullptr);
    EXPECT_TRUE(slot.is_ready());
    EXPECT_TRUE(std::filesystem::exists(dir.root / "vault.sqlite3"));
    // Holding this pointer keeps the first object alive, so the equality checks below cannot pass
    // because a new object landed on a freed address.
    const auto vault = slot.vault_arc();
    slot.open(false);
    EXPECT_FALSE(slot.is_ready());
    EXPECT_EQ(slot.vault_arc(), vault);
    slot.open(true);
    EXPECT_TRUE(slot.is_ready());
    EXPECT_EQ(slot.vault_arc(), vault);
}

// The status handed to the constructor decides the outcome: open(true) neither opens the folder
// nor replaces the status, although the temporary folder itself would be usable.
TEST(LibraryVaultSlot, AnUnusableFolderKeepsTheLibraryClosed) {
    for (auto status : {LocationStatus::NoWritePermission, LocationStatus::NetworkDrive,
                        LocationStatus::DriveNotConnected}) {
        testing::VaultDir dir;
        VaultSlot slot(dir.root, RetentionPolicy{}, status);
        slot.open(true);
        EXPECT_EQ(slot.vault_arc(), nullptr);
        EXPECT_FALSE(slot.is_ready());
        EXPECT_EQ(slot.location_status(), status);
        // No library:: is needed here, because a call also searches the namespace of its
        // argument's type.
        EXPECT_FALSE(location_status_text(status).empty());
    }
    EXPECT_TRUE(location_status_text(LocationStatus::Ready).empty());
    // Linux words for a computer the library may live on.
    EXPECT_NE(location_status_text(LocationStatus::CloudSynced).find("this computer"),
              std::string_view::npos);
}

// The slot is built with no status, while nothing exists at its path yet. The plain file appears
// only afterwards, so open itself has to notice that the path is not a folder.
TEST(LibraryVaultSlot, AFolderThatVanishedCannotBeOpened) {
    testing::VaultDir dir;
    std::filesystem::create_directories(dir.root / "gone");
    VaultSlot slot(dir.root / "gone" / "file-not-folder", RetentionPolicy{});
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before open looks at it.
    std::ofstream(dir.root / "gone" / "file-not-folder") << "x";
    slot.open(true);
    EXPECT_EQ(slot.vault_arc(), nullptr);
    EXPECT_FALSE(slot.is_ready());
}

TEST(LibraryVaultSlot, ALibraryLeftMidMoveOpensWholeAndNeverEmpty) {
    testing::VaultDir dir;
    const std::filesystem::path old_place = dir.root / "old";
    const std::filesystem::path new_place = dir.root / "new" / "kelo";
    {
        // The inner scope destroys this slot, and with it the test's hold on the library, before
        // move_library renames the files.
        VaultSlot slot(old_place, RetentionPolicy{});
        slot.open(true);
        ASSERT_NE(slot.vault_arc(), nullptr);
        vault::Recording r;
        r.id = vault::new_uuid();
        // The audio path is relative to the library folder, so it stays valid wherever the whole
        // library is moved.
        r.audio_filepath = "recordings/" + r.id + ".wav";
        vault::TranscriptVersion v;
        v.id = vault::new_uuid();
        v.recording_id = r.id;
        v.model_used = "m";
        v.raw_transcript = v.cleaned_transcript = "kept";
        ASSERT_TRUE(slot.vault_arc()->insert_dictation(r, v, std::vector<float>(1600, 0.1f)));
    }
    // Every entry renamed, and kelo gone before the new place was recorded.
    ASSERT_TRUE(vault::relocate::move_library(old_place, new_place, true));
    // With the database gone from the old place, a slot that ignored the unfinished move would
    // find nothing here and could start an empty library.
    ASSERT_FALSE(std::filesystem::exists(old_place / "vault.sqlite3"));

    // The slot gets the old path, as a restart would when the new one was never recorded. One
    // entry found here and no folder left at new_place together show that opening brought the
    // library back.
    VaultSlot again(old_place, RetentionPolicy{});
    again.open(true);
    ASSERT_NE(again.vault_arc(), nullptr);
    EXPECT_EQ(testing::VaultDir::entries(again).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(new_place));

    // A record of a move that cannot be read keeps the library closed rather
    // than making an empty one.
    const std::filesystem::path unclear = dir.root / "unclear";
    std::filesystem::create_directories(unclear);
    std::ofstream(unclear / vault::relocate::kMoveJournal) << "torn";
    VaultSlot closed(unclear, RetentionPolicy{});
    closed.open(true);
    EXPECT_EQ(closed.vault_arc(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(unclear / "vault.sqlite3"));
}

// Two data folders pointed at one library: the second kelo leaves it to the
// first, whose running capture its recovery would otherwise call interrupted.
TEST(LibraryVaultSlot, ASecondKeloOnAHeldLibraryLeavesItClosedAndSaysSo) {
    // This app keeps its library open to the end of the test, with one capture still in the
    // recording state.
    testing::LibraryApp first;
    const std::string running = first.add_capture("recording");

    // A second set of app states stands for the other kelo. Both live in one process here, so the
    // hold on a library must also shut out a second slot of the same process.
    AppHandle second = std::make_shared<AppStates>();
    auto slot = std::make_shared<VaultSlot>(first.dir.root, RetentionPolicy{});
    library::register_vault_slot(second, slot);
    slot->open(true);
    EXPECT_EQ(slot->vault_arc(), nullptr);
    EXPECT_FALSE(slot->is_ready());
    // The slot was built without a status, so InUse can only come from the failed open.
    EXPECT_EQ(slot->location_status(), LocationStatus::InUse);
    EXPECT_NE(location_status_text(LocationStatus::InUse).find("Another kelo is using this library"),
              std::string_view::npos);
    // Recovery runs for the second app, whose slot has no library. The session is then read
    // through the first app's vault and must still be Recording, not interrupted.
    captures::recover_interrupted(second);
    auto session = first.vault->get_capture_session(running).value();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->state, capture_model::CaptureSessionState::Recording);

    // Once the first has let go, a new start opens it.
    testing::VaultDir other;
    {
        // This part needs a folder of its own, because first still holds the other library. While
        // later is alive, beside is refused. Both are destroyed when the scope ends, and only then
        // can a third slot open the same folder.
        VaultSlot later(other.root, RetentionPolicy{});
        later.open(true);
        ASSERT_NE(later.vault_arc(), nullptr);
        VaultSlot beside(other.root, RetentionPolicy{});
        beside.open(true);
        EXPECT_EQ(beside.vault_arc(), nullptr);
    }
    VaultSlot after(other.root, RetentionPolicy{});
    after.open(true);
    EXPECT_NE(after.vault_arc(), nullptr);
}

// A chosen folder "lib" that holds its library in "lib/kelo", as a move
// leaves it, made under `root` and then taken away.
std::filesystem::path library_taken_away(const std::filesystem::path& root) {
    {
        // The slot lives only in this scope, so the library is closed before its folder is
        // renamed.
        VaultSlot made(root / "lib" / "kelo", RetentionPolicy{});
        made.open(true);
        // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile
        // in a function that returns a path.
        EXPECT_NE(made.vault_arc(), nullptr);
    }
    std::filesystem::rename(root / "lib", root / "away");
    // The returned path does not exist at this point. The library waits under "away" until a test
    // renames it back.
    return root / "lib";
}

// Follows one slot from a missing folder, through an empty one and storing switched off, to the
// library's return. NotBack leaves the slot closed and the disk as it was, so the look can be
// repeated.
TEST(LibraryVaultSlot, ALibraryAwayAtStartOpensWhenItIsBackAndNoFolderIsMadeMeanwhile) {
    testing::VaultDir dir;
    const auto chosen = library_taken_away(dir.root);
    // At start the chosen folder is gone; the slot is told so, as the start does.
    VaultSlot slot(chosen, RetentionPolicy{}, LocationStatus::FolderMissing);
    slot.open(true);
    ASSERT_EQ(slot.vault_arc(), nullptr);
    EXPECT_EQ(library::reopen_if_back(slot, chosen), library::LibraryReturn::NotBack);
    EXPECT_FALSE(std::filesystem::exists(chosen)) << "the library's folder was made";

    // An empty folder in its place holds no library: it is left alone.
    std::filesystem::create_directories(chosen);
    EXPECT_EQ(library::reopen_if_back(slot, chosen), library::LibraryReturn::NotBack);
    EXPECT_TRUE(std::filesystem::is_empty(chosen));
    // remove takes a directory only when it is empty and throws otherwise, so the library's folder
    // can be renamed to exactly this path next.
    std::filesystem::remove(chosen);

    // Storing switched off: nothing opens even once it is back.
    std::filesystem::rename(dir.root / "away", chosen);
    slot.open(false);
    EXPECT_EQ(library::reopen_if_back(slot, chosen), library::LibraryReturn::NotBack);
    slot.open(true);
    ASSERT_EQ(library::reopen_if_back(slot, chosen), library::LibraryReturn::Opened);
    EXPECT_TRUE(slot.is_ready());
    // The slot was built on the chosen folder, but the library sits in "kelo" inside it. Reopening
    // moves the slot's path there and turns FolderMissing into Ready.
    EXPECT_EQ(slot.path(), chosen / "kelo");
    EXPECT_EQ(slot.location_status(), LocationStatus::Ready);
    // It holds the library's lock as a library opened at start does, and a
    // second slot away from it finds it back but in use: that ends its look.
    VaultSlot beside(chosen / "kelo", RetentionPolicy{});
    beside.open(true);
    EXPECT_EQ(beside.vault_arc(), nullptr);
    EXPECT_EQ(beside.location_status(), LocationStatus::InUse);
    // Unlike beside, this slot is given the chosen folder and the FolderMissing status, so it
    // reaches the library through reopen_if_back and not through open.
    VaultSlot second(chosen, RetentionPolicy{}, LocationStatus::FolderMissing);
    second.open(true);
    EXPECT_EQ(library::reopen_if_back(second, chosen), library::LibraryReturn::Failed);
    EXPECT_EQ(second.vault_arc(), nullptr);
}

TEST(LibraryVaultSlot, TheWatchOpensALibraryThatCameBackAndSaysSoOnce) {
    testing::VaultDir dir;
    const auto chosen = library_taken_away(dir.root);
    auto slot = std::make_shared<VaultSlot>(chosen, RetentionPolicy{}, LocationStatus::FolderMissing);
    slot->open(true);
    // The callback may run on the watch's own thread while the test polls, so the count is atomic,
    // and the path, which cannot be, is guarded by mu.
    std::atomic<int> told{0};
    std::filesystem::path told_of;
    std::mutex mu;
    // The watch wants a shared pointer to its clock, but the system clock is a single object that
    // nobody here owns. The empty deleter keeps the pointer from destroying it.
    library::LibraryWatch watch(
        slot, chosen,
        [&](const std::filesystem::path& folder) {
            std::lock_guard lock(mu);
            // The path is stored before the count goes up, so a reader that sees told at 1 and
            // then takes the lock finds the path filled in.
            told_of = folder;
            ++told;
        },
        std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {}), std::chrono::milliseconds(20));
    ASSERT_TRUE(watch.start());
    // 100 ms is five times the 20 ms given to the watch, which leaves room for several looks at a
    // folder that is still missing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(told.load(), 0);
    std::filesystem::rename(dir.root / "away", chosen);
    // Waits at most 500 times 10 ms, about five seconds, and stops as soon as the callback has
    // run. A slow machine gets time without slowing a fast one.
    for (int i = 0; i < 500 && told.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Another 100 ms gives a second, unwanted call the chance to show up before the count is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(told.load(), 1);
    EXPECT_NE(slot->vault_arc(), nullptr);
    std::lock_guard lock(mu);
    EXPECT_EQ(told_of, chosen / "kelo");
    watch.shutdown();
}

// A move blocks opening, and for a library already open it also blocks open_vault.
// clear_relocation lifts the block after a failed move, while mark_relocated leaves the slot not
// ready.
TEST(LibraryVaultSlot, AMoveStopsStoringUntilItFailsOrForGoodWhenItSucceeds) {
    testing::VaultDir dir;
    VaultSlot slot(dir.root, RetentionPolicy{});
    slot.mark_relocating();
    slot.open(true);
    EXPECT_EQ(slot.vault_arc(), nullptr);  // nothing opens during a move
    slot.clear_relocation();
    slot.open(true);
    EXPECT_TRUE(slot.is_ready());
    EXPECT_NE(slot.open_vault(), nullptr);
    slot.mark_relocating();
    EXPECT_FALSE(slot.is_ready());
    EXPECT_EQ(slot.open_vault(), nullptr);
    // vault_arc ignores the move's state and still gives the open library, so code that must not
    // touch it during a move has to ask open_vault or require_vault.
    EXPECT_NE(slot.vault_arc(), nullptr);
    slot.mark_relocated(dir.root / "elsewhere");
    EXPECT_FALSE(slot.is_ready());
}

TEST(LibraryVaultSlot, TotalsCountEachKind) {
    // The extra parentheses are needed because the preprocessor does not group by braces: without
    // them the commas would split this into more macro arguments.
    EXPECT_EQ(library::totals({}), (library::RetentionTotals{0, 0, 0}));
    const std::vector<PurgeItem> items = {{"a", PurgeKind::Item},
                                          {"b", PurgeKind::Transcripts},
                                          {"c", PurgeKind::Audio},
                                          {"d", PurgeKind::Item}};
    // a and d are whole items and make the 2. b and c add one each to the other two counts.
    EXPECT_EQ(library::totals(items), (library::RetentionTotals{2, 1, 1}));
}

// A plan id ties what the user saw to what is removed. A wrong id removes nothing and returns a
// fresh preview, and that preview's id then works because nothing in the library changed in
// between.
TEST(LibraryVaultSlot, AConfirmedPlanIsPurgedAndAChangedOneIsNot) {
    testing::VaultDir dir;
    auto slot = dir.open_slot();
    auto vault = slot->vault_arc();
    vault::Recording rec;
    rec.id = vault::new_uuid();
    rec.audio_filepath = "recordings/" + rec.id + ".wav";
    rec.created_at = 1000;
    auto inserted = vault->insert_recording(rec, std::vector<float>(160, 0.1f));
    ASSERT_TRUE(inserted.has_value()) << inserted.error().display();

    RetentionPolicy drop_all;
    // never() means kept for no time at all, not never removed. With both text and audio set so,
    // the recording goes as a whole item.
    drop_all.transcripts.dictations = RetentionValue::never();
    drop_all.audio.dictations = RetentionValue::never();

    auto changed = VaultSlot::apply_retention_plan("not-the-plan", drop_all, *vault);
    // A changed plan is a normal answer and not an error, so the result holds a value and its kind
    // has to be examined.
    ASSERT_TRUE(changed.has_value());
    ASSERT_TRUE(std::holds_alternative<library::RetentionApply::Changed>(changed->kind));
    const auto preview = std::get<library::RetentionApply::Changed>(changed->kind).preview;
    EXPECT_EQ(preview.items, 1u);
    EXPECT_EQ(testing::VaultDir::entries(*slot).size(), 1u);

    auto applied = VaultSlot::apply_retention_plan(preview.plan_id, drop_all, *vault);
    ASSERT_TRUE(applied.has_value());
    ASSERT_TRUE(std::holds_alternative<library::RetentionApply::Applied>(applied->kind));
    EXPECT_EQ(std::get<library::RetentionApply::Applied>(applied->kind).items.size(), 1u);
    EXPECT_TRUE(testing::VaultDir::entries(*slot).empty());
}

// What each access answers for every combination of an open library, the
// move's state and storing on or off.
TEST(LibraryVaultSlot, AccessFollowsTheMoveAndNotTheStoringSwitch) {
    enum class Move { Idle, Moving, Moved };
    const std::string off(library::kVaultOff);
    const std::string moved(library::kVaultMoved);
    struct Row {
        bool open;
        Move move;
        bool enabled;
        bool handed_out;      // open_vault and require_vault give the library
        std::string refusal;  // require_vault's text otherwise
        bool arc;             // vault_arc gives it
    };
    // The third row is the switch's case: an open library with storing off is still handed out.
    // While moving, the refusal is the "off" text, and after the move it is the "moved" text, even
    // for a slot that never opened.
    const Row rows[] = {
        {false, Move::Idle, false, false, off, false},    {true, Move::Idle, true, true, "", true},
        {true, Move::Idle, false, true, "", true},        {true, Move::Moving, true, false, off, true},
        {true, Move::Moving, false, false, off, true},    {true, Move::Moved, true, false, moved, true},
        {false, Move::Moved, false, false, moved, false}, {false, Move::Moving, false, false, off, false},
    };
    for (const Row& r : rows) {
        testing::VaultDir dir;
        VaultSlot slot(dir.root, RetentionPolicy{});
        // The library is opened first and the switch set afterwards, which is how a row gets an
        // open library with storing off. Rows with a closed library all have storing off, since
        // open(true) would open it.
        if (r.open) slot.open(true);
        slot.open(r.enabled);
        // The move is marked only after opening, because nothing opens during a move.
        if (r.move == Move::Moving) slot.mark_relocating();
        if (r.move == Move::Moved) slot.mark_relocated(dir.root / "new");
        const auto given = slot.require_vault();
        EXPECT_EQ(slot.open_vault() != nullptr, r.handed_out);
        EXPECT_EQ(given.has_value(), r.handed_out);
        if (!given) {
            EXPECT_EQ(given.error(), Error(ErrorKind::unavailable, std::string(r.refusal)));
        }
        EXPECT_EQ(slot.vault_arc() != nullptr, r.arc);
        EXPECT_EQ(slot.moved_to().has_value(), r.move == Move::Moved);
    }
}

// Each pointer handed out counts as one lease, whichever of the three calls gave it, so a, b and c
// make 3 although they share one vault.
TEST(LibraryVaultSlot, EveryHandOutIsALeaseTheSlotCounts) {
    testing::VaultDir dir;
    auto slot = dir.open_slot();
    EXPECT_EQ(slot->leases(), 0u);
    auto a = slot->open_vault();
    auto b = slot->vault_arc();
    auto c = slot->require_vault();
    EXPECT_EQ(slot->leases(), 3u);
    EXPECT_EQ(a.get(), b.get());
    // With leases still out, the wait gives up after its time and answers false.
    EXPECT_FALSE(slot->wait_for_leases(std::chrono::milliseconds(1)));
    // Moving a into the thread passes its lease on without adding one. The lambda is mutable
    // because reset changes the captured pointer, and the lease ends on another thread than the
    // one that took it.
    std::thread holder([held = std::move(a)]() mutable { held.reset(); });
    holder.join();
    b.reset();
    // Assigning an error destroys the pointer c held, which gives back the last of the three
    // leases.
    c = fail(ErrorKind::cancelled, "dropped");
    EXPECT_TRUE(slot->wait_for_leases(std::chrono::seconds(5)));
    EXPECT_EQ(slot->leases(), 0u);
    // A closed slot hands out nothing and counts nothing.
    VaultSlot closed(dir.root, RetentionPolicy{});
    EXPECT_EQ(closed.vault_arc(), nullptr);
    EXPECT_EQ(closed.leases(), 0u);
}

// Two profiles share the id "Work", so the name tells which was found: the first in the list.
// "work" and the empty id both end in not_found, so there is no case folding and no fallback to a
// default.
TEST(LibraryVaultSlot, ProfilesAreFoundByTheirExactId) {
    settings::LoadResult loaded;
    loaded.settings = Settings::defaults();
    Profile first = loaded.settings.profiles.front();
    first.id = "Work";
    first.name = "first";
    Profile second = first;
    second.name = "second";
    loaded.settings.profiles = {first, second};
    SettingsState settings(std::move(loaded));
    auto found = library::find_profile(settings, "Work");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, "first");
    const Error gone(ErrorKind::not_found, std::string(library::kProfileGone));
    EXPECT_EQ(library::find_profile(settings, "work").error(), gone);
    EXPECT_EQ(library::find_profile(settings, "").error(), gone);
}

// One registration makes the slot reachable under its own type and as VaultAccess. A move marked
// through the slot must show through the interface at once, which two separate objects would not
// give.
TEST(LibraryVaultSlot, OneObjectServesBothLookups) {
    testing::VaultDir dir;
    auto app = std::make_shared<AppStates>();
    auto slot = dir.open_slot();
    library::register_vault_slot(app, slot);
    EXPECT_EQ(library::try_vault_state(app), slot);
    auto access = app->try_state<VaultAccess>();
    ASSERT_NE(access, nullptr);
    slot->mark_relocating();
    EXPECT_EQ(access->relocation(), Relocation::Moving);
    EXPECT_EQ(access->require_vault().error(),
              Error(ErrorKind::unavailable, std::string(library::kVaultOff)));
}

}  // namespace
}  // namespace kelo
