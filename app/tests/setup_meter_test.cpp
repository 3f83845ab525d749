// The set-up view's microphone meter: how level frames become "setup-meter"
// events, and the meter's start, restart and stop over the in-memory sound
// system.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/settings/settings_state.h"
#include "app/setup/meter.h"
#include "app/shell/shared_states.h"
#include "app/windows/windows.h"
#include "platform/fake/fake_audio_devices.h"
#include "platform/fake/fake_setup_services.h"
#include "platform/tests/support/wait_until.h"
#include "support/log_capture.h"
#include "support/window_fakes.h"

namespace kelo::setup {
namespace {

using namespace std::chrono_literals;
using platform::MicrophoneAuthorization;

// Checks the meter at three depths: frames folded straight into a MeterPeaks at made-up times, the
// sink driven by a manual clock, and the whole meter over fake microphones that the test pumps by
// hand. Time gathers in milliseconds; a frame that brings it to 16 or more yields one event and
// leaves the rest modulo 16. Peaks and time carry over from call to call, so the order of frames
// within a test matters.
MeterFrame flat(float v) {
    MeterFrame f;
    f.fill(v);
    return f;
}

// Traced: 10 waits; 20 sends and leaves 4; 14 waits; 24 sends and leaves 8; 18 sends and leaves 2;
// 12 waits; 22 sends and leaves 6.
TEST(MeterLevelSink, TenMillisecondFramesGiveEventsAtTheSecondFourthFifthAndSeventh) {
    const Clock::TimePoint start{};
    MeterPeaks state(start);
    std::vector<int> events;
    std::vector<std::uint32_t> carried;
    for (int frame = 1; frame <= 7; ++frame) {
        if (fold_level_frame(state, flat(0.25f), start + frame * 10ms)) {
            events.push_back(frame);
            carried.push_back(state.elapsed_ms);
        }
    }
    EXPECT_EQ(events, (std::vector<int>{2, 4, 5, 7}));
    EXPECT_EQ(carried, (std::vector<std::uint32_t>{4, 8, 2, 6}));
}

TEST(MeterLevelSink, TimeIsGatheredInMicrosecondsAndAClockThatGoesBackAddsNothing) {
    const Clock::TimePoint start{};
    MeterPeaks state(start);
    // 100 ms at once: one event, 100 mod 16 left.
    ASSERT_TRUE(fold_level_frame(state, flat(0.1f), start + 100ms));
    EXPECT_EQ(state.elapsed_ms, 4u);
    // Three frames 3.5 ms apart: 10.5 ms, the half carried in microseconds.
    for (int i = 1; i <= 3; ++i)
        EXPECT_FALSE(fold_level_frame(state, flat(0.1f), start + 100ms + i * 3500us));
    // 4 ms left plus 10.5 ms is 14.5 ms. Dropping the half at each frame would give only 4 + 3 * 3
    // = 13.
    EXPECT_EQ(state.elapsed_ms, 14u);
    EXPECT_EQ(state.remainder_us, 500u);
    // Earlier than the previous frame: nothing gathered, but the frame counts.
    EXPECT_FALSE(fold_level_frame(state, flat(0.1f), start + 50ms));
    EXPECT_EQ(state.elapsed_ms, 14u);
    // The last frame's time moves back too, so the next step is measured from 50 ms and not from
    // the later time seen before.
    EXPECT_EQ(state.last_frame, start + 50ms);
    // 1.6 ms later: 14 + 2 (with the carried half) passes 15.
    EXPECT_TRUE(fold_level_frame(state, flat(0.1f), start + 51600us));
    EXPECT_EQ(state.elapsed_ms, 0u);
    // 1600 + 500 microseconds are 2 ms and 100 microseconds; the 100 stay for the next frame.
    EXPECT_EQ(state.remainder_us, 100u);
}

TEST(MeterLevelSink, PeaksAreClampedMergedByMaximumAndResetAfterEachEvent) {
    const Clock::TimePoint start{};
    MeterPeaks state(start);
    MeterFrame first = flat(0.0f);
    // Below the range, so it counts as 0 and the second frame's 0.1 wins; the 2.0 at index 1 is
    // cut to 1.0.
    first[0] = -0.5f;
    first[1] = 2.0f;
    first[2] = 0.3f;
    first[3] = 0.9f;
    MeterFrame second = flat(0.0f);
    second[0] = 0.1f;
    second[1] = 0.5f;
    second[2] = std::numeric_limits<float>::quiet_NaN();
    second[3] = 0.4f;
    second[100] = 0.7f;
    EXPECT_FALSE(fold_level_frame(state, first, start + 8ms));
    // 8 ms is too early, so the peaks are only stored; the second frame brings the sum to exactly
    // 16 and sends them.
    auto sent = fold_level_frame(state, second, start + 16ms);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)[0], 0.1f);
    EXPECT_EQ((*sent)[1], 1.0f);
    EXPECT_EQ((*sent)[2], 0.3f);  // NaN left the stored peak alone
    EXPECT_EQ((*sent)[3], 0.9f);
    EXPECT_EQ((*sent)[100], 0.7f);
    EXPECT_EQ((*sent)[50], 0.0f);

