// Loading settings.json at start-up with its fall-backs and notices, and
// saving it whole without ever leaving a half-written file.
#include "app/settings/settings_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kelo::settings {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own under the system's temporary folder and removes it
// afterwards. Tests put bytes in place with write(), call the loader or the saver on the folder or
// on file(), then compare what read() and rejected_copies() find on disk with the returned
// LoadResult.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time apart, and the test's name
        // keeps tests within one process apart.
        dir_ = fs::temp_directory_path() / ("kelo-settings-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that died before TearDown may have left a folder of
        // this name. A settings.json in it would turn a first launch into a later one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file() const { return dir_ / "settings.json"; }
    void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
    // Binary mode and a whole-buffer copy keep NUL bytes and invalid UTF-8 as they are, which the
    // byte-for-byte comparisons need. A file that cannot be opened reads as an empty string, not
    // as an error.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Directory iteration has no fixed order, so callers use just the number of copies; the path
    // of a particular copy comes from LoadResult::rejected_copy.
    std::vector<fs::path> rejected_copies() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().string().starts_with("settings.json.rejected-")) out.push_back(e.path());
        return out;
    }

    fs::path dir_;
};

TEST_F(SettingsFile, FirstLaunchWritesTheFirstLaunchRecord) {
    // Neither "new" nor "folder" exists yet, so the loader has to create both levels before it can
    // write the record.
    LoadResult r = load_settings_file(dir_ / "new" / "folder");
    EXPECT_EQ(r.settings, Settings::first_launch());
    EXPECT_FALSE(r.notice);
    ASSERT_TRUE(r.path);
    const std::string text = read(*r.path);
    // The file is the pretty text plus one newline, which the serializer does not add itself.
    EXPECT_EQ(text, *settings_json::to_pretty_text(Settings::first_launch()) + "\n");
    EXPECT_EQ(text.back(), '\n');
    // The next launch loads it as it is.
    LoadResult again = load_settings_file(dir_ / "new" / "folder");
    EXPECT_EQ(again.settings, Settings::first_launch());
    EXPECT_FALSE(again.notice);
}

