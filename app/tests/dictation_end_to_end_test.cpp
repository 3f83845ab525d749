// One take through the whole pipeline with the real engine: espeak-ng speech
// from the fake microphone, the Silero detector, a tiny whisper model, the
// text chain, delivery through a recording injector and clipboard, and a
// temporary library.
#include <gtest/gtest.h>
#include <sched.h>

#include "app/dictation/lane.h"
#include "app/library/vault_slot.h"
#include "audio/vad/silero_vad.h"
#include "engine-adapter/transcribe_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/whisper_fixture.h"
#include "platform/fake/fake_delivery.h"
#include "support/dictation_fixture.h"
#include "support/vad_speech.h"
#include "support/vault_dir.h"

namespace kelo {
namespace {

using dictation::ListenReply;
using recorder::DictationCommand;
using recorder::SessionState;

// Keeps this thread, and the threads it starts, on at most two processors:
// the engine sizes its thread pools by them, and a small model's many short
// steps go faster on a few threads than on a busy machine's every core.
void use_two_processors() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof(mine), &mine) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &mine)) continue;
        CPU_SET(cpu, &two);
        ++kept;
    }
    (void)sched_setaffinity(0, sizeof(two), &two);
}

TEST(DictationEndToEnd, ASpokenTakeIsDeliveredReportedAndStored) {
    use_two_processors();
    transcribe_test::TempDir models;
    transcribe_test::GgufFixture model_file;
    engine_test::WhisperFixtureConfig config;
    config.max_source_positions = 1500;  // one 30-second window
    engine_test::fill_whisper_fixture(model_file, config);
    const std::string model_path = model_file.write(models.file("tiny.gguf"));
    auto engine = TranscribeEngine::create("tiny-whisper", model_path, "en", std::nullopt);
    ASSERT_TRUE(engine->model().has_value());

    const auto speech = test_audio::spoken("hello world, this is a dictation test");
    testing::VaultDir library;
    auto slot = library.open_slot();
    testing::FakeMicrophone microphone;
    auto clipboard = std::make_unique<platform::FakeClipboard>();
    platform::FakeClipboard* clipboard_seen = clipboard.get();
    testing::PipelineApp fx(
        recorder::RecorderPorts{microphone.capture(), std::make_unique<SileroVad>(SileroVad::create()),
                                engine, std::make_unique<platform::FakeTextInjector>(),
                                std::make_unique<platform::FakeFocusProbe>(), std::move(clipboard)});
    fx.app->manage(slot);
    ASSERT_TRUE(fx.ok()) << fx.problem;

    // As the socket server's `listen` does it.
    auto listen = testing::park_listen(fx.app);
    dictation::dispatch_command(fx.app, DictationCommand::PushToTalkPress{});
    fx.wait_for(SessionState::Recording);
    // The speech and a little silence.
    std::vector<float> take = speech;
    take.resize(speech.size() + 8000, 0.0f);
    microphone.speak(take);
    dictation::dispatch_command(fx.app, DictationCommand::PushToTalkRelease{false});

    auto reply = listen.recv();
    ASSERT_TRUE(reply.has_value());
    std::string text;
    if (const auto* delivered = std::get_if<ListenReply::Delivered>(&reply->kind)) {
        text = delivered->text;
        EXPECT_EQ(clipboard_seen->contents(), text);  // a listen's take is stashed for its client
    } else {
        ASSERT_TRUE(std::holds_alternative<ListenReply::Silent>(reply->kind)) << "the take failed";
    }
    testing::wait_until([&] { return !fx.events->named("dictation-result").empty(); });
    const auto result = fx.events->named("dictation-result").front().payload;
    EXPECT_EQ(result["outcome"], text.empty() ? "silent" : "stashed");
    EXPECT_EQ(result["text"], text);

    // The take's audio is stored first, its text when it is delivered.
    testing::wait_until([&] {
        const auto entries = testing::VaultDir::entries(*slot);
        return !entries.empty() && entries[0].recording.current_version_id.has_value();
    });
    const auto stored = testing::VaultDir::entries(*slot);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].recording.kind, vault::RecordingKind::Dictation);
    EXPECT_TRUE(stored[0].recording.current_version_id.has_value());
    EXPECT_EQ(stored[0].cleaned_transcript, text);
    EXPECT_EQ(stored[0].model_used, "tiny-whisper");
    EXPECT_GE(stored[0].recording.duration_ms, speech.size() / 16);
    EXPECT_TRUE(std::filesystem::exists(library.root / stored[0].recording.audio_filepath));
}

}  // namespace
}  // namespace kelo