    // The next event carries only what came after.
    auto next = fold_level_frame(state, flat(0.2f), start + 40ms);
    ASSERT_TRUE(next);
    // Equality in every place means that no earlier peak, such as the 1.0 at index 1, survived the
    // event.
    EXPECT_EQ(*next, flat(0.2f));

    const auto payload = nlohmann::json::parse(meter_payload(*sent));
    ASSERT_EQ(payload.size(), 1u);
    ASSERT_EQ(payload.at("samples").size(), 101u);
    EXPECT_DOUBLE_EQ(payload["samples"][1].get<double>(), 1.0);
    // 0.3 as a float differs slightly from 0.3 as a double, so this needs a tolerance; 1.0 is
    // exact in both.
    EXPECT_NEAR(payload["samples"][2].get<double>(), 0.3, 1e-6);
}

TEST(MeterLevelSink, SendsDueEventsToTheMainWindowOnly) {
    auto events = std::make_shared<testing::RecordingEventSink>();
    auto clock = std::make_shared<ManualClock>();
    // The peaks start at the time of the clock the sink reads, so only advance() moves the meter's
    // time.
    auto sink = meter_level_sink(events, std::make_shared<MeterPeaks>(clock->now()), clock);
    clock->advance(10ms);
    sink(flat(0.5f));
    EXPECT_TRUE(events->sent().empty());
    clock->advance(10ms);
    sink(flat(0.25f));
    ASSERT_EQ(events->sent().size(), 1u);
    EXPECT_EQ(events->sent()[0].window, "main");
    EXPECT_EQ(events->sent()[0].event, "setup-meter");
    // The 0.5 came from the first frame, which sent nothing itself; it is the larger peak of the
    // two.
    EXPECT_EQ(events->sent()[0].payload["samples"][7].get<double>(), 0.5);
    // A window that cannot be reached is nobody's problem.
    events->failing = true;
    clock->advance(20ms);
    sink(flat(0.25f));
    // 4 ms left plus 20 make 24, so an event is due. The recording sink counts the failed attempt,
    // and the call returns normally.
    EXPECT_EQ(events->sent().size(), 2u);
}

TEST(MeterLevelSink, TheDiscardWriterKeepsNothing) {
    DiscardWriter w;
    EXPECT_TRUE(w.set_format(48000, 1));
    std::vector<float> samples(480, 0.5f);
    EXPECT_TRUE(w.write(samples));
    EXPECT_EQ(w.finish(), 0u);
}

// An application with the in-memory sound system: two microphones playing a
// sine, the settings naming one of them.
class Meter : public ::testing::Test {
protected:
    // The default input and the named device are both the desk microphone at first, so a move to
    // the headset can come only from the settings.
    void SetUp() override {
        desk = devices->add_device(platform::fake_microphone(
            "Desk Mic", {48000, 1, platform::SampleFormat::F32}, platform::fake_sine(440, {0.5f})));
        headset = devices->add_device(platform::fake_microphone(
            "Headset", {16000, 1, platform::SampleFormat::F32}, platform::fake_sine(300, {0.25f})));
        devices->set_default_input(desk);
        access->set_status(MicrophoneAuthorization::authorized);
        Settings s;
        s.input_device.named = "Desk Mic";
        settings = std::make_shared<SettingsState>(
            settings::LoadResult{s, std::nullopt, std::nullopt, std::nullopt});
    }
    // Runs after a failed ASSERT as well; with no meter running it does nothing.
    void TearDown() override { stop_meter(*meter); }

