/*
 * Builds a running microphone stream out of a device handle and defines the callback that feeds
 * it. A configuration is settled first, then a ring is created and split: its producer end moves
 * into a format-specific intake handed to the device layer, its consumer end into the returned
 * ActiveStream. From then on the layer's callback converts, mixes and pushes while the owner pops.
 * A shared atomic flag carries stream errors from the error callback to that owner.
 */
#include "audio/capture/input_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/channel_mix/channel_mixer.h"
#include "core/util/log.h"

namespace kelo::audio {
namespace {

using platform::SampleFormat;

// Dividing by the size of the negative range maps -128 to -1.0 and 127 to 0.9921875, so the result
// stays within [-1, 1).
float from_i8(std::int8_t x) {
    return static_cast<float>(x) / 128.0f;
}
float from_i16(std::int16_t x) {
    return static_cast<float>(x) / 32768.0f;
}
float from_i32(std::int32_t x) {
    // The factor is 2^-31. A float holds 24 significant bits, so the largest inputs round up and
    // come out as exactly 1.0.
    return static_cast<float>(x) * 0x1p-31f;
}
float from_u8(std::uint8_t x) {
    // Unsigned samples rest at the midpoint: 128 becomes 0.0, 0 becomes -1.0 and 255 becomes
    // 0.9921875.
    return (static_cast<float>(x) - 128.0f) / 128.0f;
}
float from_u16(std::uint16_t x) {
    return (static_cast<float>(x) - 32768.0f) / 32768.0f;
}
// Float input is not clamped, so values beyond 1.0 and NaN travel on to the mixer.
float from_f32(float x) {
    return x;
}
float from_f64(double x) {
    return static_cast<float>(x);
}

// The data callback's state: it alone owns the ring's producer end and the
// mixer. Real-time: one pass, no allocation, no lock, no logging.
template <class T, float (*Convert)(T)>
class SampleIntake {
public:
    // `channels` must be at least 1, because it is the loop step of the callback. The frame buffer
    // gets its full size here so that the callback need not allocate.
    SampleIntake(std::size_t channels, std::uint32_t rate, SampleRing::Producer producer)
        : frame_(channels, 0.0f),
          mixer_(channels, rate),
          producer_(std::move(producer)),
          channels_(channels) {}

    void operator()(const void* samples, std::size_t count) {
        const auto* bytes = static_cast<const unsigned char*>(samples);
        // `count` is in samples over all channels, not frames. With 2 channels and 5 samples the
        // frames start at 0, 2 and 4, and the last is mixed from the single sample left.
        for (std::size_t at = 0; at < count; at += channels_) {
            const std::size_t k = std::min(channels_, count - at);
            for (std::size_t c = 0; c < k; ++c) {
                T x;
                std::memcpy(&x, bytes + (at + c) * sizeof(T), sizeof(T));  // buffers need not be aligned
                frame_[c] = Convert(x);
            }
            producer_.push(mixer_.mix_frame(std::span<const float>(frame_.data(), k)));  // full ring: dropped
        }
    }

private:
    std::vector<float> frame_;
    ChannelMixer mixer_;
    SampleRing::Producer producer_;
    std::size_t channels_;
};

std::optional<platform::InputDataCallback> make_intake(SampleFormat format, std::size_t channels,
                                                       std::uint32_t rate, SampleRing::Producer producer) {
    // The format is picked once per stream, so the callback does not branch on it for each sample.
    switch (format) {
        case SampleFormat::I8:
            return SampleIntake<std::int8_t, from_i8>(channels, rate, std::move(producer));
        case SampleFormat::I16:
            return SampleIntake<std::int16_t, from_i16>(channels, rate, std::move(producer));
        case SampleFormat::I32:
            return SampleIntake<std::int32_t, from_i32>(channels, rate, std::move(producer));
        case SampleFormat::U8:
            return SampleIntake<std::uint8_t, from_u8>(channels, rate, std::move(producer));
        case SampleFormat::U16:
            return SampleIntake<std::uint16_t, from_u16>(channels, rate, std::move(producer));
        case SampleFormat::F32:
            return SampleIntake<float, from_f32>(channels, rate, std::move(producer));
        case SampleFormat::F64:
            return SampleIntake<double, from_f64>(channels, rate, std::move(producer));
        default:
            return std::nullopt;
    }
}

}  // namespace

std::size_t sample_ring_capacity(std::uint32_t rate) {
    // At 48000 Hz this gives 96000 samples; at 16000 Hz the doubled rate is 32000, so the floor of
    // 32768 applies.
    return std::max<std::size_t>(2 * static_cast<std::size_t>(rate), 32768);
}

Result<ActiveStream> open_input_stream(platform::AudioDeviceLayer& layer, const DeviceHandle& device,
                                       std::optional<RememberedConfig>& remembered, bool allow_remembered) {
    std::string name = layer.device_name(device.id).value_or("<unknown>");

    RememberedConfig config;
    if (allow_remembered && remembered && remembered->device_name == name) {
        config = *remembered;
    } else {
        auto read = layer.default_input_config(device.id);
        if (!read) return fail(read.error().within("default input config"));
        config = {name, read->sample_rate, read->channels, read->format};
        remembered = config;  // kept even when a later step fails
    }

    // A reported count of 0 becomes 1, which keeps the intake's loop advancing.
    const std::size_t channels = std::max<std::size_t>(config.channels, 1);
    auto [producer, consumer] = SampleRing::create(sample_ring_capacity(config.sample_rate));
    // Shared between the error callback and the ActiveStream, so neither depends on the other's
    // lifetime.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto intake = make_intake(config.sample_format, channels, config.sample_rate, std::move(producer));
    // Refused before the layer is asked to build anything.
    if (!intake)
        return fail(ErrorKind::unsupported,
                    "unsupported input sample format: " +
                        std::string(platform::sample_format_name(config.sample_format)));

    auto on_error = [failed](std::string_view message) {
        log::error("kelo_audio", "kelo-audio: input stream error: {}", message);
        failed->store(true, std::memory_order_release);
    };
    const platform::InputConfig request{config.sample_rate, config.channels, config.sample_format};
    auto stream =
        layer.build_input_stream(device.id, request, !device.is_default, std::move(*intake), on_error);
    if (!stream) return fail(stream.error().within("build input stream"));
    if (auto played = (*stream)->play(); !played) return fail(played.error().within("play stream"));

    log::info("kelo_audio", "kelo-audio: capturing from {} @ {} Hz, {} ch, {}", name, config.sample_rate,
              channels, platform::sample_format_name(config.sample_format));

    ActiveStream active;
    active.stream = std::move(*stream);
    active.consumer = std::move(consumer);
    active.device_name = std::move(name);
    active.sample_rate = config.sample_rate;
    active.failed = std::move(failed);
    return active;
}

}  // namespace kelo::audio
