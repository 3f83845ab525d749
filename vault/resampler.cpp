// The track resampler: the shared windowed-sinc kernel (core/dsp/sinc_kernel.h)
// fed in fixed blocks of 1024 frames per channel.
//
// Output frame n stands for input time n / ratio - 128: the converter lags
// its input by half its kernel, which the wrapper drops at the start
// (ratio × 128 output frames).
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/capture/session.h"
#include "core/channel_mix/average.h"
#include "core/dsp/sinc_kernel.h"
#include "core/util/try.h"
#include "vault/tracks.h"

namespace kelo::vault {

namespace {

using dsp::SincKernel;

constexpr int kTaps = static_cast<int>(SincKernel::kTaps);
constexpr int kBlock = static_cast<int>(TrackResampler::kBlockFrames);
// An output at input time t reads the frames floor(t) - kHalf + 1 to floor(t) + kHalf, so kHalf is
// both the lag and the reach of a window.
constexpr int kHalf = kTaps / 2;

}  // namespace

// Samples go from pending to history a block at a time, and outputs are computed from history
// alone. ratio, step, channels and skip have no default, so create must set them before the first
// block.
struct TrackResampler::State {
    explicit State(SincKernel k) : kernel(std::move(k)) {}

    double ratio;
    double step;  // input frames per output frame
    std::uint16_t channels;
    SincKernel kernel;
    std::array<float, SincKernel::kTaps> weights{};  // of the output being computed
    std::vector<float> pending;                      // interleaved, not yet taken
    std::vector<std::vector<float>> history;         // per channel, from absolute frame `base`
    std::int64_t base = -kTaps;                      // absolute index of history[c][0]
    std::int64_t total_in = 0;                       // input frames taken so far
    std::int64_t next_out = 0;                       // next output frame to compute
    std::int64_t skip;                               // output frames still to drop

    // Runs the converter over one block of `frames` frames per channel
    // (zero-padded to a whole block) and appends the output frames.
    void process_block(const float* interleaved, std::size_t frames, std::vector<float>& out) {
        for (std::uint16_t c = 0; c < channels; ++c) {
            auto& h = history[c];
            for (std::size_t i = 0; i < std::size_t(kBlock); ++i)
                h.push_back(i < frames ? interleaved[i * channels + c] : 0.0f);
        }
        // Padding counts as input too, so anything fed after a short block would be placed behind
        // its silence.
        total_in += kBlock;
        std::vector<float> frame(channels);
        while (true) {
            // At ratio 0.5 the step is 2 and skip starts at 64, so the first output kept is number
            // 64, at input time 64 × 2 - 128 = 0.
            double t = double(next_out) * step - kHalf;
            double fl = std::floor(t);
            auto f = static_cast<std::int64_t>(fl);
            // The window ends at frame f + kHalf. An output that needs a frame not yet taken
            // waits, with next_out still on it, for the next block.
            if (f + kHalf > total_in - 1) break;
            ++next_out;
            if (skip > 0) {
                --skip;
                continue;
            }
            kernel.weights(t - fl, weights);
            // Turns the window's first absolute frame into an index into history: for output 0, f
            // is -128 and base is -256, so start is 1.
            std::int64_t start = f - kHalf + 1 - base;
            for (std::uint16_t c = 0; c < channels; ++c)
                frame[c] = SincKernel::apply(weights, history[c].data() + start);
            out.insert(out.end(), frame.begin(), frame.end());
        }
        // Keep only the history the next output still needs.
        double t = double(next_out) * step - kHalf;
        // The next window begins one frame after this, so one frame is kept to spare. base must
        // move by exactly the frames erased, or start would pick the wrong samples.
        std::int64_t keep_from = static_cast<std::int64_t>(std::floor(t)) - kHalf;
        if (keep_from > base) {
            std::size_t drop = std::size_t(keep_from - base);
            for (auto& h : history)
                h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(std::min(drop, h.size())));
            base = keep_from;
        }
    }

    // Takes a block of `frames` frames from the front of the pending input.
    void take_block(std::size_t frames, std::vector<float>& out) {
        process_block(pending.data(), frames, out);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(frames * channels));
    }
};

TrackResampler::TrackResampler(std::unique_ptr<State> s) : s_(std::move(s)) {}
// State is complete only here, so the members that move or destroy it are defined here. A
// moved-from resampler holds no State: it may be assigned to or destroyed, but not fed or asked
// for anything.
TrackResampler::TrackResampler(TrackResampler&&) noexcept = default;
TrackResampler& TrackResampler::operator=(TrackResampler&&) noexcept = default;
TrackResampler::~TrackResampler() = default;

VaultResult<TrackResampler> TrackResampler::create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                   std::uint16_t channels) {
    auto fail = [&](const char* why) {
        return std::unexpected(
            CoreError::vault(fmt::format("resampler init ({} Hz to {} Hz): {}", in_rate, out_rate, why)));
    };
    if (in_rate == 0 || out_rate == 0) return fail("a sample rate of 0 Hz");
    if (channels == 0) return fail("no channels");
    double ratio = double(out_rate) / double(in_rate);
    // Both limits themselves pass. With a step of at most 256 input frames, the history to keep
    // never begins past the frames already taken.
    if (ratio > 256 || ratio < 1.0 / 256) return fail("the ratio is out of range");
    auto s = std::make_unique<State>(SincKernel(SincKernel::cutoff_for(ratio)));
    s->ratio = ratio;
    s->step = 1.0 / ratio;
    s->channels = channels;
    // These zeros are the frames from -kTaps to -1, matching the initial base; the first windows
    // reach back into them.
    s->history.assign(channels, std::vector<float>(kTaps, 0.0f));
    // Cut to whole frames: 48000 Hz to 16000 Hz gives 42.67, so 42 outputs are dropped.
    // output_frames repeats this expression and must agree with it.
    s->skip = static_cast<std::int64_t>(ratio * kHalf);
    s->pending.reserve(std::size_t(2048) * channels);
    return TrackResampler(std::move(s));
}

