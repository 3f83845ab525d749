/*
 * Turns the module's failures into text for the user and checks the format a record stream
 * delivers. A failed check is itself an unusable-format error, so its reason reaches the user
 * through the same display text as a failed server call.
 */
#include "system-audio/error.h"

#include <fmt/format.h>

namespace kelo::system_audio {

std::string SystemAudioError::display() const {
    switch (kind_) {
        case Kind::UnsupportedOs:
            return "system-audio capture needs a running PulseAudio or PipeWire sound server with an output (" +
                   detail_ + ")";
        case Kind::CoreAudio:
            return fmt::format("sound server call `{}` failed: {}", call_, detail_);
        case Kind::UnusableFormat:
            return "the sound server reported an unusable stream format: " + detail_;
    }
    return detail_;
}

// The first failed check decides the error: a stream with 0 Hz and 0 channels is reported for its
// rate alone. The result carries no sample format, because past this point it is known to be F32.
SystemAudioResult<StreamFormat> check_stream_format(const platform::InputConfig& delivered) {
    if (delivered.sample_rate == 0)
        return std::unexpected(
            SystemAudioError::unusable_format("stream reported a non-positive sample rate (0)"));
    if (delivered.channels == 0)
        return std::unexpected(SystemAudioError::unusable_format("stream reported zero channels"));
    if (delivered.format != platform::SampleFormat::F32)
        return std::unexpected(SystemAudioError::unusable_format(fmt::format(
            "stream format is not 32-bit float ({})", platform::sample_format_name(delivered.format))));
    return StreamFormat{delivered.sample_rate, delivered.channels};
}

}  // namespace kelo::system_audio
