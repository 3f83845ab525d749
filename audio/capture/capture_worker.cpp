/*
 * Records one microphone take at a time in a loop that serves commands and, while a stream is
 * open, empties its ring. A start opens or reuses a stream and resets the take's state; each pass
 * then moves samples through the resampler into the take and feeds auto-stop, the level bars and
 * the live caption. A stop drains the rest, finishes the conversion and replies with the converted
 * take. The stream then stays warm until its idle time runs out, unless the microphone is set to
 * be always on. During a take a health check reopens a stream that fails or goes silent, up to a
 * fixed number of attempts.
 */
#include "audio/capture/capture_worker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "audio/capture/input_stream.h"
#include "audio/capture/levels.h"
#include "audio/capture/resample.h"
#include "core/util/log.h"
#include "core/util/try.h"

namespace kelo::audio {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "kelo_audio";
// The most samples one ring read takes; at 48 kHz that is about 85 ms.
constexpr std::size_t kScratch = 4096;
// Milliseconds of silence allowed before a rebuild. Once signal was heard the limit is shortest;
// before that, a reused stream gets a little more and a newly opened one the most.
constexpr std::uint32_t kLimitAfterSignal = 1000;
constexpr std::uint32_t kLimitBeforeSignalReused = 1200;
constexpr std::uint32_t kLimitBeforeSignalOpened = 4000;
constexpr std::uint32_t kBluetoothKeepWarmMs = 2000;
constexpr std::size_t kVadChunk = 512;
// The length of kVadChunk at 16 kHz: 512 / 16000 s is 32 ms. The two must change together, since
// the auto-stop window is counted in chunks.
constexpr std::uint32_t kVadChunkMs = 32;
constexpr auto kLiveFeedEvery = 500ms;

// Trailing-silence detection of one take: a nearest-sample copy at 16 kHz,
// judged in 512-sample chunks.
struct AutoStop {
    std::vector<float> buffer;
    std::shared_ptr<SharedDetector> detector;
    std::function<void()> callback;
    // At 48 kHz this is 3.0, at 44.1 kHz 2.75625.
    double step = 1.0;      // input samples per 16 kHz sample
    double position = 0.0;  // read position carried from one ring read to the next
    // Silent chunks in a row that end the take, at least one.
    std::uint32_t needed = 1;
    std::uint32_t silent_run = 0;
    // Silence before the first speech does not count, so a slow start does not end the take.
    bool heard_speech = false;
    bool fired = false;
};

// Its state belongs to the thread that calls run; of what it uses here, the shared detector is
// locked. stream_ and recording_ vary independently: a stream without a take is a warm microphone,
// and a take without a stream is one whose dead stream was released. The command channel is held
// by reference and must outlive the worker.
class CaptureWorker {
public:
    // keep_warm_ms_ reads in_, not the moved-from parameter, which works because in_ is declared
    // before it.
    CaptureWorker(WorkerInputs in, Channel<WorkerCommand>& commands)
        : in_(std::move(in)), commands_(commands), scratch_(kScratch), keep_warm_ms_(in_.base_keep_warm_ms) {
        window_.reserve(kScratch);
        last_pass_ = last_live_feed_ = in_.clock->now();
    }

    void run() {
        while (!ended_) {
            WorkerCommand command;
            RecvStatus status;
            // With neither a stream nor a take there is nothing to drain or time, so the worker
            // sleeps until a command arrives.
            if (!stream_ && !recording_) {
                auto next = commands_.recv();
                status = next ? RecvStatus::ok : RecvStatus::closed;
                if (next) command = std::move(*next);
            } else {
                // While recording, a pass runs about sixty times a second; a warm stream needs one
                // just to empty the ring and count idle time. A timeout falls through to the pass
                // below.
                status = commands_.recv_for(recording_ ? 16ms : 200ms, command);
            }
            if (status == RecvStatus::ok) {
                dispatch(std::move(command));
            } else if (status == RecvStatus::closed) {
                end();
            }
            // The command just served may have ended the worker or closed the stream, so both are
            // checked again.
            if (!ended_ && (stream_ || recording_)) pass();
        }
    }

private:
    void dispatch(WorkerCommand command) {
        if (auto* start = std::get_if<StartCommand>(&command)) {
            start->reply.send(handle_start(std::move(start->sink)));
        } else if (auto* stop = std::get_if<StopCommand>(&command)) {
            stop->reply.send(finish_take());
        } else {
            end();
        }
    }

