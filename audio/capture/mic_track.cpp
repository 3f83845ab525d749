// The microphone track: start and stop on the owner's side, and the body of
// "kelo-mic-track": set-up, the loop that drains the ring into the writer
// and holds the timeline through stalls, and the finish.
#include "audio/capture/mic_track.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "audio/capture/input_stream.h"
#include "audio/capture/levels.h"
#include "core/util/channel.h"
#include "core/util/log.h"

namespace kelo::audio {

using capture_model::SourceCapabilities;
using capture_model::TrackFormat;
using capture_model::TrackReport;
using capture_model::TrackWriter;

using TrackResult = Expected<TrackReport, CoreError>;
using StartAnswer = Expected<TrackFormat, CoreError>;

// Written by the worker thread and read by stop after the join, so it needs no lock.
struct MicTrack::Outcome {
    std::optional<TrackResult> result;  // none when the worker ended by an exception
};

namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "kelo_audio::track";
constexpr const char* kThreadName = "kelo-mic-track";
constexpr std::size_t kThreadStack = 2u << 20;
constexpr std::size_t kReadSamples = 4096;
constexpr std::size_t kSilencePiece = 2048;
constexpr auto kIdleSleep = 8ms;
constexpr std::uint64_t kStallMs = 250;
constexpr std::uint64_t kRebuildEveryMs = 4000;
constexpr std::uint32_t kSilenceBeforeSoundMs = 45000;
constexpr std::uint32_t kSilenceAfterSoundMs = 20000;
constexpr std::uint32_t kRateWindowMs = 1000;
constexpr std::uint32_t kRateIdleMs = 999;
constexpr std::uint32_t kRateDivergedMs = 5000;
constexpr double kRateTolerance = 0.05;
// Kept as 64 bits wide so that it can cap 64-bit values before they are narrowed.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    // The test for zero comes first because it guards the division.
    return a != 0 && b > kMaxU64 / a ? kMaxU64 : a * b;
}

// What the owner hands the worker.
struct WorkerArgs {
    OneShot<StartAnswer>::Sender answer;
    std::optional<std::string> device;
    std::unique_ptr<TrackWriter> writer;
    // Set by start and cleared by stop; the worker polls it to learn when to finish.
    std::shared_ptr<std::atomic<bool>> running;
    TrackSilenceCallback on_silence;
    TrackLevelCallback on_levels;
    TrackFailureCallback on_failure;
    std::shared_ptr<platform::AudioDeviceLayer> devices;
    std::shared_ptr<Clock> clock;
};

// One track from opening to report, living entirely on the worker thread, so its fields need no
// lock. run opens the device, answers the waiting start and enters the loop, where a turn either
// handles a block of samples or accounts for their absence. Both kinds of turn measure the time
// passed and feed the silence and rate watches. The loop ends through finish after a stop, or
// through the first writer error.
class TrackWorker {
public:
    explicit TrackWorker(WorkerArgs args) : a_(std::move(args)) {}

    TrackResult run() {
        auto format = set_up();
        if (!format) {
            // The waiting start gets the error here; on_failure is not called for a failed set-up.
            a_.answer.send(std::unexpected(format.error()));
            return std::unexpected(format.error());
        }
        a_.answer.send(*format);
        // Both times must be set before the loop. They start after the device is open, so set-up
        // time counts neither as elapsed time nor towards first_audio_ms.
        opened_at_ = last_tick_ = a_.clock->now();
        auto result = loop();
        if (!result) {
            log::error(kTarget, "kelo-audio: the capture microphone track could not be written on: {}",
                       result.error().display());
            // Runs on the worker thread. Calling stop from it would make the thread wait for its
            // own end.
            if (a_.on_failure) a_.on_failure(result.error());
        }
        return result;
    }

private:
    // Opens the device and tells the writer the format. A failure reaches
    // the caller as it is (an Audio error is not wrapped in another one).
    StartAnswer set_up() {
        auto& layer = *a_.devices;
        auto device = a_.device ? find_input_device(layer, *a_.device) : default_input_device(layer);
        if (!device) return std::unexpected(device.error());
        // With false, the device is asked for its configuration, and the answer is stored in memo_
        // for later rebuilds.
        auto opened = open_input_stream(layer, *device, memo_, false);
        if (!opened) return std::unexpected(CoreError::audio(opened.error().message()));
        stream_ = std::move(*opened);
        rate_ = stream_->sample_rate;
        if (rate_ == 0)
            return std::unexpected(CoreError::audio("a capture source declared a sample rate of 0 Hz"));
        if (auto set = a_.writer->set_format(rate_, 1); !set) {
            const CoreError& e = set.error();
            // An error of another kind becomes an Audio error that carries its display text.
            return std::unexpected(e.kind() == CoreError::Kind::Audio ? e : CoreError::audio(e.display()));
        }
        return TrackFormat{rate_, 1};
    }

    TrackResult loop() {
        read_.assign(kReadSamples, 0.0f);
        zeros_.assign(kSilencePiece, 0.0f);
        for (;;) {
            // The exchange clears the flag, so one error is logged once. Nothing is rebuilt here;
            // that depends on samples failing to arrive.
            if (stream_->failed->exchange(false, std::memory_order_acq_rel))
                log::warn(kTarget, "kelo-audio: the capture microphone stream errored; capture continues");
            const std::size_t n = stream_->consumer.pop(read_);
            if (n > 0) {
                if (auto turn = data_turn(n); !turn) return std::unexpected(turn.error());
                continue;
            }
            // Looked at only when the ring is empty, so samples queued before a stop are still
            // written.
            if (!a_.running->load(std::memory_order_acquire)) return finish();
            if (auto turn = empty_turn(); !turn) return std::unexpected(turn.error());
        }
    }

    // Milliseconds since the previous turn, the sub-millisecond rest carried.
    std::uint64_t take_elapsed() {
        // Dropping fractions on turns of about 8 ms would let the timeline fall behind. With 400
        // us carried and 8700 us passed, the sum of 9100 us gives 9 ms and carries 100 us.
        const auto now = a_.clock->now();
        std::uint64_t us = carry_us_;
        // A clock that has not advanced adds nothing, which also keeps the cast to unsigned from
        // seeing a negative value.
        if (now > last_tick_)
            us = add_saturating(
                us, static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(now - last_tick_).count()));
        last_tick_ = now;
        const std::uint64_t ms = us / 1000;
        carry_us_ = us - ms * 1000;
        return std::min(ms, kMaxU32);
    }

    Expected<void, CoreError> data_turn(std::size_t n) {
        const std::span<const float> samples(read_.data(), n);
        if (!first_audio_ms_) {
            const auto since = a_.clock->now() - opened_at_;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
            first_audio_ms_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, kMaxU32));
        }
        const bool audible = peak_of(samples) >= kAudiblePeak;
        // A failed write ends the track, and the block is then missing from frames_ as well.
        if (auto written = a_.writer->write(samples); !written) return written;
        const std::uint64_t elapsed = take_elapsed();
        if (a_.on_levels) a_.on_levels(level_bars(samples));
        silence_watch(audible, elapsed);
        heard_audio_ = heard_audio_ || audible;
        frames_ = add_saturating(frames_, n);
        data_seen_ = true;
        // Samples end the stall. The attempt counter and gave_up_ are not reset, so the rebuild
        // limit holds for the whole track rather than for one stall.
        stall_ms_ = 0;
        filled_ = 0;
        next_rebuild_at_ = 0;
        rate_watch(n, elapsed, true);
        return {};
    }

    Expected<void, CoreError> empty_turn() {
        // Sleeping before the time is taken puts the sleep into this turn's elapsed time.
        a_.clock->sleep_for(kIdleSleep);
        const std::uint64_t elapsed = take_elapsed();
        // Zero bars let a level display drop while nothing arrives.
        if (a_.on_levels) a_.on_levels(std::array<float, kLevelBars>{});
        std::uint64_t silence = 0;
        // Until the first samples arrive stall_ms_ stays 0, so the wait is neither filled with
        // zeros nor answered with a rebuild; only the silence watch counts it.
        if (data_seen_) {
            const std::uint64_t before = stall_ms_;
            stall_ms_ = add_saturating(stall_ms_, elapsed);
            if (stall_ms_ >= kStallMs) {
                auto filled = fill_silence(before);
                if (!filled) return std::unexpected(filled.error());
                silence = *filled;
            }
        }
        if (stall_ms_ >= kStallMs && !gave_up_) rebuild_check();
        silence_watch(false, elapsed);
        rate_watch(silence, elapsed, silence > 0);
        return {};
    }

    // Writes zeros up to where the stall has brought the timeline; the count written.
    Expected<std::uint64_t, CoreError> fill_silence(std::uint64_t stall_before) {
        // Computed from the whole stall, not from this turn, so rounding does not add up and the
        // first 250 ms are covered too. At 48000 Hz a stall of 250 ms expects 12000 samples; at
        // 258 ms it expects 12384, so 384 more are written.
        const std::uint64_t expected = mul_sat(stall_ms_, std::max<std::uint32_t>(rate_, 1)) / 1000;
        // True only on the turn that crosses the threshold, so a stall is counted and logged once.
        if (stall_before < kStallMs) {
            ++stalls_;
            log::warn(
                kTarget,
                "kelo-audio: the capture microphone has delivered nothing for {:.2f} s — writing silence "
                "so the rest of the track keeps its place",
                static_cast<double>(stall_ms_) / 1000.0);
        }
        const std::uint64_t missing = expected > filled_ ? expected - filled_ : 0;
        silence_written_ = add_saturating(silence_written_, missing);
        longest_stall_ = std::max(longest_stall_, stall_ms_);
        // zeros_ holds 2048 samples, so 12000 missing ones go out as five full pieces and one of
        // 1760.
        for (std::uint64_t left = missing; left > 0;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSilencePiece));
            if (auto w = a_.writer->write(std::span<const float>(zeros_.data(), piece)); !w)
                return std::unexpected(w.error());
            left -= piece;
        }
        filled_ = expected;
        return missing;
    }

    void rebuild_check() {
        if (rebuild_attempts_ == kMaxStreamRebuilds) {
            log::error(
                kTarget,
                "kelo-audio: the capture microphone has not come back after {} rebuilds; it appears "
                "disconnected — the rest of this track will be silence, so everything already recorded "
                "keeps its place on the timeline",
                kMaxStreamRebuilds);
            // Ends the rebuilding, not the track: the loop goes on writing silence and takes
            // samples again if the stream delivers any.
            gave_up_ = true;
            return;
        }
        // Measured in stall time. The mark is 0 when a stall begins, so the first attempt is due
        // as soon as the stall counts as one; an attempt made at 256 ms puts the next at 4256 ms
        // or later.
        if (stall_ms_ < next_rebuild_at_) return;
        // Counted before the attempt, so a device that is not found or does not open uses one up
        // as well.
        ++rebuild_attempts_;
        next_rebuild_at_ = add_saturating(stall_ms_, kRebuildEveryMs);
        log::warn(
            kTarget,
            "kelo-audio: the capture microphone stopped delivering; rebuilding its stream (attempt {}/{})",
            rebuild_attempts_, kMaxStreamRebuilds);
        // Searched by the name of the device that was opened, even if it was the system default
        // then, so the track does not move to a new default.
        auto device = find_input_device(*a_.devices, stream_->device_name);
        if (!device) {
            log::error(kTarget, "kelo-audio: rebuilding the capture microphone failed: {}",
                       device.error().display());
            return;
        }
        auto fresh = open_input_stream(*a_.devices, *device, memo_, true);
        if (!fresh) {
            log::error(kTarget, "kelo-audio: rebuilding the capture microphone failed: {}",
                       CoreError::audio(fresh.error().message()).display());
            return;
        }
        // The writer was told the rate during set-up, so samples at another rate would play at the
        // wrong speed.
        if (fresh->sample_rate != rate_) {
            log::error(
                kTarget,
                "kelo-audio: the rebuilt capture microphone came back at {} Hz, not the {} Hz this track is "
                "written as; abandoning the rebuild rather than corrupting it",
                fresh->sample_rate, rate_);
            return;  // the new stream is released here; the old one stays
        }
        // The move assigns the stream member before the consumer, so the old capture stops before
        // its ring goes. stall_ms_ runs on, and silence is written until samples really arrive.
        stream_ = std::move(*fresh);
        log::info(kTarget, "kelo-audio: the capture microphone's stream was rebuilt; capture resumed");
    }

    // Reports changes, not states: on_silence(false) once when a silent run gets long enough,
    // on_silence(true) at the next audible block. Turns without samples count as silent, just like
    // blocks of zeros.
    void silence_watch(bool audible, std::uint64_t elapsed) {
        if (audible) {
            heard_any_ = true;
            silent_run_ = 0;
            if (silence_reported_) {
                log::info(kTarget, "kelo-audio: the microphone track is delivering audio again");
                if (a_.on_silence) a_.on_silence(true);
                silence_reported_ = false;
            }
            return;
        }
        if (silence_reported_) return;
        silent_run_ = add_saturating32(silent_run_, elapsed);
        // Before the first audible block the limit is 45 s, afterwards 20 s.
        if (silent_run_ >= (heard_any_ ? kSilenceAfterSoundMs : kSilenceBeforeSoundMs)) {
            log::warn(kTarget, "kelo-audio: the microphone track is producing only silence");
            if (a_.on_silence) a_.on_silence(false);
            silence_reported_ = true;
        }
    }

    // `samples` delivered or written as silence in this turn; `counted`:
    // the turn carried samples of either kind.
    void rate_watch(std::uint64_t samples, std::uint64_t elapsed, bool counted) {
        // The verdict is final; once set, no more measuring takes place.
        if (rate_diverged_) return;
        if (counted) {
            idle_ms_ = 0;
            window_samples_ = add_saturating(window_samples_, samples);
            window_ms_ = add_saturating32(window_ms_, elapsed);
            window_active_ = true;
        } else {
            idle_ms_ = add_saturating32(idle_ms_, elapsed);
            // A second without samples discards the measurement, including the divergence gathered
            // so far.
            if (idle_ms_ > kRateIdleMs) {
                window_samples_ = 0;
                window_ms_ = 0;
                diverged_ms_ = 0;
                window_active_ = false;
            } else if (window_active_) {
                // Samples come in bursts, so the short gaps between them must count as time or the
                // rate would read too high. window_active_ keeps the wait before the first samples
                // out.
                window_ms_ = add_saturating32(window_ms_, elapsed);
            }
        }
        if (window_ms_ < kRateWindowMs) return;
        // Divides by the real window length, which may run past a second: 48384 samples in 1008 ms
        // are 48000 Hz.
        const double measured = static_cast<double>(window_samples_) * 1000.0 / window_ms_;
        const double rate = std::max<std::uint32_t>(rate_, 1);
        // At 48000 Hz the margin is 2400, so a window measuring 44100 Hz diverges. Diverging
        // windows must follow one another to reach 5 s; a single good one starts the count again.
        if (std::fabs(measured - rate) > kRateTolerance * rate)
            diverged_ms_ = add_saturating32(diverged_ms_, window_ms_);
        else
            diverged_ms_ = 0;
        window_samples_ = 0;
        window_ms_ = 0;
        if (diverged_ms_ >= kRateDivergedMs) {
            log::warn(
                kTarget,
                "kelo-audio: the microphone has delivered {:.0f} Hz for {} s while its track is being written "
                "as {} Hz — this track's speed and pitch are wrong, so it will not be transcribed",
                measured, kRateDivergedMs / 1000, rate_);
            rate_diverged_ = true;
        }
    }

    TrackResult finish() {
        if (stalls_ > 0) {
            // The product saturates and the result is capped, so a huge count cannot wrap into a
            // small figure in the log.
            const std::uint64_t silence_ms =
                std::min(mul_sat(silence_written_, 1000) / std::max<std::uint32_t>(rate_, 1), kMaxU32);
            log::warn(
                kTarget,
                "kelo-audio: the capture microphone stopped delivering {} time(s) (longest {:.2f} s) — {:.2f} s "
                "of silence was written to hold the track's timeline",
                stalls_, static_cast<double>(std::min(longest_stall_, kMaxU32)) / 1000.0,
                static_cast<double>(silence_ms) / 1000.0);
        }
        auto duration = a_.writer->finish();
        // This error also passes through run, which logs it and calls on_failure.
        if (!duration) return std::unexpected(duration.error());
        TrackReport report;
        report.first_audio_ms = first_audio_ms_;
        // Delivered samples only. Silence written for stalls is not in this count, though the
        // writer received it.
        report.frames = frames_;
        report.dropped_frames = 0;
        report.duration_ms = *duration;
        report.heard_audio = heard_audio_;
        report.rate_diverged = rate_diverged_;
        return report;
    }

    WorkerArgs a_;
    std::optional<ActiveStream> stream_;
    std::optional<RememberedConfig> memo_;
    std::uint32_t rate_ = 0;
    std::vector<float> read_;
    std::vector<float> zeros_;
    Clock::TimePoint opened_at_{};
    Clock::TimePoint last_tick_{};
    std::uint64_t carry_us_ = 0;
    // Stays empty, and is reported so, when no samples ever arrived.
    std::optional<std::uint32_t> first_audio_ms_;
    std::uint64_t frames_ = 0;
    bool heard_audio_ = false;
    bool data_seen_ = false;
    std::uint64_t stall_ms_ = 0;
    // Zeros already written for the current stall, in samples.
    std::uint64_t filled_ = 0;
    std::uint64_t next_rebuild_at_ = 0;
    std::uint32_t rebuild_attempts_ = 0;
    bool gave_up_ = false;
    std::uint32_t stalls_ = 0;
    std::uint64_t longest_stall_ = 0;
    std::uint64_t silence_written_ = 0;
    bool heard_any_ = false;
    std::uint32_t silent_run_ = 0;
    bool silence_reported_ = false;
    std::uint64_t window_samples_ = 0;
    std::uint32_t window_ms_ = 0;
    bool window_active_ = false;
    std::uint32_t idle_ms_ = 0;
    std::uint32_t diverged_ms_ = 0;
    bool rate_diverged_ = false;
};

}  // namespace

