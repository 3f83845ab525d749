// A capture that never stops: records the fake microphone (440 Hz) and a
// 1 kHz stereo tone as lossless system audio into the library at argv[1],
// prints "recording <id>" once both run, and waits to be killed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/captures/start.h"
#include "support/capture_fixture.h"

using namespace kelo;

// Wires the app state by hand: the vault slot and the settings go in first, the capture state with
// its fake sources next, and the capture starts last, once all of them are in place. The id line
// is printed only after begin_capture has succeeded, so a failed start leaves stdout empty. A
// wrong argument count exits with 2 and a failed start with 1; after that the process has no
// normal end.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <library folder>\n", argv[0]);
        return 2;
    }
    auto app = std::make_shared<AppStates>();
    auto slot = std::make_shared<library::VaultSlot>(argv[1], RetentionPolicy{});
    slot->open(true);
    library::register_vault_slot(app, slot);
    settings::LoadResult loaded;
    loaded.settings = Settings::defaults();
    app->manage(std::make_shared<SettingsState>(std::move(loaded)));

    auto devices = std::make_shared<platform::FakeAudioDevices>();
    const auto mic = devices->add_device(platform::fake_microphone(
        "Desk Mic", {48000, 1, platform::SampleFormat::F32}, platform::fake_sine(440, {0.5f})));
    devices->set_default_input(mic);
    auto sources = std::make_shared<captures::DeviceSources>(devices);
    sources->system_capabilities = [] {
        capture_model::SourceCapabilities c;
        c.system_output = true;
        c.exclude_self = true;
        return c;
    };
    // The tone follows the request: it takes the channel count asked for and moves the sinks into
    // the new source.
    sources->make_system_audio =
        [](captures::SystemAudioRequest r) -> std::unique_ptr<capture_model::TrackSource> {
        return std::make_unique<testing::ToneSource>(1000.0, 0.5f, r.channels, std::move(r.sinks));
    };
    app->manage(std::make_shared<captures::CaptureState>(sources));
    testing::MicPump pump(devices, mic);

    auto profile = testing::capture_profile(
        "both", {testing::mic_source(), testing::system_source(ArchiveQuality::Lossless)});
    auto started = captures::begin_capture(app, true, std::nullopt, profile);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().message().c_str());
        return 1;
    }
    std::printf("recording %s\n", started->id->c_str());
    // Output to a pipe is held in a buffer, and a killed process never flushes it, so the id would
    // be lost to the reader.
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
