// Opening a microphone stream: chooses the configuration (a remembered one or
// the device's default), converts each delivered sample to float, mixes every
// frame to mono with the ChannelMixer inside the audio callback, and queues
// the mono samples at the device's own rate in a lock-free ring that one
// consumer thread drains. Stream errors set a flag that the consumer polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture/input_devices.h"
#include "audio/capture/sample_ring.h"
#include "core/util/error.h"
#include "platform/audio_device.h"

namespace kelo::audio {

// An open microphone stream, owned and moved by one consumer thread.
struct ActiveStream {
    std::unique_ptr<platform::InputStream> stream;  // running; releasing it stops capture
    SampleRing::Consumer consumer;                  // mono samples, oldest first
    std::string device_name;                        // "<unknown>" when unreadable
    std::uint32_t sample_rate = 0;                  // of every sample in the ring
    std::shared_ptr<std::atomic<bool>> failed;      // set by the stream's error callback

    ActiveStream() = default;
    ActiveStream(ActiveStream&&) noexcept = default;
    ActiveStream& operator=(ActiveStream&&) noexcept = default;
    ~ActiveStream() { stream.reset(); }  // capture stops before the ring goes
};

// The last default input configuration read, with the device it belongs to.
struct RememberedConfig {
    std::string device_name;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    platform::SampleFormat sample_format = platform::SampleFormat::F32;
};

// max(2 s at `rate`, 32768) samples.
std::size_t sample_ring_capacity(std::uint32_t rate);

// Opens and starts a stream on `device`. With `allow_remembered`, a remembered
// configuration for a device of the same name is used without asking the
// device; every read of the default configuration replaces `remembered`.
// Runs on the consumer's thread.
Result<ActiveStream> open_input_stream(platform::AudioDeviceLayer& layer, const DeviceHandle& device,
                                       std::optional<RememberedConfig>& remembered, bool allow_remembered);

}  // namespace kelo::audio
