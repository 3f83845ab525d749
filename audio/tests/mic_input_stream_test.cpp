// Opening input streams and the sample intake, over the scripted device layer.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "audio/capture/input_stream.h"
#include "platform/fake/fake_audio_devices.h"

namespace kelo::audio {
namespace {

using platform::fake_microphone;
using platform::FakeAudioDevices;
using platform::FakeOp;
using platform::InputConfig;
using platform::SampleFormat;

// Pops up to 1000 samples at a time until a read returns 0. An empty ring ends the loop, so
// whatever a test expects must be delivered before the call.
std::vector<float> drain(ActiveStream& s) {
    std::vector<float> out;
    float buf[1000];
    while (std::size_t n = s.consumer.pop(buf)) out.insert(out.end(), buf, buf + n);
    return out;
}

// The capacity is twice the rate, two seconds of mono samples, but at least 32768. The two rules
// meet at 16384; one hertz more gives 2 * 16385 = 32770.
TEST(SampleRing, CapacityFollowsTheRate) {
    EXPECT_EQ(sample_ring_capacity(16000), 32768u);
    EXPECT_EQ(sample_ring_capacity(16384), 32768u);
    EXPECT_EQ(sample_ring_capacity(16385), 32770u);
    EXPECT_EQ(sample_ring_capacity(44100), 88200u);
    EXPECT_EQ(sample_ring_capacity(48000), 96000u);
}

// All five places are usable, and a push into a full ring is refused instead of overwriting.
// Popping three frees room for 5, 6 and 7, which wrap round behind 3 and 4, so the second read
// yields 3 to 7.
TEST(SampleRing, FullRingKeepsTheOldestAndWrapsInOrder) {
    auto [producer, consumer] = SampleRing::create(5);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(producer.push(static_cast<float>(i)));
    EXPECT_FALSE(producer.push(99.0f));
    float out[3];
    ASSERT_EQ(consumer.pop(out), 3u);
    EXPECT_EQ(out[2], 2.0f);
    for (int i = 5; i < 8; ++i) EXPECT_TRUE(producer.push(static_cast<float>(i)));
    float rest[10];
    // Asking for ten with five present returns five: a read hands over what is there and does not
    // wait for more.
    ASSERT_EQ(consumer.pop(rest), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rest[i], static_cast<float>(i + 3));
    EXPECT_EQ(consumer.pop(rest), 0u);
}

TEST(SampleRing, OneProducerThreadOneConsumerThread) {
    auto [producer, consumer] = SampleRing::create(1024);
    constexpr int kCount = 200000;
    // The producer moves into the thread, so each end has one owner. The counter advances only
    // after a successful push; a full ring makes the writer retry the same value, which lets the
    // reader demand an unbroken sequence.
    std::thread writer([p = std::move(producer)]() mutable {
        for (int i = 0; i < kCount;)
            if (p.push(static_cast<float>(i))) ++i;
    });
    int next = 0;
    float buf[300];
    while (next < kCount) {
        // A read may find nothing and return 0; the loop then simply tries again. Whole numbers up
        // to 200000 are exact in float, so equality is a fair test.
        const std::size_t n = consumer.pop(buf);
        for (std::size_t i = 0; i < n; ++i, ++next) ASSERT_EQ(buf[i], static_cast<float>(next));
    }
    writer.join();
}

class InputStreamTest : public ::testing::Test {
protected:
    platform::AudioDeviceId add(const std::string& name, InputConfig config) {
        return fake_.add_device(fake_microphone(name, config));
    }
    FakeAudioDevices fake_;
    // Opening a stream both reads and rewrites this slot, so within a test it carries the format
    // from one open to the next.
    std::optional<RememberedConfig> memo_;
};

TEST_F(InputStreamTest, EverySupportedFormatConvertsToFloat) {
    struct Case {
        SampleFormat format;
        std::vector<unsigned char> raw;  // one sample, native byte order
        float expected;
    };
    auto bytes = [](auto v) {
        std::vector<unsigned char> b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    };
    // Signed samples are divided by half their range: 127 / 128 = 0.9921875. Unsigned ones are
    // first shifted by the midpoint: (65535 - 32768) / 32768 = 0.999969482421875. The largest I32
    // gives exactly 1.0 because float cannot hold the value just below it.
    const Case cases[] = {
        {SampleFormat::I8, bytes(std::int8_t{-128}), -1.0f},
        {SampleFormat::I8, bytes(std::int8_t{127}), 0.9921875f},
        {SampleFormat::I16, bytes(std::int16_t{-32768}), -1.0f},
        {SampleFormat::I16, bytes(std::int16_t{16384}), 0.5f},
        {SampleFormat::I32, bytes(std::int32_t{2147483647}), 1.0f},
        {SampleFormat::I32, bytes(std::int32_t{-1073741824}), -0.5f},
        {SampleFormat::U8, bytes(std::uint8_t{128}), 0.0f},
        {SampleFormat::U8, bytes(std::uint8_t{0}), -1.0f},
        {SampleFormat::U16, bytes(std::uint16_t{0}), -1.0f},
        {SampleFormat::U16, bytes(std::uint16_t{65535}), 0.999969482421875f},
        {SampleFormat::F32, bytes(1.5f), 1.5f},  // not clamped
        {SampleFormat::F64, bytes(-2.25), -2.25f},
        {SampleFormat::F64, bytes(0.1), 0.1f},
    };
    for (const auto& c : cases) {
        const auto id = add("Mic", {16000, 1, c.format});
        // Each case adds another device named "Mic", and the slot is matched by name. Without the
        // reset, the previous case's format would be used for this one's bytes.
        memo_.reset();
        auto s = open_input_stream(fake_, {id, false}, memo_, true);
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_EQ(fake_.deliver_raw(id, c.raw.data(), 1), 1u);
        EXPECT_EQ(drain(*s), std::vector<float>{c.expected}) << platform::sample_format_name(c.format);
    }
}

TEST_F(InputStreamTest, FramesAreMixedToMonoAndAPartialFrameStillCounts) {
    const auto id = add("Interface", {48000, 2, SampleFormat::I16});
    auto s = open_input_stream(fake_, {id, false}, memo_, true);
    ASSERT_TRUE(s.has_value());
    // The full frame gives (0.5 + 0) / 2 = 0.25. The lone sample is 0.25 and is still divided by
    // two channels, giving 0.125, as if the missing right sample were zero.
    const std::int16_t raw[] = {16384, 0, 8192};  // a frame and a lone left sample
    fake_.deliver_raw(id, raw, 3);
    EXPECT_EQ(drain(*s), (std::vector<float>{0.25f, 0.125f}));
    EXPECT_EQ(s->sample_rate, 48000u);
    EXPECT_EQ(s->device_name, "Interface");
}

TEST_F(InputStreamTest, ConsumerThatStopsReadingKeepsTheOldestSamples) {
    const auto id = add("Mic", {16000, 1, SampleFormat::F32});
    auto s = open_input_stream(fake_, {id, false}, memo_, true);
    ASSERT_TRUE(s.has_value());
    // At 16 kHz the ring holds 32768 samples, so the last 7232 of these 40000 find no room. Each
    // value is its own index, so a final 32767 proves that the newest were dropped.
    std::vector<float> ramp(40000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    fake_.deliver_raw(id, ramp.data(), ramp.size());
    auto got = drain(*s);
    ASSERT_EQ(got.size(), 32768u);
    EXPECT_EQ(got.back(), 32767.0f);
}

TEST_F(InputStreamTest, RememberedConfigurationIsUsedOnlyForItsDevice) {
    const auto a = add("A", {48000, 1, SampleFormat::F32});
    const auto b = add("B", {44100, 2, SampleFormat::I16});
    // The slot names A while B is opened, so B's own format must be read and must replace the
    // entry.
    memo_ = RememberedConfig{"A", 48000, 1, SampleFormat::F32};

    auto sb = open_input_stream(fake_, {b, false}, memo_, true);
    ASSERT_TRUE(sb.has_value());
    EXPECT_EQ(memo_->device_name, "B");
    EXPECT_EQ(memo_->sample_rate, 44100u);

    // A remembered rate the device no longer has by default is asked for as it is.
    memo_ = RememberedConfig{"A", 32000, 1, SampleFormat::F32};
    // The device's default is 48000, so a stream at 32000 with no further format read can only
    // have come from the slot.
    const auto reads = fake_.calls(FakeOp::default_input_config);
    auto sa = open_input_stream(fake_, {a, false}, memo_, true);
    ASSERT_TRUE(sa.has_value());
    EXPECT_EQ(fake_.calls(FakeOp::default_input_config), reads);
    EXPECT_EQ(sa->sample_rate, 32000u);
    EXPECT_EQ(fake_.last_config(a), (InputConfig{32000, 1, SampleFormat::F32}));

    // Not allowed: the device is asked even though the slot names it.
    auto again = open_input_stream(fake_, {a, false}, memo_, false);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(fake_.calls(FakeOp::default_input_config), reads + 1);
    // The fresh read also replaces the slot's 32000, so later opens start from the device's
    // current format.
    EXPECT_EQ(memo_->sample_rate, 48000u);
}

TEST_F(InputStreamTest, FailuresNameTheirStepAndLeaveNothingOpen) {
    const auto id = add("Mic", {48000, 1, SampleFormat::F32});

    // Errors keep the device layer's kind and put the failed step before its message. Here nothing
    // was read, so the slot stays empty.
    fake_.fail_next(FakeOp::default_input_config, Error(ErrorKind::busy, "device is busy"));
    auto s = open_input_stream(fake_, {id, false}, memo_, true);
    EXPECT_EQ(s.error().kind(), ErrorKind::busy);
    EXPECT_EQ(s.error().message(), "default input config: device is busy");
    EXPECT_FALSE(memo_.has_value());

    // The format is stored before the stream is built, which is why this failure leaves the slot
    // filled.
    fake_.fail_next(FakeOp::build_input_stream, Error(ErrorKind::unsupported, "configuration refused"));
    s = open_input_stream(fake_, {id, false}, memo_, true);
    EXPECT_EQ(s.error().kind(), ErrorKind::unsupported);
    EXPECT_EQ(s.error().message(), "build input stream: configuration refused");
    ASSERT_TRUE(memo_.has_value()) << "a configuration that failed to build stays remembered";
    const auto reads = fake_.calls(FakeOp::default_input_config);
    s = open_input_stream(fake_, {id, false}, memo_, true);
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(fake_.calls(FakeOp::default_input_config), reads) << "the remembered one is tried again";
    // Assigning an error destroys the stream that s held, so the next attempt begins with none
    // open.
    s = fail(ErrorKind::cancelled, "released");

    // Playing comes after building, so the zero count below shows that a stream already built is
    // closed again when it cannot start.
    fake_.fail_next(FakeOp::play, Error(ErrorKind::io, "audio unit error"));
    s = open_input_stream(fake_, {id, false}, memo_, true);
    EXPECT_EQ(s.error().kind(), ErrorKind::io);
    EXPECT_EQ(s.error().message(), "play stream: audio unit error");
    EXPECT_EQ(fake_.open_streams(id), 0u);

    for (auto format : {SampleFormat::I64, SampleFormat::U32, SampleFormat::U64}) {
        // Planting the format under the device's name makes the open take it from the slot instead
        // of the device's F32. The unchanged build count shows that it is refused before the
        // device layer is asked for a stream.
        memo_ = RememberedConfig{"Mic", 48000, 1, format};
        const auto built = fake_.streams_built(id);
        s = open_input_stream(fake_, {id, false}, memo_, true);
        EXPECT_EQ(s.error().kind(), ErrorKind::unsupported);
        EXPECT_EQ(s.error().message(),
                  "unsupported input sample format: " + std::string(platform::sample_format_name(format)));
        EXPECT_EQ(fake_.streams_built(id), built);
    }
}

TEST_F(InputStreamTest, UnreadableNameIsUnknown) {
    auto desc = fake_microphone("Hidden");
    desc.name_readable = false;
    const auto id = fake_.add_device(desc);
    // A missing name does not stop the open; the placeholder goes into both the stream and the
    // slot.
    auto s = open_input_stream(fake_, {id, false}, memo_, true);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->device_name, "<unknown>");
    EXPECT_EQ(memo_->device_name, "<unknown>");
}

TEST_F(InputStreamTest, StreamErrorsAndLostChosenDevicesSetTheFailedFlag) {
    const auto chosen = add("USB Mic", {48000, 1, SampleFormat::F32});
    const auto fallback = add("Built-in", {48000, 1, SampleFormat::F32});
    std::optional<RememberedConfig> other;
    auto named = open_input_stream(fake_, {chosen, false}, memo_, true);
    auto by_default = open_input_stream(fake_, {fallback, true}, other, true);
    ASSERT_TRUE(named && by_default);
    EXPECT_FALSE(named->failed->load());

    // The two streams differ in how their device was reached: by name (false) or as the default
    // (true). Unplugging sets the flag for the first and leaves the second's alone.
    fake_.unplug(chosen);
    EXPECT_TRUE(named->failed->load());
    fake_.unplug(fallback);
    EXPECT_FALSE(by_default->failed->load()) << "the default device is not watched";

    const auto third = add("Third", {48000, 1, SampleFormat::F32});
    auto s = open_input_stream(fake_, {third, true}, memo_, true);
    ASSERT_TRUE(s.has_value());
    // An error raised by the stream itself sets the flag even on a default device, where
    // unplugging does not.
    fake_.raise_stream_error(third, "overload");
    EXPECT_TRUE(s->failed->load());
    s = fail(ErrorKind::cancelled, "released");
    EXPECT_EQ(fake_.open_streams(third), 0u);
}

}  // namespace
}  // namespace kelo::audio
