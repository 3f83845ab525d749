// Replacing files whole: the content, the mode, symbolic links, and what a
// failure leaves behind.
#include "core/util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;

// Gives a test its own folder, so strays() can report a name it was not told to keep as a
// left-over. The helpers use the standard library instead of the code under test, so the checks do
// not lean on what they check.
class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes running side by side out of each
        // other's folders.
        dir_ = fs::temp_directory_path() / ("kelo-atomic-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by a run that ended before TearDown, under a reused process id, would show
        // up as strays.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // when put returns.
    static void put(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // fs::status follows symbolic links, so for a link this is the mode of the file it leads to.
    static fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions(); }
    // Every name in the folder other than `keep`: left-over temporary files.
    std::vector<std::string> strays(const std::vector<std::string>& keep) const {
        std::vector<std::string> out;
        // The listing does not descend: files inside a subfolder such as "dotfiles" are not seen.
        for (const auto& e : fs::directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
        }
        return out;
    }

    fs::path dir_;
};

TEST_F(AtomicFile, ReplacesTheWholeContentAndLeavesNothingBeside) {
    const fs::path file = dir_ / "settings.json";
    // Much longer than its replacement: writing 6 bytes over 10000 without truncating would leave
    // a tail of x's.
    put(file, std::string(10000, 'x'));
    ASSERT_TRUE(replace_file(file, "short\n"));
    EXPECT_EQ(read(file), "short\n");
    ASSERT_TRUE(replace_file(file, ""));
    EXPECT_EQ(read(file), "");
    EXPECT_TRUE(strays({"settings.json"}).empty());

    // Until the second half runs, the old content stays in place.
    auto pending = prepare_file_replacement(file, "next");
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_EQ(pending->target, file);
    // A rename works only within one file system, so the temporary file has to sit in the target's
    // own folder.
    EXPECT_EQ(pending->temp.parent_path(), dir_);
    EXPECT_EQ(read(file), "");
    EXPECT_EQ(read(pending->temp), "next");
    ASSERT_TRUE(commit_file_replacement(*pending));
    EXPECT_EQ(read(file), "next");
    EXPECT_FALSE(fs::exists(pending->temp));
}

TEST_F(AtomicFile, KeepsTheModeOfTheFileItReplaces) {
    const fs::path file = dir_ / "f";
    // 0400 comes last because put() in a further round could not open a read-only file, unless run
    // as root. Replacing it still works, since a rename needs write permission on the folder, not
    // on the file.
    for (const auto mode :
         {fs::perms(0600), fs::perms(0640), fs::perms(0644), fs::perms(0755), fs::perms(0400)}) {
        put(file, "old");
        fs::permissions(file, mode);
        // The 0666 passed here has to lose against the mode of the existing file.
        ASSERT_TRUE(replace_file(file, "new", fs::perms(0666))) << static_cast<unsigned>(mode);
        EXPECT_EQ(mode_of(file), mode) << static_cast<unsigned>(mode);
        EXPECT_EQ(read(file), "new");
    }
}

TEST_F(AtomicFile, NewFileGetsTheGivenModeWhateverTheUmask) {
    // Under umask 077 a plain open asking for 0644 yields 0600, so "shared" shows that the mode is
    // set regardless. The umask belongs to the whole process, hence the restore before the checks.
    const mode_t old_umask = ::umask(077);
    ASSERT_TRUE(replace_file(dir_ / "private", "a"));
    ASSERT_TRUE(replace_file(dir_ / "shared", "b", fs::perms(0644)));
    ::umask(old_umask);
    EXPECT_EQ(mode_of(dir_ / "private"), fs::perms(0600));
    EXPECT_EQ(mode_of(dir_ / "shared"), fs::perms(0644));
    EXPECT_EQ(read(dir_ / "shared"), "b");
}

