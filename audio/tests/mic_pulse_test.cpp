// A dictation take recorded from a real sound server: the private PulseAudio
// server of the test services (see platform/tests/support/pulse_server.h),
// whose default source plays a known 441 Hz tone on its left channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "audio/capture/mic_capture.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/tests/support/pulse_server.h"

namespace kelo::audio {
namespace {

using namespace std::chrono_literals;
using kelo::testing::PulseTestServer;

class PeakMeter final : public LevelSink {
public:
    void on_take_start() override { ++starts; }
    void on_peak(float) override {}
    void on_level(const LevelFrame& frame) override {
        std::lock_guard lock(mu);
        peak = std::max(peak, frame.peak);
        frames += frame.has_audio;
    }
    std::mutex mu;
    float peak = 0;
    int frames = 0;
    int starts = 0;
};

class MicPulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& server = PulseTestServer::get();
        ASSERT_TRUE(server.ok()) << server.problem();
        MicCaptureConfig config;
        config.devices = std::make_shared<platform::PulseAudioDevices>(
            platform::PulseAudioOptions{server.address(), 3000ms, "kelo-test"});
        config.controls = controls_;
        config.level_sink = meter_;
        capture_ = std::make_unique<MicCapture>(std::move(config));
    }

    // Records for about `length` of real time.
    std::vector<float> record(std::chrono::milliseconds length) {
        auto started = capture_->start();
        EXPECT_TRUE(started.has_value()) << started.error().display();
        std::this_thread::sleep_for(length);
        auto take = capture_->stop();
        EXPECT_TRUE(take.has_value()) << take.error().display();
        return take.value_or(std::vector<float>{});
    }

    CaptureControls controls_;
    std::shared_ptr<PeakMeter> meter_ = std::make_shared<PeakMeter>();
    std::unique_ptr<MicCapture> capture_;
};

TEST_F(MicPulseTest, TakeFromTheDefaultSourceIsTheKnownToneAtSixteenKilohertz) {
    const auto take = record(1200ms);
    // About the time recorded: the stream starts delivering within a few tens of ms.
    EXPECT_GT(take.size(), 16000u * 9 / 10);
    EXPECT_LT(take.size(), 16000u * 3 / 2);
    // 44.1 kHz stereo, left 441 Hz at half scale, right silent: mixed to the
    // left channel alone and converted to 16 kHz.
    EXPECT_NEAR(kelo::testing::tone_amplitude(take, 1600, 1, PulseTestServer::kToneHz, 16000),
                PulseTestServer::kToneAmplitude, 0.03);
    EXPECT_LT(kelo::testing::tone_amplitude(take, 1600, 1, 700, 16000), 0.02);
    std::lock_guard lock(meter_->mu);
    EXPECT_EQ(meter_->starts, 1);
    EXPECT_GT(meter_->frames, 10);
    EXPECT_NEAR(meter_->peak, 0.5f, 0.03f);
}

TEST_F(MicPulseTest, ChosenDeviceByNameAndAWarmSecondTake) {
    controls_.set_input_device(std::string(PulseTestServer::kMicDescription));
    const auto first = record(500ms);
    EXPECT_NEAR(kelo::testing::tone_amplitude(first, 1600, 1, PulseTestServer::kToneHz, 16000), 0.5, 0.03);
    const auto second = record(500ms);
    EXPECT_GT(second.size(), 16000u * 4 / 10);
    EXPECT_NEAR(kelo::testing::tone_amplitude(second, 800, 1, PulseTestServer::kToneHz, 16000), 0.5, 0.03);

    controls_.set_input_device(std::string("No Such Microphone"));
    EXPECT_EQ(capture_->start().error(), CoreError::audio("input device not found: No Such Microphone"));
}

}  // namespace
}  // namespace kelo::audio