TEST_F(SettingsFile, AFirstLaunchBesideAnExistingLibraryKeepsItsAudio) {
    // The short first-launch audio retention would purge an existing
    // library's older audio at once, without the preview a policy change gets.
    ASSERT_NE(Settings::first_launch().vault.retention, Settings::defaults().vault.retention);
    struct Case {
        const char* name;
        std::string database;  // relative to the test folder; empty for none
        bool keeps_defaults;
    };
    // The second field places a database relative to the test folder. The last case has one too,
    // but in a folder the loader is not told about, so the first-launch retention stays: a
    // database counts by where it is.
    const std::vector<Case> cases = {
        {"no library anywhere", "", false},
        {"a library in the data folder", "data/vault.sqlite3", true},
        {"a library in an outside folder", "outside/vault.sqlite3", true},
        {"a library in the outside folder's kelo subfolder", "outside/kelo/vault.sqlite3", true},
        {"a database elsewhere", "unrelated/vault.sqlite3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the settings.json written by the previous case would make this a later
        // launch, and that case's database would still be found.
        fs::remove_all(dir_ / "data");
        fs::remove_all(dir_ / "outside");
        fs::remove_all(dir_ / "unrelated");
        if (!c.database.empty()) {
            fs::create_directories((dir_ / c.database).parent_path());
            // The content is not a real SQLite database, so finding a library must rest on the
            // file being there and not on opening it.
            std::ofstream(dir_ / c.database) << "database";
        }
        // The list names the outside folder and its kelo subfolder separately, because each is
        // looked at for a vault.sqlite3 directly inside it.
        const LoadResult r = load_settings_file(dir_ / "data", {dir_ / "outside", dir_ / "outside" / "kelo"});
        Settings expected = Settings::first_launch();
        // Retention is the one field taken from the defaults; the rest of the first-launch record
        // still applies beside an existing library.
        if (c.keeps_defaults) expected.vault.retention = Settings::defaults().vault.retention;
        EXPECT_EQ(r.settings, expected);
        EXPECT_FALSE(r.notice);
        // What was written is what the next start reads.
        EXPECT_EQ(load_settings_file(dir_ / "data").settings, expected);
    }
}

TEST_F(SettingsFile, DataFolderComesFromXdgDataHome) {
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    // Takes no folder, so it works one out from the environment; the variable has to be set before
    // this call.
    LoadResult r = load_settings();
    EXPECT_EQ(r.path, dir_ / "com.fernwick.kelo" / "settings.json");
    EXPECT_TRUE(fs::exists(*r.path));
}

TEST_F(SettingsFile, FallBacksAndNotices) {
    // The folder argument can carry the error of the lookup that should have found it. The result
    // then has no path, so there is nowhere to save to, and the settings are the defaults, not the
    // first-launch record.
    LoadResult none = load_settings_file(fail(ErrorKind::not_found, "no home"));
    EXPECT_EQ(none.settings, Settings::defaults());
    EXPECT_FALSE(none.path);
    EXPECT_EQ(none.notice, "kelo couldn't find its settings folder; changes won't be saved this session.");

    // Here the path is known but reading fails. The result therefore keeps its path, unlike the
    // case above, and no copy is made because no bytes could be read.
    fs::create_directories(file());  // a folder where the file should be
    LoadResult unreadable = load_settings_file(dir_);
    EXPECT_EQ(unreadable.settings, Settings::defaults());
    EXPECT_EQ(unreadable.path, file());
    EXPECT_EQ(unreadable.notice, "kelo couldn't read your settings file; it loaded defaults for now.");
    EXPECT_FALSE(unreadable.rejected_copy);
    EXPECT_TRUE(rejected_copies().empty());
    // Removes the empty folder so that write() can create a plain file under the same name.
    fs::remove(file());

    // The byte 0xFF never occurs in UTF-8. The file can be opened, but its content is not text,
    // and the user gets the same notice as for a failed read.
    write("{\"model\": \"\xff\"}");
    EXPECT_EQ(load_settings_file(dir_).notice,
              "kelo couldn't read your settings file; it loaded defaults for now.");
}

TEST_F(SettingsFile, RejectedFilesAreKeptBesideTheSettings) {
    // The object itself is well formed; the word after its closing brace makes the document as a
    // whole invalid JSON.
    const std::string broken = R"({"theme": "dark"} extra)";
    write(broken);
    LoadResult r = load_settings_file(dir_);
    // Nothing is salvaged from the broken text: the dark theme it names is not picked out, and the
    // result is the plain defaults.
    EXPECT_EQ(r.settings, Settings::defaults());
    EXPECT_EQ(r.notice,
              "Your settings file was unreadable; kelo loaded defaults. Save from here to replace it.");
    EXPECT_EQ(read(file()), broken);  // not touched
    ASSERT_TRUE(r.rejected_copy);
    EXPECT_EQ(read(*r.rejected_copy), broken);
    // Launching again with the same file keeps no second copy.
    EXPECT_EQ(load_settings_file(dir_).rejected_copy, r.rejected_copy);
    EXPECT_EQ(rejected_copies().size(), 1u);
    // Saving from the defaults replaces the file, and the profiles survive in the copy.
    ASSERT_TRUE(save_settings_file(file(), r.settings));
    // The save has replaced settings.json by now, so this copy is the one place where the user's
    // old text still exists.
    EXPECT_EQ(read(*r.rejected_copy), broken);

    // Well-formed JSON with a single value out of range: 50 is below the minimum of 200. The whole
    // document is refused, so the profile "mine" is not loaded either and survives only in the
    // file and its copy.
    const std::string invalid =
        R"({"auto_stop_silence_ms": 50, "profiles": [{"id": "mine", "name": "Mine", "model": "m",
        "audio_chain": [], "text_chain": []}], "active_profile_id": "mine"})";
    write(invalid);
    LoadResult inv = load_settings_file(dir_);
    EXPECT_EQ(inv.settings, Settings::defaults());
    EXPECT_EQ(
        inv.notice,
        "Your saved settings were invalid (auto-stop silence must be between 200 and 10000 ms); kelo loaded "
        "defaults. Adjust and save to overwrite the file.");
    ASSERT_TRUE(inv.rejected_copy);
    EXPECT_EQ(read(*inv.rejected_copy), invalid);
    // A copy is shared only between loads of the same content. The broken text and the invalid one
    // differ, so each has its own copy, which makes two.
    EXPECT_EQ(rejected_copies().size(), 2u);
}

