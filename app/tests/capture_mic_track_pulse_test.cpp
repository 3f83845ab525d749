// A capture microphone track recorded for real: the default source of the
// test services' private PulseAudio server (a 441 Hz tone at half scale on
// the left of a 44.1 kHz stereo stream) into the library's Ogg Opus writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audio/capture/mic_track.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/tests/support/pulse_server.h"
#include "vault/tracks.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using kelo::testing::PulseTestServer;
namespace fs = std::filesystem;

TEST(CaptureMicTrackPulse, ThreeSecondsOfTheTestToneBecomeAValidOpusTrack) {
    auto& server = PulseTestServer::get();
    ASSERT_TRUE(server.ok()) << server.problem();
    const fs::path dir = fs::temp_directory_path() / ("kelo-mic-track-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "microphone.ogg";

    audio::MicTrackConfig config;
    config.devices = std::make_shared<platform::PulseAudioDevices>(
        platform::PulseAudioOptions{server.address(), 3000ms, "kelo-test"});
    audio::MicTrack track(std::move(config));
    auto file = vault::open_track_file(path);
    ASSERT_TRUE(file) << file.error().display();
    auto format = track.start(
        std::make_unique<vault::OpusTrackWriter>(*file, path, vault::TrackEncoding::lossy(32000), false));
    ASSERT_TRUE(format) << format.error().display();
    EXPECT_EQ(*format, (capture_model::TrackFormat{44100, 1}));
    std::this_thread::sleep_for(3s);
    auto report = track.stop();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(report->heard_audio);
    EXPECT_FALSE(report->rate_diverged);
    EXPECT_NEAR(static_cast<double>(report->duration_ms), 3000.0, 300.0);
    // The source's count and the file agree; a busy machine may stop the
    // track a little late, which both then show.
    EXPECT_NEAR(static_cast<double>(report->frames), 3 * 44100.0, 0.3 * 44100);
    EXPECT_NEAR(static_cast<double>(report->frames), static_cast<double>(report->duration_ms) * 44.1,
                0.05 * 44100);

    EXPECT_EQ(std::system(("opusinfo '" + path.string() + "' >/dev/null 2>&1").c_str()), 0);
    auto decoded = vault::opus::read_track(path, 48000);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->channels, 1);
    EXPECT_NEAR(kelo::testing::tone_amplitude(decoded->samples, 4800, 1, PulseTestServer::kToneHz, 48000),
                PulseTestServer::kToneAmplitude, 0.05);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelo
