// The body of "kelo-system-audio-writer": drains a tap's ring into the
// track writer, maps the tap's channels to the track's, writes silence while
// the tap delivers nothing so the track keeps to the wall clock, watches the
// delivered rate and long silence, feeds the level meter, switches to the
// ring of a replacement tap when the scope follower sends one, and finishes
// the track when the source stops it.
//
// Threads: only the writer thread touches the consumer, its buffers and the
// track writer; the flags are atomics the source reads after joining it; the
// sinks are called on the writer thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "audio/capture/sample_ring.h"
#include "core/capture/session.h"
#include "core/capture/track_source.h"
#include "core/error.h"
#include "core/util/channel.h"
#include "core/util/clock.h"

namespace kelo::system_audio {

inline constexpr std::size_t kLevelCount = 101;

// Told false when the tap has carried only silence for a while (45 s before
// any sound, 20 s after), true when sound returns.
using SignalSink = std::function<void(bool audible)>;
// The level of each written block in 101 buckets, or 101 zeros while the tap stalls.
using LevelSink = std::function<void(const std::array<float, kLevelCount>& levels)>;
// Told once, on the writer thread, why the track could not go on (a write
// or the finish failed); the samples written before it stay in the file.
using FailureSink = std::function<void(const CoreError& error)>;

// A replacement tap's ring, sent by the scope follower.
struct TapSwap {
    audio::SampleRing::Consumer consumer;
    std::uint16_t channels = 1;  // at least 1
};

// The follower's end sends, the writer's end receives; whichever side ends
// first closes it, so the other sees it disconnected.
using SwapChannel = Channel<TapSwap>;

struct WriterStats {
    std::uint32_t duration_ms = 0;  // as the track writer's finish gave it
    std::uint32_t stalls = 0;       // stalls that reached 250 ms
    std::uint32_t silence_ms = 0;   // silence written over stalls
    std::uint32_t longest_stall_ms = 0;
    bool operator==(const WriterStats&) const = default;
};

struct WriterInputs {
    std::shared_ptr<SwapChannel> swaps;
    audio::SampleRing::Consumer consumer;
    std::uint16_t source_channels = 1;
    std::unique_ptr<capture_model::TrackWriter> writer;  // already told the format
    std::shared_ptr<std::atomic<bool>> running;          // cleared by the source's stop
    std::shared_ptr<std::atomic<bool>> heard_audio;
    std::shared_ptr<std::atomic<bool>> rate_diverged;
    std::uint32_t declared_rate = 0;
    std::uint16_t track_channels = 1;
    SignalSink signal_sink;    // may be empty
    LevelSink level_sink;      // may be empty
    FailureSink failure_sink;  // may be empty
    capture_model::ChannelMap mapping;
    std::shared_ptr<Clock> clock;
};

// Runs until the running flag is clear and the ring is empty (then finishes
// the track), or a write or the finish fails (then tells the failure sink).
Expected<WriterStats, CoreError> run_writer(WriterInputs inputs);

// Logs the change and tells the sink.
void report_tap_signal(const SignalSink& sink, bool audible);

}  // namespace kelo::system_audio
