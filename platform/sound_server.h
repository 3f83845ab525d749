// The sound server as system-audio capture needs it: the default output (a
// sink) and its monitor, the streams programs play (sink-inputs) and record
// (source-outputs) with what they say about themselves, and record streams of
// 32-bit float samples taken from a source or from one playing stream.
//
// Implementations: platform/linux/pulse_sound_server.h (PulseAudio through
// libpulse, also PipeWire's pulse server; it shares the device layer's
// connection) and platform/fake/fake_sound_server.h (a scripted double).
//
// A failed call is an Error whose context is the library function that
// failed ("pa_context_get_sink_input_info_list") and whose detail says why.
//
// Threads: every query may be called from any thread and waits for the
// server a bounded time. A record stream's callbacks run on the layer's own
// thread, one at a time for all streams of a layer; none runs after the
// stream has been released.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"
#include "platform/audio_device.h"

namespace kelo::platform {

// What a program says about itself on a stream; empty texts when unsaid.
struct AudioClientProps {
    std::string app_id;                       // application.id
    std::string app_name;                     // application.name
    std::optional<std::uint32_t> process_id;  // application.process.id
    std::string process_binary;               // application.process.binary
    std::string flatpak_id;                   // the sandbox's application id
    bool operator==(const AudioClientProps&) const = default;
};

// A stream a program plays into a sink (a sink-input).
struct PlaybackStream {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
    bool corked = false;
    bool muted = false;
    bool volume_zero = false;  // every channel at the muted volume
    AudioClientProps client;
    bool operator==(const PlaybackStream&) const = default;
};

// A stream a program records from a source (a source-output).
struct CaptureStream {
    std::uint32_t index = 0;
    std::uint32_t source = 0;
    bool corked = false;
    bool from_monitor = false;  // its source is the monitor of a sink
    AudioClientProps client;
    bool operator==(const CaptureStream&) const = default;
};

// The default sink and the source that carries what it plays.
struct DefaultOutput {
    std::string sink;     // "alsa_output.pci-0000_00_1f.3.analog-stereo"
    std::string monitor;  // "<sink>.monitor"
    bool operator==(const DefaultOutput&) const = default;
};

// What to record: the source named `source`, or, with `playback_stream`, only
// that stream (through the monitor of its sink).
struct RecordRequest {
    std::string source;
    std::optional<std::uint32_t> playback_stream;
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
    std::string name = "Kelo system audio";  // the stream's name on the server
    bool operator==(const RecordRequest&) const = default;
};

// Interleaved float samples (a buffer may end inside a frame).
using RecordDataCallback = std::move_only_function<void(std::span<const float> samples)>;
// The server ended the stream (its source or its playing stream went away).
using RecordEndedCallback = std::move_only_function<void(std::string_view why)>;

// A running record stream. Releasing it ends the stream; when the destructor
// returns no callback runs or will run.
class RecordStream {
public:
    virtual ~RecordStream() = default;
    // The layout the server delivers (rate, channels, sample format).
    virtual InputConfig format() const = 0;
};

class SoundServer {
public:
    virtual ~SoundServer() = default;
    virtual Result<DefaultOutput> default_output() = 0;
    virtual Result<std::vector<PlaybackStream>> playback_streams() = 0;
    virtual Result<std::vector<CaptureStream>> capture_streams() = 0;
    // Connects and starts a record stream; data flows from the moment it returns.
    virtual Result<std::unique_ptr<RecordStream>> record(const RecordRequest& request,
                                                         RecordDataCallback on_data,
                                                         RecordEndedCallback on_ended) = 0;
};

}  // namespace kelo::platform