    void choose(std::optional<std::string> device) {
        (void)settings->update([&](Settings& s) { s.input_device.named = device; });
    }

    // Pumps the device until an event with sound in it arrives.
    bool heard_on(platform::AudioDeviceId device) {
        // Sound flows only when pumped, so each try delivers more. All recorded events are
        // searched: clear them first if another device was already heard.
        return testing::wait_until([&] {
            devices->pump(device, 480);
            for (const auto& e : events->named("setup-meter"))
                if (e.payload["samples"][50].get<double>() > 0.1) return true;
            return false;
        });
    }

    // Copies the shared pointers, so repeated starts act on the same meter.
    MeterParts parts() const { return {access, settings, meter, devices, events, nullptr}; }

    std::shared_ptr<platform::FakeAudioDevices> devices = std::make_shared<platform::FakeAudioDevices>();
    std::shared_ptr<platform::FakeMicrophoneAccess> access =
        std::make_shared<platform::FakeMicrophoneAccess>();
    std::shared_ptr<testing::RecordingEventSink> events = std::make_shared<testing::RecordingEventSink>();
    std::shared_ptr<SetupMeter> meter = std::make_shared<SetupMeter>();
    std::shared_ptr<SettingsState> settings;
    platform::AudioDeviceId desk = 0;
    platform::AudioDeviceId headset = 0;
};

TEST_F(Meter, WithoutMicrophoneAccessNothingIsOpened) {
    for (auto status : {MicrophoneAuthorization::not_determined, MicrophoneAuthorization::denied,
                        MicrophoneAuthorization::restricted}) {
        access->set_status(status);
        auto started = start_meter(parts());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), "kelo does not have microphone access yet");
        EXPECT_EQ(started.error().kind(), ErrorKind::permission_denied);
    }
    // Counted after all three refusals: access is checked before a stream is built.
    EXPECT_EQ(devices->calls(platform::FakeOp::build_input_stream), 0u);
    EXPECT_FALSE(meter->running);
}

TEST_F(Meter, RunsOnTheChosenDeviceAndARestartMovesItToTheNewChoice) {
    ASSERT_TRUE(start_meter(parts()));
    EXPECT_TRUE(meter->running);
    EXPECT_EQ(devices->open_streams(desk), 1u);
    EXPECT_TRUE(heard_on(desk));

    // A refused start leaves the running meter alone.
    access->set_status(MicrophoneAuthorization::denied);
    EXPECT_FALSE(start_meter(parts()));
    EXPECT_EQ(devices->open_streams(desk), 1u);
    access->set_status(MicrophoneAuthorization::authorized);

    choose("Headset");
    // Otherwise the desk microphone's events would satisfy heard_on(headset) at once.
    events->clear();
    ASSERT_TRUE(start_meter(parts()));
    // The restart must close the old stream, not only open the new one.
    EXPECT_EQ(devices->open_streams(desk), 0u);
    EXPECT_EQ(devices->open_streams(headset), 1u);
    EXPECT_TRUE(heard_on(headset));

    stop_meter(*meter);
    EXPECT_FALSE(meter->running);
    EXPECT_EQ(devices->open_streams(headset), 0u);
}

TEST_F(Meter, AMissingDeviceAnswersTheTracksErrorAndLeavesNoMeter) {
    choose("Studio Mic");
    auto started = start_meter(parts());
    ASSERT_FALSE(started);
    // The error names the wanted device; the default input is not used in its place.
    EXPECT_NE(started.error().message().find("Studio Mic"), std::string::npos) << started.error();
    EXPECT_FALSE(meter->running);
}

TEST_F(Meter, StoppingWithNoMeterDoesNothingAndLogsNothing) {
    testing::LogCapture logs;
    stop_meter(*meter);
    EXPECT_FALSE(meter->running);
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace kelo::setup
