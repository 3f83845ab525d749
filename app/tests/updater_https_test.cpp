// The two update commands against a local HTTPS server with a certificate
// made for the run: an update found and installed into a temporary install
// folder with the engine closed, the socket removed and the restart asked
// for, in that order; a bad signature, bad manifests and unreachable or
// untrusted servers answering their texts and changing nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "app/commands/dispatcher.h"
#include "app/updater/install.h"
#include "app/updater/updater.h"
#include "platform/linux/http/curl_http_client.h"
#include "support/update_fixture.h"

namespace kelo::updater {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;

std::string contents(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, so a missing file and an empty one
    // look the same here.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists files and folders at every depth, relative to `root`. They are sorted because directory
// order is not fixed, so the expected lists must be in sorted order too.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(it->path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The server and its certificate are made once for all tests of the suite, while the install
// folder, the key and the updater state are new for each test.
class UpdateCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps two runs at the same time apart. Remains of an earlier run with the
        // same id are removed first.
        root_ = new fs::path(fs::temp_directory_path() / ("kelo-update-https-" + std::to_string(::getpid())));
        fs::remove_all(*root_);
        fs::create_directories(*root_ / "www");
        server_ = new testing::HttpsServer(*root_ / "www", *root_ / "certs");
    }
    static void TearDownTestSuite() {
        // The server goes before the folder it serves from.
        delete server_;
        fs::remove_all(*root_);
        delete root_;
    }
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so without a server the tests fail here
        // with this text.
        ASSERT_GT(server_->port(), 0) << "the HTTPS server did not start";
        install = *root_ / "opt" / "kelo";
        // Removes the parent, not just the install folder, because an update leaves the old copy
        // beside it and the tests count what the parent holds.
        fs::remove_all(*root_ / "opt");
        testing::write_file(install / ".kelo-install", "");
        testing::write_file(install / "kelo", "old program");
        // Not part of the new archive. After an update it must be gone, which tells replacing the
        // folder from unpacking over it.
        testing::write_file(install / "lib" / "old.so", "old");
        archive = testing::tar_gz({{TarEntry::File, ".kelo-install", ""},
                                   {TarEntry::File, "kelo", "#!/bin/sh\necho new\n", 0755},
                                   {TarEntry::File, "share/notes.txt", "notes"}});
        // The www folder is not emptied between tests: a latest.json from an earlier one stays
        // until publish writes over it.
        testing::write_file(*root_ / "www" / "kelo-0.2.0.tar.gz", archive);
        state.config.endpoint = server_->url("latest.json");
        state.config.pubkey = key.public_setting();
        state.config.current_version = "0.1.1-alpha";
        state.config.target = "linux-x86_64";
        state.config.install_dir = install;
        // The client gets this run's certificate as the one to trust. The test of failing servers
        // swaps in another path to break that trust.
        state.config.http.client = platform::make_curl_client({server_->certificate()});
        // The hooks just note their names, so `steps` shows both the order and, when empty, that
        // an update stopped before touching the running program.
        state.before_restart = [this] { steps.push_back("finish work"); };
        state.close_engine = [this] { steps.push_back("close engine"); };
        state.remove_socket_file = [this] { steps.push_back("remove socket"); };
        // Answers success without replacing the process, so the test goes on and can look at the
        // folders after the restart was asked for.
        state.restart = [this](const fs::path& program) -> Result<void> {
            steps.push_back("restart " + program.string());
            return {};
        };
    }
    void publish(const std::string& manifest, const std::string& name = "latest.json") {
        testing::write_file(*root_ / "www" / name, manifest);
    }
    std::string manifest(const std::string& version, const std::string& signature,
                         const std::string& target = "linux-x86_64", const std::string& extra = "") {
        // Joined as plain text without escaping. `extra` lands right behind the version, so it
        // must start with a comma. The address names the 0.2.0 archive whatever `version` says.
        return R"({"version": ")" + version + "\"" + extra + R"(, "platforms": {")" + target +
               R"(": {"url": ")" + server_->url("kelo-0.2.0.tar.gz") + R"(", "signature": ")" + signature +
               "\"}}}";
    }
    // What SetUp writes into the install folder, in the sorted order that listing gives.
    std::vector<std::string> untouched() const { return {".kelo-install", "kelo", "lib", "lib/old.so"}; }

    // Pointers, because the suite's set-up and tear-down decide when these two are made and
    // destroyed, not the start and end of the program.
    static fs::path* root_;
    static testing::HttpsServer* server_;
    testing::TestKey key;
    fs::path install;
    std::string archive;
    UpdaterState state;
    std::vector<std::string> steps;
};
fs::path* UpdateCommands::root_ = nullptr;
testing::HttpsServer* UpdateCommands::server_ = nullptr;