TEST_F(AtomicFile, WritesThroughSymbolicLinksAndKeepsThem) {
    // A file kept elsewhere (a dotfiles folder) and linked into place.
    const fs::path real = dir_ / "dotfiles" / "kelo.json";
    fs::create_directories(real.parent_path());
    const fs::path link = dir_ / "settings.json";
    struct Case {
        const char* what;
        std::vector<std::pair<fs::path, fs::path>> links;  // link, what it points to
    };
    // A relative link is resolved from the folder the link is in. The second case goes from
    // settings.json by an absolute path to "hop", and from there by a relative path containing
    // "..".
    const Case cases[] = {
        {"relative link", {{link, "dotfiles/kelo.json"}}},
        {"chain with an absolute link",
         {{link, dir_ / "hop"}, {dir_ / "hop", "dotfiles/../dotfiles/kelo.json"}}},
    };
    for (const Case& c : cases) {
        put(real, "old");
        fs::permissions(real, fs::perms(0640));
        for (const auto& [from, to] : c.links) fs::create_symlink(to, from);
        auto pending = prepare_file_replacement(link, "new");
        ASSERT_TRUE(pending) << c.what;
        // Both sides are made canonical because the resolved target may still contain the ".." of
        // the chain.
        EXPECT_EQ(fs::canonical(pending->target), fs::canonical(real)) << c.what;
        EXPECT_EQ(pending->temp.parent_path(), pending->target.parent_path()) << c.what;
        ASSERT_TRUE(commit_file_replacement(*pending)) << c.what;
        // A rename onto the link's own path would have put a plain file in its place.
        EXPECT_TRUE(fs::is_symlink(link)) << c.what;
        EXPECT_EQ(read(real), "new") << c.what;
        EXPECT_EQ(mode_of(real), fs::perms(0640)) << c.what;
        // The next case creates a link under the same name, which fails if the old one is still
        // there.
        for (const auto& [from, to] : c.links) fs::remove(from);
    }

    // A link to a file not yet there creates the file it names.
    fs::remove(real);
    fs::create_symlink(real, link);
    ASSERT_TRUE(replace_file(link, "first"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(real), "first");
    // With no old file to copy a mode from, the default of 0600 applies.
    EXPECT_EQ(mode_of(real), fs::perms(0600));
    EXPECT_TRUE(strays({"settings.json", "dotfiles"}).empty());

    // A link that points to itself cannot be written through, and stays as it was.
    fs::remove(link);
    fs::create_symlink("settings.json", link);
    auto looped = replace_file(link, "x");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().kind(), ErrorKind::invalid_argument);
    EXPECT_EQ(looped.error().detail(), "Too many levels of symbolic links");
    EXPECT_EQ(fs::read_symlink(link), "settings.json");
}

TEST_F(AtomicFile, FailureLeavesTheOldFileWholeAndNoTemporaryFile) {
    const fs::path file = dir_ / "settings.json";
    const std::string old(5000, 'o');

    // The disk fills up mid-write (a file size limit stands in for it, and
    // holds for root too); a child process takes the limit.
    put(file, old);
    // A lowered hard limit cannot be raised again without privilege, so a child takes it and the
    // later tests keep theirs.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ ends the process; with the signal ignored, the write
        // returns EFBIG instead.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The result travels back as the exit status, since expectations failing in the child
        // would not reach the parent. _exit also keeps the child from returning into the test
        // runner and removing the folder in TearDown.
        auto r = replace_file(file, std::string(100000, 'n'));
        ::_exit(!r && r.error().kind() == ErrorKind::io && r.error().context().starts_with("write ") &&
                        r.error().detail() == "File too large"
                    ? 0
                    : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit status has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with EFBIG";
    EXPECT_EQ(read(file), old);
    EXPECT_TRUE(strays({"settings.json"}).empty());

    // The path names a folder: the rename fails, and the folder is left as it was.
    const fs::path folder = dir_ / "folder.json";
    fs::create_directories(folder);
    put(folder / "inside", "kept");
    auto onto_folder = replace_file(folder, "x");
    ASSERT_FALSE(onto_folder);
    // The context shows how far it got: the temporary file was written, and the step onto the
    // folder failed. The strays check below proves that the temporary file was then removed.
    EXPECT_TRUE(onto_folder.error().context().starts_with("rename ")) << onto_folder.error().context();
    EXPECT_EQ(onto_folder.error().kind(), ErrorKind::invalid_argument);
    EXPECT_EQ(read(folder / "inside"), "kept");
    EXPECT_TRUE(strays({"settings.json", "folder.json"}).empty());

    // No folder to write in: nothing is created.
    auto nowhere = replace_file(dir_ / "missing" / "settings.json", "x");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind(), ErrorKind::not_found);
    // The message is the context, a colon and the system's text. It names the path asked for, not
    // the temporary one.
    EXPECT_EQ(nowhere.error().message(), "create a temporary file for " +
                                             (dir_ / "missing" / "settings.json").string() +
                                             ": No such file or directory");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace kelo
