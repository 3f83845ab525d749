// A system-audio track recorded for real: everything the test services'
// PulseAudio server plays (its feeder's 441 Hz tone on the left) into the
// library's Ogg Opus writer for voice quality and its FLAC writer for
// lossless quality; the files pass the codecs' own checkers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/linux/pulse_sound_server.h"
#include "platform/tests/support/pulse_server.h"
#include "system-audio/source.h"
#include "vault/tracks.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using kelo::testing::PulseTestServer;
namespace fs = std::filesystem;

// Records the same output twice, once per writer, and checks each track by its report and then by
// an outside tool reading the file.
TEST(CaptureSystemAudioPulse, VoiceAndLosslessTracksOfTheWholeOutputAreValidFiles) {
    auto& server = PulseTestServer::get();
    ASSERT_TRUE(server.ok()) << server.problem();
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    const fs::path dir = fs::temp_directory_path() / ("kelo-system-track-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto connection = std::make_shared<platform::PulseConnection>(
        platform::PulseAudioOptions{server.address(), 3000ms, "kelo-test"});
    system_audio::SystemAudioConfig config;
    config.server = std::make_shared<platform::PulseSoundServer>(connection);

    // One recording per row: the channel count is requested from the source and expected back in
    // the format, and lossless picks both the writer and the checker.
    struct Row {
        const char* name;
        std::uint16_t channels;
        bool lossless;
    };
    for (const Row row : {Row{"system.ogg", 1, false}, Row{"system.flac", 2, true}}) {
        const fs::path path = dir / row.name;
        auto file = vault::open_track_file(path);
        ASSERT_TRUE(file) << file.error().display();
        std::unique_ptr<capture_model::TrackWriter> writer;
        if (row.lossless)
            writer =
                std::make_unique<vault::FlacTrackWriter>(*file, path, vault::TrackEncoding::lossless(24));
        else
            writer = std::make_unique<vault::OpusTrackWriter>(*file, path, vault::TrackEncoding::lossy(32000),
                                                              false);
        // A fresh source for each row, built from a copy of the configuration, so both rows use
        // the one server connection.
        system_audio::SystemAudioSource source(config);
        source.set_channels(row.channels);
        auto format = source.start(std::move(writer));
        ASSERT_TRUE(format) << format.error().display();
        EXPECT_EQ(*format, (capture_model::TrackFormat{48000, row.channels}));
        std::this_thread::sleep_for(2s);
        auto report = source.stop();
        ASSERT_TRUE(report) << report.error().display();
        EXPECT_TRUE(report->heard_audio);
        EXPECT_FALSE(report->rate_diverged);
        EXPECT_EQ(report->dropped_frames, 0u);
        // Two seconds of sleep must give between 1700 and 2300 ms, which leaves room for slow
        // starts and stops.
        EXPECT_NEAR(static_cast<double>(report->duration_ms), 2000.0, 300.0);
        // The opening quote is here and the closing one is added below, giving flac -t -s
        // '<path>'. The test needs both tools installed, since a command that is not found also
        // returns non-zero.
        const std::string check = row.lossless ? "flac -t -s '" : "opusinfo '";
        EXPECT_EQ(std::system((check + path.string() + "' >/dev/null 2>&1").c_str()), 0) << row.name;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelo
