// The dictation microphone capture and its worker, over the scripted device
// layer and a hand-driven clock. The worker polls its ring in real time (every
// 16 or 200 ms); its timeouts (silence, keep-warm, live feed) follow the clock,
// which the tests move, so no test sleeps for them.
#include "audio/capture/mic_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "platform/fake/fake_audio_devices.h"
#include "platform/tests/support/wait_until.h"

namespace kelo::audio {
namespace {

using namespace std::chrono_literals;
using platform::fake_microphone;
using platform::FakeAudioDevices;
using platform::FakeOp;
using platform::InputConfig;
using platform::SampleFormat;

using kelo::testing::wait_until;

// A manual clock that counts its readings: the worker reads it once at the
// start of every pass, so a count that has grown by two means that a whole
// pass ran after the last move.
class TestClock final : public Clock {
public:
    TimePoint now() const override {
        ++reads_;
        return inner_.now();
    }
    std::int64_t unix_millis() const override { return inner_.unix_millis(); }
    void sleep_for(Duration d) override { inner_.advance(d); }

    void advance(Duration d) { inner_.advance(d); }
    // Moves the clock and waits until the worker has made a full pass with it.
    void advance_and_settle(Duration d) {
        advance(d);
        settle();
    }
    void settle() {
        const std::size_t seen = reads_;
        EXPECT_TRUE(wait_until([&] { return reads_ >= seen + 3; })) << "the worker made no pass";
    }

private:
    ManualClock inner_;
    mutable std::atomic<std::size_t> reads_{0};
};

class Levels final : public LevelSink {
public:
    void on_take_start() override { ++starts; }
    void on_peak(float) override {}
    void on_level(const LevelFrame& frame) override {
        std::lock_guard lock(mu_);
        frames_.push_back(frame);
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return frames_.size();
    }
    // A frame with audio that arrived after the first `after` frames.
    std::optional<LevelFrame> audio_since(std::size_t after) {
        std::lock_guard lock(mu_);
        for (std::size_t i = after; i < frames_.size(); ++i)
            if (frames_[i].has_audio) return frames_[i];
        return std::nullopt;
    }
    // The frame with the largest peak after the first `after` frames.
    std::optional<LevelFrame> loudest_since(std::size_t after) {
        std::lock_guard lock(mu_);
        std::optional<LevelFrame> best;
        for (std::size_t i = after; i < frames_.size(); ++i)
            if (frames_[i].has_audio && (!best || frames_[i].peak > best->peak)) best = frames_[i];
        return best;
    }
    std::atomic<int> starts{0};

private:
    std::mutex mu_;
    std::vector<LevelFrame> frames_;
};

// Says "speech" when a chunk's peak is above 0.1; can be told to fail calls.
class ScriptedVad final : public VoiceActivity {
public:
    Expected<bool, CoreError> is_speech(std::span<const float> chunk) override {
        const int call = calls++;
        if (failing.contains(call)) return std::unexpected(CoreError::vad("scripted failure"));
        float peak = 0;
        for (float x : chunk) peak = std::max(peak, std::fabs(x));
        return peak > 0.1f;
    }
    void reset() override { ++resets; }

    std::atomic<int> calls{0};
    std::atomic<int> resets{0};
    std::set<int> failing;
};

// Sample i of every device's test signal: a ramp that is exact in float.
float ramp(std::uint64_t i) {
    return static_cast<float>(i % 65536) / 65536.0f;
}
platform::FakeSignal ramp_signal() {
    return [](std::uint64_t i, std::uint32_t, std::span<float> frame) {
        for (auto& x : frame) x = ramp(i);
    };
}

class MicCaptureTest : public ::testing::Test {
protected:
    platform::AudioDeviceId add(const std::string& name, InputConfig config = {16000, 1, SampleFormat::F32},
                                platform::FakeSignal signal = ramp_signal()) {
        return fake_->add_device(fake_microphone(name, config, std::move(signal)));
    }

    void make(std::function<void(MicCaptureConfig&)> tweak = {}) {
        MicCaptureConfig config;
        config.devices = fake_;
        config.controls = controls_;
        config.level_sink = levels_;
        config.clock = clock_;
        auto shared = std::make_shared<SharedDetector>();
        auto vad = std::make_unique<ScriptedVad>();
        vad_ = vad.get();
        shared->detector = std::move(vad);
        config.auto_stop = AutoStopHook{shared, [this] { ++auto_stops_; }};
        if (tweak) tweak(config);
        capture_ = std::make_unique<MicCapture>(std::move(config));
    }

    void TearDown() override {
        capture_.reset();
        fake_->release();
    }

    std::shared_ptr<FakeAudioDevices> fake_ = std::make_shared<FakeAudioDevices>();
    std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
    std::shared_ptr<Levels> levels_ = std::make_shared<Levels>();
    CaptureControls controls_;
    ScriptedVad* vad_ = nullptr;
    std::atomic<int> auto_stops_{0};
    std::unique_ptr<MicCapture> capture_;
};

TEST_F(MicCaptureTest, StereoTakeAt44kComesBackAsSixteenKilohertzMono) {
    // A microphone on the left input of a stereo interface, the right one silent.
    const auto id = add("Interface", {44100, 2, SampleFormat::F32}, platform::fake_sine(1000, {0.5f, 0.0f}));
    fake_->set_default_input(id);
    make();
    kelo::recorder::AudioCapture& recorder_port = *capture_;  // how the recorder holds it
    std::mutex fed_mu;
    std::vector<float> fed;  // what the take's sink received, on the worker thread
    auto fed_size = [&] {
        std::lock_guard lock(fed_mu);
        return fed.size();
    };
    ASSERT_TRUE(recorder_port
                    .start([&](std::span<const float> samples) {
                        std::lock_guard lock(fed_mu);
                        fed.insert(fed.end(), samples.begin(), samples.end());
                    })
                    .has_value());
    EXPECT_EQ(levels_->starts, 1);

    ASSERT_EQ(fake_->pump(id, 4410, 441), 1u);
    clock_->settle();  // the mixer has settled on the left input
    const std::size_t before = levels_->count();
    fake_->pump(id, 4410, 441);
    clock_->settle();
    const auto frame = levels_->loudest_since(before);
    ASSERT_TRUE(frame.has_value());
    EXPECT_NEAR(frame->peak, 0.5f, 0.01f) << "the silent input does not halve the level";
    EXPECT_NEAR(*std::max_element(frame->bars.begin(), frame->bars.end()), 0.5f, 0.02f);
    EXPECT_LE(*std::max_element(frame->bars.begin(), frame->bars.end()), frame->peak);

    // The take is converted as it is recorded: all but the filter's lag is already there.
    EXPECT_GE(fed_size(), 2 * 1600u - 47);
    fake_->pump(id, 44100 - 2 * 4410, 441);
    auto take = recorder_port.stop();
    ASSERT_TRUE(take.has_value()) << take.error().display();
    ASSERT_EQ(take->size(), 16000u);
    {
        std::lock_guard lock(fed_mu);
        EXPECT_EQ(fed, *take) << "the sink receives exactly the take, before stop answers";
    }
    // After the mixer's first block and crossfade the take is the left
    // channel's sine, at 16 kHz, delayed only by the converter's leftover
    // fraction of a sample.
    const double r = 16000.0 / 44100;
    const double offset = std::floor(128 * r) - 128 * r;
    double worst = 0;
    for (std::size_t k = 800; k < 15500; ++k) {
        const double t = static_cast<double>(k) + offset;
        worst =
            std::max(worst, std::fabs((*take)[k] - 0.5 * std::sin(2 * std::numbers::pi * 1000 * t / 16000)));
    }
    EXPECT_LT(worst, 2e-3);
}

TEST_F(MicCaptureTest, CommandsOutOfTurnAreRefused) {
    const auto id = add("Mic");
    fake_->set_default_input(id);
    make();
    auto early = capture_->stop();
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().display(), "audio capture failed: capture worker not started");

