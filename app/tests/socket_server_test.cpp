// The command-line socket end to end: an independent client (a Python script
// using only its standard library) speaks to a running server composed from
// doubles of the dictation pipeline and the capture controller, a real
// library and real settings; start-up against what it finds at the path.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "app/captures/offers.h"
#include "app/captures/profiles.h"
#include "app/settings/settings_state.h"
#include "app/shell/state_ports.h"
#include "app/socket/listen_slot.h"
#include "app/socket/methods.h"
#include "app/socket/ports.h"
#include "app/socket/server.h"
#include "testing/test_paths.h"
#include "vault/vault.h"

namespace fs = std::filesystem;

namespace kelo::socket {
namespace {

using recorder::DictationCommand;
using recorder::SessionState;

// Scratch folder for one test, removed with everything in it when the object goes out of scope.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp writes the generated name over the X's, so it needs a writable buffer. The short
        // prefix under /tmp also keeps socket paths well within the length limit of a Unix
        // address.
        std::string tmpl = "/tmp/kelo-sock-XXXXXX";
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() {
        // The error_code overload reports failure without throwing, which matters in a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The dictation pipeline as far as the socket sees it: a take starts on a
// press or toggle, ends on a release or toggle with the next scripted text
// (an empty one is a take without speech), and a cancel drops it.
class FakeDictation final : public DictationLink {
public:
    // Works out the state change under mu_ and hands the outcome to the slot afterwards. A command
    // that changes nothing, such as a release or cancel while idle, is still recorded in commands,
    // so tests can check that it arrived.
    void dispatch(const DictationCommand& command) override {
        std::optional<ListenOutcome> outcome;
        {
            std::lock_guard lock(mu_);
            commands.push_back(command);
            const bool idle = state_ == SessionState::Idle;
            // A press always enters this branch, so one that arrives during a take neither ends
            // nor restarts it. A toggle enters only when idle; during a take it falls through to
            // the last branch and ends it.
            if (std::holds_alternative<DictationCommand::PushToTalkPress>(command.kind) ||
                (idle && std::holds_alternative<DictationCommand::Toggle>(command.kind))) {
                if (idle) state_ = SessionState::Recording;
            } else if (!idle && std::holds_alternative<DictationCommand::Cancel>(command.kind)) {
                state_ = SessionState::Idle;
                outcome = ListenOutcome{ListenOutcome::Cancelled{}};
            } else if (!idle) {
                state_ = SessionState::Idle;
                // With no scripted text left, the take counts as silent. A cancel never gets here,
                // so it uses up no text.
                std::string text = texts.empty() ? "" : texts.front();
                if (!texts.empty()) texts.pop_front();
                if (text.empty()) {
                    outcome = ListenOutcome{ListenOutcome::Empty{}};
                } else {
                    // Only a take with speech changes what snapshot() reports as the last text;
                    // silent and cancelled takes leave the earlier one.
                    last_ = text;
                    outcome = ListenOutcome{ListenOutcome::Transcript{text}};
                }
            }
        }
        // Runs after mu_ is released, so a listen woken by the outcome can call snapshot() without
        // waiting for this call to finish.
        if (outcome) slot.complete(std::move(*outcome));
    }
    DictationSnapshot snapshot() override {
        std::lock_guard lock(mu_);
        return {state_, "fixture-model", last_};
    }
    // Returns nullopt when the listen is armed and otherwise the reason for refusing. The idle
    // check and the filling of the slot share one lock, so no take can start between them. Arming
    // starts no take by itself.
    std::optional<ListenRefusal> arm_listen(std::uint64_t ticket, ListenSender sender) override {
        std::lock_guard lock(mu_);
        if (cannot_wait) return ListenRefusal::Unavailable;
        if (state_ != SessionState::Idle) return ListenRefusal::Busy;
        if (!slot.fill(ticket, std::move(sender))) return ListenRefusal::AnotherListen;
        return std::nullopt;
    }
    // The ticket says whose sender to clear: a listen that cleans up late must not remove the
    // sender of a newer one.
    void disarm_listen(std::uint64_t ticket) override { slot.clear(ticket); }

    // Public so that tests can see whether a listen is armed, or take its sender away as a
    // pipeline would.
    ListenSlot slot;
    // One entry is used up by each take that ends without a cancel.
    std::deque<std::string> texts;
    bool cannot_wait = false;                // the pipeline cannot set up a listen's wait
    std::vector<DictationCommand> commands;  // guarded by mu_

private:
    std::mutex mu_;
    SessionState state_ = SessionState::Idle;
    std::optional<std::string> last_;
};

// Keeps at most one running capture and records the profile id of each start in order, so tests
// can see which profile a request resolved to.
class FakeCaptures final : public CaptureControl {
public:
    std::optional<CaptureSnapshot> status() override {
        std::lock_guard lock(mu_);
        if (!running_) return std::nullopt;
        return CaptureSnapshot{*running_, 1500};
    }
    Result<std::optional<std::string>> begin_capture(const CaptureProfile& profile) override {
        std::lock_guard lock(mu_);
        started_profiles.push_back(profile.id);
        // The counter goes up first, so the ids run capture-1, capture-2 and so on, and a later
        // capture never reuses an id.
        running_ = "capture-" + std::to_string(++count_);
        return running_;
    }
    Result<std::string> end_capture() override {
        std::lock_guard lock(mu_);
        if (!running_) return fail(ErrorKind::busy, "Nothing is recording.");
        // The exchange returns the running id and clears it in one step, so a second end without a
        // new begin fails as busy.
        return *std::exchange(running_, std::nullopt);
    }
    std::vector<std::string> started_profiles;

private:
    std::mutex mu_;
    std::optional<std::string> running_;
    int count_ = 0;
};

// The library slot with one open library.
class OpenLibrary final : public VaultAccess {
public:
    explicit OpenLibrary(std::shared_ptr<vault::Vault> v) : vault_(std::move(v)) {}
    Relocation relocation() const override { return Relocation::None; }
    Result<std::shared_ptr<vault::Vault>> require_vault() const override { return vault_; }
    // Calls open at once on the caller's thread and ignores the closed callback, because this
    // library is never closed.
    void with_library(const std::function<void(std::shared_ptr<vault::Vault>)>& open,
                      const std::function<void(const Closed&)>&) override {
        open(vault_);
    }
    void set_retention(const RetentionPolicy&) override {}
    void set_enabled(bool) override {}

private:
    std::shared_ptr<vault::Vault> vault_;
};

// A status of -1 means the client could not be started or did not exit normally.
struct ClientRun {
    int status = -1;
    std::string output;
};

// Runs the Python client to its end and collects what it prints. Each argument is put in single
// quotes so that the double quotes of a JSON request survive the shell; an argument must therefore
// contain no single quote itself.
ClientRun run_client(const std::vector<std::string>& args) {
    std::string command =
        "/usr/bin/python3 '" + std::string(KELO_SOURCE_DIR) + "/app/tests/socket_client.py'";
    for (const auto& a : args) command += " '" + a + "'";
    // Error output joins the normal output, so a Python traceback shows up in the message of a
    // failed expectation.
    command += " 2>&1";
    ClientRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) run.output.append(buf, n);
    // pclose waits for the child and returns a wait status, not an exit code; the exit code can be
    // read from it only after a normal exit.
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

vault::Recording recording(const std::string& id, std::int64_t created_at) {
    vault::Recording r;
    r.id = id;
    r.audio_filepath = "recordings/" + id + ".wav";
    r.created_at = created_at;
    r.duration_ms = 1000;
    return r;
}

// Every version gets a fresh id of its own and points to its recording through recording_id.
vault::TranscriptVersion version(const std::string& id, const std::string& raw, const std::string& cleaned) {
    vault::TranscriptVersion v;
    v.id = vault::new_uuid();
    v.recording_id = id;
    v.created_at = 1;
    v.model_used = "fixture-model";
    v.raw_transcript = raw;
    v.cleaned_transcript = cleaned;
    return v;
}

// The active profile is deliberately not the first in the list, so code that confused the first
// with the active one would give a different answer.
Settings two_profiles() {
    Settings s;
    Profile a;
    a.id = "default";
    a.name = "Default";
    a.model = "tiny";
    Profile b;
    b.id = "notes";
    b.name = "Notes";
    b.model = "base";
    s.profiles = {a, b};
    s.active_profile_id = "notes";
    s.captures.last_profile_id = "no-longer-there";  // the first manual profile is then the default
    return s;
}

class SocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_shared<AppStates>();
        // The doubles are registered under their interface types, not their own, since those are
        // the types the socket code works with.
        app_->manage(std::shared_ptr<DictationLink>(dictation_));
        app_->manage(std::shared_ptr<CaptureControl>(captures_));
        app_->manage(std::make_shared<SettingsState>(settings::LoadResult{two_profiles(), {}, {}, {}}));
        auto library =
            vault::Vault::open(folder_.path() / "library" / "vault.sqlite3", folder_.path() / "library");
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // half-built fixture.
        ASSERT_TRUE(library) << library.error().display();
        const std::string first = "00000000-0000-4000-8000-000000000001";
        const std::string second = "00000000-0000-4000-8000-000000000002";
        // The creation times 1000 and 2000 give the two recordings a definite order, the second
        // being the newer. The audio is 1600 zero samples.
        ASSERT_TRUE((*library)->insert_dictation(recording(first, 1000),
                                                 version(first, "hello there", "Hello there."),
                                                 std::vector<float>(1600, 0.0f)));
        ASSERT_TRUE((*library)->insert_dictation(recording(second, 2000),
                                                 version(second, "hello again", "Hello again."),
                                                 std::vector<float>(1600, 0.0f)));
        app_->manage(std::shared_ptr<VaultAccess>(std::make_shared<OpenLibrary>(*library)));
    }

