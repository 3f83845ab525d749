// Push-to-talk through the real X11 shortcut layer on the test X server (see
// platform/tests/support/x11_server.h): holding the chord starts a take of
// the dictation pipeline from the fake microphone, letting go stops it and
// the take is transcribed and delivered; Escape is grabbed only while the
// take runs.
#include <gtest/gtest.h>

#include "app/dictation/lane.h"
#include "app/hotkeys/install.h"
#include "platform/fake/fake_delivery.h"
#include "platform/linux/x11/global_shortcuts.h"
#include "platform/tests/support/x11_server.h"
#include "support/dictation_fixture.h"

namespace kelo {
namespace {

using recorder::SessionState;
using testing::X11TestServer;

// Keys pressed with xdotool reach the shortcut layer, which hands chord events to the UI queue;
// the handler passes them to dictation::on_shortcut, and the test reads the outcome from the
// session state and the recorded events. Nothing queued runs unless this thread drains the queue,
// so each wait does so while it polls. This limit applies to each wait on its own, not to the
// whole test. The handler is set before the chords are installed, so no chord event can come
// without one.
constexpr std::chrono::seconds kPatience{20};

TEST(PushToTalkOnX11, HoldingTheChordRecordsAndLettingGoDelivers) {
    auto& server = X11TestServer::get();
    ASSERT_TRUE(server.ok()) << server.problem();
    auto engine = std::make_shared<testing::ScriptedTranscriber>();
    engine->answer = std::string("held and spoken");
    testing::FakeMicrophone microphone;
    auto vad = std::make_unique<testing::ScriptedVoiceActivity>();
    for (std::size_t i = 0; i < 4096; ++i) vad->speech.insert(i);
    auto injector = std::make_unique<platform::FakeTextInjector>();
    // The injector is moved into the ports below, so this pointer is the way to read what was
    // pasted. It does not own the injector.
    platform::FakeTextInjector* pasted = injector.get();
    std::string layer_problem;
    testing::PipelineApp fx(
        recorder::RecorderPorts{microphone.capture(), std::move(vad), engine, std::move(injector),
                                std::make_unique<platform::FakeFocusProbe>(),
                                std::make_unique<platform::FakeClipboard>()},
        [&](const std::shared_ptr<UiDispatch>& ui) -> std::shared_ptr<platform::GlobalShortcuts> {
            auto layer = platform::X11GlobalShortcuts::start(ui, {server.display()});
            if (!layer) {
                // The factory can only answer null, so the reason is kept outside it for the
                // assertion on fx.ok().
                layer_problem = layer.error().message();
                return nullptr;
            }
            return std::move(*layer);
        });
    ASSERT_TRUE(fx.ok()) << fx.problem << layer_problem;
    // Held weakly, the app is not kept alive by its own shortcut handler, and an event that comes
    // after its end does nothing.
    std::weak_ptr<AppStates> weak = fx.app;
    fx.shortcuts->set_handler([weak](const std::string& chord, platform::ShortcutEvent event) {
        if (auto app = weak.lock()) dictation::on_shortcut(app, chord, event);
    });
    ::testing::internal::CaptureStderr();
    fx.app->manage(shortcuts::install_hotkeys(*fx.shortcuts, Settings::defaults()));
    const std::string installed = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(installed.find("hotkey: registered push-to-talk (release delivers)"), std::string::npos)
        << installed;

    // This thread is the main loop: chord events and the Esc job run here.
    auto main_loop_until = [&](auto done) {
        // The queue is drained before each check, the first included. The deadline is looked at
        // only while the condition is false, so a condition met late still counts.
        const auto end = std::chrono::steady_clock::now() + kPatience;
        for (fx.ui->drain(); !done(); fx.ui->drain()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    auto escape_grabbed = [&] { return fx.shortcuts->is_registered("ESCAPE"); };
    EXPECT_FALSE(escape_grabbed());

    ASSERT_EQ(server.run("xdotool keydown super+ctrl+v"), 0);
    ASSERT_TRUE(main_loop_until([&] { return fx.state() == SessionState::Recording; }));
    // The grab gets a wait of its own, as it may come later than the change of state.
    ASSERT_TRUE(main_loop_until(escape_grabbed));
    const std::vector<float> speech(16000, 0.2f);
    microphone.speak(speech);
    fx.ui->drain();
    EXPECT_EQ(fx.state(), SessionState::Recording);  // still held
    EXPECT_TRUE(fx.events->named("dictation-result").empty());

    ASSERT_EQ(server.run("xdotool keyup v super ctrl"), 0);
    ASSERT_TRUE(main_loop_until([&] { return !fx.events->named("dictation-result").empty(); }));
    const auto result = fx.events->named("dictation-result").front().payload;
    EXPECT_EQ(result["outcome"], "pasted");
    // The pasted text is compared with the event's text, not with the scripted answer, which only
    // has to be contained in it.
    EXPECT_EQ(pasted->pasted(), std::vector<std::string>{result["text"].get<std::string>()});
    EXPECT_NE(result["text"].get<std::string>().find("held and spoken"), std::string::npos) << result.dump();
    ASSERT_EQ(engine->heard.size(), 1u);
    // At least 8000 of the 16000 spoken samples must reach the engine, so a partial loss is
    // accepted but an almost empty take is not.
    EXPECT_GE(engine->heard.front().size(), speech.size() / 2);

    // The take is over: Esc is free for other programs again.
    EXPECT_TRUE(main_loop_until([&] { return fx.state() == SessionState::Idle && !escape_grabbed(); }));
    // Counted again after the return to idle, to catch a second result from the same release.
    EXPECT_EQ(fx.events->named("dictation-result").size(), 1u);
}

}  // namespace
}  // namespace kelo
