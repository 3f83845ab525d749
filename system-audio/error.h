// The system-audio module's error and the stream format it checks. Every
// failure of the module's own operations is a SystemAudioError; the capture
// side sees it as a CoreError::Audio carrying its display text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/error.h"
#include "platform/audio_device.h"
#include "platform/sound_server.h"

namespace kelo::system_audio {

class SystemAudioError {
public:
    enum class Kind {
        UnsupportedOs,   // no sound server answers with a default output
        CoreAudio,       // a sound-server call failed
        UnusableFormat,  // the server delivers samples kelo cannot record
    };

    static SystemAudioError unsupported_os(std::string detail) {
        return {Kind::UnsupportedOs, std::move(detail), {}};
    }
    static SystemAudioError core_audio(std::string call, std::string detail) {
        return {Kind::CoreAudio, std::move(detail), std::move(call)};
    }
    // A failed sound-server call: its context names the call.
    static SystemAudioError core_audio(const Error& e) { return core_audio(e.context(), e.detail()); }
    static SystemAudioError unusable_format(std::string reason) {
        return {Kind::UnusableFormat, std::move(reason), {}};
    }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    const std::string& call() const { return call_; }  // CoreAudio only
    std::string display() const;
    CoreError to_core() const { return CoreError::audio(display()); }
    bool operator==(const SystemAudioError&) const = default;

private:
    SystemAudioError(Kind kind, std::string detail, std::string call)
        : kind_(kind), detail_(std::move(detail)), call_(std::move(call)) {}
    Kind kind_;
    std::string detail_;
    std::string call_;
};

template <class T>
using SystemAudioResult = Expected<T, SystemAudioError>;

// The layout a tap's samples are read in: 32-bit float, interleaved.
struct StreamFormat {
    std::uint32_t sample_rate = 0;  // Hz
    std::uint16_t channels = 0;
    bool operator==(const StreamFormat&) const = default;
};

// What the server says a record stream delivers, checked: a rate above 0,
// at least one channel, 32-bit float samples.
SystemAudioResult<StreamFormat> check_stream_format(const platform::InputConfig& delivered);

}  // namespace kelo::system_audio