    // Closes the stream; a recording take is discarded.
    void end() {
        stream_.reset();
        recording_ = false;
        take_sink_ = nullptr;
        ended_ = true;
    }

    // Errors return before any take state is touched. A warm stream from an earlier take then
    // stays open and its idle countdown goes on.
    Expected<void, CoreError> handle_start(recorder::TakeSink sink) {
        if (recording_) return std::unexpected(CoreError::audio("capture already running"));

        auto& layer = *in_.devices;
        const auto choice = in_.controls.input_device();
        KELO_TRY_ASSIGN(const DeviceHandle device,
                        choice ? find_input_device(layer, *choice) : default_input_device(layer));
        auto name = layer.device_name(device.id);
        if (!name)
            return std::unexpected(CoreError::audio("read input device name: " + name.error().message()));

        // A warm stream is reused when the wanted device has the same name; otherwise a new one
        // replaces it.
        if (stream_ && stream_->device_name == *name) {
            limit_before_signal_ = kLimitBeforeSignalReused;
        } else {
            auto opened = open_input_stream(layer, device, memo_, true);
            if (!opened) {
                // The remembered configuration may be what failed, so it is dropped and the open
                // is tried once more without it.
                memo_.reset();
                opened = open_input_stream(layer, device, memo_, false);
                if (!opened) return std::unexpected(CoreError::audio(opened.error().message()));
            }
            set_keep_warm(opened->device_name);
            // The old stream is closed after the new one has opened, so a failed open does not
            // cost the warm one.
            stream_.reset();
            stream_ = std::move(*opened);
            limit_before_signal_ = kLimitBeforeSignalOpened;
        }
        take_rate_ = stream_->sample_rate;
        // Throws away what a warm stream gathered before this start; without it the take would
        // begin with older sound.
        while (stream_->consumer.pop(scratch_) > 0) {
        }

        take_.clear();
        resampler_.emplace(take_rate_);
        take_16k_.clear();
        take_sink_ = std::move(sink);
        live_.clear();
        live_next_ = 0;
        rebuild_attempts_ = 0;
        gave_up_ = false;

        auto_stop_.reset();
        auto_stop_fired_ = false;
        const auto window = in_.controls.auto_stop();
        if (in_.auto_stop && in_.auto_stop->detector && window) {
            {
                // The detector outlives the take, so its state is reset lest the last take's sound
                // influence this one.
                std::lock_guard lock(in_.auto_stop->detector->mu);
                in_.auto_stop->detector->detector->reset();
            }
            AutoStop a;
            a.buffer.reserve(1024);
            a.detector = in_.auto_stop->detector;
            a.callback = in_.auto_stop->callback;
            // The floor of 1 keeps the step above zero; with a zero step the sampling loop in
            // auto_stop_step would not end.
            a.step = static_cast<double>(std::max<std::uint32_t>(take_rate_, 1)) / kTargetRate;
            // Rounds up to whole chunks: a window of 1500 ms gives (1500 + 31) / 32 = 47 chunks,
            // or 1504 ms. A window of 0 still needs one chunk.
            a.needed = std::max<std::uint32_t>(1, (*window + kVadChunkMs - 1) / kVadChunkMs);
            auto_stop_ = std::move(a);
        }

        silence_ms_ = 0;
        starved_ms_ = 0;
        signal_seen_ = false;
        rebuild_pending_ = false;
        // An empty value means no idle countdown runs; finish_take starts one.
        idle_ms_.reset();
        recording_ = true;
        in_.level_sink->on_take_start();
        // Restarted last, so the time spent opening the device counts neither as silence nor
        // towards the first live feed.
        last_pass_ = last_live_feed_ = in_.clock->now();
        return {};
    }