    // Opens a server in the fixture's data folder, overwriting any folder set in the options;
    // tests that need another folder or expect a failure call open_server themselves. A function
    // that returns a value cannot use ASSERT, so a failure is recorded here and nullptr returned,
    // and the caller has to assert on it.
    std::shared_ptr<SocketServer> start(ServerOptions options = {}) {
        options.folder = folder_.path() / "data";
        auto server = open_server(app_, std::move(options));
        EXPECT_TRUE(server) << server.error().message();
        return server ? *server : nullptr;
    }

    // Declared first and so destroyed last: app_ gives up its hold on the library before the
    // folder underneath is deleted.
    TempFolder folder_;
    AppHandle app_;
    std::shared_ptr<FakeDictation> dictation_ = std::make_shared<FakeDictation>();
    std::shared_ptr<FakeCaptures> captures_ = std::make_shared<FakeCaptures>();
};

TEST_F(SocketServerTest, AnIndependentClientGetsEveryAnswerShapeAndProtocolError) {
    dictation_->texts = {"first take"};
    auto server = start();
    ASSERT_TRUE(server);
    auto run = run_client({server->path().string(), "protocol"});
    EXPECT_EQ(run.status, 0) << run.output;
    // Checked besides the exit status, so a client that ended early without reporting a single
    // check would not pass.
    EXPECT_NE(run.output.find("ok "), std::string::npos) << run.output;
    // The press, the stop by number and the two idle requests reached the pipeline as their commands.
    std::vector<DictationCommand> expected = {
        DictationCommand::Toggle{}, DictationCommand::PushToTalkRelease{false}, DictationCommand::Cancel{},
        DictationCommand::PushToTalkRelease{false}};
    // Compares the whole list in order, so an extra, missing or swapped command fails the test.
    EXPECT_EQ(dictation_->commands, expected);
    EXPECT_EQ(captures_->started_profiles,
              (std::vector<std::string>{"microphone", "microphone-system-audio"}));
    server->stop();
    server->remove_socket_file();
    EXPECT_FALSE(fs::exists(server->path()));
}

TEST_F(SocketServerTest, ListenAnswersWhenItsTakeIsDeliveredCancelledOrSilent) {
    // The first take to finish yields text and the next one silence. The cancelled take uses up
    // neither entry, because a cancel does not touch the queue.
    dictation_->texts = {"listened take", ""};
    auto server = start();
    ASSERT_TRUE(server);
    auto run = run_client({server->path().string(), "listen"});
    EXPECT_EQ(run.status, 0) << run.output;
    // A sender left behind would make the next listen be refused as AnotherListen.
    EXPECT_FALSE(dictation_->slot.occupied());
}

TEST_F(SocketServerTest, TwoHundredConcurrentClientsAreAllAnsweredWhileASilentOneIsDropped) {
    ServerOptions options;
    // Far fewer slots than the 200 clients, so most of them can be answered only after others have
    // finished.
    options.max_connections = 32;
    // Short, so that the silent client gives its slot back quickly instead of holding it for the
    // whole run.
    options.read_limit = std::chrono::milliseconds(300);
    auto server = start(options);
    ASSERT_TRUE(server);
    auto run = run_client({server->path().string(), "load", "200"});
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST_F(SocketServerTest, ClientsOfAnotherUserAreClosedWithoutAnAnswer) {
    ServerOptions options;
    // The client runs as the same user as the test, so allowing only a different uid turns it into
    // a foreign user without needing a second account.
    options.allowed_uid = ::geteuid() + 1;
    auto server = start(options);
    ASSERT_TRUE(server);
    auto run = run_client({server->path().string(), "send", R"({"jsonrpc":"2.0","id":1,"method":"status"})"});
    EXPECT_EQ(run.output, "<no answer>\n");
}

mode_t mode_of(const fs::path& path) {
    // lstat describes a symbolic link itself and not its target, which the link case of
    // WhatIsNotASocketIsNeverDeleted relies on.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode;
}

// A connected client socket, or -1.
int connect_to(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit sun_path together with its terminating zero; paths in the fixture's folder
    // are short enough.
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request line whole.
bool send_line(int fd, const std::string& request) {
    const std::string line = request + "\n";
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
    // could end the whole test program. A partial send counts as failure too.
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

// Everything the server sends until it closes.
std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    // Stops at an orderly close (0) and at an error (-1) alike. It blocks until then, so it suits
    // only connections the server is expected to close.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST_F(SocketServerTest, AtTheConnectionCapTheNextClientWaitsForAFreeSlot) {
    ServerOptions options;
    options.max_connections = 1;
    // Long enough that the read limit cannot free the holder's slot during the test; only the
    // holder's own departure can.
    options.read_limit = std::chrono::minutes(1);
    auto server = start(options);
    ASSERT_TRUE(server);
    int holder = connect_to(server->path());
    ASSERT_GE(holder, 0);
    // Connecting succeeds although the slot is taken, because the kernel queues the connection
    // before the server accepts it.
    int waiting = connect_to(server->path());
    ASSERT_GE(waiting, 0);
    // Sent before the wait below, so the silence that follows comes from the cap and not from a
    // missing request.
    ASSERT_TRUE(send_line(waiting, R"({"jsonrpc":"2.0","id":6,"method":"status"})"));
    // While the first client holds the only slot the second hears nothing.
    pollfd p{waiting, POLLIN, 0};
    // poll returns 0 when its 200 ms pass with nothing to read.
    EXPECT_EQ(::poll(&p, 1, 200), 0);
    // The first one leaves without a request and without an answer; the second is served.
    ::shutdown(holder, SHUT_WR);
    // Only the sending side was shut, so the server sees the end of input while this side can
    // still read and confirm that nothing was sent before the close.
    EXPECT_EQ(read_to_end(holder), "");
    EXPECT_NE(read_to_end(waiting).find(R"("id":6,"result")"), std::string::npos);
    ::close(holder);
    ::close(waiting);
}

TEST_F(SocketServerTest, StoppingTheServerAnswersAWaitingListenBeforeItReturns) {
    ServerOptions options;
    // Longer than the stop waits for connections: a listen still waiting
    // when stop() comes back would show it had not been ended.
    options.read_limit = std::chrono::minutes(1);
    auto server = start(options);
    ASSERT_TRUE(server);
    int client = connect_to(server->path());
    ASSERT_GE(client, 0);
    // The loop below then waits for the take to begin. arm_listen refuses any state but idle, so
    // once the take is recording the listen is already armed and stop() meets one that is really
    // waiting.
    ASSERT_TRUE(send_line(client, R"({"jsonrpc":"2.0","id":8,"method":"listen"})"));
    while (dictation_->snapshot().state != SessionState::Recording) std::this_thread::yield();
    server->stop();
    pollfd p{client, POLLIN, 0};
    // A timeout of 0 does not wait, so the answer must already have been delivered when stop()
    // returned.
    ASSERT_EQ(::poll(&p, 1, 0), 1) << "the listen was still waiting when the server had stopped";
    EXPECT_NE(
        read_to_end(client).find(R"("id":8,"error":{"code":-32603,"message":"listen was interrupted"})"),
        std::string::npos);
    ::close(client);
    EXPECT_FALSE(dictation_->slot.occupied());
}

TEST_F(SocketServerTest, TheShellStartsInTheDataFolderAndRemovesTheSocketAtExit) {
    const fs::path xdg = folder_.path() / "xdg";
    // start_server takes no folder, so the environment has to lead it into the scratch folder and
    // away from the user's real data. The variable applies to the whole process and is unset at
    // the end.
    ASSERT_EQ(::setenv("XDG_DATA_HOME", xdg.c_str(), 1), 0);
    start_server(app_);
    // start_server hands nothing back to the test; the running server is found among the
    // application's states.
    auto server = app_->try_state<SocketServer>();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->path(), xdg / "com.fernwick.kelo" / "kelo.sock");
    EXPECT_TRUE(S_ISSOCK(mode_of(server->path())));
    remove_socket_file(app_);
    EXPECT_FALSE(fs::exists(server->path()));
    ::unsetenv("XDG_DATA_HOME");
}

// A socket file that nobody serves, as a crash leaves it.
void leave_dead_socket(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // bind creates the file and closing the descriptor does not remove it, so connecting to it is
    // refused. A failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST_F(SocketServerTest, StartUpReplacesADeadSocketAndBindsOwnerOnly) {
    const fs::path data = folder_.path() / "data";
    fs::create_directories(data);
    leave_dead_socket(data / "kelo.sock");
    // Confirms the leftover is really there, so the test cannot pass on an empty folder.
    ASSERT_TRUE(S_ISSOCK(mode_of(data / "kelo.sock")));

    auto server = start();
    ASSERT_TRUE(server);
    const mode_t mode = mode_of(server->path());
    EXPECT_TRUE(S_ISSOCK(mode));
    // The mask drops the file type and keeps the permission and special bits: read and write for
    // the owner, nothing for anyone else.
    EXPECT_EQ(mode & 07777, 0600u);
    // Nothing but the socket is left in the folder: the staging folder is gone.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kelo.sock"});
    // An answer proves that the path now leads to the new server and not to the dead file.
    auto run = run_client({server->path().string(), "send", R"({"jsonrpc":"2.0","id":3,"method":"status"})"});
    EXPECT_NE(run.output.find(R"("id":3,"result")"), std::string::npos) << run.output;
}

TEST_F(SocketServerTest, ASecondInstanceLeavesTheLiveSocketToTheFirst) {
    auto first = start();
    ASSERT_TRUE(first);
    ServerOptions options;
    options.folder = folder_.path() / "data";
    // Called directly because start() would record the expected refusal as a failure.
    auto second = open_server(app_, options);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              Error(ErrorKind::busy, "another kelo instance already owns " + first->path().string() +
                                         "; not starting a second socket"));
    // The refused second start must not have disturbed the first server, which still answers at
    // the same path.
    auto run = run_client({first->path().string(), "send", R"({"jsonrpc":"2.0","id":4,"method":"status"})"});
    EXPECT_NE(run.output.find(R"("id":4,"result")"), std::string::npos) << run.output;
}

TEST_F(SocketServerTest, WhatIsNotASocketIsNeverDeleted) {
    const fs::path data = folder_.path() / "data";
    fs::create_directories(data);
    const fs::path path = data / "kelo.sock";
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a regular file", [&] { std::ofstream(path) << "keep me"; }},
        {"a folder", [&] { fs::create_directory(path); }},
        {"a link to a regular file",
         [&] {
             std::ofstream(data / "target") << "keep me";
             fs::create_symlink(data / "target", path);
         }},
    };
    for (const auto& c : cases) {
        c.make();
        // Holds both type and permissions, so the comparison after the attempt would notice a link
        // replaced by a file or a changed mode.
        const auto before = mode_of(path);
        ServerOptions options;
        options.folder = data;
        auto server = open_server(app_, options);
        ASSERT_FALSE(server) << c.what;
        EXPECT_EQ(server.error(),
                  Error(ErrorKind::already_exists,
                        path.string() +
                            " exists and is not a socket; it was left alone; the kelo CLI is unavailable"))
            << c.what;
        EXPECT_EQ(mode_of(path), before) << c.what;
        std::error_code ec;
        // Clears the path for the next case. Removing a link takes the link and not its target,
        // and the target exists only in the last case.
        fs::remove(path, ec);
        fs::remove(data / "target", ec);
    }
}