TEST_F(SettingsFile, ByteOrderMarkIsRefusedAndTheFileKept) {
    // Some editors put one at the start of a file they save as UTF-8.
    const std::string marked = "\xEF\xBB\xBF{\"theme\": \"dark\"}\n";
    write(marked);
    LoadResult r = load_settings_file(dir_);
    EXPECT_EQ(r.settings, Settings::defaults());
    // The mark EF BB BF is itself valid UTF-8, so the file passes as text and fails as JSON. That
    // is why the notice is the one for a malformed document and not the one for a file that
    // couldn't be read.
    EXPECT_EQ(r.notice,
              "Your settings file was unreadable; kelo loaded defaults. Save from here to replace it.");
    EXPECT_EQ(read(file()), marked);  // not touched
    ASSERT_TRUE(r.rejected_copy);
    EXPECT_EQ(read(*r.rejected_copy), marked);
}

TEST_F(SettingsFile, FilesThatAreNotUtf8AreKeptByteForByte) {
    // A profile whose name was written in Latin-1: the user's data, but not text.
    using namespace std::string_literals;
    // The s suffix builds the string with its full length. From a plain literal it would end at
    // the NUL byte near the end, and the comparisons below would miss a copy cut short there.
    const std::string latin1 =
        "{\"profiles\": [{\"id\": \"p\", \"name\": \"Caf\xe9\", \"model\": \"m\"}], \"x\": \"\xff\x00\"}"s;
    write(latin1);
    LoadResult r = load_settings_file(dir_);
    EXPECT_EQ(r.settings, Settings::defaults());
    // Same notice as for a folder in the file's place, but here the bytes could be read, so a copy
    // is kept as well.
    EXPECT_EQ(r.notice, "kelo couldn't read your settings file; it loaded defaults for now.");
    EXPECT_EQ(read(file()), latin1);  // not touched
    ASSERT_TRUE(r.rejected_copy);
    EXPECT_EQ(read(*r.rejected_copy), latin1);
    // Finding an existing copy has to work on raw bytes too, since this content cannot be compared
    // as text.
    EXPECT_EQ(load_settings_file(dir_).rejected_copy, r.rejected_copy);
    EXPECT_EQ(rejected_copies().size(), 1u);
    ASSERT_TRUE(save_settings_file(file(), r.settings));
    EXPECT_EQ(read(*r.rejected_copy), latin1);
}

TEST_F(SettingsFile, SavingKeepsThePermissions) {
    // A first-launch file holds the user's configuration: owner only.
    ASSERT_TRUE(load_settings_file(dir_).path);
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0600));
    // A save puts a new file in place by a rename, so the old file's mode has to be carried over
    // to it. The group and world bits in 0640 and 0644 would be lost if every save used the first
    // launch's 0600.
    for (const auto mode : {fs::perms(0600), fs::perms(0640), fs::perms(0644)}) {
        fs::permissions(file(), mode);
        Settings next = Settings::defaults();
        // The theme goes dark, light, dark over the three rounds, so each save differs from the
        // one before and the load below proves that the new text was written.
        next.theme = mode == fs::perms(0640) ? Theme::Light : Theme::Dark;
        ASSERT_TRUE(save_settings_file(file(), next));
        EXPECT_EQ(fs::status(file()).permissions(), mode) << static_cast<unsigned>(mode);
        EXPECT_EQ(load_settings_file(dir_).settings, next);
    }
}

