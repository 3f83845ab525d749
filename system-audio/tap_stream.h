// A tap stream records what this computer plays, from the sound server into
// a sample ring. A whole-system tap records the default output's monitor; a
// tap over chosen playing streams opens one record stream per stream and
// sums them into one mix. The caller gets the running TapStream and the
// ring's consumer end, drains the ring on a thread of its own, and finally
// stops and releases the stream.
//
// Threads: the read callbacks (the IO procedure) run on the sound server's
// loop thread, one at a time; they only count, mix and push into the ring:
// no allocation, no waiting. open, stop, describe and the release run on the
// owner's thread, which serialises them. The counters are relaxed atomics
// that any thread may read.
//
// States: running --stop (once)--> stopped --release--> gone. A stopped
// stream never restarts; a replacement is a new stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture/sample_ring.h"
#include "core/util/clock.h"
#include "platform/sound_server.h"
#include "system-audio/error.h"

namespace kelo::system_audio {

// What a tap hears.
struct TapScope {
    // Exactly these playing streams (their server indices).
    struct Mixdown {
        std::vector<std::uint32_t> streams;
    };
    // Everything the default output plays. The monitor carries this
    // application's own sound as well: there is no leaving it out.
    struct Global {
        bool exclude_self = false;
    };
    std::variant<Mixdown, Global> value;

    static TapScope mixdown(std::vector<std::uint32_t> streams) { return {Mixdown{std::move(streams)}}; }
    static TapScope global() { return {Global{}}; }
    bool is_global() const { return std::holds_alternative<Global>(value); }
};

// Times are nanoseconds since the stream's time base.
struct TapCounters {
    std::atomic<std::uint64_t> callbacks{0};         // read callbacks seen
    std::atomic<std::uint64_t> samples_pushed{0};    // samples stored in the ring
    std::atomic<std::uint64_t> samples_dropped{0};   // samples that found no room
    std::atomic<std::uint64_t> last_callback_ns{0};  // 0 while there has been none
    std::atomic<std::uint64_t> first_callback_ns{0};
    std::atomic<std::uint64_t> min_gap_ns{std::numeric_limits<std::uint64_t>::max()};
    std::atomic<std::uint64_t> max_gap_ns{0};
    std::atomic<std::uint64_t> gap_sum_ns{0};
    std::atomic<std::uint64_t> gap_count{0};
    std::atomic<std::uint64_t> stalls{0};  // gaps of 250 ms or more
    std::atomic<std::uint64_t> stall_ns{0};
    std::atomic<std::uint64_t> longest_callback_ns{0};
    std::atomic<std::uint32_t> ended_streams{0};  // record streams the server ended
    std::atomic<bool> heard_sound{false};         // a sample other than 0.0 arrived
};

// Where taps come from: the sound server and the clock of the counters.
struct TapContext {
    std::shared_ptr<platform::SoundServer> server;
    std::shared_ptr<Clock> clock;
};

class TapStream {
public:
    struct Io;     // what the read callbacks hold
    ~TapStream();  // stops when not yet stopped (an error is logged)
    TapStream(const TapStream&) = delete;
    TapStream& operator=(const TapStream&) = delete;

    // Ends the record streams, once; later calls succeed at once.
    SystemAudioResult<void> stop();
    // A one-line summary for logs.
    std::string describe() const;

    StreamFormat declared_format() const { return declared_; }
    StreamFormat tap_format() const { return tap_; }
    const std::shared_ptr<TapCounters>& counters() const { return counters_; }
    const TapScope& scope() const { return scope_; }
    // The source a whole-system tap records; empty for a mixdown.
    const std::string& monitor() const { return monitor_; }
    Clock::TimePoint time_base() const { return time_base_; }
    Clock::TimePoint started_at() const { return started_at_; }
    Clock::Duration active_duration() const;  // the time since started-at while still running
    Clock::Duration stop_duration() const { return stop_duration_; }
    bool stopped() const { return stopped_; }

private:
    friend struct TapOpener;
    TapStream() = default;

    TapScope scope_;
    std::string monitor_;
    std::shared_ptr<Clock> clock_;
    StreamFormat declared_;
    StreamFormat tap_;
    std::shared_ptr<TapCounters> counters_;
    std::unique_ptr<Io> io_;
    std::vector<std::unique_ptr<platform::RecordStream>> records_;  // released before io_
    Clock::TimePoint time_base_{};
    Clock::TimePoint started_at_{};
    Clock::Duration start_duration_{};
    Clock::Duration active_{};
    Clock::Duration stop_duration_{};
    bool stopped_ = false;
};

struct OpenedTap {
    std::unique_ptr<TapStream> stream;
    audio::SampleRing::Consumer consumer;
};

// The rate taps ask the server for: the rate tracks are stored at.
inline constexpr std::uint32_t kTapRate = 48000;

// Opens a running tap, mono or stereo, over `scope`. Fails with UnsupportedOs
// when no server answers with a default output, CoreAudio when a call fails,
// UnusableFormat when the server delivers anything but float samples in one
// layout; whatever was opened by then is released.
SystemAudioResult<OpenedTap> open_tap_stream(const TapContext& context, bool mono, const TapScope& scope);

// Samples a tap's ring holds: four seconds, counted at 48 kHz when slower,
// and never fewer than 65536.
std::size_t tap_ring_capacity(StreamFormat format);

}  // namespace kelo::system_audio
