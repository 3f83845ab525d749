// Model downloads against a local HTTPS server with scripted answers: resume,
// restarts, the second URL, cancelling, digest checks and the progress
// events.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/models/downloads.h"
#include "app/models/model_download.h"
#include "app/models/model_files.h"
#include "core/util/sha256.h"
#include "platform/fake/fake_http_client.h"
#include "platform/linux/http/curl_http_client.h"
#include "support/log_capture.h"
#include "support/model_host_fixture.h"
#include "testing/test_paths.h"

// POSIX leaves it to the program to declare this. It is passed to posix_spawn so that the Python
// child runs with this process's environment.
extern char** environ;

namespace kelo::models {
namespace {

using kelo::testing::ModelHostFixture;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1 << 20;
// 3.5 MiB, 3670016 bytes: room for three progress steps of at least 1 MiB each, with a tail too
// small for a fourth.
constexpr std::size_t kModelSize = 3 * kMiB + kMiB / 2;

// A xorshift generator with a fixed seed: the same size gives the same bytes on each run, and the
// data does not visibly repeat, so a chunk written at the wrong offset fails the comparison. The
// seed must not be zero, because shifts and xors would then yield zeros for good.
std::string model_bytes(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Takes the top 8 of the 32 bits.
        c = char(x >> 24);
    }
    return out;
}

// The Python server of model_server.py, started once for the suite.
class ModelServer {
public:
    // Writes the model bytes, spawns the script with its standard output on a pipe, and blocks
    // until the first line arrives, which is the port. When the pipe or the spawn fails, or the
    // child exits without printing, port_ stays empty and running() is false; the constructor
    // itself reports nothing.
    ModelServer(const fs::path& dir, const std::string& bytes) : dir_(dir) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the child starts.
        std::ofstream(dir / "served.bin", std::ios::binary) << bytes;
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string script = std::string(KELO_SOURCE_DIR) + "/app/tests/model_server.py";
        // These strings have to be named variables: argv keeps bare pointers into them until
        // posix_spawn returns.
        const std::string cert = ca_file().string(), key = (dir / "key.pem").string();
        const std::string model = (dir / "served.bin").string(), log = log_file().string();
        const char* argv[] = {"/usr/bin/python3", script.c_str(), cert.c_str(), key.c_str(),
                              model.c_str(),      log.c_str(),    nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, the pipe's write end becomes standard output, and the read end, which
        // belongs to the parent, is closed.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // posix_spawn returns an error number rather than setting -1 itself, and leaves the pid
        // unspecified on failure. The destructor relies on -1 here to send no signal.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // Read one byte at a time up to the newline. The parent has already closed its own write
        // end, so a child that dies before printing ends the loop with end of file instead of
        // blocking the suite.
        std::string line;
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        port_ = line;
    }
    // Waits after the signal, so the child is reaped and has stopped using the folder by the time
    // the suite deletes it.
    ~ModelServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool running() const { return pid_ > 0 && !port_.empty(); }
    // The mode is the first path segment; with it a test picks the scripted answer, and the same
    // word comes back in the request log.
    std::string url(const std::string& mode) const {
        return "https://127.0.0.1:" + port_ + "/" + mode + "/model.bin";
    }
    fs::path ca_file() const { return dir_ / "cert.pem"; }
    fs::path log_file() const { return dir_ / "requests.log"; }
    // "<mode> <Range or ->" per request since the last call.
    std::vector<std::string> take_requests() const {
        // Reads the log and then truncates it, so calling this twice in a row gives an empty
        // second list. Tests also call it just to forget earlier requests.
        std::vector<std::string> out;
        std::ifstream in(log_file());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        std::ofstream(log_file(), std::ios::trunc);
        return out;
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    std::string port_;
};

// One model-progress event, decoded from its JSON; error is empty when the payload has no such
// key.
struct Progress {
    std::string phase;
    std::uint64_t downloaded;
    std::string error;
};

// The bytes, the folder and the server are shared by the suite, since starting Python and hashing
// megabytes is slow; the host and the catalog entry are new for each test. Tests choose answers
// with use(), download with run(), and then compare progress(), the files and the server's log.
class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bytes_ = new std::string(model_bytes(kModelSize));
        // The folder has to exist before the server writes into it, and teardown goes the other
        // way: the process is stopped first, then its folder is removed.
        server_dir_ = new transcribe_test::TempDir();
        server_ = new ModelServer(server_dir_->path(), *bytes_);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete server_dir_;
        delete bytes_;
    }

    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so a server that did not start
        // is reported once per test instead of as a string of odd download errors.
        ASSERT_TRUE(server_->running());
        // The server outlives single tests, so requests left over from the previous one are
        // dropped.
        server_->take_requests();
        entry = catalog::make_entry({"gamma",
                                     "Gamma",
                                     catalog::ModelFamily::whisper,
                                     {},
                                     1,
                                     kModelSize,
                                     "g.gguf",
                                     "g-gguf",
                                     "0123456789abcdef0123456789abcdef01234567",
                                     ""},
                                    {"hub.test", "mirror.test", "kelo-models"});
        // Computed from the bytes the server was given, so an honest answer passes verification. A
        // download without a digest is refused before any request.
        entry.sha256 = sha256_hex(*bytes_);
        // The client gets the server's own certificate as its trust anchor; with the system store
        // alone the connection fails, as FailuresBeforeAnyTransfer shows.
        fx.host.http = platform::make_curl_client({server_->ca_file(), true});
    }

    // Replaces the entry's URLs; their order is the order in which the download tries them.
    void use(const std::vector<std::string>& modes) {
        entry.urls.clear();
        for (const auto& m : modes) entry.urls.push_back(server_->url(m));
    }

    // Runs one download on this thread, as its worker would.
    void run() {
        auto flag = fx.host.downloads->begin(entry.id);
        ASSERT_TRUE(flag);
        download_body(fx.host, entry, *flag);
        // The body is expected to take its own id out of the registry, also after an error. If it
        // stayed, the next begin() for this id would be refused and a second run() in the same
        // test would fail.
        EXPECT_FALSE(fx.host.downloads->contains(entry.id));
    }

    // Decodes the events recorded since the last clear(), in the order sent, and skips the
    // model-changed notices between them.
    std::vector<Progress> progress() const {
        std::vector<Progress> out;
        for (const auto& e : fx.events->events()) {
            if (e.name != "model-progress") continue;
            const auto j = nlohmann::json::parse(e.payload);
            out.push_back({j["phase"], j["downloaded"], j.value("error", "")});
        }
        return out;
    }

    fs::path part() const { return fx.folder("gamma") / "model.bin.part"; }
    // A missing file counts as 0, so the tables can write "nothing left" as 0.
    std::uint64_t part_size() const { return fs::exists(part()) ? fs::file_size(part()) : 0; }
    // Compares the full contents, not just the size, so a file patched together from wrong pieces
    // does not pass.
    bool installed_exactly() const { return fx.read("gamma", "model.bin") == *bytes_; }

    static std::string* bytes_;
    static transcribe_test::TempDir* server_dir_;
    static ModelServer* server_;

    ModelHostFixture fx;
    catalog::CatalogEntry entry;
};