TEST_F(SettingsFile, SavingThroughASymbolicLinkUpdatesItsTarget) {
    // settings.json kept elsewhere (a dotfiles folder) and linked into place.
    const fs::path real = dir_ / "dotfiles" / "kelo.json";
    fs::create_directories(real.parent_path());
    Settings next = Settings::defaults();
    next.theme = Theme::Light;
    const std::string expected = *settings_json::to_pretty_text(next) + "\n";
    struct Case {
        const char* what;
        std::vector<std::pair<fs::path, fs::path>> links;  // link, what it points to
    };
    // The relative target counts from the folder that holds the link, not from the working
    // directory. In the chain, settings.json leads to hop, and hop leads through "dotfiles/.."
    // back to dotfiles/kelo.json, so both cases end at the same real file.
    const Case cases[] = {
        {"relative link", {{file(), "dotfiles/kelo.json"}}},
        {"chain with an absolute link",
         {{file(), dir_ / "hop"}, {dir_ / "hop", "dotfiles/../dotfiles/kelo.json"}}},
    };
    for (const Case& c : cases) {
        // Resets the target, so a case cannot pass on the text that the previous one saved.
        std::ofstream(real, std::ios::binary) << "{}";
        fs::permissions(real, fs::perms(0640));
        for (const auto& [link, to] : c.links) fs::create_symlink(to, link);
        ASSERT_TRUE(save_settings_file(file(), next)) << c.what;
        // A rename onto the link's own path would replace the link with a plain file and leave the
        // target with its old text.
        EXPECT_TRUE(fs::is_symlink(file())) << c.what;
        EXPECT_EQ(read(real), expected) << c.what;
        EXPECT_EQ(fs::status(real).permissions(), fs::perms(0640)) << c.what;
        EXPECT_EQ(load_settings_file(dir_).settings, next) << c.what;
        // Removes the links and not what they point to, which frees both names for the next case.
        for (const auto& [link, to] : c.links) fs::remove(link);
    }
    // A link to a file not yet there: the first launch creates the target.
    fs::remove(real);
    // The link dangles at this point, because its target has just been removed. The loader has to
    // treat that as a first launch and not as a file it cannot read.
    fs::create_symlink(real, file());
    LoadResult first = load_settings_file(dir_);
    EXPECT_FALSE(first.notice);
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(read(real), *settings_json::to_pretty_text(Settings::first_launch()) + "\n");
    // A target created through a link gets the same owner-only mode as a plain first-launch file.
    EXPECT_EQ(fs::status(real).permissions(), fs::perms(0600));
    // No temporary file is left in either folder.
    for (const fs::path& folder : {dir_, real.parent_path()})
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

    // A link that points to itself cannot be saved through, and stays as it was.
    fs::remove(file());
    // The target is relative to the link's own folder and so names the link itself. Following it
    // never reaches a file, and the system gives up with ELOOP.
    fs::create_symlink("settings.json", file());
    auto looped = save_settings_file(file(), next);
    EXPECT_EQ(looped.error().message(), "write settings file: Too many levels of symbolic links");
    EXPECT_EQ(looped.error().kind(), ErrorKind::invalid_argument);  // ELOOP
    // Reads the link without following it, which still works on a loop.
    EXPECT_EQ(fs::read_symlink(file()), "settings.json");
}

TEST_F(SettingsFile, LoadNormalisesRestoresBuiltInsAndValidates) {
    // The document has no "captures" and no top-level "profiles", so the list of captures has to
    // come from the older "meetings" key and the dictation profile from the loader itself.
    write(
        R"({"meetings": {"profiles": [{"id": "meeting", "name": "Calls", "sources": [{"source": "microphone"}]}]},
              "theme": "light"})");
    LoadResult r = load_settings_file(dir_);
    EXPECT_FALSE(r.notice);
    EXPECT_EQ(r.settings.theme, Theme::Light);
    // One stored profile becomes two: the first has the id "microphone-system-audio" where the
    // file says "meeting", and the second is a built-in that the file lacks. The check stops the
    // test here if the count is wrong, because the next lines index the list.
    ASSERT_EQ(r.settings.captures.profiles.size(), 2u);
    EXPECT_EQ(r.settings.captures.profiles[0].id, "microphone-system-audio");
    EXPECT_EQ(r.settings.captures.profiles[1], CaptureProfile::builtins()[0]);
    EXPECT_EQ(r.settings.profiles[0].id, "default");
    // The next save writes the section under `captures` and drops `meetings`.
    ASSERT_TRUE(save_settings_file(file(), r.settings));
    const std::string saved = read(file());
    EXPECT_EQ(saved.find("meetings"), std::string::npos);
    // Loading the saved text gives the same settings again, so a second pass through normalising
    // changes nothing more.
    EXPECT_EQ(load_settings_file(dir_).settings, r.settings);
}

TEST_F(SettingsFile, SaveErrors) {
    // The parent of "/" is "/" itself in std::filesystem, while that of "" is empty, so looking
    // for an empty parent alone would let the root through.
    for (const char* path : {"/", ""}) {
        const auto refused = save_settings_file(path, Settings::defaults());
        EXPECT_EQ(refused.error().message(), "settings path has no parent directory");
        EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_argument);
    }
    // Makes settings.json a plain file. The next path uses it as a folder, so creating the parent
    // directories fails.
    write("x");
    auto blocked = save_settings_file(file() / "sub" / "settings.json", Settings::defaults());
    EXPECT_TRUE(blocked.error().message().starts_with("create settings directory: ")) << blocked.error();
    EXPECT_EQ(blocked.error().kind(), ErrorKind::not_found);  // ENOTDIR
    Settings odd = Settings::defaults();
    // The byte 0xFE cannot occur in UTF-8, so the path cannot be written as JSON text. The file
    // still holds "x" afterwards: a failure to serialize comes before the old content is touched.
    odd.vault.location.chosen = "/srv/\xfe";
    EXPECT_EQ(save_settings_file(file(), odd).error().message(),
              "serialize settings: path contains invalid UTF-8 characters");
    EXPECT_EQ(read(file()), "x");
    // A file cannot be renamed onto a folder, so this save fails at its last step, when the
    // temporary file already exists and has to be removed again.
    fs::create_directories(dir_ / "folder.json");
    auto onto_folder = save_settings_file(dir_ / "folder.json", Settings::defaults());
    EXPECT_TRUE(onto_folder.error().message().starts_with("write settings file: ")) << onto_folder.error();
    // A failed save leaves no temporary file behind.
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_FALSE(e.path().filename().string().starts_with("folder.json.tmp-")) << e.path();
}

TEST_F(SettingsFile, SaveKilledBeforeTheRenameLeavesTheOldFileWhole) {
    Settings old = Settings::defaults();
    old.theme = Theme::Dark;
    ASSERT_TRUE(save_settings_file(file(), old));
    const std::string before = read(file());

    Settings next = Settings::defaults();
    next.theme = Theme::Light;
    // The child gets its own copy of the settings and shares the folder on disk, so what it writes
    // there is what the parent examines.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Does only the first half of a save. Leaving through _exit skips destructors, exit handlers
    // and the fixture's TearDown, much as a killed process would, so the folder stays for the
    // parent. The exit code tells whether the temporary file was written.
    if (child == 0) {
        // The process dies after writing the new text and before the rename.
        auto temp = write_settings_temp(file(), next);
        ::_exit(temp ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code means something only if the child ended by itself. Requiring 0 also rules out
    // a pass where the old file is whole merely because nothing was written.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read(file()), before);
    LoadResult r = load_settings_file(dir_);
    // The temporary file that the child left behind does not disturb the next launch.
    EXPECT_FALSE(r.notice);
    EXPECT_EQ(r.settings.theme, Theme::Dark);

    // A completed save replaces the whole text.
    ASSERT_TRUE(save_settings_file(file(), next));
    EXPECT_EQ(load_settings_file(dir_).settings.theme, Theme::Light);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

}  // namespace
}  // namespace kelo::settings
