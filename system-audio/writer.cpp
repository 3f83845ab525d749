/*
 * Drains a ring of captured samples into a track writer and fills the tap's pauses so the track
 * keeps pace with the clock. The loop takes the ring first, then a replacement ring, then the stop
 * flag, and sleeps only when none of them had work for it. Samples go through block(), each sleep
 * is followed by stall(), and both draw on one elapsed-time counter, so no millisecond is booked
 * twice. The two also drive the silence and rate watchers. An error from the track writer ends the
 * loop and reaches the failure sink.
 */
#include "system-audio/writer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/util/log.h"

namespace kelo::system_audio {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "kelo_system_audio::source";
// At most channels - 1 samples are left over from an earlier read, so the space offered to pop()
// is never empty, and a result of 0 means an empty ring rather than a full buffer.
constexpr std::size_t kScratchFrames = 8193;
constexpr std::size_t kBlockFrames = 8192;
constexpr std::size_t kSilencePiece = 2048;
constexpr auto kIdleSleep = 8ms;
constexpr float kAudiblePeak = 1e-6f;
constexpr std::uint64_t kStallMs = 250;
constexpr std::uint32_t kSilenceBeforeSoundMs = 45000;
constexpr std::uint32_t kSilenceAfterSoundMs = 20000;
constexpr std::uint32_t kRateWindowMs = 1000;
constexpr std::uint32_t kFramelessMs = 999;
constexpr std::uint32_t kDeviantMs = 5000;
constexpr double kRateTolerance = 0.05;
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    return b > kMaxU64 - a ? kMaxU64 : a + b;
}
std::uint32_t add_sat32(std::uint32_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(add_sat(a, b), kMaxU32));
}
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > kMaxU64 / a ? kMaxU64 : a * b;
}

class Writer {
public:
    explicit Writer(WriterInputs in) : in_(std::move(in)) {
        channels_ = std::max<std::uint16_t>(in_.source_channels, 1);
        scratch_.assign(channels_ * kScratchFrames, 0.0f);
        block_.reserve(in_.track_channels * kBlockFrames);
        // stall() takes up to 2048 * track_channels floats from this buffer, so its 4096 cover a
        // mono or stereo track.
        zeros_.assign(2 * kSilencePiece, 0.0f);
        last_ = in_.clock->now();
    }

    ~Writer() {
        if (in_.swaps) in_.swaps->close();  // the follower's next send finds the writer gone
    }

