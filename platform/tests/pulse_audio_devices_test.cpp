// The PulseAudio layer against the private test server (see support/pulse_server.h).
#include "platform/linux/pulse_audio_devices.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/pulse_server.h"
#include "support/wait_until.h"
#include "testing/test_paths.h"

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;
using kelo::testing::PulseTestServer;
using kelo::testing::tone_amplitude;

// Collects what a stream delivers, as floats.
struct Recording {
    // The data callback appends to samples while the test thread polls size(), so both sides take
    // this lock.
    std::mutex mu;
    std::vector<float> samples;
    // Atomic because the error callbacks that use this record can count without holding mu.
    std::atomic<int> errors{0};
    std::string last_error;

    // Takes mu itself, so a caller must not already hold it: std::mutex cannot be locked twice by
    // one thread.
    std::size_t size() {
        std::lock_guard lock(mu);
        return samples.size();
    }
};

using kelo::testing::wait_until;

class PulseAudioDevicesTest : public ::testing::Test {
protected:
    // Each test builds its own layer on the server shared by the test process. A failed assertion
    // here makes GoogleTest skip the test body, so layer_ is not dereferenced while empty.
    void SetUp() override {
        auto& server = PulseTestServer::get();
        ASSERT_TRUE(server.ok()) << server.problem();
        layer_ =
            std::make_unique<PulseAudioDevices>(PulseAudioOptions{server.address(), 3000ms, "kelo-test"});
    }

    // Matches on the description that device_name reports, not on PulseAudio's internal source
    // name, and lists the devices afresh on each call. A failed listing and an absent name both
    // give nullopt.
    std::optional<AudioDeviceId> find(const std::string& name) {
        auto ids = layer_->list_devices();
        if (!ids) return std::nullopt;
        for (auto id : *ids)
            if (layer_->device_name(id).value_or("") == name) return id;
        return std::nullopt;
    }

    // Records from `device` until `seconds` of audio have arrived.
    void record(AudioDeviceId device, const InputConfig& config, double seconds, Recording& rec) {
        // The stream is local, so it is released when this helper returns. The callback holds rec
        // by reference, which is why the caller owns it.
        auto stream = layer_->build_input_stream(
            device, config, true,
            [&rec](const void* data, std::size_t count) {
                // The cast holds only for an F32 config. The count is in samples across all
                // channels, neither bytes nor frames, so it can be added to the float pointer
                // directly.
                std::lock_guard lock(rec.mu);
                const auto* f = static_cast<const float*>(data);
                rec.samples.insert(rec.samples.end(), f, f + count);
            },
            [&rec](std::string_view) { ++rec.errors; });
        ASSERT_TRUE(stream.has_value()) << stream.error();
        ASSERT_TRUE((*stream)->play().has_value());
        // Counts interleaved samples: 0.6 s at 44100 Hz in stereo is 52920, and at 16000 Hz in
        // mono 9600.
        const auto want = static_cast<std::size_t>(seconds * config.sample_rate * config.channels);
        ASSERT_TRUE(wait_until([&] { return rec.size() >= want; })) << "got " << rec.size() << " samples";
    }

    std::unique_ptr<PulseAudioDevices> layer_;
};

TEST_F(PulseAudioDevicesTest, SourcesAreInputDevicesButMonitorsAreNot) {
    auto mic = find(PulseTestServer::kMicDescription);
    ASSERT_TRUE(mic.has_value());
    EXPECT_TRUE(layer_->supports_input(*mic));
    // A monitor is still listed and can be found by name; it is supports_input that tells it apart
    // from a microphone.
    auto monitor = find("Monitor of Kelo-Test-Output");
    ASSERT_TRUE(monitor.has_value());
    EXPECT_FALSE(layer_->supports_input(*monitor));

    auto def = layer_->default_input_device();
    ASSERT_TRUE(def.has_value()) << def.error();
    EXPECT_EQ(*def, *mic);
    auto config = layer_->default_input_config(*mic);
    ASSERT_TRUE(config.has_value()) << config.error();
    // This is the source's own format. The recording tests ask for F32 instead, so they also
    // depend on sample conversion.
    EXPECT_EQ(*config, (InputConfig{44100, 2, SampleFormat::I16}));
    EXPECT_EQ(layer_->device_transport(*mic), DeviceTransport::other);
    EXPECT_FALSE(layer_->device_name(999999).has_value());
}