    Expected<std::vector<float>, CoreError> finish_take() {
        if (!recording_) return std::unexpected(CoreError::audio("capture not running"));
        // Samples that arrived since the last pass still belong to the take. There is no stream
        // when a dead one was released.
        if (stream_) drain_into_take();
        recording_ = false;
        auto_stop_.reset();
        // Starts the keep-warm countdown, with the clock restarted so that time from before the
        // stop is not counted.
        idle_ms_ = 0;
        last_pass_ = in_.clock->now();
        // Most of the take was converted while it was recorded: only the filter's tail is left.
        const std::size_t before = take_16k_.size();
        auto finished = resampler_->finish(take_16k_);
        resampler_.reset();
        // Taken out before the error check, so the sink is let go on both paths.
        recorder::TakeSink sink = std::exchange(take_sink_, nullptr);
        if (!finished) return std::unexpected(std::move(finished).error());
        // The sink gets just the new tail, so the pieces it received during the take, joined in
        // order, equal the samples returned.
        if (sink && take_16k_.size() > before) sink(std::span<const float>(take_16k_).subspan(before));
        log::info(kTarget, "kelo-audio: captured {} frames @ {} Hz -> {} frames @ {} Hz", take_.size(),
                  take_rate_, take_16k_.size(), kTargetRate);
        return std::exchange(take_16k_, {});
    }

    void drain_into_take() {
        while (std::size_t n = stream_->consumer.pop(scratch_))
            add_to_take(std::span<const float>(scratch_.data(), n));
    }

    // Keeps `samples` in the take, converts what they complete to 16 kHz and
    // hands that to the take's sink.
    void add_to_take(std::span<const float> samples) {
        // The unconverted samples are kept as well, because live_feed picks from them by position.
        take_.insert(take_.end(), samples.begin(), samples.end());
        const std::size_t before = take_16k_.size();
        resampler_->push(samples, take_16k_);
        if (take_sink_ && take_16k_.size() > before)
            take_sink_(std::span<const float>(take_16k_).subspan(before));
    }

    // One pass: drain the ring, then level frame, live feed and health check
    // while recording, or the idle check while warm.
    void pass() {
        const auto now = in_.clock->now();
        std::uint32_t elapsed = 0;
        // A clock that stood still or went back counts as no time passed, and a very long gap is
        // capped to fit 32 bits.
        if (now > last_pass_) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_pass_).count();
            elapsed = static_cast<std::uint32_t>(
                std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
        }
        last_pass_ = now;

        window_.clear();
        float pass_peak = 0.0f;
        bool read_frames = false;
        // One sixtieth of a second, 800 samples at 48 kHz, but at least kLevelBars samples.
        const std::size_t w = std::max<std::size_t>(take_rate_ / 60, kLevelBars);
        while (stream_) {
            const std::size_t n = stream_->consumer.pop(scratch_);
            if (n == 0) break;
            read_frames = true;
            const float chunk_peak = peak_of(std::span<const float>(scratch_.data(), n));
            pass_peak = std::max(pass_peak, chunk_peak);
            // A warm stream is read and its samples dropped, so the ring does not fill up between
            // takes.
            if (!recording_) continue;
            // Keeps the newest w samples across reads. With w at 800, reads of 500 and then 400
            // make 900, and the oldest 100 go.
            if (n >= w) {
                window_.assign(scratch_.begin() + static_cast<std::ptrdiff_t>(n - w), scratch_.begin() + n);
            } else {
                window_.insert(window_.end(), scratch_.begin(), scratch_.begin() + n);
                if (window_.size() > w)
                    window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(w));
            }
            add_to_take(std::span<const float>(scratch_.data(), n));
            // Reads below kAudiblePeak do not reach the detector, so they neither lengthen nor
            // break a silent run; lasting digital silence is left to health_check.
            if (auto_stop_ && !auto_stop_fired_ && chunk_peak >= kAudiblePeak)
                auto_stop_step(scratch_.data(), n);
        }
        // Read after the ring was drained, so the frames found there are in the take before any
        // rebuild.
        const bool failed = stream_ && stream_->failed->load(std::memory_order_acquire);