    // The order matters: a swap is taken only when the ring is empty, so the old tap's samples
    // come before the new one's, and the stop flag counts only when neither has anything left.
    // Work done leads back to the top without a sleep, so a backlog is cleared without waiting.
    Expected<WriterStats, CoreError> run() {
        for (;;) {
            const std::size_t read = in_.consumer.pop(std::span<float>(scratch_).subspan(leftover_));
            if (read > 0) {
                if (auto b = block(read); !b) return std::unexpected(b.error());
                continue;
            }
            if (in_.swaps)
                if (auto swap = in_.swaps->try_recv()) {
                    switch_to(std::move(*swap));
                    continue;
                }
            if (!in_.running->load(std::memory_order_acquire)) {
                // The tap was stopped before the flag was cleared: one more
                // read sees everything it delivered.
                const std::size_t last = in_.consumer.pop(std::span<float>(scratch_).subspan(leftover_));
                if (last == 0) return finish();
                if (auto b = block(last); !b) return std::unexpected(b.error());
                continue;
            }
            in_.clock->sleep_for(kIdleSleep);
            if (auto s = stall(); !s) return std::unexpected(s.error());
        }
    }

private:
    // Maps the whole frames in scratch_ to the track's layout, writes them and ends a running
    // stall. The new samples must lie right behind the leftover_ ones. With 3 stereo samples,
    // whole is 2 and one is kept. A read that completes no frame still passes through, with an
    // empty block_.
    Expected<void, CoreError> block(std::size_t read) {
        const std::size_t total = leftover_ + read;
        const std::size_t whole = total - total % channels_;
        block_.clear();
        float peak = 0.0f;
        auto append = [&](float v) {
            block_.push_back(v);
            const float m = std::fabs(v);
            if (m > peak) peak = m;
        };
        using Kind = capture_model::ChannelMap::Kind;
        switch (in_.mapping.kind) {
            case Kind::Copy:
                for (std::size_t i = 0; i < whole; ++i) append(scratch_[i]);
                break;
            case Kind::Spread:
                for (std::size_t i = 0; i < whole; ++i)
                    for (std::uint16_t k = 0; k < in_.track_channels; ++k) append(scratch_[i]);
                break;
            case Kind::Average: {
                const float scale = 1.0f / static_cast<float>(channels_);
                for (std::size_t f = 0; f < whole; f += channels_) {
                    // Minus zero is the start value that changes no sum: from +0.0f, a frame of
                    // negative zeros would lose its sign.
                    float sum = -0.0f;
                    for (std::size_t k = 0; k < channels_; ++k) sum += scratch_[f + k];
                    append(sum * scale);
                }
                break;
            }
        }
        leftover_ = total - whole;
        // The cut-off frame's samples move to the front, where the next pop() adds the rest behind
        // them. Without this the channels would be out of step from here on.
        std::copy_n(scratch_.begin() + static_cast<std::ptrdiff_t>(whole), leftover_, scratch_.begin());
        if (block_.size() % in_.track_channels != 0)
            return std::unexpected(CoreError::audio(fmt::format(
                "a {}-channel track was written {} samples, which is not a whole number of interleaved frames",
                in_.track_channels, block_.size())));
        if (auto w = in_.writer->write(block_); !w) return w;
        if (peak >= kAudiblePeak) {
            in_.heard_audio->store(true, std::memory_order_relaxed);
            heard_once_ = true;
        }
        // The call uses the time up, so both watchers below must share this one result.
        const std::uint64_t elapsed = take_elapsed();
        if (in_.level_sink) in_.level_sink(levels(block_));
        silence_after_block(peak, elapsed);
        rate_watch(block_.size() / in_.track_channels, elapsed);
        // These two are reset as a pair: filled_ counts the frames already written for the stall
        // that stall_ms_ measures.
        stall_ms_ = 0;
        filled_ = 0;
        seen_data_ = true;
        return {};
    }

    Expected<void, CoreError> stall() {
        const std::uint64_t elapsed = take_elapsed();
        if (in_.level_sink) in_.level_sink(std::array<float, kLevelCount>{});
        std::uint64_t add = 0;
        // Before the first block nothing is filled in, so the track begins with the tap's first
        // samples.
        if (seen_data_) {
            const std::uint64_t before = stall_ms_;
            stall_ms_ = add_sat(stall_ms_, elapsed);
            if (stall_ms_ >= kStallMs) {
                // Frames due for the whole stall, less those already written, so rounding does not
                // add up over the passes. At 48000 Hz with 8 ms passes the first fill comes at 256
                // ms with 12288 frames, the next at 264 ms with 12672 - 12288 = 384.
                const std::uint64_t expected =
                    mul_sat(stall_ms_, std::max<std::uint32_t>(in_.declared_rate, 1)) / 1000;
                add = expected > filled_ ? expected - filled_ : 0;
                silence_frames_ = add_sat(silence_frames_, add);
                longest_stall_ = std::max(longest_stall_, stall_ms_);
                // True only in the pass that crosses the limit, so a long stall is counted and
                // logged once.
                if (before < kStallMs) {
                    stalls_ = stalls_ == kMaxU32 ? stalls_ : stalls_ + 1;
                    log::info(
                        kTarget,
                        "kelo-system-audio: the tap has delivered nothing for {:.2f} s — writing silence so "
                        "the rest of the track keeps its place",
                        static_cast<double>(stall_ms_) / 1000.0);
                }
                for (std::uint64_t left = add; left > 0;) {
                    const std::size_t k =
                        static_cast<std::size_t>(std::min<std::uint64_t>(left, kSilencePiece));
                    if (auto w =
                            in_.writer->write(std::span<const float>(zeros_.data(), k * in_.track_channels));
                        !w)
                        return w;
                    left -= k;
                }
                filled_ = expected;
            }
        }
        if (!silent_) silence_watch(elapsed);
        // Written silence counts as delivered frames. Within one window, the 12288 frames of a
        // first fill meet the 256 ms already counted, which is 48000 Hz, so filling a stall does
        // not itself look like a wrong rate.
        rate_watch(add, elapsed);
        return {};
    }

