// Moving the library over real temporary folders with a scripted folder
// picker and scripted dialogs: renames and copies, each refusal and where it
// comes, the failed saves and the state each leaves, and the storage report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "app/library/location.h"
#include "app/library/relocation.h"
#include "platform/file_chooser.h"
#include "platform/message_dialogs.h"
#include "support/library_fixture.h"
#include "vault/relocate.h"

namespace fs = std::filesystem;

namespace kelo {
namespace {

using testing::LibraryApp;
using Button = platform::DialogButton;

// Hands back the same answer for each folder request until a test replaces it, and logs the
// titles. An empty log is how the tests prove that a refusal came before the picker was opened.
class ScriptedPicker final : public platform::FileChooser {
public:
    // The move asks for a folder only, so a request for a file or a save location comes back as an
    // error instead of passing unnoticed.
    Choice choose_file(const std::string&) override { return fail(ErrorKind::unsupported, "not asked"); }
    Choice choose_folder(const std::string& title) override {
        titles.push_back(title);
        return answer;
    }
    Choice save_file(const platform::SaveFileRequest&) override {
        return fail(ErrorKind::unsupported, "not asked");
    }
    // Success with nothing picked, which the move reports as cancelled. A test that expects more
    // has to set an answer first.
    Choice answer = std::optional<std::string>();
    std::vector<std::string> titles;
};

// Answers each dialog with the next scripted button (cancel when none is
// left), after running the hook for it.
class ScriptedDialogs final : public platform::MessageDialogs {
public:
    // The order matters: the request is logged, then the hook runs, and only then is a button
    // taken. A hook can therefore change the world, or the buttons, while the dialog counts as
    // open. The answer is delivered before show returns, so a whole move runs in one call.
    void show(platform::DialogRequest request, Answer on_answer) override {
        shown.push_back(request);
        if (on_show) on_show(request);
        Button b = Button::cancel;
        if (!buttons.empty()) {
            b = buttons.front();
            buttons.erase(buttons.begin());
        }
        if (on_answer) on_answer(b);
    }
    std::vector<Button> buttons;
    std::vector<platform::DialogRequest> shown;
    // Runs for each dialog until it is replaced, not just for the next one.
    std::function<void(const platform::DialogRequest&)> on_show;
};

// The tests compare replies as text. nlohmann::json sorts its keys, so kind comes before notice
// here whatever order they are written in.
std::string refused(std::string_view notice) {
    return nlohmann::json{{"kind", "refused"}, {"notice", notice}}.dump();
}

std::string notice_of(LocationStatus status) {
    return std::string(location_status_text(status));
}

// A library holding one dictation, a picker, dialogs and a settings file in
// a folder of their own beside it.
struct MoveRig {
    // Members are initialised in the order they are declared, and the id and the paths below are
    // built from this one, so it has to stay first.
    LibraryApp a;
    std::string id = a.add_dictation(1600, "hello");
    // A sibling of the library folder, not a folder inside it, so a pick in here does not overlap
    // the library. Sharing a parent also keeps both on one drive, which is what lets a move be a
    // rename.
    fs::path out = a.dir.root.string() + "-out";
    fs::path data = out / "data";
    fs::path empty = out / "E";
    std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<SettingsState> settings;
    library::RelocationPorts ports;
    int relaunches = 0;

    MoveRig() {
        fs::create_directories(empty);
        fs::create_directories(data);
        // Loaded from a folder that holds no settings file yet, so the first successful save is
        // what creates the choice that saved_choice reads back.
        settings = std::make_shared<SettingsState>(settings::load_settings_file(data));
        ports.probe = library::probe_folder;
        ports.chooser = picker;
        ports.dialogs = dialogs;
        ports.events = a.events;
        // Counts the request instead of restarting anything. The lambda keeps a pointer to this
        // rig, so a rig must not be copied or moved.
        ports.relaunch = [this]() -> Result<void> {
            ++relaunches;
            return {};
        };
        a.vault.reset();  // the fixture's own hand-out would hold the move up
    }
    ~MoveRig() {
        // The error code overload keeps a failed cleanup from throwing out of the destructor,
        // which would end the whole test program.
        std::error_code ec;
        fs::remove_all(out, ec);
    }