std::string* Download::bytes_ = nullptr;
transcribe_test::TempDir* Download::server_dir_ = nullptr;
ModelServer* Download::server_ = nullptr;

TEST_F(Download, AFreshDownloadReportsAtLeastEveryMebibyte) {
    // The second URL would fail, and the request list below would show it if it were tried
    // although the first one succeeded.
    use({"ok", "fail503"});
    run();
    EXPECT_TRUE(installed_exactly());
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(server_->take_requests(), std::vector<std::string>{"ok -"});

    const auto p = progress();
    // One event at 0, three steps while downloading, then verifying and installed.
    ASSERT_EQ(p.size(), 6u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i].phase, "downloading");
    EXPECT_EQ(p[0].downloaded, 0u);
    for (int i = 1; i < 4; ++i) {
        // A step is reported with the first chunk that brings it to 1 MiB, so it may overshoot,
        // here by less than 64 KiB. Three steps thus end between 3145728 and 3342336 bytes, and
        // the rest, at most 524288 bytes, is too short for another event.
        EXPECT_GE(p[i].downloaded - p[i - 1].downloaded, kMiB);
        EXPECT_LT(p[i].downloaded - p[i - 1].downloaded, kMiB + 65'536);
    }
    EXPECT_EQ(p[4].phase, "verifying");
    EXPECT_EQ(p[4].downloaded, kModelSize);
    EXPECT_EQ(p[5].phase, "installed");
    EXPECT_EQ(p[5].downloaded, kModelSize);
    // after_install's notice (not the active model), then the worker's own.
    const auto names = fx.events->names();
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"model-changed", "model-changed"}));
}