// Appends to out, converting whole blocks only: 2500 frames make two blocks and leave 452 pending,
// so a short call may add nothing.
VaultResult<void> TrackResampler::feed(std::span<const float> samples, std::vector<float>& out) {
    s_->pending.insert(s_->pending.end(), samples.begin(), samples.end());
    const std::size_t block = std::size_t(kBlock) * s_->channels;
    while (s_->pending.size() >= block) s_->take_block(kBlock, out);
    return {};
}

VaultResult<void> TrackResampler::flush(std::vector<float>& out) {
    if (s_->pending.empty()) return {};
    std::size_t frames = s_->pending.size() / s_->channels;
    std::size_t mark = out.size();
    s_->take_block(frames, out);
    s_->pending.clear();
    // The padded block also gives output for its silence, so what this call added is cut to the
    // share of the real input: 300 frames at ratio 0.5 keep at most 150. What out held before mark
    // stays.
    std::size_t keep = static_cast<std::size_t>(std::llround(s_->ratio * double(frames))) * s_->channels;
    if (out.size() - mark > keep) out.resize(mark + keep);
    return {};
}

// Predicts what a new resampler gives for in_frames fed and then flushed, without converting
// anything. It repeats the arithmetic of process_block and flush, so a change there is needed here
// too. At ratio 1, 1500 frames give 896 from the whole block (1024 less 128) and 476 from the
// rest, 1372 in all.
std::uint64_t TrackResampler::output_frames(std::uint64_t in_frames) const {
    const double step = s_->step;
    // Worked out afresh because the skip in State counts down as outputs are dropped.
    const std::int64_t skip = static_cast<std::int64_t>(s_->ratio * kHalf);
    // Output frames computed once `total_in` input frames are taken: the
    // first n whose window reaches past the input (the loop of process_block).
    auto computed = [&](std::int64_t total_in) {
        auto beyond = [&](std::int64_t n) {
            return static_cast<std::int64_t>(std::floor(double(n) * step - kHalf)) + kHalf > total_in - 1;
        };
        // beyond turns from false to true once as n grows, so a binary search finds the first such
        // n. It lies near total_in × ratio; the 4 leaves room for rounding.
        std::int64_t lo = 0, hi = static_cast<std::int64_t>(double(total_in) * s_->ratio) + 4;
        while (lo < hi) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (beyond(mid))
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    };
    auto kept = [&](std::int64_t n) { return std::max<std::int64_t>(0, n - skip); };
    const auto blocks = static_cast<std::int64_t>(in_frames / kBlock);
    const auto rest = static_cast<std::int64_t>(in_frames % kBlock);
    const std::int64_t whole = kept(computed(blocks * kBlock));
    if (rest == 0) return static_cast<std::uint64_t>(whole);
    const std::int64_t flushed = kept(computed((blocks + 1) * kBlock)) - whole;
    return static_cast<std::uint64_t>(
        whole + std::min<std::int64_t>(flushed, std::llround(s_->ratio * double(rest))));
}

bool TrackResampler::has_pending() const {
    return !s_->pending.empty();
}
double TrackResampler::ratio() const {
    return s_->ratio;
}

std::string TrackEncoding::debug() const {
    if (auto* l = std::get_if<Lossless>(&value))
        return fmt::format("Lossless {{ bits_per_sample: {} }}", l->bits_per_sample);
    return fmt::format("Lossy {{ bitrate_bps: {} }}", std::get<Lossy>(value).bitrate_bps);
}

// Spread repeats each sample, so a, b becomes a, a, b, b for two channels, which is right only for
// a mono source. Average gives mono without looking at channels, so plan may choose it only for a
// mono target.
VaultResult<std::vector<float>> remix_channels(const DecodedTrack& track, std::uint16_t channels) {
    KELO_TRY_ASSIGN(const auto plan, capture_model::ChannelMap::plan(track.channels, channels));
    switch (plan.kind) {
        case capture_model::ChannelMap::Kind::Copy:
            return track.samples;
        case capture_model::ChannelMap::Kind::Spread: {
            std::vector<float> out;
            out.reserve(track.samples.size() * channels);
            for (float v : track.samples) out.insert(out.end(), channels, v);
            return out;
        }
        case capture_model::ChannelMap::Kind::Average:
            break;
    }
    return channel_mix::average_to_mono(track.samples, track.channels);
}

VaultResult<void> check_track_write(const std::filesystem::path& path, bool formatted, std::uint16_t channels,
                                    std::size_t count) {
    if (!formatted)
        return std::unexpected(
            CoreError::vault(path.string() + " was written to before its source declared a track format"));
    // Zero channels are tested first because count % 0 is undefined. An empty write passes; 5
    // samples for 2 channels do not.
    if (channels == 0 || count % channels != 0)
        return std::unexpected(CoreError::audio(fmt::format(
            "a {}-channel track was written {} samples, which is not a whole number of interleaved frames",
            channels, count)));
    return {};
}

CoreError already_formatted(const std::filesystem::path& path) {
    return CoreError::vault(path.string() +
                            " was already given a track format; a track is written in one layout");
}

// The mode empties a file that already exists and allows reading back as well as writing. The
// caller owns the handle and must close it.
VaultResult<std::FILE*> open_track_file(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "w+b");
    if (!f) return std::unexpected(CoreError::vault("create " + path.string() + ": " + std::strerror(errno)));
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    return f;
}

}  // namespace kelo::vault
