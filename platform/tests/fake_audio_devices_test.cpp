// The scripted device double: the faults other modules' tests rely on.
#include "platform/fake/fake_audio_devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/test_paths.h"

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;

// What one stream's callbacks delivered. Samples are kept as raw bytes because the streams under
// test differ in format.
struct Sink {
    std::vector<unsigned char> bytes;
    std::size_t count = 0;
    std::vector<std::string> errors;
};

// Opens a stream that records into `sink`. Both callbacks hold it by reference, so the sink must
// outlive the stream: the tests declare their sinks before the streams, and destruction runs in
// reverse.
std::unique_ptr<InputStream> open(FakeAudioDevices& fake, AudioDeviceId id, InputConfig config, bool watch,
                                  Sink& sink) {
    auto stream = fake.build_input_stream(
        id, config, watch,
        [&sink, width = sample_format_bytes(config.format)](const void* data, std::size_t count) {
            const auto* b = static_cast<const unsigned char*>(data);
            // `count` is in samples, not bytes or frames: two I16 samples append 4 bytes.
            sink.bytes.insert(sink.bytes.end(), b, b + count * width);
            sink.count += count;
        },
        [&sink](std::string_view m) { sink.errors.emplace_back(m); });
    EXPECT_TRUE(stream.has_value());
    return stream ? std::move(*stream) : nullptr;
}

TEST(FakeAudioDevices, PumpEncodesTheSignalInTheStreamFormat) {
    FakeAudioDevices fake;
    // Four values over two channels make two frames, (1.0, -1.0) and (0.5, 0.0).
    auto id = fake.add_device(
        fake_microphone("Mic", {48000, 2, SampleFormat::F32}, fake_samples({1.0f, -1.0f, 0.5f, 0.0f}, 2)));
    Sink i16, u8;
    auto a = open(fake, id, {48000, 2, SampleFormat::I16}, false, i16);
    auto b = open(fake, id, {48000, 2, SampleFormat::U8}, false, u8);
    EXPECT_EQ(fake.pump(id, 2), 0u) << "nothing reaches streams that have not started";
    ASSERT_TRUE(a->play().has_value());
    ASSERT_TRUE(b->play().has_value());
    EXPECT_EQ(fake.pump(id, 3, 2), 2u);
    // Three frames of two channels are six samples.
    ASSERT_EQ(i16.count, 6u);
    std::int16_t s[6];
    std::memcpy(s, i16.bytes.data(), sizeof s);
    EXPECT_EQ(s[0], 32767);  // +1.0 clamps
    EXPECT_EQ(s[1], -32768);
    // 0.5 * 32768. By the same scale +1.0 would be 32768, one past the largest 16-bit value, hence
    // the clamp above.
    EXPECT_EQ(s[2], 16384);
    EXPECT_EQ(s[3], 0);
    EXPECT_EQ(s[4], 32767);  // the signal loops
    // Unsigned samples are centred on 128: -1.0 gives 0, 0.5 gives 128 + 64 = 192, and +1.0 would
    // give 256 and is held at 255.
    EXPECT_EQ(std::vector<unsigned char>(u8.bytes.begin(), u8.bytes.begin() + 4),
              (std::vector<unsigned char>{255, 0, 192, 128}));
    // Releasing the stream is what closes it: the device then counts one open stream, and the pump
    // reaches only `a`.
    b.reset();
    EXPECT_EQ(fake.open_streams(id), 1u);
    EXPECT_EQ(fake.pump(id, 1), 1u);
}

TEST(FakeAudioDevices, SignalFromAFileOfFloatFrames) {
    const auto path = std::filesystem::path(KELO_BINARY_DIR) / "fake-signal-test.f32";
    const float frames[] = {0.25f, -0.5f, 0.75f, 1.0f};  // two stereo frames
    {
        // The inner scope closes the file, so its bytes are written out before the signal is
        // loaded from it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(frames), sizeof frames);
    }
    auto signal = fake_signal_from_file(path, 2);
    ASSERT_TRUE(signal.has_value()) << signal.error();
    float frame[2];
    (*signal)(3, 48000, frame);  // frames repeat: the fourth is the second
    EXPECT_EQ(frame[0], 0.75f);
    EXPECT_EQ(frame[1], 1.0f);
    // Four floats over three channels leave one over.
    EXPECT_FALSE(fake_signal_from_file(path, 3).has_value()) << "not whole frames";
    EXPECT_FALSE(fake_signal_from_file(path.string() + ".missing", 2).has_value());
    std::filesystem::remove(path);
}

TEST(FakeAudioDevices, UnplugWarnsOnlyWatchedStreamsAndSilencesAll) {
    FakeAudioDevices fake;
    auto id =
        fake.add_device(fake_microphone("USB Mic", {48000, 1, SampleFormat::F32}, fake_sine(1000, {0.5f})));
    // Made the default first, so that the missing default after the unplug is a result of the
    // unplug.
    fake.set_default_input(id);
    Sink watched, unwatched;
    auto a = open(fake, id, {48000, 1, SampleFormat::F32}, true, watched);
    auto b = open(fake, id, {48000, 1, SampleFormat::F32}, false, unwatched);
    ASSERT_TRUE(a->play() && b->play());
    fake.unplug(id);
    // Comparing the whole list also checks that the warning came exactly once.
    EXPECT_EQ(watched.errors, std::vector<std::string>{"device not available"});
    EXPECT_TRUE(unwatched.errors.empty());
    // Both streams are still held here, yet neither receives data.
    EXPECT_EQ(fake.pump(id, 100), 0u);
    EXPECT_TRUE(fake.list_devices()->empty());
    EXPECT_FALSE(fake.default_input_device().has_value());
    EXPECT_FALSE(fake.build_input_stream(
        id, {48000, 1, SampleFormat::F32}, true, [](const void*, std::size_t) {}, [](std::string_view) {}));
}

TEST(FakeAudioDevices, ScriptedFailuresAndStalls) {
    FakeAudioDevices fake;
    auto desc = fake_microphone("Mic");
    // With 48000 as the sole rate, the 44100 Hz request further down has to fail.
    desc.rates = {48000};
    auto id = fake.add_device(desc);
    // The last argument is how many calls fail: two return the error, the third gets the name
    // again.
    fake.fail_next(FakeOp::device_name, Error(ErrorKind::busy, "boom"), 2);
    EXPECT_EQ(fake.device_name(id).error(), Error(ErrorKind::busy, "boom"));
    EXPECT_EQ(fake.device_name(id).error(), Error(ErrorKind::busy, "boom"));
    EXPECT_EQ(fake.device_name(id).value(), "Mic");
    EXPECT_EQ(fake.build_input_stream(
                      id, {44100, 1, SampleFormat::F32}, false, [](const void*, std::size_t) {},
                      [](std::string_view) {})
                  .error(),
              Error(ErrorKind::unsupported, "cannot switch the device to 44100 Hz"));

    // Set before the thread starts, so its call cannot slip through first.
    fake.stall(FakeOp::list_devices);
    std::atomic<bool> returned{false};
    // The stalled call blocks its caller until release(), so it needs a thread of its own.
    std::thread caller([&] {
        (void)fake.list_devices();
        returned = true;
    });
    while (fake.stalled_calls() == 0) std::this_thread::sleep_for(1ms);
    // The call has been seen stalled by now; the pause gives one that is not really held time to
    // return and be noticed.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned);
    fake.release();
    // Joining first guarantees that the store to `returned` has happened before it is checked.
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(fake.calls(FakeOp::list_devices), 1u);
}

}  // namespace
}  // namespace kelo::platform
