// The audio-device layer: what the microphone capture needs of the sound
// system (list devices, tell input devices apart, read names and default
// formats, run an input stream with data and error callbacks).
//
// Implementations: platform/linux/pulse_audio_devices.h (PulseAudio through
// libpulse, also PipeWire's pulse server) and platform/fake/fake_audio_devices.h
// (a scripted double for tests).
//
// Threads: every operation may be called from any thread and blocks for a
// bounded time. A stream's callbacks run on the layer's own audio thread; the
// layer serialises them, and none runs after the stream has been released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace kelo::platform {

// A device id as the sound system numbers its devices. Ids are not stable
// across unplugging: a device that returns may come back with another id.
using AudioDeviceId = std::uint32_t;

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64".
std::string_view sample_format_name(SampleFormat format);
// Bytes per sample.
std::size_t sample_format_bytes(SampleFormat format);

struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;

    bool operator==(const InputConfig&) const = default;
};

// How a device is attached; decides how long a stream is kept warm.
enum class DeviceTransport { bluetooth, bluetooth_le, other };

// Receives each buffer as `count` interleaved samples of the stream's format
// (not frames: a buffer may end inside a frame). Runs on the audio thread.
using InputDataCallback = std::move_only_function<void(const void* samples, std::size_t count)>;
// Receives a stream error's display text.
using StreamErrorCallback = std::move_only_function<void(std::string_view message)>;

// A built input stream. Destroying it stops capture, releases the device and
// both callbacks; when the destructor returns no callback is running or will run.
class InputStream {
public:
    virtual ~InputStream() = default;
    // Starts delivering buffers.
    virtual Result<void> play() = 0;
};

class AudioDeviceLayer {
public:
    virtual ~AudioDeviceLayer() = default;

    // Every audio device, in the sound system's order.
    virtual Result<std::vector<AudioDeviceId>> list_devices() = 0;
    // Whether the device can record; a failing query answers false.
    virtual bool supports_input(AudioDeviceId device) = 0;
    // The device's human-readable name (UTF-8).
    virtual Result<std::string> device_name(AudioDeviceId device) = 0;
    // The system's default input device.
    virtual Result<AudioDeviceId> default_input_device() = 0;
    // The device's current input format.
    virtual Result<InputConfig> default_input_config(AudioDeviceId device) = 0;
    // Builds a stream that delivers exactly `config` (the layer converts or
    // switches the device's rate, or fails). With `watch_device` the layer
    // pauses the stream and calls `on_error` when the device goes away;
    // without it, the layer may keep the stream alive on another device.
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(AudioDeviceId device,
                                                                    const InputConfig& config,
                                                                    bool watch_device,
                                                                    InputDataCallback on_data,
                                                                    StreamErrorCallback on_error) = 0;
    // How the device is attached; none when the device or its transport is unknown.
    virtual std::optional<DeviceTransport> device_transport(AudioDeviceId device) = 0;
};

}  // namespace kelo::platform
