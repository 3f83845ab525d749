// The audio-device layer over a PulseAudio server (also PipeWire's pulse
// server), through libpulse's threaded main loop. Input devices are the
// server's sources except the monitors of sinks; a device's name is its
// description ("Built-in Audio Analog Stereo"); the default input is the
// server's default source. Streams are record streams; the server converts
// rate and format to what a stream asks for, so every request is honoured.
//
// Every operation waits for the server at most the connection's timeout; a
// server that does not answer is reported as an error, never waited on for
// good. A lost connection is opened again by the next operation.
#pragma once

#include <memory>
#include <string>

#include "platform/audio_device.h"
#include "platform/linux/pulse_connection.h"

namespace kelo::platform {

class PulseAudioDevices final : public AudioDeviceLayer {
public:
    // A connection of its own.
    explicit PulseAudioDevices(PulseAudioOptions options = {});
    // A connection shared with other users of the same server.
    explicit PulseAudioDevices(std::shared_ptr<PulseConnection> connection);
    ~PulseAudioDevices() override;
    PulseAudioDevices(const PulseAudioDevices&) = delete;
    PulseAudioDevices& operator=(const PulseAudioDevices&) = delete;

    Result<std::vector<AudioDeviceId>> list_devices() override;
    bool supports_input(AudioDeviceId device) override;
    Result<std::string> device_name(AudioDeviceId device) override;
    Result<AudioDeviceId> default_input_device() override;
    Result<InputConfig> default_input_config(AudioDeviceId device) override;
    Result<std::unique_ptr<InputStream>> build_input_stream(AudioDeviceId device, const InputConfig& config,
                                                            bool watch_device, InputDataCallback on_data,
                                                            StreamErrorCallback on_error) override;
    std::optional<DeviceTransport> device_transport(AudioDeviceId device) override;

private:
    std::shared_ptr<PulseConnection> pulse_;  // shared with the open streams
};

}  // namespace kelo::platform