    void switch_to(TapSwap swap) {
        const std::uint16_t channels = std::max<std::uint16_t>(swap.channels, 1);
        auto plan = capture_model::ChannelMap::plan(channels, in_.track_channels);
        if (!plan) {
            log::error(
                kTarget,
                "kelo-system-audio: the replacement tap delivers a layout this track cannot be written in "
                "({}); the rest of the track is silence rather than audio whose channels are out of step",
                plan.error().display());
            return;  // the new consumer is released here
        }
        in_.consumer = std::move(swap.consumer);
        in_.mapping = *plan;
        if (channels != channels_) {
            scratch_.assign(channels * kScratchFrames, 0.0f);
            channels_ = channels;
        }
        // Half a frame from the old ring must not be completed by the new one, even at the same
        // channel count, or the channels would stay out of step.
        leftover_ = 0;
    }

    Expected<WriterStats, CoreError> finish() {
        auto duration = in_.writer->finish();
        if (!duration) return std::unexpected(duration.error());
        WriterStats stats;
        stats.duration_ms = *duration;
        stats.stalls = stalls_;
        // Multiplied before dividing, to keep parts of a second: 12288 frames * 1000 / 48000 = 256
        // ms.
        stats.silence_ms = static_cast<std::uint32_t>(std::min(
            mul_sat(silence_frames_, 1000) / std::max<std::uint32_t>(in_.declared_rate, 1), kMaxU32));
        stats.longest_stall_ms = static_cast<std::uint32_t>(std::min(longest_stall_, kMaxU32));
        return stats;
    }