TEST_F(SocketServerTest, APathLongerThanASocketAddressIsRefusedClearly) {
    // 108 bytes with "/kelo.sock": one more than a socket address holds.
    const fs::path base = folder_.path();
    // The subtraction leaves room for the separator (1) and "/kelo.sock" (10). With a base such as
    // /tmp/kelo-sock-XXXXXX, 21 bytes, the folder name gets 108 - 21 - 1 - 10 = 76 letters, and 21
    // + 1 + 76 + 10 = 108.
    const fs::path data = base / std::string(108 - base.native().size() - 1 - 10, 'd');
    ASSERT_EQ(socket_path(data).native().size(), 108u);
    fs::create_directories(data);
    // A file stands at the long path as well, so the expected error shows that the length is
    // reported ahead of what is found there, and the file has to survive.
    std::ofstream(data / "kelo.sock") << "not a socket";
    ServerOptions options;
    options.folder = data;
    auto server = open_server(app_, options);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(),
              Error(ErrorKind::invalid_argument,
                    "could not bind the kelo socket at " + socket_path(data).string() +
                        ": the path is 108 bytes long and a Unix socket address holds at most 107; "
                        "the CLI is unavailable"));
    EXPECT_TRUE(fs::is_regular_file(data / "kelo.sock"));

    // One byte shorter fits.
    options.folder = base / std::string(108 - base.native().size() - 1 - 10 - 1, 'd');
    ASSERT_EQ(socket_path(options.folder).native().size(), 107u);
    auto fits = open_server(app_, options);
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_TRUE(S_ISSOCK(mode_of((*fits)->path())));
}