    ASSERT_TRUE(capture_->start().has_value());
    fake_->pump(id, 800);
    EXPECT_EQ(capture_->start().error(), CoreError::audio("capture already running"));
    fake_->pump(id, 800);
    auto take = capture_->stop();
    ASSERT_TRUE(take.has_value());
    ASSERT_EQ(take->size(), 1600u) << "the running take went on untouched";
    for (std::size_t i = 0; i < take->size(); ++i) ASSERT_EQ((*take)[i], ramp(i));
    EXPECT_EQ(capture_->stop().error(), CoreError::audio("capture not running"));
}

TEST_F(MicCaptureTest, StartFailuresAnswerWithTheirCause) {
    make();
    EXPECT_EQ(capture_->start().error(), CoreError::audio("no default input device"));

    const auto a = add("A");
    fake_->set_default_input(a);
    fake_->fail_next(FakeOp::device_name, Error(ErrorKind::not_found, "no such property"));
    EXPECT_EQ(capture_->start().error(), CoreError::audio("read input device name: no such property"));

    controls_.set_input_device("Missing");
    EXPECT_EQ(capture_->start().error(), CoreError::audio("input device not found: Missing"));

    // A warm stream on A survives a failed start on B.
    controls_.set_input_device("A");
    ASSERT_TRUE(capture_->start().has_value());
    ASSERT_TRUE(capture_->stop().has_value());
    add("B");
    controls_.set_input_device("B");
    // The first open fails reading the format, the second (asking the device
    // afresh) building the stream: the answer is the second error.
    fake_->fail_next(FakeOp::default_input_config, Error(ErrorKind::busy, "busy"));
    fake_->fail_next(FakeOp::build_input_stream, Error(ErrorKind::permission_denied, "refused"));
    EXPECT_EQ(capture_->start().error(), CoreError::audio("build input stream: refused"));
    EXPECT_EQ(fake_->calls(FakeOp::default_input_config), 3u);
    EXPECT_EQ(fake_->open_streams(a), 1u);
    controls_.set_input_device("A");
    ASSERT_TRUE(capture_->start().has_value());
    EXPECT_EQ(fake_->streams_built(a), 1u) << "the warm stream is used again";
}

TEST_F(MicCaptureTest, ChoicesTakeEffectAtTheNextStart) {
    const auto a = add("A");
    const auto b = add("B");
    controls_.set_input_device("A");
    make();
    ASSERT_TRUE(capture_->start().has_value());
    controls_.set_input_device("B");
    fake_->pump(a, 500);
    EXPECT_EQ(fake_->pump(b, 500), 0u);
    EXPECT_EQ(capture_->stop().value().size(), 500u);
    ASSERT_TRUE(capture_->start().has_value());
    EXPECT_EQ(fake_->open_streams(a), 0u);
    EXPECT_EQ(fake_->playing_streams(b), 1u);
}

struct AutoStopCase {
    std::uint32_t window_ms;
    int needed;  // non-speech chunks after speech
};

TEST_F(MicCaptureTest, AutoStopFiresAfterTheWindowOfTrailingSilence) {
    const auto id = add("Mic");
    fake_->set_default_input(id);
    make();
    const std::vector<float> speech(512, 0.5f), quiet(512, 0.001f);
    for (const AutoStopCase c : {AutoStopCase{0, 1}, {1000, 32}, {1024, 32}, {1025, 33}, {500, 16}}) {
        controls_.set_auto_stop(c.window_ms);
        const int fired = auto_stops_;
        ASSERT_TRUE(capture_->start().has_value());
        const int calls = vad_->calls;
        std::vector<float> take;
        for (int i = 0; i < 2; ++i) take.insert(take.end(), speech.begin(), speech.end());
        for (int i = 0; i < c.needed + 8; ++i) take.insert(take.end(), quiet.begin(), quiet.end());
        fake_->deliver_raw(id, take.data(), take.size());
        ASSERT_TRUE(wait_until([&] { return auto_stops_ == fired + 1; })) << c.window_ms << " ms";
        EXPECT_EQ(vad_->calls - calls, 2 + c.needed) << c.window_ms << " ms: nothing is judged after firing";
        ASSERT_TRUE(capture_->stop().has_value());
    }
    EXPECT_EQ(vad_->resets, 5);
}

TEST_F(MicCaptureTest, AutoStopNeedsSpeechFirstAndIgnoresDigitalSilence) {
    const auto id = add("Mic");
    fake_->set_default_input(id);
    make();
    controls_.set_auto_stop(64);
    ASSERT_TRUE(capture_->start().has_value());
    const std::vector<float> zeros(4096, 0.0f), quiet(512 * 40, 0.001f);
    const std::size_t before = levels_->count();
    fake_->deliver_raw(id, zeros.data(), zeros.size());
    ASSERT_TRUE(wait_until([&] { return levels_->audio_since(before).has_value(); }));
    EXPECT_EQ(vad_->calls, 0) << "digitally silent reads are not judged";
    fake_->deliver_raw(id, quiet.data(), quiet.size());
    // The silent block's last reads may come in one read with the quiet
    // samples, and are judged with them: at least the quiet chunks are.
    ASSERT_TRUE(wait_until([&] { return vad_->calls >= 40; }));
    EXPECT_EQ(auto_stops_, 0) << "no speech heard yet";
    ASSERT_TRUE(capture_->stop().has_value());
    const int judged = vad_->calls;

    // Without an auto-stop window there is no judging at all.
    controls_.set_auto_stop(std::nullopt);
    ASSERT_TRUE(capture_->start().has_value());
    fake_->deliver_raw(id, quiet.data(), quiet.size());
    EXPECT_EQ(capture_->stop().value().size(), quiet.size());
    EXPECT_EQ(vad_->calls, judged);
}

TEST_F(MicCaptureTest, DetectorErrorCountsAsSpeechAndRestartsTheSilentRun) {
    const auto id = add("Mic");
    fake_->set_default_input(id);
    make();
    controls_.set_auto_stop(128);  // 4 chunks
    vad_->failing = {3};           // speech, speech, quiet, error, ...
    ASSERT_TRUE(capture_->start().has_value());
    std::vector<float> take(512 * 2, 0.5f);
    take.resize(512 * 14, 0.001f);
    fake_->deliver_raw(id, take.data(), take.size());
    ASSERT_TRUE(wait_until([&] { return auto_stops_ == 1; }));
    EXPECT_EQ(vad_->calls, 8);
}

TEST_F(MicCaptureTest, LostDeviceIsRebuiltWhenItComesBack) {
    const auto a = add("USB Mic");
    controls_.set_input_device("USB Mic");
    make();
    ASSERT_TRUE(capture_->start().has_value());
    fake_->pump(a, 4000);
    fake_->stall(FakeOp::list_devices);  // the rebuild waits until the device is back
    fake_->unplug(a);
    const auto b = add("USB Mic");
    fake_->release();
    ASSERT_TRUE(wait_until([&] { return fake_->playing_streams(b) == 1; }));
    fake_->pump(b, 6000);
    auto take = capture_->stop();
    ASSERT_TRUE(take.has_value());
    ASSERT_EQ(take->size(), 10000u) << "the take goes on in the same buffer";
    for (std::size_t i = 0; i < 4000; ++i) ASSERT_EQ((*take)[i], ramp(i));
    EXPECT_EQ(fake_->open_streams(a), 0u);
}

TEST_F(MicCaptureTest, AfterThreeFailedRebuildsTheDeadStreamIsReleasedAndTheTakeKept) {
    const auto a = add("USB Mic");
    controls_.set_input_device("USB Mic");
    make();
    ASSERT_TRUE(capture_->start().has_value());
    fake_->pump(a, 4000);
    const auto lists = fake_->calls(FakeOp::list_devices);
    fake_->unplug(a);
    // Still recording, but no longer holding a stream on the lost device.
    ASSERT_TRUE(wait_until([&] { return fake_->open_streams(a) == 0; }));
    clock_->settle();
    EXPECT_EQ(fake_->calls(FakeOp::list_devices) - lists, 3u) << "one device search per rebuild";
    const std::size_t before = levels_->count();
    ASSERT_TRUE(wait_until([&] { return levels_->count() > before + 2; })) << "level frames go on, empty";
    EXPECT_FALSE(levels_->audio_since(before).has_value());

    auto take = capture_->stop();
    ASSERT_TRUE(take.has_value());
    ASSERT_EQ(take->size(), 4000u);
    for (std::size_t i = 0; i < 4000; ++i) ASSERT_EQ((*take)[i], ramp(i));
    EXPECT_EQ(capture_->start().error(), CoreError::audio("input device not found: USB Mic"));
}

TEST_F(MicCaptureTest, StreamThatStopsDeliveringThroughThreeRebuildsIsReleased) {
    const auto id = add("Mic");
    fake_->set_default_input(id);
    make();
    ASSERT_TRUE(capture_->start().has_value());
    fake_->deliver_raw(id, std::vector<float>(1000, 0.0f).data(), 1000);
    for (std::size_t rebuilt = 2; rebuilt <= 4; ++rebuilt) {
        clock_->settle();
        clock_->advance(4100ms);
        ASSERT_TRUE(wait_until([&] { return fake_->streams_built(id) == rebuilt; }));
    }
    clock_->settle();
    EXPECT_EQ(fake_->open_streams(id), 1u);
    clock_->advance(4100ms);
    ASSERT_TRUE(wait_until([&] { return fake_->open_streams(id) == 0; }));
    EXPECT_EQ(fake_->streams_built(id), 4u);
    EXPECT_EQ(capture_->stop().value().size(), 1000u);
}

TEST_F(MicCaptureTest, MutedMicrophoneKeepsItsStreamAndTheSpeechAfterUnmuting) {
    const auto id = add("Mic", {16000, 1, SampleFormat::F32}, {});  // exact zeros, as when muted
    fake_->set_default_input(id);
    make();
    ASSERT_TRUE(capture_->start().has_value());
    clock_->settle();
    // 20 s of zeros, a second at a time: three silence rebuilds, then no more.
    for (int second = 0; second < 20; ++second) {
        ASSERT_EQ(fake_->pump(id, 16000, 160), 1u) << "second " << second;
        clock_->advance_and_settle(1000ms);
    }
    EXPECT_EQ(fake_->streams_built(id), 4u);
    EXPECT_EQ(fake_->open_streams(id), 1u) << "a stream delivering silence is kept";

    // Unmuted: the speech reaches the take.
    fake_->set_signal(id, ramp_signal());
    const std::size_t before = levels_->count();
    ASSERT_EQ(fake_->pump(id, 16000, 160), 1u);
    ASSERT_TRUE(wait_until([&] {
        auto frame = levels_->loudest_since(before);
        return frame && frame->peak > 0.5f;
    }));

    // A kept stream that then stops delivering is released at the silence limit.
    clock_->advance_and_settle(3900ms);
    EXPECT_EQ(fake_->open_streams(id), 1u);
    clock_->advance(200ms);
    ASSERT_TRUE(wait_until([&] { return fake_->open_streams(id) == 0; }));

    auto take = capture_->stop();
    ASSERT_TRUE(take.has_value());
    ASSERT_GE(take->size(), 16000u);
    const std::size_t speech = take->size() - 16000;
    const std::uint64_t first = 20 * 16000;  // the device's frame count when the speech began
    for (std::size_t k = 0; k < 16000; ++k) ASSERT_EQ((*take)[speech + k], ramp(first + k)) << k;
}

TEST_F(MicCaptureTest, RebuiltStreamAtAnotherRateIsDiscarded) {
    const auto a = add("A", {48000, 1, SampleFormat::F32});
    add("B");
    controls_.set_input_device("A");
    make();
    ASSERT_TRUE(capture_->start().has_value());
    ASSERT_TRUE(capture_->stop().has_value());
    // A failed start on B leaves B's format remembered and A's stream warm.
    controls_.set_input_device("B");
    fake_->fail_next(FakeOp::build_input_stream, Error(ErrorKind::permission_denied, "refused"), 2);
    ASSERT_FALSE(capture_->start().has_value());
    controls_.set_input_device("A");
    ASSERT_TRUE(capture_->start().has_value());
    ASSERT_EQ(fake_->streams_built(a), 1u);

    // A now runs at 44.1 kHz by default; the silence rebuild reads that afresh.
    fake_->set_default_config(a, {44100, 1, SampleFormat::F32});
    clock_->settle();
    clock_->advance(1300ms);
    ASSERT_TRUE(wait_until([&] { return fake_->streams_built(a) == 2 && fake_->open_streams(a) == 1; }));
    EXPECT_EQ(fake_->last_config(a), (InputConfig{44100, 1, SampleFormat::F32}));
    fake_->pump(a, 4800);
    auto take = capture_->stop();
    ASSERT_TRUE(take.has_value());
    EXPECT_EQ(take->size(), 1600u) << "the take went on at 48 kHz on the old stream";
}

TEST_F(MicCaptureTest, DigitalSilenceLimitsBeforeAndAfterSignal) {
    const auto id = add("Mic", {16000, 1, SampleFormat::F32}, platform::fake_sine(300, {0.5f}));
    fake_->set_default_input(id);
    make();
    ASSERT_TRUE(capture_->start().has_value());
    clock_->settle();
    clock_->advance_and_settle(3990ms);  // a new stream may take 4 s to deliver
    EXPECT_EQ(fake_->streams_built(id), 1u);
    clock_->advance(20ms);
    ASSERT_TRUE(wait_until([&] { return fake_->streams_built(id) == 2; }));
    EXPECT_TRUE(wait_until([&] { return fake_->open_streams(id) == 1; })) << "the old stream is released";

    const std::size_t before = levels_->count();
    fake_->pump(id, 160);
    ASSERT_TRUE(wait_until([&] { return levels_->audio_since(before).has_value(); }));
    clock_->advance_and_settle(990ms);  // once signal was seen, 1 s of nothing is enough
    EXPECT_EQ(fake_->streams_built(id), 2u);
    clock_->advance(20ms);
    ASSERT_TRUE(wait_until([&] { return fake_->streams_built(id) == 3; }));
    ASSERT_TRUE(capture_->stop().has_value());

    ASSERT_TRUE(capture_->start().has_value());  // a warm stream is reused: 1.2 s
    clock_->settle();
    clock_->advance_and_settle(1190ms);
    EXPECT_EQ(fake_->streams_built(id), 3u);
    clock_->advance(20ms);
    ASSERT_TRUE(wait_until([&] { return fake_->streams_built(id) == 4; }));
}

TEST_F(MicCaptureTest, StopAfterAFailedRebuildAnswersWithWhatWasCaptured) {
    const auto id = add("Mic");
    fake_->set_default_input(id);
    make();
    ASSERT_TRUE(capture_->start().has_value());
    fake_->pump(id, 800);
    fake_->stall(FakeOp::list_devices);
    fake_->raise_stream_error(id, "overload");
    // The rebuild is stuck looking for the device; a Stop waits behind it,
    // then the rebuild fails.
    ASSERT_TRUE(wait_until([&] { return fake_->stalled_calls() == 1; }));
    Expected<std::vector<float>, CoreError> take = std::unexpected(CoreError::audio(""));
    std::thread stopper([&] { take = capture_->stop(); });
    std::this_thread::sleep_for(20ms);
    fake_->fail_next(FakeOp::build_input_stream, Error(ErrorKind::unavailable, "still broken"));
    fake_->release();
    stopper.join();
    ASSERT_TRUE(take.has_value());
    EXPECT_EQ(take->size(), 800u);
}

TEST_F(MicCaptureTest, KeepWarmHoldsTheStreamForItsWindow) {
    const auto id = add("Mic");
    fake_->set_default_input(id);
    make();
    ASSERT_TRUE(capture_->start().has_value());
    ASSERT_TRUE(capture_->stop().has_value());
    clock_->advance_and_settle(14990ms);
    EXPECT_EQ(fake_->open_streams(id), 1u);

    // A second take in the window reuses the stream and drops what came while warm.
    fake_->pump(id, 1000);
    ASSERT_TRUE(capture_->start().has_value());
    fake_->pump(id, 1600);
    auto take = capture_->stop();
    ASSERT_EQ(take.value().size(), 1600u);
    EXPECT_EQ(take->front(), ramp(1000));
    EXPECT_EQ(fake_->streams_built(id), 1u);

    clock_->advance_and_settle(10000ms);
    controls_.set_always_on_microphone(true);
    clock_->advance_and_settle(100000ms);
    EXPECT_EQ(fake_->open_streams(id), 1u) << "always on";
    controls_.set_always_on_microphone(false);
    clock_->advance_and_settle(4990ms);
    EXPECT_EQ(fake_->open_streams(id), 1u) << "the countdown goes on from where it stood";
    clock_->advance(20ms);
    ASSERT_TRUE(wait_until([&] { return fake_->open_streams(id) == 0; }));
}

TEST_F(MicCaptureTest, BluetoothMicrophonesAreReleasedAfterTwoSeconds) {
    const auto id = add("AirPods");
    fake_->set_default_input(id);
    make([](MicCaptureConfig& c) {
        c.classifier = [](const std::string& name) -> std::optional<InputTransport> {
            return name == "AirPods" ? std::optional(InputTransport::Bluetooth) : std::nullopt;
        };
    });
    ASSERT_TRUE(capture_->start().has_value());
    ASSERT_TRUE(capture_->stop().has_value());
    clock_->advance_and_settle(1990ms);
    EXPECT_EQ(fake_->open_streams(id), 1u);
    clock_->advance(20ms);
    ASSERT_TRUE(wait_until([&] { return fake_->open_streams(id) == 0; }));
}

TEST_F(MicCaptureTest, LiveFeedGrowsWithTheTakeAtSixteenKilohertz) {
    const auto id = add("Mic", {48000, 1, SampleFormat::F32});
    fake_->set_default_input(id);
    std::mutex mu;
    std::vector<std::vector<float>> feeds;
    make([&](MicCaptureConfig& c) {
        c.live_sink = [&](std::span<const float> take) {
            std::lock_guard lock(mu);
            feeds.emplace_back(take.begin(), take.end());
        };
    });
    auto feed_count = [&] {
        std::lock_guard lock(mu);
        return feeds.size();
    };
    controls_.set_live_transcription(true);
    ASSERT_TRUE(capture_->start().has_value());
    for (int round = 1; round <= 3; ++round) {
        fake_->pump(id, 4800);
        clock_->settle();  // the pumped samples are in the take
        clock_->advance(500ms);
        ASSERT_TRUE(wait_until([&] { return feed_count() == static_cast<std::size_t>(round); }));
    }
    controls_.set_live_transcription(false);
    clock_->advance_and_settle(600ms);
    ASSERT_TRUE(capture_->stop().has_value());

    std::lock_guard lock(mu);
    ASSERT_EQ(feeds.size(), 3u);
    for (std::size_t f = 0; f < feeds.size(); ++f) {
        ASSERT_EQ(feeds[f].size(), 1600 * (f + 1)) << "the whole take so far";
        for (std::size_t k = 0; k < feeds[f].size(); ++k) ASSERT_EQ(feeds[f][k], ramp(3 * k)) << "feed " << f;
    }
}

TEST_F(MicCaptureTest, HungDeviceIsReportedAndTheNextTakeStartsAfresh) {
    const auto id = add("Mic");
    fake_->set_default_input(id);
    // The limit also covers the healthy start below: leave room for a loaded machine.
    make([](MicCaptureConfig& c) { c.start_answer_limit = 1s; });
    fake_->stall(FakeOp::build_input_stream);
    EXPECT_EQ(capture_->start().error(), CoreError::audio("capture worker did not answer start"));
    fake_->release();
    ASSERT_TRUE(capture_->start().has_value());
    fake_->pump(id, 1000);
    auto take = capture_->stop();
    ASSERT_TRUE(take.has_value());
    EXPECT_EQ(take->size(), 1000u);
}

TEST_F(MicCaptureTest, DroppingTheCaptureEndsTheWorkerAndReleasesTheStream) {
    const auto id = add("Mic");
    fake_->set_default_input(id);
    make();
    ASSERT_TRUE(capture_->start().has_value());
    fake_->pump(id, 1000);
    capture_.reset();
    EXPECT_EQ(fake_->open_streams(id), 0u);
}

}  // namespace
}  // namespace kelo::audio