TEST_F(PulseAudioDevicesTest, RecordStreamDeliversTheKnownToneInTheRequestedFormat) {
    auto mic = find(PulseTestServer::kMicDescription);
    ASSERT_TRUE(mic.has_value());
    Recording stereo;
    record(*mic, {44100, 2, SampleFormat::F32}, 0.6, stereo);
    std::vector<float> s;
    {
        std::lock_guard lock(stereo.mu);
        s = stereo.samples;
    }
    // Skip the start, where the stream may still be filling.
    const std::size_t skip = 2 * 4410;
    // skip is 8820 samples, which is 4410 stereo frames or 0.1 s. It has to stay even: with a
    // stride of 2, skip then falls on the first channel, which carries the tone, and skip + 1 on
    // the second, which is silent.
    EXPECT_NEAR(tone_amplitude(s, skip, 2, PulseTestServer::kToneHz, 44100), 0.5, 0.03);
    EXPECT_LT(tone_amplitude(s, skip + 1, 2, PulseTestServer::kToneHz, 44100), 0.01);
    // Measuring at another frequency shows that the first channel holds the tone itself and not
    // just any loud signal.
    EXPECT_LT(tone_amplitude(s, skip, 2, 600, 44100), 0.02);

    // Another rate and layout: the server converts (stereo to mono averages).
    Recording mono;
    record(*mic, {16000, 1, SampleFormat::F32}, 0.6, mono);
    std::lock_guard lock(mono.mu);
    // Averaging a channel at 0.5 with a silent one gives (0.5 + 0) / 2 = 0.25. The 1600 samples
    // skipped are again 0.1 s, now at 16000 Hz in mono.
    EXPECT_NEAR(tone_amplitude(mono.samples, 1600, 1, PulseTestServer::kToneHz, 16000), 0.25, 0.03);
    EXPECT_EQ(mono.errors, 0);
}

TEST_F(PulseAudioDevicesTest, FormatsTheServerCannotDeliverAreRefused) {
    auto mic = find(PulseTestServer::kMicDescription);
    ASSERT_TRUE(mic.has_value());
    // The refusal must come from build_input_stream itself, before play, and name the format that
    // was asked for.
    for (auto format : {SampleFormat::I8, SampleFormat::I64, SampleFormat::U16, SampleFormat::F64}) {
        auto stream = layer_->build_input_stream(
            *mic, {44100, 2, format}, true, [](const void*, std::size_t) {}, [](std::string_view) {});
        ASSERT_FALSE(stream.has_value());
        EXPECT_EQ(stream.error().kind(), ErrorKind::unsupported);
        EXPECT_EQ(stream.error().message(),
                  "PulseAudio cannot deliver " + std::string(sample_format_name(format)) + " samples");
    }
}

TEST_F(PulseAudioDevicesTest, WatchedStreamIsToldWhenItsDeviceGoes) {
    auto& server = PulseTestServer::get();
    // The process id keeps the module names apart from those of other test processes on the same
    // server. The tag is also the source's description, which is what find compares.
    const std::string tag = "kelo_gone_" + std::to_string(getpid());
    // A null sink alone offers just a monitor, which does not count as an input. The remap source
    // built on that monitor is an ordinary source that can be removed at will. pactl answers
    // load-module with the module's index, kept here for unloading.
    auto sink = server.pactl("load-module module-null-sink sink_name=" + tag + "_sink");
    ASSERT_TRUE(sink.has_value());
    auto source =
        server.pactl("load-module module-remap-source master=" + tag + "_sink.monitor source_name=" + tag +
                     " source_properties=device.description=" + tag);
    ASSERT_TRUE(source.has_value());
    auto device = find(tag);
    ASSERT_TRUE(device.has_value());

    Recording rec;
    std::string error;
    std::mutex error_mu;
    auto stream = layer_->build_input_stream(
        *device, {44100, 1, SampleFormat::F32}, true, [](const void*, std::size_t) {},
        [&](std::string_view message) {
            // The message is a view, so its text is copied before the callback returns. The
            // counter rises after the copy, so once the test sees errors > 0 the text is in place.
            std::lock_guard lock(error_mu);
            error = message;
            ++rec.errors;
        });
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE((*stream)->play().has_value());
    // Only the source goes; its sink and the server stay up, so the error has to come from the
    // lost device and not from a lost connection.
    ASSERT_TRUE(server.pactl("unload-module " + *source).has_value());
    EXPECT_TRUE(wait_until([&] { return rec.errors > 0; }));
    {
        std::lock_guard lock(error_mu);
        EXPECT_TRUE(error.starts_with("device not available")) << error;
    }
    EXPECT_FALSE(find(tag).has_value());
    stream->reset();
    server.pactl("unload-module " + *sink);
}