TEST_F(SocketServerTest, RemovalTakesOnlyTheSocketThisServerBound) {
    auto server = start();
    ASSERT_TRUE(server);
    server->stop();
    // Another instance replaced the file meanwhile: it stays.
    ASSERT_TRUE(fs::remove(server->path()));
    // Same name and also a socket, but a different file, so the server cannot recognise its own
    // socket by path or type alone.
    leave_dead_socket(server->path());
    server->remove_socket_file();
    EXPECT_TRUE(fs::exists(server->path()));
}

// The listen slot's rules, with a server that stops and a lane that closes
// under a waiting listen.
TEST_F(SocketServerTest, AListenEndsByAStopOrAClosedLaneAndNeverDropsANewerOne) {
    // This test calls dispatch() directly on its own threads, with no server running, so it
    // decides itself when the stop flag changes and when a sender is dropped.
    MethodLimits limits;
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    limits.stopping = stopping;
    const std::string listen = R"({"jsonrpc":"2.0","id":9,"method":"listen"})";
    auto recording = [&] { return dictation_->snapshot().state == SessionState::Recording; };
    const MethodPorts ports{dictation_};
    // A placeholder for the thread to overwrite; it is read only after the join, which makes the
    // access safe from a race.
    ipc::RpcResponse stopped = ipc::RpcResponse::error(std::nullopt, 0, "");
    std::thread waiting([&] { stopped = dispatch(ports, listen, limits); });
    while (!recording()) std::this_thread::yield();
    // Nothing completes the take here, so the flag alone has to end the listen.
    stopping->store(true);
    waiting.join();
    ASSERT_TRUE(stopped.is_error());
    EXPECT_EQ(stopped.error_body()->code, ipc::kInternalError);
    EXPECT_EQ(stopped.error_body()->message, "listen was interrupted");
    EXPECT_FALSE(dictation_->slot.occupied());
    EXPECT_TRUE(recording());                          // the take goes on
    // Needed before the next listen, which arm_listen would refuse as busy during a take. The slot
    // is already empty, so this outcome reaches nobody.
    dictation_->dispatch(DictationCommand::Cancel{});  // end the take the listen started
    stopping->store(false);

    // A listen that cannot wait for its take starts none.
    dictation_->cannot_wait = true;
    // Any command sent by the refused listen would raise this count, even one that left the state
    // idle.
    const std::size_t commands_before = dictation_->commands.size();
    auto unarmed = dispatch(ports, listen, limits);
    ASSERT_TRUE(unarmed.is_error());
    EXPECT_EQ(unarmed.error_body()->message, "listen was interrupted");
    EXPECT_EQ(dictation_->commands.size(), commands_before);
    EXPECT_FALSE(recording());
    dictation_->cannot_wait = false;

    // The lane drops the first listen's sender; a second listen fills the
    // slot before the first one cleans up; the first one's clean-up leaves it.
    ipc::RpcResponse first_answer = ipc::RpcResponse::error(std::nullopt, 0, "");
    std::thread first([&] { first_answer = dispatch(ports, listen, limits); });
    while (!recording()) std::this_thread::yield();
    // Empties the slot without completing it. While taken keeps the sender alive the first listen
    // goes on waiting, yet the slot is free for another.
    auto taken = dictation_->slot.take();  // the pipeline holds the sender a moment
    // Returns the state to idle so that the second listen can arm. The outcome does not reach the
    // first listen, whose sender is no longer in the slot.
    dictation_->dispatch(DictationCommand::Cancel{});
    ipc::RpcResponse second_answer = ipc::RpcResponse::error(std::nullopt, 0, "");
    std::thread second([&] { second_answer = dispatch(ports, listen, limits); });
    while (!recording()) std::this_thread::yield();
    taken.reset();  // the lane closes: the first listen is interrupted
    // Joining first makes sure the first listen has finished its clean-up before the slot is
    // checked; what is still in it belongs to the second.
    first.join();
    ASSERT_TRUE(first_answer.is_error());
    EXPECT_EQ(first_answer.error_body()->code, ipc::kInternalError);
    EXPECT_EQ(first_answer.error_body()->message, "listen was interrupted");
    EXPECT_TRUE(dictation_->slot.occupied());
    dictation_->texts = {"still heard"};
    // Ends the second listen's take; its sender is still in the slot and receives the scripted
    // text.
    dictation_->dispatch(DictationCommand::PushToTalkRelease{false});
    second.join();
    ASSERT_FALSE(second_answer.is_error());
    EXPECT_EQ(*second_answer.result(), (nlohmann::json{{"transcript", "still heard"}}));
}