TEST_F(UpdateCommands, ANewerSignedUpdateIsOfferedAndInstalled) {
    publish(manifest("0.2.0", key.sign(archive), "linux-x86_64",
                     R"(, "notes": "Faster start-up.", "pub_date": "2025-03-01T00:00:00Z")"));
    auto offered = check_for_update(state);
    ASSERT_TRUE(offered) << offered.error();
    // The date is not passed through as written: 2025-03-01T00:00:00Z comes back with a space, an
    // hour of one digit, a fraction and a full offset.
    EXPECT_EQ(*offered, R"({"version":"0.2.0","current_version":"0.1.1-alpha","date":"2025-03-01 0:00:00.0 )"
                        R"(+00:00:00","body":"Faster start-up."})");
    // Checking runs none of the hooks. They belong to installing.
    EXPECT_TRUE(steps.empty());

    auto installed = install_update(state);
    ASSERT_TRUE(installed) << installed.error();
    // The order matters: work ends before the engine closes, and the restart, which would end this
    // program, comes last. Its path is the program in the install folder, by then the new one.
    EXPECT_EQ(steps, (std::vector<std::string>{"finish work", "close engine", "remove socket",
                                               "restart " + (install / "kelo").string()}));
    EXPECT_EQ(listing(install),
              (std::vector<std::string>{".kelo-install", "kelo", "share", "share/notes.txt"}));
    // The old copy waits beside it until the new program has started.
    EXPECT_EQ(listing(previous_copy(install)), untouched());
    // Five entries must then remain under the parent: the install folder itself and the four
    // listed in it above.
    discard_previous_copy(install);
    // Then nothing is left beside the installed copy: no download, no old copy.
    EXPECT_EQ(listing(install.parent_path()).size(), 5u);
}

TEST_F(UpdateCommands, AnUpdateThatCannotStartGivesBackTheCopyThatRan) {
    publish(manifest("0.2.0", key.sign(archive)));
    // Fails at the last step, when the new copy is already in the install folder, so
    // install_update has to undo the exchange.
    state.restart = [this](const fs::path& program) -> Result<void> {
        steps.push_back("restart " + program.string());
        return fail(ErrorKind::unsupported, "Exec format error");
    };
    auto installed = install_update(state);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), ErrorKind::unsupported);
    // The reason given by the restart hook appears in brackets inside the text meant for the user.
    EXPECT_EQ(installed.error().message(),
              "The update could not be started (Exec format error), so kelo kept the version it had. Quit "
              "kelo and start it again.");
    EXPECT_EQ(steps.back(), "restart " + (install / "kelo").string());
    // The copy that ran is back in place, whole, and the update is gone.
    EXPECT_EQ(listing(install), untouched());
    EXPECT_EQ(contents(install / "kelo"), "old program");
    // One for the install folder and four for its contents make 5. A kept copy or a leftover
    // download beside it would raise the number.
    EXPECT_EQ(listing(install.parent_path()).size(), 1u + untouched().size());
    // With nothing kept there is nothing to give back.
    EXPECT_EQ(restore_previous_copy(install).error().kind(), ErrorKind::not_found);
    // The refused restore must leave the installed copy alone.
    EXPECT_EQ(listing(install), untouched());
}

TEST_F(UpdateCommands, WithoutNotesOrDateBothAreNull) {
    // Without `extra` the manifest has neither key, and the answer must still name both, as null.
    publish(manifest("0.2.0", key.sign(archive)));
    EXPECT_EQ(*check_for_update(state),
              R"({"version":"0.2.0","current_version":"0.1.1-alpha","date":null,"body":null})");
}

TEST_F(UpdateCommands, ABadSignatureInstallsNothingAndLeavesTheEngineOpen) {
    // The right key over the wrong bytes. The signature itself is well made, so only comparing it
    // with the downloaded archive can refuse it.
    publish(manifest("0.2.0", key.sign("some other archive")));
    auto installed = install_update(state);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), ErrorKind::corrupt);
    EXPECT_EQ(installed.error().message(),
              "Failed to download and install update: the signature does not match the downloaded archive");
    // The opposite case: the right bytes signed with a key that is not the configured one, which
    // has a text of its own.
    testing::TestKey stranger;
    publish(manifest("0.2.0", stranger.sign(archive)));
    EXPECT_EQ(
        install_update(state).error().message(),
        "Failed to download and install update: the signature was made with another key than the update key");
    // Empty after both attempts, so the signature is checked before work is ended or the engine
    // closed. A bad download must not cost the user the running program.
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(listing(install), untouched());
    EXPECT_EQ(listing(install.parent_path()).size(), 1u + untouched().size());
}

TEST_F(UpdateCommands, NoNewerVersionIsNullAndInstallsNothing) {
    // Equal and older versions, each with a good signature, so the version alone decides. Finding
    // nothing newer is a success with null for the check but a not_found error for the install.
    for (const char* version : {"0.1.1-alpha", "0.1.0", "0.1.1-alpha"}) {
        publish(manifest(version, key.sign(archive)));
        EXPECT_EQ(*check_for_update(state), "null") << version;
        const auto none = install_update(state);
        EXPECT_EQ(none.error().message(), "No update available to install") << version;
        EXPECT_EQ(none.error().kind(), ErrorKind::not_found) << version;
    }
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(listing(install), untouched());
}

TEST_F(UpdateCommands, BadManifestsAndServersAnswerTheirTextsAndChangeNothing) {
    // One way for a manifest or server to fail. Without `published`, latest.json stays as the case
    // before left it, so such a case uses an endpoint that does not read it.
    struct Case {
        const char* name;
        std::string endpoint;
        std::optional<std::string> published;  // at latest.json
        bool trust = true;
        std::string error;  // the answer starts with it
        ErrorKind kind;
    };
    // The two cases about trust publish a good manifest at a server that runs, so the connection
    // alone can make them fail. The plain http case must be refused for its address, with
    // invalid_argument and not the network error of the unreachable one.
    const std::vector<Case> cases = {
        {"not JSON", server_->url("latest.json"), "<html>moved</html>", true,
         "the update manifest is not valid JSON", ErrorKind::corrupt},
        {"platform missing", server_->url("latest.json"),
         manifest("0.2.0", key.sign(archive), "linux-aarch64"), true,
         "the update manifest has no download for linux-x86_64", ErrorKind::not_found},
        {"version not a version", server_->url("latest.json"), manifest("soon", key.sign(archive)), true,
         "the update manifest's version \"soon\" is not a version number", ErrorKind::corrupt},
        {"missing file", server_->url("nothing-here.json"), std::nullopt, true,
         "the update server answered 404 for " + server_->url("nothing-here.json"), ErrorKind::not_found},
        {"unreachable", "https://127.0.0.1:1/latest.json", std::nullopt, true,
         "could not download https://127.0.0.1:1/latest.json: ", ErrorKind::network},
        {"certificate not trusted", server_->url("latest.json"), manifest("0.2.0", key.sign(archive)), false,
         "could not download " + server_->url("latest.json") + ": ", ErrorKind::network},
        {"host name not in the certificate", server_->url("latest.json", "localhost"),
         manifest("0.2.0", key.sign(archive)), true,
         "could not download " + server_->url("latest.json", "localhost") + ": ", ErrorKind::network},
        {"plain http", "http://127.0.0.1:1/latest.json", std::nullopt, true,
         "the update endpoint is not an https address: http://127.0.0.1:1/latest.json",
         ErrorKind::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.published) publish(*c.published);
        state.config.endpoint = c.endpoint;
        // The client is made again for each case, so the one without a trusted certificate does
        // not affect those after it.
        if (c.trust)
            state.config.http.client = platform::make_curl_client({server_->certificate()});
        else
            state.config.http.client = platform::make_curl_client({*root_ / "certs" / "nothing.pem"});
        auto checked = check_for_update(state);
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().message().starts_with(c.error)) << checked.error();
        EXPECT_EQ(checked.error().kind(), c.kind);
        // Installing fetches the manifest itself, so it must fail with the same kind and the same
        // opening text as the check, without the "Failed to download and install update" that
        // archive errors carry.
        auto installed = install_update(state);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().kind(), c.kind);
        EXPECT_TRUE(installed.error().message().starts_with(c.error))
            << installed.error();  // curl's texts carry timings
    }
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(listing(install), untouched());
}