    // The ports are read at the time of the call, so a test can replace the probe, the wait or the
    // capture check after building the rig.
    library::Reply move() { return library::change_vault_location(*a.slot, *settings, ports); }
    // The answer stays in place for later moves too, until another pick.
    void pick(const fs::path& folder) { picker->answer = folder.string(); }
    // Copies instead of renaming, as onto another drive.
    void force_copy() {
        // The real probe still runs and only its device answer is overwritten, so the folder is
        // judged as usual and just the way of moving changes.
        ports.probe = [](const fs::path& current, const fs::path& picked) {
            vault::FolderProbe p = library::probe_folder(current, picked);
            p.same_device = false;
            return p;
        };
    }
    std::vector<std::string> dialog_titles() const {
        std::vector<std::string> out;
        for (const auto& d : dialogs->shown) out.push_back(d.title);
        return out;
    }
    // Reads the file on disk again, unlike the snapshot of the settings in memory. The tests check
    // both, since a failed save could leave them different.
    std::optional<std::string> saved_choice() const {
        return settings::load_settings_file(data).settings.vault.location.chosen;
    }
    // The handle is local and is released on return, so a refusal afterwards comes from the queued
    // job and not from a library still held. The assertion returns from this helper only, not from
    // the test that calls it.
    void queue_job() {
        auto vault = a.slot->vault_arc();
        jobs::Job j;
        j.id = vault::new_uuid();
        j.recording_id = id;
        j.profile_id = a.profile_id();
        j.state = jobs::JobState::Queued;
        ASSERT_TRUE(vault->insert_job(j));
    }
    // Wants both the database and the dictation's sound file, so a library that was moved only in
    // part does not pass.
    bool library_at(const fs::path& folder) const {
        return fs::exists(folder / "vault.sqlite3") && fs::exists(folder / "recordings" / (id + ".wav"));
    }
};

TEST(LibraryMove, AnEmptyFolderOnTheSameDriveTakesTheLibraryByRename) {
    MoveRig r;
    r.pick(r.empty);
    r.dialogs->buttons = {Button::ok, Button::cancel};  // Move, then Later
    // Measured before the move, because the old folder is empty of the library afterwards and the
    // dialog quotes this figure. The check for more than zero keeps the comparison from passing on
    // an empty library.
    const std::uint64_t size = library::library_size(r.a.dir.root);
    ASSERT_GT(size, 0u);

    const auto got = r.move();
    ASSERT_TRUE(got) << got.error().message();
    // The library goes into a kelo folder inside the picked one, while the setting stores the
    // picked folder itself. For a pick of E, the files are in E/kelo and the saved choice is E.
    const fs::path target = r.empty / "kelo";
    EXPECT_EQ(*got, (nlohmann::json{{"kind", "moved"}, {"path", library::display_path(target)}}.dump()));
    EXPECT_TRUE(r.library_at(target));
    EXPECT_FALSE(fs::exists(r.a.dir.root / "vault.sqlite3"));
    EXPECT_EQ(r.settings->snapshot().vault.location.chosen, r.empty.string());
    EXPECT_EQ(r.saved_choice(), r.empty.string());
    EXPECT_EQ(r.a.slot->moved_to(), target);
    // The second scripted button was cancel, which is Later, so the library has moved but no
    // relaunch was asked for.
    EXPECT_EQ(r.relaunches, 0);
    EXPECT_EQ(r.picker->titles, std::vector<std::string>{"Choose a folder for your kelo library"});
    ASSERT_EQ(r.dialogs->shown.size(), 2u);
    EXPECT_EQ(
        r.dialogs->shown[0],
        (platform::DialogRequest{
            "Move your library?",
            library::format_size(size) + " will move to " + library::display_path(target) +
                ".\n\nkelo stores nothing new while it moves, and has to relaunch once it is there. Your "
                "models and settings stay where they are.",
            platform::DialogKind::information, "Move", "Cancel"}));
    EXPECT_EQ(r.dialogs->shown[1],
              (platform::DialogRequest{"Library moved",
                                       "Your library is at " + library::display_path(target) +
                                           " now. kelo keeps nothing new until it relaunches.",
                                       platform::DialogKind::information, "Relaunch Now", "Later"}));
    const auto names = r.a.events->names();
    EXPECT_NE(std::find(names.begin(), names.end(), "settings-changed"), names.end());

    // Until the relaunch: the report names the new folder, the library
    // commands answer the relaunch text, and so does a second move.
    const auto storage = nlohmann::json::parse(*library::vault_storage(*r.a.slot));
    EXPECT_EQ(storage["path"], library::display_path(target));
    // The size is taken at the new folder, so the report has already stopped looking at the old
    // one.
    EXPECT_EQ(storage["bytes"], library::library_size(target));
    EXPECT_EQ(storage["notice"], library::kVaultMoved);
    EXPECT_EQ(library::require_vault(*r.a.slot).error(),
              Error(ErrorKind::unavailable, std::string(library::kVaultMoved)));
    // A different folder is offered this time, yet the count of titles stays at one: a slot that
    // has moved refuses before the picker is opened.
    r.pick(r.out);
    EXPECT_EQ(*r.move(), refused(library::kVaultMoved));
    EXPECT_EQ(r.picker->titles.size(), 1u);
}

TEST(LibraryMove, ACopyOntoAnotherDriveRemovesTheOldLibraryOnlyOnceTheChoiceIsSaved) {
    MoveRig r;
    r.force_copy();
    r.pick(r.empty);
    r.dialogs->buttons = {Button::ok, Button::ok};  // Move, then Relaunch Now
    const auto got = r.move();
    ASSERT_TRUE(got) << got.error().message();
    const fs::path target = r.empty / "kelo";
    EXPECT_TRUE(r.library_at(target));
    // Both the database and the recordings must be gone from the old folder. The failed save test
    // below checks the other half, that they stay when the choice is not saved.
    EXPECT_FALSE(fs::exists(r.a.dir.root / "vault.sqlite3"));
    EXPECT_FALSE(fs::exists(r.a.dir.root / "recordings"));
    EXPECT_EQ(r.saved_choice(), r.empty.string());
    EXPECT_EQ(r.relaunches, 1);
    // The copy opens as a library holding the recording.
    auto copied = vault::Vault::open(target / "vault.sqlite3", target);
    ASSERT_TRUE(copied) << copied.error().display();
    auto entry = (*copied)->get_recording(r.id);
    // Two checks in one: the lookup must succeed, and it must have found a recording.
    ASSERT_TRUE(entry && *entry);
}

TEST(LibraryMove, AFailedSaveLeavesTheStateAndTextOfWhatWasDone) {
    const std::string no_file(library::kNoSettingsFile);
    struct Row {
        const char* what;
        bool copy;
        bool library_exists;
        Relocation state;
        std::string text;  // <T> for the target's display path
    } rows[] = {
        // The renames are undone: the library goes back where the settings say it is.
        {"renamed", false, true, Relocation::None,
         "The new location could not be saved (" + no_file +
             "), so nothing was changed. Your library is still where it was."},
        // The copy goes again: the old library is whole.
        {"copied", true, true, Relocation::None,
         "The new location could not be saved (" + no_file +
             "), so nothing was changed. Your library is still where it was."},
        {"nothing to move", false, false, Relocation::None,
         "The new location could not be saved (" + no_file +
             "), so nothing was changed. Your library is still where it was."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MoveRig r;
        // Only the settings are filled in and no file is given, so the save at the end of the move
        // has nowhere to write and fails with the text for a missing settings file. This local
        // hides the string of the same name above.
        settings::LoadResult no_file;
        no_file.settings = Settings::defaults();
        r.settings = std::make_shared<SettingsState>(std::move(no_file));
        if (row.copy) r.force_copy();
        std::shared_ptr<library::VaultSlot> slot = r.a.slot;
        // The folder is never created, so there is nothing to rename or copy and the move goes
        // straight to saving the choice, which then fails like the others.
        if (!row.library_exists) {
            // A library folder that is gone: a closed slot over a missing folder.
            slot = std::make_shared<library::VaultSlot>(r.out / "missing", RetentionPolicy{});
        }
        r.pick(r.empty);
        // One button is enough, as a failed save is returned as an error and the dialog about a
        // finished move is not reached. The titles at the end of the loop confirm it.
        r.dialogs->buttons = {Button::ok};
        const auto got = library::change_vault_location(*slot, *r.settings, r.ports);
        ASSERT_FALSE(got);
        const fs::path target = r.empty / "kelo";
        std::string want = row.text;
        if (auto at = want.find("<T>"); at != std::string::npos)
            want.replace(at, 3, library::display_path(target));
        EXPECT_EQ(got.error().message(), want);
        EXPECT_EQ(slot->relocation(), row.state);
        // The setting in memory follows the library: kept only where it moved.
        const auto chosen = r.settings->snapshot().vault.location.chosen;
        if (row.state == Relocation::Moved) {
            EXPECT_EQ(chosen, r.empty.string());
            EXPECT_TRUE(r.library_at(target));
        } else {
            EXPECT_EQ(chosen, std::nullopt);
        }
        if (row.library_exists) {
            EXPECT_TRUE(r.library_at(r.a.dir.root));
            // A move that was undone must not leave its journal in the old folder either.
            EXPECT_FALSE(fs::exists(r.a.dir.root / vault::relocate::kMoveJournal));
        }
        // Holds for each row: the rename was taken back, the copy was removed, or nothing was ever
        // put there.
        EXPECT_FALSE(fs::exists(target));
        if (row.copy) {
            EXPECT_TRUE(r.library_at(r.a.dir.root));  // the old library is whole
            // The slot has to hand out the library again after the failure, not just have its
            // files in place.
            EXPECT_TRUE(slot->open_vault() != nullptr);
        }
        EXPECT_EQ(r.dialog_titles(), std::vector<std::string>{"Move your library?"});
    }

    // A settings file that cannot be written names the writer's error.
    MoveRig r;
    fs::remove(r.data / "settings.json");
    // A folder with something in it stands where the file should go, so it cannot be replaced by a
    // file. Unlike permission bits, this also stops a test run as root.
    fs::create_directories(r.data / "settings.json" / "in-the-way");
    r.pick(r.empty);
    r.dialogs->buttons = {Button::ok};
    const auto got = r.move();
    ASSERT_FALSE(got);
    // The part between the brackets is the system's own error and can differ, so only the text
    // around it is compared.
    EXPECT_TRUE(got.error().message().starts_with("The new location could not be saved ("))
        << got.error().message();
    EXPECT_TRUE(
        got.error().message().ends_with("), so nothing was changed. Your library is still where it was."))
        << got.error().message();
    EXPECT_EQ(r.a.slot->relocation(), Relocation::None);
    EXPECT_TRUE(r.library_at(r.a.dir.root));
}

TEST(LibraryMove, WorkOnTheLibraryRefusesTheMoveBeforeAnyPickerOrAfterTheConfirmation) {
    const std::string transcribing =
        "kelo can't move the library while a transcription is running. Try again once it has finished.";
    {
        MoveRig r;
        r.queue_job();
        r.pick(r.empty);
        EXPECT_EQ(*r.move(), refused(transcribing));
        // No title and no dialog: a job that is already queued is noticed before the user is asked
        // anything.
        EXPECT_TRUE(r.picker->titles.empty());
        EXPECT_TRUE(r.dialogs->shown.empty());
    }
    {
        // A capture that records, before the picker and again after the confirmation.
        for (const bool from_start : {true, false}) {
            MoveRig r;
            bool recording = from_start;
            // Read at each check, so the hook below can change the answer in the middle of a move.
            // Other tests leave this port unset, which the move accepts.
            r.ports.capture_recording = [&] { return recording; };
            r.pick(r.empty);
            r.dialogs->buttons = {Button::ok};
            r.dialogs->on_show = [&](const platform::DialogRequest&) { recording = true; };
            EXPECT_EQ(*r.move(), refused(library::busy_text("a capture is recording"))) << from_start;
            // With from_start true the first check refuses and no title is logged. With false the
            // first check passes, the picker is opened, the dialog's hook sets the flag and the
            // second check refuses, so one title is logged.
            EXPECT_EQ(r.picker->titles.empty(), from_start);
            EXPECT_EQ(r.a.slot->relocation(), Relocation::None);
            EXPECT_TRUE(r.library_at(r.a.dir.root));
        }
    }
    {
        // A job queued while the confirmation was open.
        MoveRig r;
        r.pick(r.empty);
        r.dialogs->buttons = {Button::ok};
        // The queue was empty at the first check, so this refusal can only come from a second look
        // after the user has confirmed.
        r.dialogs->on_show = [&](const platform::DialogRequest&) { r.queue_job(); };
        EXPECT_EQ(*r.move(), refused(transcribing));
        EXPECT_EQ(r.a.slot->relocation(), Relocation::None);
        EXPECT_TRUE(r.library_at(r.a.dir.root));
    }
    {
        // Work that holds the library and does not let go in time.
        MoveRig r;
        // The handle taken below is kept to the end of the block, so this short wait is sure to
        // run out and the test does not sit through a longer one.
        r.ports.lease_wait = std::chrono::milliseconds(20);
        r.pick(r.empty);
        r.dialogs->buttons = {Button::ok};
        auto held = r.a.slot->vault_arc();
        EXPECT_EQ(*r.move(), refused("kelo can't move the library while library work is running. Try again "
                                     "once it has finished."));
        // Giving up on the wait has to take the slot out of its moving state, or later moves would
        // be refused as already under way.
        EXPECT_EQ(r.a.slot->relocation(), Relocation::None);
        EXPECT_TRUE(r.library_at(r.a.dir.root));
        EXPECT_TRUE(fs::is_empty(r.empty));
    }
    {
        // Work that lets go once the move has started waiting for it.
        MoveRig r;
        r.pick(r.empty);
        r.dialogs->buttons = {Button::ok};
        auto held = r.a.slot->vault_arc();
        // Lets go only once the slot says it is moving. Releasing earlier could free the library
        // before the move looked at it, and the wait would not be tested.
        std::thread holder([&] {
            testing::wait_for([&] { return r.a.slot->relocation() == Relocation::Moving; });
            held.reset();
        });
        const auto got = r.move();
        // Joined before the assertion, because a failed ASSERT returns from the test and
        // destroying a thread that is still joinable ends the program.
        holder.join();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(r.library_at(r.empty / "kelo"));
    }
    {
        // A library it cannot reach, or one already being moved.
        MoveRig r;
        r.pick(r.empty);
        // The folder is really there, so the refusal rests on the status the slot was given and
        // not on what is on disk.
        auto unreachable = std::make_shared<library::VaultSlot>(r.a.dir.root, RetentionPolicy{},
                                                                LocationStatus::DriveNotConnected);
        EXPECT_EQ(*library::change_vault_location(*unreachable, *r.settings, r.ports),
                  refused(library::kUnreachableLibrary));
        // Puts the slot into its moving state with no move running, so the call below meets what a
        // second move would meet during a first.
        ASSERT_TRUE(r.a.slot->begin_relocation());
        EXPECT_EQ(*r.move(), refused(library::busy_text("another move is under way")));
        EXPECT_TRUE(r.picker->titles.empty());
    }
}

TEST(LibraryMove, ThePickedFolderIsJudgedBeforeAnythingIsAsked) {
    MoveRig r;
    const fs::path root = r.a.dir.root;
    fs::create_directories(root / "inside");
    // The link's own path lies outside the library, so an overlap shows only when the link is
    // resolved. Comparing the paths as text would let it through.
    fs::create_directory_symlink(root / "inside", r.out / "link-inside");
    fs::create_directories(r.out / "full");
    std::ofstream(r.out / "full" / "notes.txt") << "x";
    fs::create_directories(r.out / "Dropbox" / "Music");
    // The marker is in Dropbox but the pick is Music below it, so the check has to look at the
    // folders above the picked one.
    std::ofstream(r.out / "Dropbox" / ".dropbox") << "";
    // A folder already has the name of the probe file. This blocks the write for root as well,
    // which removing write permission would not.
    fs::create_directories(r.out / "locked" / ".kelo-write-test");  // where the probe file cannot be made
    std::ofstream(r.out / "a-file") << "x";

    // The wanted value is a whole reply, so a row can ask for an error as well as for text. The
    // smb address is an error, since it is no path at all. The file address is turned into a path
    // and refused for what the folder holds, just like the plain path to it.
    const struct {
        std::string what;
        std::optional<std::string> picked;
        library::Reply want;
    } rows[] = {
        {"nothing picked", std::nullopt, R"({"kind":"cancelled"})"},
        {"the library itself", root.string(), R"({"kind":"unchanged"})"},
        {"other files", (r.out / "full").string(), refused(notice_of(LocationStatus::HoldsOtherFiles))},
        {"a file", (r.out / "a-file").string(), refused(notice_of(LocationStatus::IsFile))},
        {"synced", (r.out / "Dropbox" / "Music").string(), refused(notice_of(LocationStatus::CloudSynced))},
        {"not writable", (r.out / "locked").string(), refused(notice_of(LocationStatus::NoWritePermission))},
        {"inside the library", (root / "inside").string(), refused(library::kOverlappingFolder)},
        {"inside through a link", (r.out / "link-inside").string(), refused(library::kOverlappingFolder)},
        {"a URL", "smb://nas/share", fail(ErrorKind::invalid_argument, std::string(platform::kNotAPath))},
        {"a file URL", "file://" + (r.out / "full").string(),
         refused(notice_of(LocationStatus::HoldsOtherFiles))},
    };
    // All rows share one rig, so each refusal must leave the slot and the library fit for the next
    // one.
    for (const auto& row : rows) {
        r.picker->answer = row.picked;
        EXPECT_EQ(r.move(), row.want) << row.what;
    }
    // Checked after the whole table: none of these picks got as far as a confirmation.
    EXPECT_TRUE(r.dialogs->shown.empty());
    EXPECT_EQ(r.a.slot->relocation(), Relocation::None);
    EXPECT_TRUE(r.library_at(root));
    EXPECT_EQ(notice_of(LocationStatus::CloudSynced).find("Mac"), std::string::npos);

    // Declining the confirmation moves nothing.
    r.pick(r.empty);
    r.dialogs->buttons = {Button::cancel};
    EXPECT_EQ(*r.move(), R"({"kind":"cancelled"})");
    EXPECT_EQ(r.dialog_titles(), std::vector<std::string>{"Move your library?"});
    // The kelo folder is not made ahead of the confirmation, so declining leaves the picked folder
    // untouched.
    EXPECT_TRUE(fs::is_empty(r.empty));
    EXPECT_EQ(r.a.slot->relocation(), Relocation::None);
    EXPECT_EQ(r.saved_choice(), std::nullopt);

    // A target that appears while the confirmation is open fails the move,
    // which leaves the library where it was.
    r.dialogs->buttons = {Button::ok};
    // Puts a file at the very path the library is to take. The folder was empty when it was
    // judged, so the clash is found only by the move itself.
    r.dialogs->on_show = [&](const platform::DialogRequest&) { std::ofstream(r.empty / "kelo") << "x"; };
    const auto failed = r.move();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        failed.error().message().starts_with("The library could not be moved (vault operation failed: "))
        << failed.error().message();
    EXPECT_TRUE(failed.error().message().ends_with("). It is still where it was."))
        << failed.error().message();
    EXPECT_EQ(failed.error().kind(), ErrorKind::io);
    EXPECT_EQ(r.a.slot->relocation(), Relocation::None);
    EXPECT_TRUE(r.library_at(root));
}

// A folder that holds a kelo library (one a lost settings file hid) is
// taken as the library once the user agrees; nothing is moved or merged.
TEST(LibraryMove, AFolderHoldingALibraryIsChosenOnlyOnceTheUserAgrees) {
    MoveRig r;
    const fs::path drive = r.out / "drive";
    const fs::path other = drive / "kelo";
    // Opening creates the library on disk. The handle is a temporary and is dropped at once, so
    // the folder is not in use when it is picked.
    ASSERT_TRUE(vault::Vault::open(other / "vault.sqlite3", other));
    r.pick(drive);

    r.dialogs->buttons = {Button::cancel};
    EXPECT_EQ(*r.move(), R"({"kind":"cancelled"})");
    EXPECT_EQ(r.dialog_titles(), std::vector<std::string>{std::string(library::kAdoptTitle)});
    EXPECT_EQ(r.a.slot->relocation(), Relocation::None);
    EXPECT_EQ(r.saved_choice(), std::nullopt);

    // Cleared so that the titles compared below belong to the second attempt alone.
    r.dialogs->shown.clear();
    r.dialogs->buttons = {Button::ok, Button::cancel};  // Use It, then Later
    const auto got = r.move();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(nlohmann::json::parse(*got),
              (nlohmann::json{{"kind", "moved"}, {"path", library::display_path(other)}}));
    EXPECT_EQ(r.dialog_titles(),
              (std::vector<std::string>{std::string(library::kAdoptTitle), "Library moved"}));
    EXPECT_NE(r.dialogs->shown.front().message.find("already holds a kelo library"), std::string::npos);
    // The slot points at the library folder itself, while the saved choice is the folder that was
    // picked, one level up, as with a real move.
    EXPECT_EQ(r.a.slot->moved_to(), other);
    EXPECT_EQ(r.saved_choice(), drive.string());
    EXPECT_EQ(library::remembered_library(r.data), drive);
    EXPECT_TRUE(r.library_at(r.a.dir.root));  // the library in use stays whole where it was
    // The second library never had recordings. Had the dictation been merged into it, this folder
    // would exist.
    EXPECT_FALSE(fs::exists(other / "recordings"));
    EXPECT_EQ(r.relaunches, 0);
}

TEST(LibraryStorage, ReportsTheFolderItsSizeOrWhatIsWrongWithIt) {
    MoveRig r;
    const auto report = nlohmann::json::parse(*library::vault_storage(*r.a.slot));
    EXPECT_EQ(report, (nlohmann::json{{"path", library::display_path(r.a.dir.root)},
                                      {"bytes", library::library_size(r.a.dir.root)},
                                      {"notice", nullptr}}));
    EXPECT_GT(report["bytes"].get<std::uint64_t>(), 0u);
    // The open library's folder renamed away: no longer Ready, and why.
    const fs::path away = r.a.dir.root.string() + "-away";
    // The database may still be open here. On POSIX systems a folder can be renamed under open
    // files, so the report has to look at the path again and not rely on the open library.
    fs::rename(r.a.dir.root, away);
    // ordered_json keeps the order written here, so comparing the text also fixes the order of the
    // keys: path, bytes, notice.
    EXPECT_EQ(*library::vault_storage(*r.a.slot),
              (nlohmann::ordered_json{{"path", library::display_path(r.a.dir.root)},
                                      {"bytes", 0},
                                      {"notice", notice_of(LocationStatus::FolderMissing)}})
                  .dump());
    // Put back before the test ends, as the rig's destructor removes only its own folder and does
    // not know this name.
    fs::rename(away, r.a.dir.root);
    library::VaultSlot gone(r.out / "gone", RetentionPolicy{}, LocationStatus::DriveNotConnected);
    EXPECT_EQ(*library::vault_storage(gone),
              (nlohmann::ordered_json{{"path", library::display_path(r.out / "gone")},
                                      {"bytes", 0},
                                      {"notice", notice_of(LocationStatus::DriveNotConnected)}})
                  .dump());
}

TEST(LibraryStorage, ADriveThatWentAwayIsNotReportedReady) {
    MoveRig r;
    // A slot that last found its folder Ready, on a drive that is gone now.
    const fs::path media = "/media/kelo-test-absent-drive/library";
    // The slot says Ready, but the report must say the drive is not connected, so the folder is
    // judged afresh. A path under /media, where Linux mounts removable drives, gives this answer,
    // while the ordinary folder renamed away above was reported as missing.
    library::VaultSlot away(media, RetentionPolicy{}, LocationStatus::Ready);
    EXPECT_EQ(*library::vault_storage(away),
              (nlohmann::ordered_json{{"path", library::display_path(media)},
                                      {"bytes", 0},
                                      {"notice", notice_of(LocationStatus::DriveNotConnected)}})
                  .dump());
}

TEST(LibraryMove, ALocationSetByTheEnvironmentIsNotMoved) {
    MoveRig r;
    r.pick(r.empty);
    // A valid pick and a willing user, so nothing but the environment variable can be the cause of
    // the refusal.
    r.dialogs->buttons = {Button::ok, Button::cancel};
    ::setenv("KELO_VAULT_DIR", r.a.dir.root.c_str(), 1);
    // The variable is set around this call only and removed before any assertion. A failed ASSERT
    // returns early and would otherwise leave it set for later tests in the same process.
    const auto got = r.move();
    ::unsetenv("KELO_VAULT_DIR");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, refused(library::kLocationFromEnvironment));
    EXPECT_TRUE(r.picker->titles.empty());
    EXPECT_TRUE(r.library_at(r.a.dir.root));
    EXPECT_EQ(r.saved_choice(), std::nullopt);
}

TEST(LibraryLocation, TheWriteTestNeverWritesThroughALink) {
    MoveRig r;
    const fs::path folder = r.out / "picked";
    fs::create_directories(folder);
    std::ofstream(r.out / "precious.txt") << "the user's words";
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    const std::vector<Case> cases = {
        {"a link to a file",
         [&] { fs::create_symlink(r.out / "precious.txt", folder / ".kelo-write-test"); }},
        {"a probe left by a crash", [&] { std::ofstream(folder / ".kelo-write-test") << "left over"; }},
        {"nothing", [] {}},
    };
    // The cases share one folder, which works because each probe has to clear away its own file
    // and whatever was there before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        EXPECT_TRUE(library::write_probe(folder));
        // symlink_status looks at the entry itself. A plain exists follows links and would miss
        // one whose target is gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / ".kelo-write-test")));
        // Read again after each case. A probe that opened the link for writing would have emptied
        // or overwritten this file.
        std::ifstream in(r.out / "precious.txt");
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "the user's words");
    }
}

