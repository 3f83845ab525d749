// One take through the whole pipeline with the real engine: espeak-ng speech
// from the fake microphone, the Silero detector, a tiny whisper model, the
// text chain, delivery through a recording injector and clipboard, and a
// temporary library.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>

#include "app/dictation/install.h"
#include "app/dictation/lane.h"
#include "app/dictation/pill.h"
#include "app/library/vault_slot.h"
#include "audio/capture/mic_capture.h"
#include "audio/vad/silero_vad.h"
#include "engine-adapter/transcribe_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/whisper_fixture.h"
#include "platform/fake/fake_audio_devices.h"
#include "platform/fake/fake_delivery.h"
#include "support/dictation_fixture.h"
#include "support/vad_speech.h"
#include "support/vault_dir.h"

namespace kelo {
namespace {

using dictation::ListenReply;
using recorder::DictationCommand;
using recorder::SessionState;

// Counts the capture worker's passes while it records.
class LevelCount final : public audio::LevelSink {
public:
    void on_take_start() override {}
    void on_peak(float) override {}
    void on_level(const audio::LevelFrame&) override { ++passes_; }
    std::size_t count() const { return passes_.load(); }

private:
    std::atomic<std::size_t> passes_{0};
};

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

    auto devices = std::make_shared<platform::FakeAudioDevices>();
    const auto speech = test_audio::spoken("hello world, this is a dictation test");
    const auto mic = devices->add_device(platform::fake_microphone(
        "Test Mic", {16000, 1, platform::SampleFormat::F32}, platform::fake_samples(speech, 1)));
    devices->set_default_input(mic);
    audio::MicCaptureConfig capture_config;
    capture_config.devices = devices;
    auto levels = std::make_shared<LevelCount>();
    capture_config.level_sink = levels;

    auto injector = std::make_unique<platform::FakeTextInjector>();
    auto clipboard = std::make_unique<platform::FakeClipboard>();
    platform::FakeClipboard* clipboard_seen = clipboard.get();
    recorder::RecorderPorts ports{std::make_unique<audio::MicCapture>(std::move(capture_config)),
                                  std::make_unique<SileroVad>(SileroVad::create()),
                                  engine,
                                  std::move(injector),
                                  std::make_unique<platform::FakeFocusProbe>(),
                                  std::move(clipboard)};

    AppHandle app = std::make_shared<AppStates>();
    app->manage(std::make_shared<dictation::RecorderState>(recorder::Recorder(std::move(ports))));
    auto ui = std::make_shared<QueuedUiDispatch>();
    app->manage(std::shared_ptr<UiDispatch>(ui));
    app->manage(
        std::shared_ptr<platform::GlobalShortcuts>(std::make_shared<platform::FakeGlobalShortcuts>()));
    auto events = std::make_shared<testing::RecordingEventSink>();
    app->manage(std::shared_ptr<dictation::EventSink>(events));
    auto windows = std::make_shared<testing::FakeWindowHost>();
    windows->windows["main"].visible = true;
    dictation::PillParts pill;
    pill.events = events;
    pill.windows = windows;
    pill.ui = ui;
    app->manage(std::make_shared<dictation::Pill>(std::move(pill)));
    testing::VaultDir library;
    auto slot = library.open_slot();
    app->manage(slot);
    auto started = dictation::start_workers(app);
    ASSERT_TRUE(started.has_value()) << started.error();
    // However the test ends, the workers end with it.
    struct Workers {
        AppHandle app;
        dictation::DictationThreads threads;
        std::shared_ptr<QueuedUiDispatch> ui;
        ~Workers() {
            dictation::close_lane(app);
            threads.join();
            ui->close();  // its jobs hold the application
        }
    } workers{app, std::move(*started), ui};

    // As the socket server's `listen` does it.
    auto listen = testing::park_listen(app);
    dictation::dispatch_command(app, DictationCommand::PushToTalkPress{});
    auto& rec = app->state<dictation::RecorderState>();
    testing::wait_until([&] {
        std::lock_guard lock(rec.mutex);
        return rec.recorder.state() == SessionState::Recording;
    });
    // The speech and a little silence, a slice at a time: each slice waits for
    // a pass of the capture's worker, as a real device's pace would.
    std::vector<float> take = speech;
    take.resize(speech.size() + 8000, 0.0f);
    devices->set_signal(mic, platform::fake_samples(take, 1));
    for (std::size_t done = 0; done < take.size(); done += 4800) {
        const std::size_t seen = levels->count();
        devices->pump(mic, std::min<std::size_t>(4800, take.size() - done), 480);
        testing::wait_until([&] { return levels->count() >= seen + 2; });
    }
    dictation::dispatch_command(app, DictationCommand::PushToTalkRelease{false});

    auto reply = listen.recv();
    ASSERT_TRUE(reply.has_value());
    std::string text;
    if (const auto* delivered = std::get_if<ListenReply::Delivered>(&reply->kind)) {
        text = delivered->text;
        EXPECT_EQ(clipboard_seen->contents(), text);  // a listen's take is stashed for its client
    } else {
        ASSERT_TRUE(std::holds_alternative<ListenReply::Silent>(reply->kind)) << "the take failed";
    }
    testing::wait_until([&] { return !events->named("dictation-result").empty(); });
    const auto result = events->named("dictation-result").front().payload;
    EXPECT_EQ(result["outcome"], text.empty() ? "silent" : "stashed");
    EXPECT_EQ(result["text"], text);

    testing::wait_until([&] { return !testing::VaultDir::entries(*slot).empty(); });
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