// What is on disk before a download starts.
enum class Partial { none, prefix, garbage, whole, too_long, link };

TEST_F(Download, EachAnswerOfTheServers) {
    // The message ends with the digest that was found, which the table leaves open by ending the
    // expected text in "*".
    const std::string mismatch_head = "checksum mismatch (expected " + entry.sha256 + ", got ";
    const struct Case {
        const char* name;
        std::vector<std::string> modes;
        Partial partial;
        std::string phase;  // the last progress event
        std::string error;  // its error, or the error's beginning when it ends in "*"
        // The exact list in order, so it also proves what was not asked: after "wrong -" the
        // working "ok" URL stays untouched, because a digest mismatch ends the download, while an
        // HTTP failure moves on to the next URL.
        std::vector<std::string> requests;
        bool installed;
        // Bytes of the partial file afterwards. A failed digest leaves 0, since the file is
        // discarded; a body that breaks off halfway leaves its 1835008 bytes for a later resume.
        std::uint64_t part_left;
    } cases[] = {
        {"hub busy, mirror serves",
         {"fail503", "ok"},
         Partial::none,
         "installed",
         "",
         {"fail503 -", "ok -"},
         true,
         0},
        {"both fail: the mirror's error",
         {"fail503", "nothing-here"},
         Partial::none,
         "error",
         "download endpoint returned HTTP 404",
         {"fail503 -", "nothing-here -"},
         false,
         0},
        {"resume with a range", {"ok"}, Partial::prefix, "installed", "", {"ok bytes=1048576-"}, true, 0},
        {"a 200 to a range starts over",
         {"norange"},
         Partial::garbage,
         "installed",
         "",
         {"norange bytes=1048576-"},
         true,
         0},
        {"a 206 from elsewhere starts over",
         {"badrange"},
         Partial::garbage,
         "installed",
         "",
         {"badrange bytes=1048576-", "badrange -"},
         true,
         0},
        {"416 verifies the partial file as it is",
         {"r416", "ok"},
         Partial::prefix,
         "error",
         mismatch_head + "*",
         {"r416 bytes=1048576-"},
         false,
         0},
        {"a 416 to a request without a range is a failure",
         {"a416", "ok"},
         Partial::none,
         "installed",
         "",
         {"a416 -", "ok -"},
         true,
         0},
        {"a complete partial file needs no request",
         {"fail503"},
         Partial::whole,
         "installed",
         "",
         {},
         true,
         0},
        {"a partial file too long is dropped", {"ok"}, Partial::too_long, "installed", "", {"ok -"}, true, 0},
        {"a link in its place is dropped, never written through",
         {"ok"},
         Partial::link,
         "installed",
         "",
         {"ok -"},
         true,
         0},
        {"a slow body", {"slow"}, Partial::none, "installed", "", {"slow -"}, true, 0},
        {"a body past the size is cut off", {"long"}, Partial::none, "installed", "", {"long -"}, true, 0},
        {"a redirect is followed",
         {"redirect"},
         Partial::none,
         "installed",
         "",
         {"redirect -", "ok -"},
         true,
         0},
        {"a wrong file is discarded; no other URL",
         {"wrong", "ok"},
         Partial::none,
         "error",
         mismatch_head + "*",
         {"wrong -"},
         false,
         0},
        {"a short body keeps what came",
         {"short"},
         Partial::none,
         "error",
         "read from the download endpoint: *",
         {"short -"},
         false,
         kModelSize / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, and a model.bin left by the previous case would make a
        // failed download look installed.
        fs::remove_all(fx.folder("gamma"));
        fx.events->clear();
        const std::string& b = *bytes_;
        switch (c.partial) {
            case Partial::none:
                break;
            case Partial::prefix:
                // 1 MiB of the right bytes: the request must ask for "bytes=1048576-", and the
                // file verifies only if the rest is appended at that offset.
                fx.write("gamma", "model.bin.part", b.substr(0, kMiB));
                break;
            case Partial::garbage:
                // As long as the good prefix but wrong in content. The digest can match only if
                // these bytes are thrown away, so an installed model proves the restart from zero.
                fx.write("gamma", "model.bin.part", std::string(kMiB, 'x'));
                break;
            case Partial::whole:
                // Already at full size, so it goes straight to verification. The only URL answers
                // 503, which shows that no request was needed.
                fx.write("gamma", "model.bin.part", b);
                break;
            case Partial::too_long:
                // 3670017 bytes, one more than the model: it cannot be a prefix, so the request
                // goes out without a range.
                fx.write("gamma", "model.bin.part", b + "x");
                break;
            case Partial::link:
                fs::create_directories(fx.folder("gamma"));
                // The target holds a valid 1 MiB prefix on purpose. Were the link followed, the
                // request would carry a range and the target would grow; the expected request is
                // "ok -".
                fs::create_symlink(fx.write("elsewhere", "keep.bin", b.substr(0, kMiB)), part());
                break;
        }
        use(c.modes);
        run();
        const auto p = progress();
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p.back().phase, c.phase);
        // With a closing "*" only the text before it is compared; otherwise the whole error must
        // match, which for an installed model means no error.
        if (c.error.ends_with("*"))
            EXPECT_EQ(p.back().error.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1));
        else
            EXPECT_EQ(p.back().error, c.error);
        // Taking the requests also empties the log for the next case.
        EXPECT_EQ(server_->take_requests(), c.requests);
        EXPECT_EQ(installed_exactly(), c.installed);
        EXPECT_EQ(part_size(), c.part_left);
        // Sent on failure as well as success, so that listeners refresh in both cases.
        EXPECT_EQ(fx.events->names().back(), "model-changed");
    }
    // Checked after the whole table: neither the download through the link nor the cleanup of the
    // folder changed the link's target.
    EXPECT_EQ(fx.read("elsewhere", "keep.bin"), bytes_->substr(0, kMiB));
}

