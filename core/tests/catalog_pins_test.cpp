// The catalog's pin file as the build reads it: good pins become the table
// the catalog is compiled with, and a malformed file stops the build with a
// message naming the bad value.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/test_paths.h"

namespace {

namespace fs = std::filesystem;

// Has the accepted form of 40 lowercase hex digits. The malformed cases below reuse it with one
// digit cut off, and in the sha256 field, where its length is wrong.
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

struct ReaderRun {
    // Stays -1 when the command could not be started or did not exit normally, so such a run
    // cannot pass for a success.
    int status = -1;
    std::string output;  // standard output and error, each run of white space one space
};

// CMake wraps its messages at spaces; joined again they can be searched.
std::string one_line(const std::string& text) {
    // A run of white space becomes one space and leading white space is dropped, so "a\n   b"
    // becomes "a b". One space may remain at the end, which does not matter for searching.
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    return out;
}

// Gives each test its own directory, runs the real CMake script in it as a separate process, and
// reads back the exit code, the messages and the generated table.
class Pins : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests apart when several test processes
        // run at the same time in the shared temporary directory.
        dir = fs::temp_directory_path() / ("kelo-pins-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the build's reader over `pins` (a file path) into dir/out.inc.
    ReaderRun read(const fs::path& pins) const {
        // The -D definitions must come before -P, or the script would not see them. The closing
        // 2>&1 sends standard error into the pipe as well, because popen captures only standard
        // output and CMake reports errors on the other stream.
        const std::string command = std::string("'") + KELO_CMAKE + "' -DPINS='" + pins.string() +
                                    "' -DOUT='" + (dir / "out.inc").string() + "' -P '" + KELO_SOURCE_DIR +
                                    "/core/catalog/pins.cmake' 2>&1";
        ReaderRun run;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return run;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
        // Comes after reading to the end of the output, since pclose waits for the child and a
        // child blocked on a full pipe would never finish. It returns a wait status, which has to
        // be unpacked to get the exit code.
        const int status = ::pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.output = one_line(run.output);
        return run;
    }
    ReaderRun read_text(const std::string& text) const {
        const fs::path pins = dir / "pins.json";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the reader process opens the file.
        std::ofstream(pins, std::ios::binary) << text;
        return read(pins);
    }
    // Gives an empty string when the file does not exist, so the searches in the tests then fail
    // with nothing to show.
    std::string generated() const {
        std::ifstream in(dir / "out.inc", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path dir;
};

TEST_F(Pins, PinnedValuesBecomeTheTable) {
    // One model has both pins and the other has both left empty. Empty values are accepted and
    // still produce a row, which is how a model is listed before it is pinned.
    const ReaderRun run = read_text(R"({"owner": "kelo-models", "models": {
        "whisper-tiny-q5_k_m": {"revision": ")" +
                                    kRevision + R"(", "sha256": ")" + kDigest + R"("},
        "moonshine-tiny": {"revision": "", "sha256": ""}}})");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string inc = generated();
    EXPECT_NE(inc.find(R"(kPinnedOwner = "kelo-models";)"), std::string::npos) << inc;
    EXPECT_NE(inc.find(R"({"whisper-tiny-q5_k_m", ")" + kRevision + R"(", ")" + kDigest + R"("},)"),
              std::string::npos)
        << inc;
    EXPECT_NE(inc.find(R"({"moonshine-tiny", "", ""},)"), std::string::npos) << inc;
}

// Checks only that the real pin file is accepted and yields an owner line, not which values it
// holds, so changing a pin does not break this test.
TEST_F(Pins, TheShippedFileIsRead) {
    const ReaderRun run = read(fs::path(KELO_SOURCE_DIR) / "core/catalog/pins.json");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(generated().find("kPinnedOwner = "), std::string::npos);
}

// Each case breaks one rule and leaves the rest valid, so the message must name that fault. An
// empty owner is allowed, as the later cases get past it to the models. The pins fail on length
// (39 or 40 digits) or on case (64 capital letters).
TEST_F(Pins, AMalformedFileStopsTheBuildSayingWhy) {
    struct Case {
        std::string text;
        std::string says;
    } cases[] = {
        {"[]", "not a JSON object"},
        {"{\"owner\": \"x\", \"models\": {", "not a JSON object"},
        {R"({"models": {}})", R"("owner" is missing)"},
        {R"({"owner": "a/b", "models": {}})", R"("owner" "a/b" is no account name)"},
        {R"({"owner": "", "models": []})", R"("models" is not an object)"},
        {R"({"owner": "", "models": {"Tiny Model": {"revision": "", "sha256": ""}}})",
         R"("Tiny Model" is no model id)"},
        {R"({"owner": "", "models": {"tiny": {"sha256": ""}}})", R"("tiny" has no "revision")"},
        {R"({"owner": "", "models": {"tiny": {"revision": ""}}})", R"("tiny" has no "sha256")"},
        {R"({"owner": "", "models": {"tiny": {"revision": ")" + kRevision.substr(1) + R"(", "sha256": ""}}})",
         R"(the revision of "tiny" is not 40 lowercase hex digits)"},
        {R"({"owner": "", "models": {"tiny": {"revision": "", "sha256": ")" + std::string(64, 'A') +
             R"("}}})",
         R"(the sha256 of "tiny" is not 64 lowercase hex digits)"},
        {R"({"owner": "", "models": {"tiny": {"revision": "", "sha256": ")" + kRevision + R"("}}})",
         R"(the sha256 of "tiny" is not 64 lowercase hex digits)"},
    };
    for (const auto& c : cases) {
        // Without this, a table written by an earlier case that was wrongly accepted would also
        // fail the existence check of the cases after it.
        fs::remove(dir / "out.inc");
        const ReaderRun run = read_text(c.text);
        EXPECT_NE(run.status, 0) << c.text;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.text << "\n" << run.output;
        // A failed run must leave no table behind, or a later build step could compile with a
        // partial or outdated one.
        EXPECT_FALSE(fs::exists(dir / "out.inc")) << c.text;
    }
}

}  // namespace