TEST_F(SocketServerTest, WithoutLibraryOrCaptureControllerTheMethodsStillAnswer) {
    MethodPorts bare{dictation_};
    // Builds a request and returns the serialized answer, so the comparisons cover exact bytes,
    // key order and the final newline. Empty params leave the member out: status gives
    // {"jsonrpc":"2.0","id":1,"method":"status"}.
    auto answer = [&](const std::string& method, const std::string& params) {
        auto r = dispatch(bare, R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"" +
                                    (params.empty() ? "" : ",\"params\":" + params) + "}");
        return *ipc::serialize(r);
    };
    EXPECT_EQ(answer("vault_recent", R"({"limit":5})"), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[]}\n");
    // The library slot is there but the library is off.
    struct Off final : VaultAccess {
        Relocation relocation() const override { return Relocation::None; }
        Result<std::shared_ptr<vault::Vault>> require_vault() const override {
            return fail(ErrorKind::unavailable, "The library is off.");
        }
        void with_library(const std::function<void(std::shared_ptr<vault::Vault>)>&,
                          const std::function<void(const Closed&)>& closed) override {
            closed(Closed{});
        }
        void set_retention(const RetentionPolicy&) override {}
        void set_enabled(bool) override {}
    };
    // Off fails require_vault() and calls closed in with_library(), so either way of asking finds
    // no library, and the search still answers with an empty list instead of an error.
    bare.library = std::make_shared<Off>();
    EXPECT_EQ(answer("vault_search", R"({"query":"hello","limit":5})"),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[]}\n");
    EXPECT_EQ(answer("list_profiles", ""),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"capture\":[],\"transcription\":[]}}\n");
    // No settings means no profiles, and that is the error expected here even though the capture
    // controller is absent too.
    EXPECT_EQ(
        answer("trigger_capture", R"({"mode":"start"})"),
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32003,\"message\":\"there is no capture profile to record (Settings \u2192 Capture profiles)\"}}\n");
    EXPECT_EQ(
        answer("trigger_capture", R"({"mode":"toggle","profile":"x"})"),
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32003,\"message\":\"no capture profile is called 'x'\"}}\n");
    // A stop names no profile, so the answer is about the missing recording instead.
    EXPECT_EQ(
        answer("trigger_capture", R"({"mode":"stop"})"),
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32004,\"message\":\"nothing is recording\"}}\n");
    EXPECT_EQ(
        answer("status", ""),
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"model\":\"fixture-model\",\"protocol_version\":3,\"state\":\"idle\"}}\n");
}

