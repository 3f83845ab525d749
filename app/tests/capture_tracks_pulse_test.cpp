// A capture of the microphone and of this computer's audio recorded for
// real on the test services' private PulseAudio server, whose microphone
// and output carry the same looping tone: both tracks begin together on the
// capture's timeline, whatever the machine's clock has counted since boot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/captures/sound_server_sources.h"
#include "app/captures/start.h"
#include "app/captures/stop.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/linux/pulse_sound_server.h"
#include "platform/tests/support/pulse_server.h"
#include "support/capture_fixture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using kelo::testing::PulseTestServer;

// Runs a whole capture through the application's begin and end calls, with real devices behind the
// fixture's sources, then reads the result back from the library.
TEST(CaptureTracksPulse, TheMicrophoneAndTheSystemAudioTracksStartWithinASecond) {
    auto& server = PulseTestServer::get();
    ASSERT_TRUE(server.ok()) << server.problem();
    auto profile = testing::capture_profile("call", {testing::mic_source(), testing::system_source()});
    testing::CaptureApp a({profile});
    auto connection = std::make_shared<platform::PulseConnection>(
        platform::PulseAudioOptions{server.address(), 3000ms, "kelo-test"});
    // Microphone and system audio share one connection, so both are recorded from the same private
    // server.
    auto desktop =
        std::make_shared<captures::DeviceSources>(std::make_shared<platform::PulseAudioDevices>(connection));
    captures::record_output_through(*desktop, std::make_shared<platform::PulseSoundServer>(connection),
                                    nullptr);
    // Both hooks capture by reference, so desktop must stay alive until the capture has ended and
    // its finalizers are done.
    a.sources->make_mic = [&](const std::optional<std::string>& device, captures::SourceSinks sinks) {
        return desktop->microphone(device, std::move(sinks));
    };
    a.sources->make_system = [&](captures::SystemAudioRequest r) {
        return desktop->system_audio(std::move(r));
    };

    auto started = captures::begin_capture(a.app, true, std::nullopt, profile);
    ASSERT_TRUE(started) << started.error();
    const std::string id = *started->id;
    std::this_thread::sleep_for(3s);
    auto stopped = captures::end_capture(a.app);
    ASSERT_TRUE(stopped) << stopped.error();
    // Finalizers may still be at work after the capture has ended; reading the tracks before they
    // finish could show incomplete rows.
    a.state->finalizers->wait_for_none();

    const auto tracks = a.vault->list_tracks(id).value();
    // Fatal checks, because the code below indexes both tracks and relies on the microphone coming
    // first.
    ASSERT_EQ(tracks.size(), 2u);
    ASSERT_EQ(tracks[0].source, CaptureSource::Microphone);
    ASSERT_EQ(tracks[1].source, CaptureSource::SystemOutput);
    for (const auto& t : tracks) {
        SCOPED_TRACE(t.audio_filepath);
        EXPECT_TRUE(t.heard_audio);
        EXPECT_NEAR(static_cast<double>(t.duration_ms), 3000.0, 500.0);
        EXPECT_LT(t.start_offset_ms, 1000u);
    }
    // The smaller offset is taken from the larger, as an unsigned difference would wrap below
    // zero: 120 and 40 give 80 either way round.
    const auto apart = tracks[0].start_offset_ms > tracks[1].start_offset_ms
                           ? tracks[0].start_offset_ms - tracks[1].start_offset_ms
                           : tracks[1].start_offset_ms - tracks[0].start_offset_ms;
    EXPECT_LT(apart, 1000u);
    // Matches the limits above: a track starting up to 1000 ms in and lasting up to 3500 ms ends
    // by 4500 ms.
    EXPECT_LT(a.vault->get_recording(id).value()->recording.duration_ms, 4500u);
}

}  // namespace
}  // namespace kelo
