// Opening, the read callbacks that mix into the ring, stopping and the
// summary line of a tap stream.
#include "system-audio/tap_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "core/util/log.h"

namespace kelo::system_audio {
namespace {

// Sums the audio of one or more record streams into a single mix and pushes it into a ring that
// another thread drains. Opening prepares the ring, the counters and the mix state before the
// first record stream starts, because the callbacks reach that state through a raw pointer. A
// delivery adds to the mix and pushes the frames that no live input still owes. Stopping releases
// the record streams first, and the mix state goes after them.
constexpr const char* kTapTarget = "kelo_system_audio::tap";
constexpr const char* kStreamTarget = "kelo_system_audio::stream";
constexpr std::uint64_t kStallNs = 250'000'000;
// A playing stream that has delivered nothing for this long no longer holds
// the mix back (it is corked, drained or gone).
constexpr std::uint64_t kQuietNs = 100'000'000;
constexpr std::size_t kMaxChannels = 8;

// An earlier `to` gives 0, since the negative difference would wrap to a huge unsigned count.
std::uint64_t ns_between(Clock::TimePoint from, Clock::TimePoint to) {
    return to > from ? static_cast<std::uint64_t>(std::chrono::nanoseconds(to - from).count()) : 0;
}

// Lock-free maximum: a failed exchange reloads `cur`, so the loop compares again and stops once
// the stored value is already as high.
void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t v) {
    std::uint64_t cur = cell.load(std::memory_order_relaxed);
    while (v > cur && !cell.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

void lower_to(std::atomic<std::uint64_t>& cell, std::uint64_t v) {
    std::uint64_t cur = cell.load(std::memory_order_relaxed);
    while (v < cur && !cell.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

std::string scope_text(const TapScope& scope, const std::string& monitor) {
    if (scope.is_global()) return "everything the default output plays (" + monitor + ")";
    return fmt::format("{} playing stream(s)", std::get<TapScope::Mixdown>(scope.value).streams.size());
}

}  // namespace

// At 48000 Hz stereo this is 4 * 48000 * 2 = 384000 samples. A 16000 Hz mono format is counted as
// 48000 Hz and gets 192000.
std::size_t tap_ring_capacity(StreamFormat format) {
    const std::size_t rate = std::max<std::uint32_t>(format.sample_rate, 48000);
    return std::max<std::size_t>(65536, 4 * rate * format.channels);
}

// The read callbacks' state. Touched only on the server's loop thread, one
// callback at a time, except the counters.
struct TapStream::Io {
    struct Input {
        std::size_t have = 0;                    // frames of this input already in the mix
        std::uint64_t last_ns = 0;               // its latest delivery
        bool quiet = false;                      // corked when opened and silent since
        bool ended = false;                      // the server ended it
        // Holds the samples of a frame split between two deliveries. The array size caps the
        // channel count at 8; open asks for 1 or 2.
        std::array<float, kMaxChannels> part{};  // an unfinished frame
        std::size_t part_n = 0;
    };

    audio::SampleRing::Producer producer;
    std::shared_ptr<TapCounters> counters;
    std::shared_ptr<Clock> clock;
    Clock::TimePoint base{};
    std::size_t channels = 2;
    std::size_t capacity_frames = 0;
    std::vector<float> mix;  // zero beyond `longest` frames
    std::size_t longest = 0;
    std::vector<Input> inputs;

    // Times the delivery, adds its samples to the mix, then pushes what is complete. `index` must
    // be this stream's place in `inputs`, which is sized before any stream opens and not resized
    // afterwards.
    void on_data(std::size_t index, std::span<const float> samples) {
        const auto entered = clock->now();
        TapCounters& c = *counters;
        const std::uint64_t t = ns_between(base, entered);
        // One timestamp serves the whole tap, so gaps run between deliveries of whichever inputs;
        // 0 marks that none has come yet.
        const std::uint64_t previous = c.last_callback_ns.exchange(t, std::memory_order_relaxed);
        if (previous != 0) {
            const std::uint64_t gap = t > previous ? t - previous : 0;
            c.gap_sum_ns.fetch_add(gap, std::memory_order_relaxed);
            c.gap_count.fetch_add(1, std::memory_order_relaxed);
            raise_to(c.max_gap_ns, gap);
            lower_to(c.min_gap_ns, gap);
            // A stall adds its whole gap, so a 300 ms pause adds 300 ms to stall_ns; describe
            // subtracts that from the live time.
            if (gap >= kStallNs) {
                c.stalls.fetch_add(1, std::memory_order_relaxed);
                c.stall_ns.fetch_add(gap, std::memory_order_relaxed);
            }
        } else {
            c.first_callback_ns.store(t, std::memory_order_relaxed);
        }

        Input& in = inputs[index];
        // Set before the hold check below, so a stream that was corked when opened counts as live
        // again from its first delivery.
        in.last_ns = t;
        in.quiet = false;
        bool sound = false;
        std::uint64_t dropped = 0;
        for (float s : samples) {
            sound = sound || s != 0.0f;
            // A delivery may end inside a frame. With 5 samples in stereo, two frames are mixed
            // and the fifth sample waits in `part` for the next delivery, which keeps left and
            // right in place.
            in.part[in.part_n++] = s;
            if (in.part_n < channels) continue;
            in.part_n = 0;
            if (in.have == capacity_frames) {
                dropped += channels;  // this input ran a mix buffer ahead of the others
                continue;
            }
            float* frame = &mix[in.have * channels];
            // Adds instead of assigning, since another input may have written this frame already;
            // this relies on the mix being zero past `longest`.
            for (std::size_t k = 0; k < channels; ++k) frame[k] += in.part[k];
            ++in.have;
        }
        if (sound) c.heard_sound.store(true, std::memory_order_relaxed);
        longest = std::max(longest, in.have);

        // Frames every live input has delivered are complete.
        std::size_t ready = in.have;
        // With A at 480 frames and B at 240, ready is 240. An input that has ended, is quiet or
        // has delivered nothing for 100 ms is passed over, so it cannot stall the rest. The min
        // keeps the unsigned subtraction from wrapping.
        for (const Input& other : inputs) {
            const bool holds = !other.ended && !other.quiet && t - std::min(t, other.last_ns) < kQuietNs;
            if (holds) ready = std::min(ready, other.have);
        }
        if (ready > 0) {
            const std::size_t n = ready * channels;
            // Samples the ring has no room for are counted as dropped and still leave the mix, so
            // a slow reader costs audio but does not back up the inputs.
            const std::size_t pushed = producer.push(std::span<const float>(mix.data(), n));
            c.samples_pushed.fetch_add(pushed, std::memory_order_relaxed);
            dropped += n - pushed;
            const std::size_t rest = (longest - ready) * channels;
            // The regions can overlap, hence memmove. With longest 480, ready 240 and stereo, 480
            // samples move to the front and the 480 behind them are zeroed for later additions.
            std::memmove(mix.data(), mix.data() + n, rest * sizeof(float));
            std::fill(mix.begin() + static_cast<std::ptrdiff_t>(rest),
                      mix.begin() + static_cast<std::ptrdiff_t>(longest * channels), 0.0f);
            // An input that was behind restarts at the front of what remains, so its late audio
            // joins the current mix; the frames it missed went out without it.
            for (Input& other : inputs) other.have = other.have > ready ? other.have - ready : 0;
            longest -= ready;
        }
        if (dropped) c.samples_dropped.fetch_add(dropped, std::memory_order_relaxed);
        raise_to(c.longest_callback_ns, ns_between(entered, clock->now()));
        c.callbacks.fetch_add(1, std::memory_order_relaxed);
    }

    // Marks the input so that it stops holding the mix back. Nothing is pushed here: frames that
    // waited for it leave with the next delivery of another input.
    void on_ended(std::size_t index, std::string_view why) {
        inputs[index].ended = true;
        counters->ended_streams.fetch_add(1, std::memory_order_relaxed);
        log::warn(kStreamTarget,
                  "kelo-system-audio: the sound server ended one of the tap's record streams ({})", why);
    }
};

// Builds a TapStream step by step; what it built is released on failure.
struct TapOpener {
    // One record stream feeding input `index`, in exactly the tap's layout.
    static SystemAudioResult<std::unique_ptr<platform::RecordStream>> open_record(
        const TapContext& ctx, const platform::RecordRequest& request, StreamFormat want, TapStream::Io* io,
        std::size_t index) {
        // The callbacks hold a bare pointer to `io`, so `io` must outlive the record stream; the
        // destructor keeps that order.
        auto record = ctx.server->record(
            request, [io, index](std::span<const float> s) { io->on_data(index, s); },
            [io, index](std::string_view why) { io->on_ended(index, why); });
        if (!record) return std::unexpected(SystemAudioError::core_audio(record.error()));
        auto delivered = check_stream_format((*record)->format());
        if (!delivered) return std::unexpected(delivered.error());
        // on_data cuts samples into frames by the tap's channel count, so another layout would
        // scramble the mix. Returning here also releases the record stream just opened.
        if (*delivered != want)
            return std::unexpected(SystemAudioError::unusable_format(
                fmt::format("a record stream delivers {} Hz, {} ch where {} Hz, {} ch were asked for",
                            delivered->sample_rate, delivered->channels, want.sample_rate, want.channels)));
        return std::move(*record);
    }

    // The default output is required even for chosen streams, so a server without one fails as
    // unsupported before anything is created. A global tap makes one request, a mixdown one per
    // stream.
    static SystemAudioResult<OpenedTap> open(const TapContext& ctx, bool mono, const TapScope& scope) {
        auto output = ctx.server->default_output();
        if (!output) return std::unexpected(SystemAudioError::unsupported_os(output.error().detail()));

        std::vector<platform::RecordRequest> requests;
        const std::uint16_t channels = mono ? 1 : 2;
        if (scope.is_global()) {
            requests.push_back({output->monitor, std::nullopt, kTapRate, channels, "Kelo system audio"});
        } else {
            for (auto index : std::get<TapScope::Mixdown>(scope.value).streams)
                requests.push_back(
                    {"", index, kTapRate, channels, fmt::format("Kelo system audio (stream {})", index)});
            // With at least one request, ending up with no record stream means that one failed,
            // which is what lets the end of this function dereference first_failure.
            if (requests.empty())
                return std::unexpected(SystemAudioError::unusable_format("a tap over no playing streams"));
        }

        // The private constructor rules out make_unique. From here an early return runs the
        // destructor, whose stop reads the clock, so clock_ is set before the first return below.
        std::unique_ptr<TapStream> tap(new TapStream());
        tap->scope_ = scope;
        tap->monitor_ = scope.is_global() ? output->monitor : std::string();
        tap->clock_ = ctx.clock;
        tap->tap_ = tap->declared_ = StreamFormat{kTapRate, channels};
        tap->counters_ = std::make_shared<TapCounters>();
        auto [producer, consumer] = audio::SampleRing::create(tap_ring_capacity(tap->tap_));

        auto io = std::make_unique<TapStream::Io>();
        io->producer = std::move(producer);
        io->counters = tap->counters_;
        io->clock = ctx.clock;
        io->channels = channels;
        // Half a second, 24000 frames, is how far one input may run ahead of the others. The mix
        // is allocated here so that the callbacks need not allocate.
        io->capacity_frames = kTapRate / 2;
        io->mix.assign(io->capacity_frames * channels, 0.0f);
        io->inputs.resize(requests.size());
        std::vector<platform::PlaybackStream> playing;
        // A failed listing is ignored: the inputs then start as not quiet, and a corked one holds
        // the mix back until 100 ms after the time base.
        if (!scope.is_global())
            if (auto listed = ctx.server->playback_streams()) playing = std::move(*listed);
        for (std::size_t i = 0; i < requests.size(); ++i)
            for (auto& p : playing)
                if (requests[i].playback_stream == p.index) io->inputs[i].quiet = p.corked;
        tap->io_ = std::move(io);

        log::info(kTapTarget, "kelo-system-audio: created a tap ({} Hz, {} ch) over {}", kTapRate, channels,
                  scope_text(scope, tap->monitor_));

        // The callbacks count from the same instant the readers add their
        // times to; without it a first delivery would seem to come at the
        // clock's own epoch.
        tap->time_base_ = ctx.clock->now();
        tap->io_->base = tap->time_base_;
        TapStream::Io* io_ptr = tap->io_.get();
        std::optional<SystemAudioError> first_failure;
        // A stream that fails to open keeps its slot in `inputs`, so the indexes given to the
        // later streams still match.
        for (std::size_t i = 0; i < requests.size(); ++i) {
            auto opened = open_record(ctx, requests[i], tap->tap_, io_ptr, i);
            if (opened) {
                tap->records_.push_back(std::move(*opened));
                continue;
            }
            if (scope.is_global()) return std::unexpected(opened.error());
            // A playing stream can end between the listing and this call: the
            // others still make a tap. Its input never delivers, so it holds
            // the mix back no longer than a quiet one does.
            log::warn(
                kTapTarget,
                "kelo-system-audio: could not record playing stream {} ({}); the tap goes on without it",
                *requests[i].playback_stream, opened.error().display());
            if (!first_failure) first_failure = opened.error();
        }
        if (tap->records_.empty()) return std::unexpected(*first_failure);
        tap->started_at_ = ctx.clock->now();
        tap->start_duration_ = tap->started_at_ - tap->time_base_;
        log::info(kStreamTarget, "kelo-system-audio: tap started — {}; opening took {:.1f} ms",
                  tap->describe(), std::chrono::duration<double, std::milli>(tap->start_duration_).count());
        return OpenedTap{std::move(tap), std::move(consumer)};
    }
};

SystemAudioResult<OpenedTap> open_tap_stream(const TapContext& context, bool mono, const TapScope& scope) {
    return TapOpener::open(context, mono, scope);
}

TapStream::~TapStream() {
    if (auto s = stop(); !s)
        log::error(kStreamTarget, "kelo-system-audio: error during tap teardown: {}", s.error().display());
    records_.clear();  // no callback runs after this, so the callbacks' state may go
    io_.reset();
}

// Releasing the record streams is what ends them. The active time closes at t0, so the time the
// teardown takes goes into stop_duration_ alone.
SystemAudioResult<void> TapStream::stop() {
    if (stopped_) return {};
    stopped_ = true;
    log::info(kStreamTarget, "kelo-system-audio: tearing down tap ({} record stream(s))", records_.size());
    const auto t0 = clock_->now();
    records_.clear();
    const auto t1 = clock_->now();
    stop_duration_ = t1 > t0 ? t1 - t0 : Clock::Duration{};
    active_ = t0 > started_at_ ? t0 - started_at_ : Clock::Duration{};
    return {};
}

Clock::Duration TapStream::active_duration() const {
    if (stopped_) return active_;
    const auto now = clock_->now();
    return now > started_at_ ? now - started_at_ : Clock::Duration{};
}

// The rate is frames per second of live time, counting dropped samples too because they were
// delivered. With 10 s between first and last callback, 2 s of stalls and 768000 stereo samples,
// 384000 frames over 8 s give 48000 Hz.
std::string TapStream::describe() const {
    const TapCounters& c = *counters_;
    const std::uint64_t first = c.first_callback_ns.load(std::memory_order_relaxed);
    const std::uint64_t last = c.last_callback_ns.load(std::memory_order_relaxed);
    const std::uint64_t stall_ns = c.stall_ns.load(std::memory_order_relaxed);
    // The counters are loaded one by one and not as a snapshot, so values that do not fit together
    // give 0 instead of wrapping.
    const std::uint64_t span = first != 0 && first <= last ? last - first : 0;
    const std::uint64_t live = span > stall_ns ? span - stall_ns : 0;
    const std::uint64_t samples =
        c.samples_pushed.load(std::memory_order_relaxed) + c.samples_dropped.load(std::memory_order_relaxed);
    const double live_s = static_cast<double>(live) / 1e9;
    const double rate =
        live_s < 0.25
            ? 0.0
            : static_cast<double>(samples / std::max<std::uint16_t>(declared_.channels, 1)) / live_s;
    std::string delivered;
    if (rate == 0.0)
        delivered = "not yet measured";
    else if (stall_ns == 0)
        delivered = fmt::format("{:.0f} Hz over {:.2f} s", rate, live_s);
    else
        delivered =
            fmt::format("{:.0f} Hz over {:.2f} s live plus {:.2f} s stalled in {} pause(s)", rate, live_s,
                        static_cast<double>(stall_ns) / 1e9, c.stalls.load(std::memory_order_relaxed));
    std::string text = fmt::format("tap {} Hz, {} ch over {}; delivered {}; declared {} Hz, {} ch",
                                   tap_.sample_rate, tap_.channels, scope_text(scope_, monitor_), delivered,
                                   declared_.sample_rate, declared_.channels);
    if (const auto ended = c.ended_streams.load(std::memory_order_relaxed))
        text += fmt::format("; {} record stream(s) ended by the server", ended);
    return text;
}

}  // namespace kelo::system_audio