TEST(LibraryStorage, CountsTheLibrarysOwnEntriesOnly) {
    MoveRig r;
    const fs::path lib = r.out / "lib";
    // The sizes differ so that a wrong total tells which entry was missed, and the entries that
    // must not count are 100000 bytes each, far above the rest.
    auto write = [&](const fs::path& p, std::size_t bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << std::string(bytes, 'x');
    };
    write(lib / "vault.sqlite3", 4000);
    write(lib / "vault.sqlite3-wal", 300);
    write(lib / "recordings" / "a.wav", 20);
    write(lib / "captures" / "c" / "t.flac", 1);
    write(lib / "meetings" / "m" / "t.opus", 2);
    write(lib / "orphaned" / "o.wav", 5);
    write(lib / "notes.txt", 100000);
    // Begins like a folder of the library but is not one, so names have to match in full.
    write(lib / "recordingsX" / "b.wav", 100000);
    write(r.out / "big.wav", 100000);
    fs::create_symlink(r.out / "big.wav", lib / "recordings" / "link.wav");  // counts as a link
    // A link's size is the length of the path it holds. Following it would add the 100000 bytes of
    // the file outside the library.
    const std::uint64_t link = fs::read_symlink(lib / "recordings" / "link.wav").native().size();
    // The library's own files come to 4328 bytes, and the link adds the length of its target path.
    EXPECT_EQ(library::library_size(lib), 4000u + 300 + 20 + 1 + 2 + 5 + link);
    EXPECT_EQ(library::folder_size(lib / "recordings"), 20 + link);
    // A missing folder counts as zero and is not an error, which is what the storage report shows
    // for a library that is gone.
    EXPECT_EQ(library::library_size(r.out / "missing"), 0u);
}