        if (!recording_) {
            idle_check(elapsed);
            return;
        }
        send_level_frame(pass_peak);
        live_feed();
        if (stream_) health_check(elapsed, pass_peak, read_frames, failed);
    }

    void auto_stop_step(const float* x, std::size_t n) {
        AutoStop& a = *auto_stop_;
        // Picks the nearest earlier sample for each 16 kHz position: at 44.1 kHz the indices run
        // 0, 2, 5, 8.
        while (static_cast<std::size_t>(a.position) < n) {
            a.buffer.push_back(x[static_cast<std::size_t>(a.position)]);
            a.position += a.step;
        }
        // Carries the overshoot into the next read. With a step of 3 and 4 samples, indices 0 and
        // 3 are taken and position 6 becomes 2, the right index in the next read.
        a.position -= static_cast<double>(n);

        std::size_t used = 0;
        while (!a.fired && a.buffer.size() - used >= kVadChunk) {
            std::span<const float> chunk(a.buffer.data() + used, kVadChunk);
            used += kVadChunk;
            Expected<bool, CoreError> judged;
            {
                std::lock_guard lock(a.detector->mu);
                judged = a.detector->detector->is_speech(chunk);
            }
            if (!judged || *judged) {  // an error counts as speech: never end a take on a broken detector
                a.heard_speech = true;
                a.silent_run = 0;
            } else if (a.heard_speech && ++a.silent_run >= a.needed) {
                // With 47 chunks needed, the 47th silent one in a row fires, once per take. The
                // take itself goes on recording until finish_take runs.
                a.fired = true;
                auto_stop_fired_ = true;
                log::info(kTarget, "kelo-audio: auto-stop — trailing silence reached; ending take");
                if (a.callback) a.callback();
            }
        }
        // Fewer than 512 samples stay behind to begin the next chunk, unless auto-stop has fired
        // and judging stopped early.
        a.buffer.erase(a.buffer.begin(), a.buffer.begin() + static_cast<std::ptrdiff_t>(used));
    }

    void send_level_frame(float pass_peak) {
        LevelFrame frame;
        frame.peak = pass_peak;
        frame.bars = level_bars(window_);
        // A frame goes out on each recording pass, even when no samples came; this flag tells the
        // two cases apart.
        frame.has_audio = !window_.empty();
        in_.level_sink->on_level(frame);
    }

    // Feeds the live caption the take so far at 16 kHz (nearest sample). Only
    // the samples that arrived since the last feed are converted; the sink
    // still receives the whole take from its beginning.
    void live_feed() {
        if (!in_.live_sink || !in_.controls.live_transcription()) return;
        const auto now = in_.clock->now();
        // The mark was set at the start of the take, so the first feed comes half a second into
        // it.
        if (now < last_live_feed_ || now - last_live_feed_ < kLiveFeedEvery) return;
        last_live_feed_ = now;
        if (take_.empty()) return;
        const double step = static_cast<double>(std::max<std::uint32_t>(take_rate_, 1)) / kTargetRate;
        for (;;) {
            // Computed from the index rather than summed, so rounding errors do not build up over
            // a long take. At 48 kHz index 5 reads sample 15. An index past the end is kept for
            // the next feed.
            const auto at = static_cast<std::size_t>(std::floor(static_cast<double>(live_next_) * step));
            if (at >= take_.size()) break;
            live_.push_back(take_[at]);
            ++live_next_;
        }
        if (!live_.empty()) in_.live_sink(live_);
    }

    void health_check(std::uint32_t elapsed, float pass_peak, bool read_frames, bool failed) {
        // Frames of exact zeros reset this count while silence_ms_ keeps growing, which is how a
        // muted microphone is told from a stalled one.
        starved_ms_ = read_frames ? 0 : add_saturating32(starved_ms_, elapsed);
        if (gave_up_) {
            // No rebuilds are left: hold on to the stream while it delivers.
            if (stream_dead(pass_peak, failed)) release_dead_stream();
            return;
        }
        const char* reason = nullptr;
        if (!rebuild_pending_) {
            if (pass_peak >= kAudiblePeak) {
                signal_seen_ = true;
                silence_ms_ = 0;
            } else {
                silence_ms_ = add_saturating32(silence_ms_, elapsed);
            }
            // At 16 ms a pass, a limit of 1000 ms is reached on the 63rd silent pass, at 1008 ms.
            if (silence_ms_ >= silence_limit()) {
                rebuild_pending_ = true;
                reason = "went silent (digital silence)";
            }
        }
        if (!reason) {
            // A reported error leads to a rebuild even while the stream still carries signal.
            if (!failed) return;
            reason = "reported a stream error";
        }
        // A command already waiting is served first: a Stop keeps the take as it is.
        if (auto waiting = commands_.try_recv()) {
            if (auto* stop = std::get_if<StopCommand>(&*waiting)) {
                // finish_take drains the ring and ends the take, so there is nothing left to
                // rebuild.
                stop->reply.send(finish_take());
                return;
            }
            if (auto* start = std::get_if<StartCommand>(&*waiting)) {
                // Gets the same refusal as in handle_start, and the rebuild then goes ahead.
                start->reply.send(std::unexpected(CoreError::audio("capture already running")));
            } else {
                end();
                return;
            }
        }
        rebuild(reason, pass_peak, failed);
    }

    std::uint32_t silence_limit() const { return signal_seen_ ? kLimitAfterSignal : limit_before_signal_; }

    // A stream that has delivered no frames for a whole silence limit, or
    // that reports an error and reads no signal, is dead. One that delivers
    // exact zeros is alive: a muted microphone does that, and its speech
    // comes back when it is unmuted.
    bool stream_dead(float pass_peak, bool failed) const {
        return starved_ms_ >= silence_limit() || (failed && pass_peak < kAudiblePeak);
    }

    // Keeps what the stream still holds and lets the device go; the take
    // goes on recording nothing until it is stopped.
    void release_dead_stream() {
        // The drain must come first, since the ring is reached through the stream that is about to
        // go.
        drain_into_take();
        stream_.reset();
        log::info(kTarget, "kelo-audio: released the dead microphone stream; the take keeps {} frames",
                  take_.size());
    }

    // Needs an open stream, whose name it uses. A failed attempt counts too and leaves the old
    // stream in place; the counters below restart either way, so the next silence attempt waits a
    // full limit again.
    void rebuild(const char* reason, float pass_peak, bool failed) {
        if (rebuild_attempts_ >= kMaxStreamRebuilds) {
            if (!gave_up_) {
                // Makes the error appear once per take and sends later health checks down their
                // short path.
                gave_up_ = true;
                log::error(kTarget,
                           "kelo-audio: microphone still not delivering audio after {} rebuilds; it appears "
                           "disconnected — ending the take will keep what was captured",
                           kMaxStreamRebuilds);
            }
            if (stream_dead(pass_peak, failed)) release_dead_stream();
            return;
        }
        ++rebuild_attempts_;
        log::warn(kTarget, "kelo-audio: microphone {}; rebuilding stream (attempt {}/{})", reason,
                  rebuild_attempts_, kMaxStreamRebuilds);

        // Looks for the device the take began with, not the one chosen in the settings now, so the
        // take stays on one microphone.
        auto device = find_input_device(*in_.devices, stream_->device_name);
        if (!device) {
            log::error(kTarget, "kelo-audio: stream rebuild failed: {}", device.error().display());
        } else if (auto fresh = open_input_stream(*in_.devices, *device, memo_, true); !fresh) {
            log::error(kTarget, "kelo-audio: stream rebuild failed: {}",
                       CoreError::audio(fresh.error().message()).display());
        } else if (fresh->sample_rate != take_rate_) {
            // The take, its resampler and the live positions all assume take_rate_. Samples at 16
            // kHz read as 48 kHz would squeeze three seconds into one.
            log::error(
                kTarget,
                "kelo-audio: rebuilt stream changed native rate {} -> {} Hz; abandoning this rebuild to "
                "avoid corrupting the take",
                take_rate_, fresh->sample_rate);
        } else {
            set_keep_warm(fresh->device_name);
            stream_.reset();
            stream_ = std::move(*fresh);
            log::info(kTarget, "kelo-audio: microphone stream rebuilt; capture resumed");
        }
        limit_before_signal_ = kLimitBeforeSignalOpened;
        silence_ms_ = 0;
        starved_ms_ = 0;
        signal_seen_ = false;
        rebuild_pending_ = false;
        // The time spent reopening the device must not count as silence of the new stream.
        last_pass_ = in_.clock->now();
    }

    void idle_check(std::uint32_t elapsed) {
        // With the microphone set to always on, the countdown pauses where it is and goes on if
        // the setting is turned off.
        if (in_.controls.always_on_microphone() || !idle_ms_) return;
        idle_ms_ = add_saturating32(*idle_ms_, elapsed);
        // At 200 ms a pass, the 2000 ms Bluetooth window takes about ten passes. Once the stream
        // is closed, run goes back to waiting for a command.
        if (*idle_ms_ >= keep_warm_ms_) {
            log::info(kTarget, "kelo-audio: releasing idle microphone (input indicator off)");
            stream_.reset();
            idle_ms_.reset();
        }
    }

    void set_keep_warm(const std::string& device_name) {
        std::optional<InputTransport> transport;
        if (in_.classifier) transport = in_.classifier(device_name);
        // An empty transport equals neither value, so a device without a known transport gets the
        // base window.
        const bool bluetooth =
            transport == InputTransport::Bluetooth || transport == InputTransport::BluetoothLe;
        keep_warm_ms_ = bluetooth ? kBluetoothKeepWarmMs : in_.base_keep_warm_ms;
        log::info(kTarget, "kelo-audio: microphone keep-warm: {} ms idle window (base {} ms, transport {})",
                  keep_warm_ms_, in_.base_keep_warm_ms,
                  input_transport_name(transport.value_or(InputTransport::Other)));
    }

    WorkerInputs in_;
    Channel<WorkerCommand>& commands_;
    std::optional<ActiveStream> stream_;
    // Kept apart from the stream, so it is still there for the next open after the microphone was
    // released.
    std::optional<RememberedConfig> memo_;
    bool recording_ = false;
    bool ended_ = false;
    std::vector<float> take_;                 // the take at the stream's rate
    std::optional<TakeResampler> resampler_;  // the take's conversion, while it records
    std::vector<float> take_16k_;             // the take converted so far
    recorder::TakeSink take_sink_;            // the running take's
    std::uint32_t take_rate_ = kTargetRate;
    std::vector<float> window_;   // newest samples of the pass, for the level bars
    std::vector<float> scratch_;  // one read from the ring
    std::optional<AutoStop> auto_stop_;
    bool auto_stop_fired_ = false;
    std::uint32_t keep_warm_ms_;
    std::optional<std::uint32_t> idle_ms_;
    std::uint32_t silence_ms_ = 0;  // consecutive time without signal while recording
    std::uint32_t starved_ms_ = 0;  // consecutive time without any frame while recording
    std::uint32_t limit_before_signal_ = kLimitBeforeSignalOpened;
    bool signal_seen_ = false;
    bool rebuild_pending_ = false;
    std::uint32_t rebuild_attempts_ = 0;
    bool gave_up_ = false;
    Clock::TimePoint last_pass_;
    Clock::TimePoint last_live_feed_;
    std::vector<float> live_;      // the take so far at 16 kHz, nearest sample
    std::uint64_t live_next_ = 0;  // next 16 kHz sample index to convert
};

}  // namespace

// Blocks its thread until the channel closes or a command ends the worker.
void capture_worker_loop(WorkerInputs inputs, Channel<WorkerCommand>& commands) {
    CaptureWorker(std::move(inputs), commands).run();
}

}  // namespace kelo::audio
