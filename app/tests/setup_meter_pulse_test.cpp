// The set-up meter on the real sound system: the test services' private
// PulseAudio server plays a 441 Hz tone at half scale into its default
// source, and the meter, asked through the sound server's own microphone
// answer, sends that tone to the main window as non-zero peaks.
#include <gtest/gtest.h>

#include "app/settings/settings_state.h"
#include "app/setup/meter.h"
#include "app/shell/shared_states.h"
#include "app/windows/windows.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/microphone_access.h"
#include "platform/tests/support/pulse_server.h"
#include "platform/tests/support/wait_until.h"
#include "support/window_fakes.h"

namespace kelo::setup {
namespace {

using namespace std::chrono_literals;
using kelo::testing::PulseTestServer;

TEST(SetupMeterPulse, TheTestTonesPeaksReachTheMainWindow) {
    auto& server = PulseTestServer::get();
    ASSERT_TRUE(server.ok()) << server.problem();
    auto devices = std::make_shared<platform::PulseAudioDevices>(
        platform::PulseAudioOptions{server.address(), 3000ms, "kelo-test"});
    auto access = std::make_shared<platform::SoundServerMicrophoneAccess>(devices);
    EXPECT_EQ(access->authorization_status(), platform::MicrophoneAuthorization::authorized);

    auto events = std::make_shared<testing::RecordingEventSink>();
    auto meter = std::make_shared<SetupMeter>();
    Settings s;
    s.input_device.named = PulseTestServer::kMicDescription;
    auto settings =
        std::make_shared<SettingsState>(settings::LoadResult{s, std::nullopt, std::nullopt, std::nullopt});

    auto started = start_meter({access, settings, meter, devices, events, nullptr});
    ASSERT_TRUE(started) << started.error();
    auto loudest = [&] {
        double top = 0;
        for (const auto& e : events->named("setup-meter")) {
            EXPECT_EQ(e.window, "main");
            EXPECT_EQ(e.payload["samples"].size(), 101u);
            for (const auto& v : e.payload["samples"]) top = std::max(top, v.get<double>());
        }
        return top;
    };
    // A sine at half scale: every slice of a block holds a peak near 0.5.
    EXPECT_TRUE(testing::wait_until([&] { return events->named("setup-meter").size() >= 20; }));
    EXPECT_GT(loudest(), 0.3);
    EXPECT_LE(loudest(), 1.0);

    stop_meter(*meter);
    EXPECT_FALSE(meter->running);
}

}  // namespace
}  // namespace kelo::setup