TEST_F(UpdateCommands, DownloadsPastTheirSizeBoundEndAndChangeNothing) {
    const std::string signed_manifest = manifest("0.2.0", key.sign(archive));
    publish(signed_manifest);
    // One byte too few for the archive. The manifest still loads, so the error comes from the
    // archive download and names its address and the bound.
    state.config.max_archive_bytes = archive.size() - 1;
    EXPECT_EQ(install_update(state).error().message(),
              "Failed to download and install update: " + server_->url("kelo-0.2.0.tar.gz") +
                  " is larger than " + std::to_string(archive.size() - 1) + " bytes");
    // The manifest has a bound of its own, in the HTTP settings, and the check already stops at
    // it.
    state.config.http.max_bytes = signed_manifest.size() - 1;
    EXPECT_EQ(check_for_update(state).error().message(), server_->url("latest.json") + " is larger than " +
                                                             std::to_string(signed_manifest.size() - 1) +
                                                             " bytes");
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(listing(install), untouched());
    EXPECT_EQ(listing(install.parent_path()).size(), 1u + untouched().size());

    // At the bound exactly, both go through.
    state.config.max_archive_bytes = archive.size();
    // The bounds are inclusive: a download of exactly that many bytes is accepted, one byte more
    // is not.
    state.config.http.max_bytes = signed_manifest.size();
    ASSERT_TRUE(check_for_update(state));
    auto installed = install_update(state);
    ASSERT_TRUE(installed) << installed.error();
}

TEST_F(UpdateCommands, AProgramNotRunFromAnInstalledCopyCannotUpdate) {
    // Takes away the marker file that SetUp wrote. The folder and the program are still there, so
    // the marker is what makes it an installed copy.
    fs::remove(install / ".kelo-install");
    EXPECT_EQ(
        check_for_update(state).error().message(),
        "kelo is not running from an installed copy, so it cannot update itself (" + install.string() + ")");
    // With no folder known at all, the text leaves out the brackets instead of showing them empty.
    state.config.install_dir.clear();
    const auto refused = install_update(state);
    EXPECT_EQ(refused.error().message(),
              "kelo is not running from an installed copy, so it cannot update itself");
    EXPECT_EQ(refused.error().kind(), ErrorKind::unsupported);
}

TEST_F(UpdateCommands, TheDispatcherAnswersBothCommandsThroughTheRegisteredState) {
    publish(manifest("0.2.0", key.sign(archive)));
    // Runs the task at once on the calling thread. The `call` helper below depends on this: its
    // answer must be there when handle_page_call returns.
    struct Inline final : commands::TaskRunner {
        Result<void> spawn(Task& task) override {
            task();
            return {};
        }
    };
    commands::Dispatcher d(std::make_shared<Inline>());
    route_update_commands(d);
    auto app = std::make_shared<AppStates>();
    auto call = [&](const char* name) {
        std::pair<bool, std::string> answer;
        // The responder writes to the local `answer` by reference, which works because the inline
        // runner finishes before the function returns. A runner with threads would need a wait
        // here.
        d.handle_page_call(commands::CommandCall{name, nlohmann::json::object(), app,
                                                 commands::Responder([&](bool ok, std::string json) {
                                                     answer = {ok, json};
                                                 })});
        return answer;
    };
    // Nothing is registered in `app` yet. The command must answer with an error, a JSON string
    // whose quotes are part of the text, and not read a missing state.
    EXPECT_EQ(
        call("check_for_update"),
        (std::pair<bool, std::string>{false, R"("the update service is not available in this build")"}));
    // Only the configuration is copied and the hooks stay unset, which is enough for a check.
    // Registering it after the routes were set up shows that the state is looked up at each call.
    auto shared = std::make_shared<UpdaterState>();
    shared->config = state.config;
    app->manage(shared);
    EXPECT_EQ(call("check_for_update"),
              (std::pair<bool, std::string>{
                  true, R"({"version":"0.2.0","current_version":"0.1.1-alpha","date":null,"body":null})"}));
}

}  // namespace
}  // namespace kelo::updater
