// The socket's listen over the real dictation pipeline: a take from the fake
// microphone, transcribed by a tiny whisper model, answers the waiting client
// with the text the pipeline delivered; a cancelled take and a take without
// speech answer as their own. And the link's parts, each required.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/dictation/lane.h"
#include "app/socket/methods.h"
#include "app/socket/pipeline_link.h"
#include "app/socket/server.h"
#include "engine-adapter/transcribe_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/whisper_fixture.h"
#include "platform/fake/fake_delivery.h"
#include "support/dictation_fixture.h"

namespace kelo {
namespace {

using recorder::SessionState;

// One request on its own connection; the answer parsed, or null when none came.
nlohmann::json ask(const std::filesystem::path& path, const std::string& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return nullptr;
    }
    const std::string line = request + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(out);
}

TEST(SocketPipeline, ListenAnswersWithTheTakeThePipelineDelivered) {
    transcribe_test::TempDir dir;
    transcribe_test::GgufFixture model_file;
    engine_test::WhisperFixtureConfig config;
    config.max_source_positions = 1500;
    engine_test::fill_whisper_fixture(model_file, config);
    auto engine =
        TranscribeEngine::create("tiny-whisper", model_file.write(dir.file("tiny.gguf")), "en", std::nullopt);
    ASSERT_TRUE(engine->model().has_value());

    // A tone with a little noise, so the model hears something.
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 16000.0f) +
                  0.05f * std::sin(static_cast<float>(i * i % 977));
    testing::FakeMicrophone microphone;
    auto vad_owned = std::make_unique<testing::ScriptedVoiceActivity>();
    auto* vad = vad_owned.get();
    for (std::size_t i = 0; i < 4096; ++i) vad->speech.insert(i);
    auto clipboard = std::make_unique<platform::FakeClipboard>();
    platform::FakeClipboard* clipboard_seen = clipboard.get();
    testing::PipelineApp fx(recorder::RecorderPorts{
        microphone.capture(), std::move(vad_owned), engine, std::make_unique<platform::FakeTextInjector>(),
        std::make_unique<platform::FakeFocusProbe>(), std::move(clipboard)});
    ASSERT_TRUE(fx.ok()) << fx.problem;
    AppHandle app = fx.app;
    std::weak_ptr<AppStates> weak = app;
    auto link = socket::make_pipeline_link({app->try_state<dictation::RecorderState>(),
                                            app->try_state<dictation::ListenState>(),
                                            [weak](const recorder::DictationCommand& command) {
                                                if (auto a = weak.lock())
                                                    dictation::dispatch_command(a, command);
                                            }});
    app->manage(link);

    socket::ServerOptions options;
    options.folder = dir.file("data");
    auto server = socket::open_server(app, options);
    ASSERT_TRUE(server) << server.error().message();
    const auto path = (*server)->path();

    auto wait_for = [&](SessionState s) { fx.wait_for(s); };
    // Starts a listen on its own client and waits until its take records.
    nlohmann::json answer;
    std::thread client;
    auto listen = [&] {
        client = std::thread([&] { answer = ask(path, R"({"jsonrpc":"2.0","id":70,"method":"listen"})"); });
        wait_for(SessionState::Recording);
    };
    auto speak = [&] { microphone.speak(tone); };
    const std::string stop =
        R"({"jsonrpc":"2.0","id":71,"method":"trigger_dictation","params":{"mode":"stop"}})";
    const nlohmann::json ok = {{"jsonrpc", "2.0"}, {"id", 71}, {"result", {{"ok", true}}}};

    // A spoken take: the text the pipeline delivered (stashed for the client).
    listen();
    speak();
    EXPECT_EQ(ask(path, stop), ok);
    client.join();
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["id"], 70);
    ASSERT_TRUE(clipboard_seen->contents().has_value()) << "the model heard nothing";
    EXPECT_EQ(answer["result"]["transcript"], *clipboard_seen->contents());
    wait_for(SessionState::Idle);

    // A cancelled take.
    listen();
    EXPECT_EQ(ask(path, R"({"jsonrpc":"2.0","id":72,"method":"cancel"})")["result"],
              (nlohmann::json{{"ok", true}}));
    client.join();
    EXPECT_EQ(answer["error"], (nlohmann::json{{"code", -32001}, {"message", "dictation cancelled"}}))
        << answer.dump();
    wait_for(SessionState::Idle);

    // A take without speech.
    vad->speech.clear();
    listen();
    speak();
    EXPECT_EQ(ask(path, stop), ok);
    client.join();
    EXPECT_EQ(answer["result"], (nlohmann::json{{"transcript", ""}})) << answer.dump();

    wait_for(SessionState::Idle);

    // A listen ended by a stopping server leaves the take running and the slot free for the next one.
    socket::MethodLimits stopped;
    stopped.stopping = std::make_shared<std::atomic<bool>>(true);
    auto gave_up = socket::dispatch({link}, R"({"jsonrpc":"2.0","id":73,"method":"listen"})", stopped);
    ASSERT_TRUE(gave_up.is_error());
    EXPECT_EQ(gave_up.error_body()->message, "listen was interrupted");
    {
        auto& slot = app->state<dictation::ListenState>();
        std::lock_guard lock(slot.mutex);
        EXPECT_FALSE(slot.sender.has_value());
    }
    wait_for(SessionState::Recording);
    EXPECT_EQ(ask(path, R"({"jsonrpc":"2.0","id":74,"method":"cancel"})")["result"],
              (nlohmann::json{{"ok", true}}));
    wait_for(SessionState::Idle);

    (*server)->stop();
}

// The link hands commands to the entry it was given and reads the recorder
// it was given; a link missing one of its parts stops where it is made.
TEST(SocketPipelineDeathTest, TheLinkDrivesItsPartsAndCannotBeMadeWithoutOne) {
    testing::FakeMicrophone microphone;
    auto recorder = std::make_shared<dictation::RecorderState>(recorder::Recorder(recorder::RecorderPorts{
        microphone.capture(), std::make_unique<testing::ScriptedVoiceActivity>(), nullptr,
        std::make_unique<platform::FakeTextInjector>(), std::make_unique<platform::FakeFocusProbe>(),
        std::make_unique<platform::FakeClipboard>()}));
    auto listen = std::make_shared<dictation::ListenState>();
    std::vector<recorder::DictationCommand> sent;
    auto dispatch = [&](const recorder::DictationCommand& command) { sent.push_back(command); };

    auto link = socket::make_pipeline_link({recorder, listen, dispatch});
    link->dispatch(recorder::DictationCommand::Cancel{});
    EXPECT_EQ(sent, (std::vector<recorder::DictationCommand>{recorder::DictationCommand::Cancel{}}));
    EXPECT_EQ(link->snapshot().state, SessionState::Idle);

    const socket::PipelineParts missing[] = {
        {nullptr, listen, dispatch}, {recorder, nullptr, dispatch}, {recorder, listen, nullptr}};
    for (const auto& parts : missing)
        EXPECT_DEATH(socket::make_pipeline_link(parts), "the socket's dictation link needs the recorder");
}

}  // namespace
}  // namespace kelo
