// A scripted audio-device layer for tests. Devices are added by the test with
// a signal (a generator or a file's samples); the test delivers buffers with
// pump() on its own thread, which stands in for the sound system's audio
// thread. Faults are injected per operation: a failure text, a stall that
// blocks the caller until release(), a stream error, an unplugged device, a
// changed default format.
//
// Thread-safe: the test thread and the code under test may call in at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_device.h"

namespace kelo::platform {

// Fills `frame` (one value per channel) for frame number `index` of a stream
// running at `rate`.
using FakeSignal = std::function<void(std::uint64_t index, std::uint32_t rate, std::span<float> frame)>;

// A sine at `hz` with one amplitude per channel (a channel beyond the list is silent).
FakeSignal fake_sine(double hz, std::vector<float> amplitudes);
// Interleaved samples with `channels` per frame, repeated from the start when used up.
FakeSignal fake_samples(std::vector<float> interleaved, std::uint16_t channels);
// A file of raw little-endian 32-bit float samples, interleaved, looped.
Result<FakeSignal> fake_signal_from_file(const std::filesystem::path& path, std::uint16_t channels);

struct FakeInputDevice {
    std::string name;
    bool has_input = true;
    bool name_readable = true;
    InputConfig config{48000, 1, SampleFormat::F32};
    // Rates a stream may ask for; empty: any.
    std::vector<std::uint32_t> rates;
    std::optional<DeviceTransport> transport = DeviceTransport::other;
    FakeSignal signal;  // none: digital silence
};

// An input device with the given name, default format and signal.
FakeInputDevice fake_microphone(std::string name, InputConfig config = {48000, 1, SampleFormat::F32},
                                FakeSignal signal = {});

enum class FakeOp {
    list_devices,
    supports_input,
    device_name,
    default_input_device,
    default_input_config,
    build_input_stream,
    play,
};

class FakeAudioDevices final : public AudioDeviceLayer {
public:
    FakeAudioDevices();
    ~FakeAudioDevices() override;

    // --- scripting --------------------------------------------------------
    AudioDeviceId add_device(FakeInputDevice desc);
    void set_default_input(std::optional<AudioDeviceId> device);
    // The device goes away: it leaves the list (and the default), its streams
    // stop delivering, and watched ones are told "device not available".
    void unplug(AudioDeviceId device);
    void set_default_config(AudioDeviceId device, InputConfig config);
    void set_signal(AudioDeviceId device, FakeSignal signal);
    // The next `times` calls of `op` fail with `error` (times < 0: every call).
    void fail_next(FakeOp op, Error error, int times = 1);
    // Calls of `op` block until release().
    void stall(FakeOp op);
    void release();
    // Threads currently blocked in a stalled operation.
    std::size_t stalled_calls() const;
    // Calls the error callback of every open stream of the device.
    void raise_stream_error(AudioDeviceId device, const std::string& message);

    // Delivers the next `frames` frames of the device's signal, in buffers of
    // `buffer_frames`, to every playing stream of the device. Returns the
    // number of streams that received them.
    std::size_t pump(AudioDeviceId device, std::size_t frames, std::size_t buffer_frames = 480);
    // Delivers one buffer of raw samples in the streams' own format.
    std::size_t deliver_raw(AudioDeviceId device, const void* samples, std::size_t count);

    // --- observation ------------------------------------------------------
    std::size_t open_streams(AudioDeviceId device) const;     // built and not released
    std::size_t playing_streams(AudioDeviceId device) const;  // open and started
    std::size_t streams_built(AudioDeviceId device) const;    // ever
    std::optional<InputConfig> last_config(AudioDeviceId device) const;
    std::size_t calls(FakeOp op) const;

    // --- AudioDeviceLayer -------------------------------------------------
    Result<std::vector<AudioDeviceId>> list_devices() override;
    bool supports_input(AudioDeviceId device) override;
    Result<std::string> device_name(AudioDeviceId device) override;
    Result<AudioDeviceId> default_input_device() override;
    Result<InputConfig> default_input_config(AudioDeviceId device) override;
    Result<std::unique_ptr<InputStream>> build_input_stream(AudioDeviceId device, const InputConfig& config,
                                                            bool watch_device, InputDataCallback on_data,
                                                            StreamErrorCallback on_error) override;
    std::optional<DeviceTransport> device_transport(AudioDeviceId device) override;

    struct Shared;  // the devices, scripts and open streams; kept alive by every stream

private:
    std::shared_ptr<Shared> s_;
};

}  // namespace kelo::platform
