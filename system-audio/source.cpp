/*
 * Runs a system-audio track from start to stop. Start opens a tap, gives its ring to a writer
 * thread and spawns a follower thread that swaps the tap when the sound moves. The slot shared
 * with the follower holds the current tap, and a filled slot is what marks the source as running.
 * Stop ends the follower, then the tap, then the writer, and adds up the report from the last
 * tap's counters, the totals carried from replaced taps and the writer's own result.
 */
#include "system-audio/source.h"

#include <fmt/format.h>

#include "core/util/log.h"

namespace kelo::system_audio {

using capture_model::SourceCapabilities;
using capture_model::TrackFormat;
using capture_model::TrackReport;
using capture_model::TrackWriter;

// Filled by the writer thread and read by stop after it has joined that thread, so it needs no
// lock.
struct SystemAudioSource::WriterOutcome {
    std::optional<Expected<WriterStats, CoreError>> result;  // none when the writer ended by an exception
};

namespace {

constexpr const char* kTarget = "kelo_system_audio::source";
// Linux thread names hold at most 15 characters; these two short forms fit, the long ones do not.
constexpr const char* kWriterThread = "kelo-sa-writer";   // kelo-system-audio-writer
constexpr const char* kFollowerThread = "kelo-sa-scope";  // kelo-system-audio-scope
constexpr std::size_t kWriterStack = 2u << 20;
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The instance is not owned by the pointer, hence the deleter that does nothing.
std::shared_ptr<Clock> system_clock() {
    return std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {});
}

double seconds(Clock::Duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

// Whether a default output answers decides everything: without one the reason is set and the
// capabilities stay at their defaults.
SourceCapabilities system_audio_capabilities(platform::SoundServer& server) {
    SourceCapabilities caps;
    auto output = server.default_output();
    if (!output) {
        caps.unavailable_reason =
            "recording system audio needs a running PulseAudio or PipeWire sound server with an output — " +
            output.error().detail();
        return caps;
    }
    caps.system_output = true;
    caps.app_scope = true;
    caps.exclude_self = false;  // the monitor carries this application's own sound too
    return caps;
}

// Start uses the clock and the spawner without checking them, so both must be set once
// construction ends.
SystemAudioSource::SystemAudioSource(SystemAudioConfig config) : config_(std::move(config)) {
    if (!config_.clock) config_.clock = system_clock();
    if (!config_.spawn)
        config_.spawn = [](const std::string& name, std::move_only_function<void()> body, std::size_t stack) {
            return spawn_named_thread(name, std::move(body), stack);
        };
}

SystemAudioSource::~SystemAudioSource() {
    bool running = false;
    {
        // The lock covers just the look into the slot. Stop takes the same mutex, which is not
        // recursive, so calling it with the lock held would deadlock.
        std::lock_guard lock(slot_->mu);
        running = slot_->tap != nullptr;
    }
    if (running)
        if (auto stopped = stop(); !stopped)
            log::error(kTarget, "kelo-system-audio: error stopping a dropped source: {}",
                       stopped.error().display());
    // Stop joins the threads and clears their handles; a handle that is still here is let go
    // without waiting.
    if (follower_) follower_->detach();
    if (writer_) writer_->detach();
}

SourceCapabilities SystemAudioSource::capabilities() const {
    if (config_.capabilities) return config_.capabilities();
    return system_audio_capabilities(*config_.server);
}

// Until the slot is filled, a failure only has to return: the opened tap is a local, is released
// on the way out, and the source still counts as not running.
Expected<TrackFormat, CoreError> SystemAudioSource::start(std::unique_ptr<TrackWriter> writer) {
    {
        std::lock_guard lock(slot_->mu);
        if (slot_->tap) return std::unexpected(CoreError::audio("system-audio capture is already running"));
    }

    // These two change together. A global scope with no streams tells the follower that the track
    // is not narrowed yet, so each fallback below must leave both in that state.
    TapScope scope = TapScope::global();
    std::vector<std::uint32_t> streams;
    if (scope_) {
        const auto apps = config_.apps ? config_.apps->any() : std::vector<platform::DesktopApp>{};
        auto found = clients::process_objects_for(*config_.server, apps, *scope_);
        if (!found) {
            log::warn(kTarget,
                      "kelo-system-audio: could not resolve {}'s audio processes ({}); recording the whole "
                      "system instead",
                      *scope_, found.error().display());
        } else if (found->empty()) {
            log::warn(
                kTarget,
                "kelo-system-audio: {} has no audio playing yet, so the capture starts on the whole system "
                "and narrows once it does",
                *scope_);
        } else {
            log::info(kTarget, "kelo-system-audio: scoping the capture to {} ({} playing stream(s))", *scope_,
                      found->size());
            streams = *found;
            scope = TapScope::mixdown(streams);
        }
    }

    const TapContext context{config_.server, config_.clock};
    auto opened = open_tap_stream(context, false, scope);
    if (!opened && !scope.is_global()) {
        // Every stream ended before it could be opened: the whole system
        // still holds the call, and the follower narrows it again.
        log::warn(kTarget,
                  "kelo-system-audio: could not record {}'s playing streams ({}); recording the whole system "
                  "instead",
                  *scope_, opened.error().display());
        streams.clear();
        scope = TapScope::global();
        opened = open_tap_stream(context, false, scope);
    }
    if (!opened) return std::unexpected(opened.error().to_core());
    const StreamFormat format = opened->stream->declared_format();
    if (format.sample_rate == 0)
        return std::unexpected(CoreError::audio("a capture source declared a sample rate of 0 Hz"));
    if (channels_ != 1 && channels_ != 2)
        return std::unexpected(CoreError::audio(fmt::format(
            "a capture source declared {} channel(s); kelo records mono and stereo tracks only", channels_)));
    // The tap's channel count and the track's are independent. With a 6-channel tap and a stereo
    // track, the plan maps 6 channels to 2 and the writer is set to 2 channels; the sample rate is
    // taken over from the tap unchanged.
    const std::uint16_t tap_channels = std::max<std::uint16_t>(format.channels, 1);
    auto mapping = capture_model::ChannelMap::plan(tap_channels, channels_);
    if (!mapping) return std::unexpected(mapping.error());
    if (auto set = writer->set_format(format.sample_rate, channels_); !set)
        return std::unexpected(set.error());

    // The flags and the carried totals are shared with the threads, so they are reset before
    // either one starts. Resetting later could wipe what the new threads had already noted, and
    // the running flag may still be clear from the last stop.
    writer_running_->store(true);
    heard_audio_->store(false);
    rate_diverged_->store(false);
    {
        std::lock_guard lock(carried_->mu);
        carried_->first_audio.reset();
        carried_->delivered_frames = carried_->dropped_frames = 0;
        carried_->replacements = 0;
    }
    rate_ = format.sample_rate;
    auto swaps = std::make_shared<SwapChannel>();

    WriterInputs inputs{swaps,           std::move(opened->consumer),
                        tap_channels,    std::move(writer),
                        writer_running_, heard_audio_,
                        rate_diverged_,  format.sample_rate,
                        channels_,       signal_sink_,
                        level_sink_,     failure_sink_,
                        *mapping,        config_.clock};
    // Shared with the thread rather than owned by the source, because a detached writer can
    // outlive the source.
    auto outcome = std::make_shared<WriterOutcome>();
    auto thread = config_.spawn(
        kWriterThread,
        [inputs = std::move(inputs), outcome]() mutable {
            // An exception must not leave a thread's body, as that would terminate the program.
            try {
                outcome->result = run_writer(std::move(inputs));
            } catch (...) {
                // The outcome stays empty: stop reports the writer as broken.
            }
        },
        kWriterStack);
    if (!thread) {
        writer_running_->store(false);
        return std::unexpected(CoreError::audio("spawn system-audio writer: " + thread.error().detail()));
    }
    // Read before the stream moves into the slot; the follower compares the default output with
    // it.
    const std::string monitor = opened->stream->monitor();
    {
        std::lock_guard lock(slot_->mu);
        // From here the source is running. The slot has to be filled before the follower is
        // spawned, since a follower that finds it empty at a swap ends.
        slot_->tap = std::move(opened->stream);
    }
    if (writer_) writer_->detach();
    writer_ = std::move(*thread);
    writer_outcome_ = std::move(outcome);

    // The follower runs for every track: an application's streams come and
    // go, and the default output can be switched under a whole-system track.
    FollowerState follower{swaps, scope_,  streams,     monitor, slot_, carried_, follower_running_,
                           rate_, context, config_.apps};
    // Set before the spawn: the follower tests the flag in its first wait and would return at once
    // if it were clear.
    follower_running_->store(true);
    auto spawned = config_.spawn(
        kFollowerThread,
        [state = std::move(follower)]() mutable {
            try {
                run_scope_follower(std::move(state));
            } catch (...) {
                // The unwinding has already closed the swap channel. The tap stays in the slot,
                // where stop finds and retires it.
                log::error(kTarget, "kelo-system-audio: the scope follower panicked");
            }
        },
        0);
    if (!spawned) {
        // The track records on with the tap it has; it only stops following.
        follower_running_->store(false);
        log::error(kTarget,
                   "kelo-system-audio: could not spawn kelo-system-audio-scope: {}; the track keeps the "
                   "scope it started with",
                   spawned.error().detail());
    } else {
        if (follower_) follower_->detach();
        follower_ = std::move(*spawned);
    }
    // Taken after the tap was opened, so its first callback can be earlier than this; stop counts
    // that as 0 ms.
    started_at_ = config_.clock->now();
    return TrackFormat{format.sample_rate, channels_};
}

// The follower is joined before the tap is taken, so no replacement can land in the slot
// afterwards. The wait is short when the follower is idle, but a swap in progress is finished
// first.
Expected<TrackReport, CoreError> SystemAudioSource::stop() {
    follower_running_->store(false);
    if (follower_) {
        follower_->join();
        follower_.reset();
    }
    std::unique_ptr<TapStream> tap;
    {
        std::lock_guard lock(slot_->mu);
        // Empties the slot, so a second stop finds no tap and fails with the error below.
        tap = std::move(slot_->tap);
    }
    if (!tap) return std::unexpected(CoreError::audio("system-audio capture is not running"));
    const auto started_at = std::exchange(started_at_, std::nullopt);

    std::optional<CoreError> stop_failure;
    // Kept for the end instead of returned here, because the writer still has to be joined and the
    // totals collected.
    if (auto stopped = tap->stop(); !stopped) stop_failure = stopped.error().to_core();

    // Cleared after the tap was stopped, so the samples it delivered up to then are in the ring
    // before the writer is told to end.
    writer_running_->store(false);
    Expected<WriterStats, CoreError> stats = WriterStats{};
    if (writer_) {
        writer_->join();
        writer_.reset();
        auto outcome = std::move(writer_outcome_);
        // A missing outcome or an empty result means that the writer ended by an exception, and
        // becomes an error.
        stats = outcome && outcome->result
                    ? std::move(*outcome->result)
                    : std::unexpected(CoreError::audio("system-audio writer panicked"));
    }

    // Filled field by field because the mutex makes the struct impossible to copy. Each exchange
    // also clears the shared value, so nothing is carried into the next track.
    CarriedCounters carried_now;
    {
        std::lock_guard lock(carried_->mu);
        carried_now.first_audio = std::exchange(carried_->first_audio, std::nullopt);
        carried_now.delivered_frames = std::exchange(carried_->delivered_frames, 0);
        carried_now.dropped_frames = std::exchange(carried_->dropped_frames, 0);
        carried_now.replacements = std::exchange(carried_->replacements, 0);
    }

    const TapCounters& c = *tap->counters();
    const std::uint64_t channels = std::max<std::uint16_t>(tap->declared_format().channels, 1);
    TrackReport report;
    // The last tap's samples become frames by its own channel count, while the carried part is in
    // frames already: 960000 stereo samples and 96000 carried frames give 576000.
    report.frames = c.samples_pushed.load() / channels + carried_now.delivered_frames;
    report.dropped_frames = c.samples_dropped.load() / channels + carried_now.dropped_frames;
    // A replaced tap ran before the one stopped here, so its first delivery wins; the last tap's
    // is used when no earlier tap delivered anything.
    std::optional<Clock::TimePoint> first_audio = carried_now.first_audio;
    if (!first_audio && c.first_callback_ns.load() != 0)
        first_audio = tap->time_base() + std::chrono::nanoseconds(c.first_callback_ns.load());
    if (first_audio && started_at) {
        const auto ms =
            *first_audio > *started_at
                ? std::chrono::duration_cast<std::chrono::milliseconds>(*first_audio - *started_at).count()
                : 0;
        // Capped so that a very long wait does not wrap around in the 32-bit field.
        report.first_audio_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, kMaxU32));
    }
    // Comes from the writer, whereas the frame counts above come from the taps; it is 0 when the
    // writer failed.
    report.duration_ms = stats ? stats->duration_ms : 0;
    report.heard_audio = heard_audio_->load();
    report.rate_diverged = rate_diverged_->load();

    const std::string first_text = report.first_audio_ms
                                       ? fmt::format("{:.2f} s", *report.first_audio_ms / 1000.0)
                                       : std::string("never");
    log::info(kTarget,
              "kelo-system-audio: tap active {:.2f} s, first frame after {} — {}; {} frames kept, {} "
              "dropped; track {} ms",
              seconds(tap->active_duration()), first_text, tap->describe(), report.frames,
              report.dropped_frames, report.duration_ms);
    if (carried_now.replacements != 0)
        log::info(
            kTarget,
            "kelo-system-audio: the client's audio moved {} time(s) — the track spans {} tap(s), and the "
            "frames above are their total",
            carried_now.replacements, carried_now.replacements + 1);
    // Covers the last tap only. The test also guards the division by the number of gaps: 30000000
    // ns over 3 gaps is an average of 10.00 ms.
    if (const auto gaps = c.gap_count.load())
        log::info(
            kTarget, "kelo-system-audio: {} callbacks, gaps avg {:.2f} ms, min {:.2f} ms, max {:.2f} ms",
            c.callbacks.load(), static_cast<double>(c.gap_sum_ns.load() / gaps) / 1e6,
            static_cast<double>(c.min_gap_ns.load()) / 1e6, static_cast<double>(c.max_gap_ns.load()) / 1e6);
    if (stats && stats->stalls != 0)
        log::warn(
            kTarget,
            "kelo-system-audio: the tap stopped delivering {} time(s) while nothing was playing (longest "
            "{:.2f} s) — {:.2f} s of silence was written to hold the track's timeline",
            stats->stalls, stats->longest_stall_ms / 1000.0, stats->silence_ms / 1000.0);
    {
        // Estimates the rate the last tap really delivered: frames over the time from first to
        // last callback, less the stalls. With a span of 10 s, 2 s of stalls and 768000 stereo
        // samples, 384000 frames in 8 s give 48000 Hz. Dropped samples count too, since the server
        // did deliver them.
        const std::uint64_t first = c.first_callback_ns.load(), last = c.last_callback_ns.load();
        const std::uint64_t span = first != 0 && first <= last ? last - first : 0;
        const std::uint64_t stall = c.stall_ns.load();
        const double live = static_cast<double>(span > stall ? span - stall : 0) / 1e9;
        // Less than a quarter of a second is too short for an estimate; 0.0 then stands for "not
        // measured" and the check below skips it.
        const double measured =
            live >= 0.25
                ? static_cast<double>((c.samples_pushed.load() + c.samples_dropped.load()) / channels) / live
                : 0.0;
        // The tolerance is 5 % of the track's rate. At 48000 Hz that is 2400 Hz, so a measured
        // 44100 Hz, 3900 Hz off, is reported and 47000 Hz is not.
        if (rate_ != 0 && seconds(tap->active_duration()) >= 1.0 && measured != 0.0 &&
            std::fabs(measured - rate_) > 0.05 * rate_)
            log::warn(
                kTarget,
                "kelo-system-audio: the tap delivered {:.0f} Hz while the track was written as {} Hz — this "
                "track's speed and pitch are wrong",
                measured, rate_);
    }
    // Frames kept and frames dropped are separate counts, so their sum is what the taps delivered.
    // The loss is also given as time: 4800 frames at 48000 Hz are 100 ms.
    if (report.dropped_frames != 0)
        log::warn(
            kTarget,
            "kelo-system-audio: the ring buffer overflowed — {} of {} frames never reached the track ({:.0f} "
            "ms of audio)",
            report.dropped_frames, report.frames + report.dropped_frames,
            static_cast<double>(report.dropped_frames) * 1000.0 / std::max<std::uint32_t>(rate_, 1));
    // The counters and descriptions logged above belong to the tap, so it is released only after
    // their last use.
    tap.reset();

    // A failed tap stop takes precedence over a failed writer. In both cases the caller gets the
    // error instead of the report, whose figures are then found only in the log.
    if (stop_failure) return std::unexpected(*stop_failure);
    if (!stats) return std::unexpected(stats.error());
    return report;
}

}  // namespace kelo::system_audio