TEST_F(SocketServerTest, ARecordWithoutAProfileTakesTheProfileTheProgramWouldTake) {
    // Gives the profile one source and the same text as id and name. Without the detected flag the
    // trigger keeps its default, which makes it a manual profile.
    auto profile = [](std::string id, bool detected) {
        CaptureProfile p;
        p.id = p.name = std::move(id);
        p.sources = {ProfileSource{}};
        if (detected) p.trigger = DetectedTrigger{};
        return p;
    };
    const std::vector<CaptureProfile> mixed = {profile("calls", true), profile("notes", false),
                                               profile("desk", false)};
    // The last used profile wins if it still exists, even a detected one. Otherwise the first
    // manual one is taken, and failing that the first of all: with "gone" the mixed list skips the
    // detected "calls" and gives "notes", while the detected-only list gives "calls".
    struct Case {
        const char* what;
        std::vector<CaptureProfile> profiles;
        std::optional<std::string> last;
        std::string chosen;
    };
    const Case cases[] = {
        {"never recorded", mixed, std::nullopt, "notes"},
        {"the last one exists", mixed, "desk", "desk"},
        {"the last one is detected", mixed, "calls", "calls"},
        {"the last one was deleted", mixed, "gone", "notes"},
        {"only detected ones", {profile("calls", true), profile("zoom", true)}, "gone", "calls"},
    };
    for (const Case& c : cases) {
        Settings s;
        s.captures.profiles = c.profiles;
        s.captures.last_profile_id = c.last;
        auto settings = std::make_shared<SettingsState>(settings::LoadResult{s, {}, {}, {}});
        MethodPorts ports{dictation_, captures_, nullptr, settings};

        auto listed = dispatch(ports, R"({"jsonrpc":"2.0","id":1,"method":"list_profiles"})");
        ASSERT_TRUE(listed.result()) << c.what;
        // Collects every profile marked as default, so marking two would fail the comparison just
        // as marking none would.
        std::vector<std::string> defaults;
        for (const auto& p : listed.result()->at("capture"))
            if (p.at("is_default").get<bool>()) defaults.push_back(p.at("id").get<std::string>());
        EXPECT_EQ(defaults, std::vector<std::string>{c.chosen}) << c.what;

        auto started = dispatch(
            ports, R"({"jsonrpc":"2.0","id":2,"method":"trigger_capture","params":{"mode":"start"}})");
        ASSERT_TRUE(started.result()) << c.what;
        // captures_ is shared by all cases and its list keeps growing, so only the last entry
        // belongs to this one.
        EXPECT_EQ(captures_->started_profiles.back(), c.chosen) << c.what;
        // Ends the capture so that the next case does not find one already running.
        ASSERT_TRUE(captures_->end_capture());

        // The listing, the start request, this function and the capture offers must all name the
        // same profile.
        EXPECT_EQ(captures::default_capture_profile(settings.get())->id, c.chosen) << c.what;
        EXPECT_EQ(captures::compute_capture_offers(settings.get(), nullptr).default_profile_id, c.chosen)
            << c.what;
    }
}

}  // namespace
}  // namespace kelo::socket
