// The ports between a capture and the audio of its tracks: a TrackSource (the
// microphone track, the system-audio source) records one track into the
// TrackWriter (an archive codec of the library) that the capture controller
// hands it at start. Sources and writers live in the modules that implement
// them; this header is all either side needs of the other.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace kelo::capture_model {

// Writes one archived track. Owned by one source and called from one thread
// at a time. Failures are Vault errors.
class TrackWriter {
public:
    virtual ~TrackWriter() = default;
    // Once per track, before any write; a second call fails.
    virtual Expected<void, CoreError> set_format(std::uint32_t sample_rate, std::uint16_t channels) = 0;
    // Interleaved samples in the announced layout, whole frames.
    virtual Expected<void, CoreError> write(std::span<const float> samples) = 0;
    // Flushes and closes the track; its duration in ms. A second call gives
    // the same duration. A writer released unfinished finishes itself and
    // only logs a failure.
    virtual Expected<std::uint32_t, CoreError> finish() = 0;
};

// What a source can record on this computer.
struct SourceCapabilities {
    std::optional<std::string> minimum_os;
    std::optional<std::string> unavailable_reason;  // why it cannot record system output, if it cannot
    bool system_output = false;
    bool exclude_self = false;
    bool app_scope = false;  // it can record one application's audio
    bool operator==(const SourceCapabilities&) const = default;
};

// The layout a track is written in.
struct TrackFormat {
    std::uint32_t sample_rate = 0;  // Hz
    std::uint16_t channels = 0;
    bool operator==(const TrackFormat&) const = default;
};

// How a track that ended well went.
struct TrackReport {
    // From the source's start to its first delivered samples; none if nothing came.
    std::optional<std::uint32_t> first_audio_ms;
    std::uint64_t frames = 0;          // delivered and written (filled silence not counted)
    std::uint64_t dropped_frames = 0;  // delivered but lost
    std::uint32_t duration_ms = 0;     // as the writer's finish reports it
    bool heard_audio = false;
    bool rate_diverged = false;  // delivered at another rate than the track is written in
    bool operator==(const TrackReport&) const = default;
};

// One track's audio source, driven by the capture controller. Releasing a
// running source stops it first.
class TrackSource {
public:
    virtual ~TrackSource() = default;
    virtual bool records_system_output() const = 0;
    virtual SourceCapabilities capabilities() const = 0;
    // Starts recording into `writer` and gives the track's layout once the
    // writer has been told it. On failure the writer is released unfinished.
    virtual Expected<TrackFormat, CoreError> start(std::unique_ptr<TrackWriter> writer) = 0;
    // Stops, lets the writer finish, and reports.
    virtual Expected<TrackReport, CoreError> stop() = 0;
};

}  // namespace kelo::capture_model