TEST_F(PulseAudioDevicesTest, LayersOnOneConnectionShareItAndItOutlivesEither) {
    auto& server = PulseTestServer::get();
    auto connection =
        std::make_shared<PulseConnection>(PulseAudioOptions{server.address(), 3000ms, "kelo-test"});
    // Held by pointer so that it can be destroyed halfway through the test while second lives on.
    auto first = std::make_unique<PulseAudioDevices>(connection);
    PulseAudioDevices second(connection);
    auto ids = first->list_devices();
    ASSERT_TRUE(ids.has_value()) << ids.error();
    // Other tests add and remove devices on the same server, so the two lists are compared
    // until one pair is taken between such changes.
    EXPECT_TRUE(wait_until([&] {
        ids = first->list_devices();
        return ids.has_value() && second.list_devices() == ids;
    }));

    // The id comes from one layer and is used in the other, so ids must mean the same device
    // across layers on one connection.
    auto mic = second.default_input_device();
    ASSERT_TRUE(mic.has_value()) << mic.error();
    Recording rec;
    auto stream = first->build_input_stream(
        *mic, {16000, 1, SampleFormat::F32}, true,
        [&rec](const void*, std::size_t count) {
            std::lock_guard lock(rec.mu);
            // Only the amount of audio matters here, so the list grows by zeros and the data is
            // not read.
            rec.samples.resize(rec.samples.size() + count);
        },
        [&rec](std::string_view) { ++rec.errors; });
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE((*stream)->play().has_value());
    // The layer that built the stream goes; the stream and the other layer keep the connection.
    first.reset();
    // Read after the layer is gone, so the wait needs 8000 further samples, half a second at 16000
    // Hz in mono, and cannot be met by earlier audio.
    const std::size_t before = rec.size();
    EXPECT_TRUE(wait_until([&] { return rec.size() >= before + 8000; }));
    EXPECT_TRUE(second.device_name(*mic).has_value());
    // Released before the check, so that an error reported during teardown would be counted too.
    stream->reset();
    EXPECT_EQ(rec.errors, 0);
}

TEST(PulseAudioDevicesUnreachable, NoServerIsAnErrorAtOnce) {
    PulseAudioDevices layer({"unix:/nonexistent/kelo/native", 2000ms, "kelo-test"});
    const auto begin = std::chrono::steady_clock::now();
    auto ids = layer.list_devices();
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error().kind(), ErrorKind::unavailable);
    EXPECT_TRUE(ids.error().message().starts_with("list PulseAudio sources: connect to PulseAudio: "))
        << ids.error();
    EXPECT_FALSE(layer.default_input_device().has_value());
    EXPECT_FALSE(layer.supports_input(1));
    // All three calls together must take less than the time limit of a single one, which shows
    // that they fail on connecting and do not wait for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

TEST(PulseAudioDevicesUnreachable, ServerThatNeverAnswersTimesOut) {
    // A socket that accepts connections (in the kernel's backlog) and never speaks.
    const std::string path = std::string(KELO_BINARY_DIR) + "/mute-" + std::to_string(getpid()) + ".sock";
    // A socket file left by an earlier process with the same id would make bind fail.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the last byte is left alone, so the path stays null-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);

    PulseAudioDevices layer({"unix:" + path, 300ms, "kelo-test"});
    auto ids = layer.list_devices();
    ASSERT_FALSE(ids.has_value());
    // A silent server is a timeout, while a missing one is unavailable, so callers can tell the
    // two apart.
    EXPECT_EQ(ids.error().kind(), ErrorKind::timeout);
    EXPECT_NE(ids.error().message().find("did not answer within 300 ms"), std::string::npos) << ids.error();
    close(fd);
    // Closing a Unix socket does not remove its file.
    unlink(path.c_str());
}

}  // namespace
}  // namespace kelo::platform