TEST_F(Download, AnInterruptedTransferResumesWhereItStopped) {
    // This answer breaks off after half the body, 1835008 of 3670016 bytes.
    use({"short"});
    run();
    const std::uint64_t kept = part_size();
    ASSERT_EQ(kept, kModelSize / 2);
    EXPECT_EQ(fx.read("gamma", "model.bin.part"), bytes_->substr(0, kept));

    // Without this, front() below would be the first run's event at 0 rather than the resumed
    // run's.
    fx.events->clear();
    use({"ok"});
    run();
    EXPECT_TRUE(installed_exactly());
    // The log was not taken between the runs, so both requests are here; the second starts at the
    // first byte that is missing, "bytes=1835008-".
    EXPECT_EQ(server_->take_requests(),
              (std::vector<std::string>{"short -", "ok bytes=" + std::to_string(kept) + "-"}));
    EXPECT_EQ(progress().front().downloaded, kept);  // the first event starts at the resume offset
}

TEST_F(Download, CancellingKeepsThePartialFileForLater) {
    use({"trickle"});
    // Registered on this thread before the worker starts, so the cancel() below cannot come before
    // the id is known.
    auto flag = fx.host.downloads->begin(entry.id);
    ASSERT_TRUE(flag);
    std::thread worker([&] { download_body(fx.host, entry, *flag); });
    // Bounds the wait in case the progress never reaches 1 MiB. The loop then simply ends, and the
    // worker is still cancelled and joined.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto past_a_mebibyte = [&] {
        for (const auto& p : progress())
            if (p.phase == "downloading" && p.downloaded >= kMiB) return true;
        return false;
    };
    while (!past_a_mebibyte() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // True only while the id is registered, so this also fails if the download ended before it
    // could be cancelled. It is an EXPECT because an early return would destroy a joinable thread,
    // which terminates the program.
    EXPECT_TRUE(fx.host.downloads->cancel(entry.id));
    // The worker uses entry and flag by reference, and its last events and writes are complete
    // only after the join.
    worker.join();

    const auto p = progress();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back().phase, "cancelled");
    // The reported count must equal the bytes on disk, because the next download takes its offset
    // from the file.
    EXPECT_EQ(p.back().downloaded, part_size());
    EXPECT_GE(part_size(), kMiB);
    EXPECT_LT(part_size(), kModelSize);
    EXPECT_FALSE(fx.host.downloads->contains(entry.id));
    EXPECT_EQ(fx.events->names().back(), "model-changed");
    EXPECT_FALSE(fs::exists(fx.folder("gamma") / "model.bin"));

    const std::uint64_t kept = part_size();
    // Drops the cancelled transfer's request, so the list below holds the resumed one alone.
    server_->take_requests();
    use({"ok"});
    run();
    EXPECT_TRUE(installed_exactly());
    EXPECT_EQ(server_->take_requests(), std::vector<std::string>{"ok bytes=" + std::to_string(kept) + "-"});
}