TEST(LibraryStorage, ASyncClientsMarkerAboveTheFolderMakesItCloudSynced) {
    MoveRig r;
    const fs::path base = r.out / "sync";
    // Returns a folder two levels below the marker, so a check that looks only at the folder
    // itself or its parent would fail.
    auto folder = [&](const std::string& name, const std::string& marker, bool marker_is_folder) {
        const fs::path top = base / name;
        fs::create_directories(top / "deep" / "er");
        if (marker_is_folder)
            fs::create_directories(top / marker);
        else
            std::ofstream(top / marker) << "";
        return top / "deep" / "er";
    };
    // The kind of marker counts as well as its name: .dropbox marks a synced folder as a file but
    // not as a folder, and the .sync_ name needs its .db ending. The last two rows use the folder
    // made by the first, which is sound because a braced list is evaluated from first to last.
    const struct {
        fs::path path;
        bool synced;
    } rows[] = {
        {folder("dropbox", ".dropbox", false), true},
        {folder("home", ".dropbox", true), false},  // the client's settings folder in a home folder
        {folder("syncthing", ".stfolder", true), true},
        {folder("nextcloud", ".sync_3f9a1c.db", false), true},
        {folder("owncloud", "._sync_3f9a1c.db", false), true},
        {folder("journal", ".sync_3f9a1c.txt", false), false},
        {folder("plain", "notes.txt", false), false},
        {base / "dropbox", true},              // the synced folder itself
        {base / "dropbox" / "not-yet", true},  // a folder still to be made there
    };
    for (const auto& row : rows) EXPECT_EQ(library::in_cloud_folder(row.path), row.synced) << row.path;
    // No folder above the link itself has a marker. Only the place it leads to is synced, so the
    // path must be resolved before the search goes upwards.
    fs::create_directory_symlink(base / "syncthing" / "deep", r.out / "link");
    EXPECT_TRUE(library::in_cloud_folder(r.out / "link"));
}

}  // namespace
}  // namespace kelo