    // Returns the whole milliseconds since the last call and carries the rest over: 1500 us give 1
    // ms, and another 1500 us then give 2. Without the carry, short passes would lose time. A
    // clock that has not moved forward adds nothing.
    std::uint64_t take_elapsed() {
        const auto now = in_.clock->now();
        std::uint64_t us = remainder_us_;
        if (now > last_)
            us = add_sat(us, static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count()));
        last_ = now;
        const std::uint64_t ms = us / 1000;
        remainder_us_ = us - ms * 1000;
        return ms;
    }

    static std::array<float, kLevelCount> levels(std::span<const float> x) {
        std::array<float, kLevelCount> out{};
        const std::size_t n = x.size();
        if (n == 0) return out;
        for (std::size_t i = 0; i < kLevelCount; ++i) {
            const std::size_t start = n * i / kLevelCount;
            // Gives each bucket at least one sample. 202 samples make two per bucket; with only
            // 50, neighbours share, so buckets 0, 1 and 2 all show sample 0.
            const std::size_t end = std::min(n, std::max(n * (i + 1) / kLevelCount, start + 1));
            float peak = 0.0f;
            for (std::size_t k = start; k < end; ++k) peak = std::max(peak, std::fabs(x[k]));
            out[i] = std::clamp(peak, 0.0f, 1.0f);
        }
        return out;
    }

    void silence_after_block(float peak, std::uint64_t elapsed) {
        if (peak >= kAudiblePeak) {
            if (silent_) {
                silent_ = false;
                report_tap_signal(in_.signal_sink, true);
            }
            silent_ms_ = 0;
            return;
        }
        if (!silent_) silence_watch(elapsed);
    }

    // Callers check silent_ first, otherwise the report would repeat on each pass past the limit.
    // silent_ms_ goes back to 0 only with an audible block.
    void silence_watch(std::uint64_t elapsed) {
        silent_ms_ = add_sat32(silent_ms_, elapsed);
        if (silent_ms_ >= (heard_once_ ? kSilenceAfterSoundMs : kSilenceBeforeSoundMs)) {
            silent_ = true;
            report_tap_signal(in_.signal_sink, false);
        }
    }

    // Measures the rate over windows of at least 1000 ms until the first verdict. 44100 frames in
    // 1000 ms against a declared 48000 are 3900 off, more than the 2400 allowed, so the window's
    // length is added to deviant_ms_. Five such windows in a row reach 5000 ms; one good window
    // sets the sum back to 0.
    void rate_watch(std::uint64_t frames, std::uint64_t elapsed) {
        if (diverged_) return;
        if (frames == 0) {
            frameless_ms_ = add_sat32(frameless_ms_, elapsed);
            if (frameless_ms_ > kFramelessMs) {
                measuring_ = false;
                window_frames_ = 0;
                window_ms_ = 0;
                deviant_ms_ = 0;
                return;
            }
            // No window is open before the first frames, so waiting for the tap to start is not
            // held against its rate.
            if (!measuring_) return;
        } else {
            frameless_ms_ = 0;
        }
        window_frames_ = add_sat(window_frames_, frames);
        window_ms_ = add_sat32(window_ms_, elapsed);
        measuring_ = true;
        if (window_ms_ < kRateWindowMs) return;
        const double measured = static_cast<double>(window_frames_) * 1000.0 / window_ms_;
        const double rate = std::max<std::uint32_t>(in_.declared_rate, 1);
        if (std::fabs(measured - rate) > kRateTolerance * rate)
            deviant_ms_ = add_sat32(deviant_ms_, window_ms_);
        else
            deviant_ms_ = 0;
        if (deviant_ms_ >= kDeviantMs) {
            log::warn(
                kTarget,
                "kelo-system-audio: the tap has delivered {:.0f} Hz for 5 s while the track is being written "
                "as {} Hz — this track's speed and pitch are wrong, so it will not be transcribed",
                measured, in_.declared_rate);
            in_.rate_diverged->store(true, std::memory_order_relaxed);
            diverged_ = true;
        }
        window_frames_ = 0;
        window_ms_ = 0;
        measuring_ = true;
    }

    WriterInputs in_;
    // Has to agree with the mapping and the size of scratch_, so switch_to() changes them
    // together.
    std::size_t channels_ = 1;
    std::vector<float> scratch_;
    std::vector<float> block_;
    std::vector<float> zeros_;
    std::size_t leftover_ = 0;
    Clock::TimePoint last_{};
    std::uint64_t remainder_us_ = 0;
    bool seen_data_ = false;
    std::uint64_t stall_ms_ = 0;
    std::uint64_t filled_ = 0;
    std::uint32_t stalls_ = 0;
    std::uint64_t silence_frames_ = 0;
    std::uint64_t longest_stall_ = 0;
    // Not cleared once set, unlike silent_: from the first sound on, the 20 s limit replaces the
    // 45 s one.
    bool heard_once_ = false;
    bool silent_ = false;
    std::uint32_t silent_ms_ = 0;
    bool measuring_ = false;
    std::uint64_t window_frames_ = 0;
    std::uint32_t window_ms_ = 0;
    std::uint32_t deviant_ms_ = 0;
    std::uint32_t frameless_ms_ = 0;
    bool diverged_ = false;
};

}  // namespace

void report_tap_signal(const SignalSink& sink, bool audible) {
    if (audible)
        log::info(kTarget, "kelo-system-audio: the tap is delivering audio again");
    else
        log::warn(kTarget, "kelo-system-audio: the tap is delivering only silence");
    if (sink) sink(audible);
}

Expected<WriterStats, CoreError> run_writer(WriterInputs inputs) {
    // Copied out before the inputs are moved into the Writer. That Writer is a temporary, gone at
    // the end of the next statement, so its track writer is released and the swap channel closed
    // before the failure sink is called.
    FailureSink failed = inputs.failure_sink;
    auto result = Writer(std::move(inputs)).run();
    if (!result) {
        log::error(kTarget, "kelo-system-audio: the track could not be written on: {}",
                   result.error().display());
        if (failed) failed(result.error());
    }
    return result;
}

}  // namespace kelo::system_audio