MicTrack::MicTrack(MicTrackConfig config)
    : config_(std::move(config)), running_(std::make_shared<std::atomic<bool>>(false)) {
    if (!config_.clock) config_.clock = std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {});
}

MicTrack::~MicTrack() {
    // worker_ is set only by a successful start and cleared by stop, so otherwise there is nothing
    // to join.
    if (!worker_) return;
    if (auto stopped = stop(); !stopped)
        log::error(kTarget, "kelo-audio: error stopping a dropped microphone track: {}",
                   stopped.error().display());
}

SourceCapabilities MicTrack::capabilities() const {
    SourceCapabilities caps;
    caps.unavailable_reason = "this source records the local microphone, not the system's output";
    return caps;
}

Expected<TrackFormat, CoreError> MicTrack::start(std::unique_ptr<TrackWriter> writer) {
    // A worker that ended by itself after a write error still holds this slot until stop collects
    // its result.
    if (worker_) return std::unexpected(CoreError::audio("microphone capture is already running"));
    // Must precede the thread: a worker that saw false at its first empty read would finish at
    // once.
    running_->store(true, std::memory_order_release);
    OneShot<StartAnswer> answer;
    auto outcome = std::make_shared<Outcome>();
    WorkerArgs args{answer.sender(),    config_.device,     std::move(writer),
                    running_,           config_.on_silence, config_.on_levels,
                    config_.on_failure, config_.devices,    config_.clock};
    auto thread = spawn_named_thread(
        kThreadName,
        [args = std::move(args), outcome]() mutable {
            // An exception leaving a thread's function would terminate the process.
            try {
                outcome->result = TrackWorker(std::move(args)).run();
            } catch (...) {
                // The outcome stays empty: stop reports the worker as broken.
            }
        },
        kThreadStack);
    if (!thread) {
        running_->store(false, std::memory_order_release);
        return std::unexpected(CoreError::audio("spawn microphone track worker: " + thread.error().detail()));
    }
    // Filled in beforehand as the answer for a worker that ends without sending one.
    StartAnswer answered =
        std::unexpected(CoreError::audio("the microphone track worker exited before opening the device"));
    // Waits in slices of an hour for as long as it takes, so a device that is slow to open blocks
    // the caller.
    for (;;) {
        const RecvStatus status = answer.wait_for(std::chrono::hours(1), answered);
        if (status != RecvStatus::timeout) break;
    }
    if (!answered) {
        running_->store(false, std::memory_order_release);
        // The worker is already returning, so the join is short, and a later start finds no old
        // thread around.
        thread->join();
        return answered;
    }
    worker_ = std::move(*thread);
    outcome_ = std::move(outcome);
    return answered;
}

Expected<TrackReport, CoreError> MicTrack::stop() {
    if (!worker_) return std::unexpected(CoreError::audio("microphone capture is not running"));
    // Cleared before the join, which would otherwise wait on a loop that has no reason to end.
    running_->store(false, std::memory_order_release);
    worker_->join();
    worker_.reset();
    // Taken out of the member so that no result is left over for a later start.
    auto outcome = std::move(outcome_);
    if (!outcome->result) return std::unexpected(CoreError::audio("microphone track worker panicked"));
    return std::move(*outcome->result);
}

}  // namespace kelo::audio