// The download fetches through the host's client alone, mirror after mirror;
// a host without one fetches nothing.
TEST_F(Download, GoesThroughTheHostsClient) {
    // With no client the run still ends in an ordinary error event and creates no partial file.
    fx.host.http = nullptr;
    entry.urls = {"https://a.test/g.gguf", "https://b.test/g.gguf"};
    run();
    ASSERT_FALSE(progress().empty());
    EXPECT_EQ(progress().back().error, "no HTTP client to download with");
    EXPECT_FALSE(fs::exists(part()));

    auto fake = std::make_shared<platform::FakeHttpClient>();
    fx.host.http = fake;
    fake->refuse(entry.urls[0], 503);
    fake->serve(entry.urls[1], *bytes_);
    run();
    EXPECT_TRUE(installed_exactly());
    // The empty optional means no resume offset: the refused first URL left nothing behind to
    // continue from.
    EXPECT_EQ(fake->requests(), (std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
                                    {entry.urls[0], std::nullopt}, {entry.urls[1], std::nullopt}}));
    // The real server saw nothing, so no request went around the host's client.
    EXPECT_TRUE(server_->take_requests().empty());
}

TEST_F(Download, FailuresBeforeAnyTransfer) {
    kelo::testing::LogCapture logs;
    // Certificates are checked: the system's trust store does not know the
    // test server's.
    fx.host.http = platform::make_curl_client({std::nullopt, true});
    use({"ok"});
    run();
    auto p = progress();
    // A single event, the error: a connection that fails before the body begins reports no
    // downloading phase.
    ASSERT_EQ(p.size(), 1u);
    // 41 is the length of the expected text including its last space; what follows comes from the
    // HTTP client and is checked for one word only.
    EXPECT_EQ(p[0].error.substr(0, 41), "request to the download endpoint failed: ");
    EXPECT_NE(p[0].error.find("certificate"), std::string::npos) << p[0].error;
    EXPECT_FALSE(fs::exists(part()));

    const struct {
        // The digest case has to stay last: use() restores the URLs for each case, but nothing
        // puts a cleared digest back.
        const char* name;
        std::function<void(catalog::CatalogEntry&)> change;
        std::string error;
    } cases[] = {
        {"no URL", [](catalog::CatalogEntry& e) { e.urls.clear(); }, "no download mirrors configured"},
        {"no digest", [](catalog::CatalogEntry& e) { e.sha256.clear(); },
         "this build of kelo has no checksum for Gamma, so it cannot verify the model's file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx.events->clear();
        use({"ok"});
        // After use(), which would otherwise fill in the URLs that the first case clears.
        c.change(entry);
        run();
        p = progress();
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].phase, "error");
        EXPECT_EQ(p[0].error, c.error);
    }
    // Covers the certificate failure too: the TLS handshake fails before an HTTP request is sent,
    // so the server has nothing to log.
    EXPECT_TRUE(server_->take_requests().empty());
    bool logged = false;
    // The log line names the model by its id, while the checksum error shown to the user has its
    // label, "Gamma".
    for (const auto& line : logs.messages())
        logged = logged || line == "model download 'gamma' failed: no download mirrors configured";
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace kelo::models
