#include "audio/capture/resample.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "core/dsp/sinc_kernel.h"

namespace kelo::audio {
namespace {

using dsp::SincKernel;

constexpr std::size_t kTaps = SincKernel::kTaps;
constexpr std::size_t kBlock = 1024;  // input samples per block
constexpr std::size_t kHalf = kTaps / 2;

}  // namespace

// Output k (before the lag is dropped) is centred on input position
// k * rate / 16000 - 128, kept as an exact fraction so that outputs with the
// same phase share their weights; its filter spans input samples
// floor(k * rate / 16000) - 255 up to floor(k * rate / 16000). Input past the
// take's end, and the zeros that fill its last block, read as zeros.
struct TakeResampler::State {
    explicit State(std::uint32_t r)
        : rate(r),
          ratio(r == 0 ? 0.0 : static_cast<double>(kTargetRate) / r),
          kernel(r == 0 || r == kTargetRate ? std::nullopt
                                            : std::optional<SincKernel>(SincKernel::cutoff_for(ratio))),
          step(r == 0 ? kTargetRate : std::gcd<std::uint64_t>(r, kTargetRate)),
          lag(static_cast<std::size_t>(std::floor(static_cast<double>(kTaps) * ratio / 2))) {}

    // The first input sample under output k's filter.
    std::int64_t first_input(std::uint64_t k) const {
        return static_cast<std::int64_t>(k * rate / kTargetRate) - static_cast<std::int64_t>(kHalf) -
               static_cast<std::int64_t>(kHalf - 1);
    }

    // Output k, reading the input held from `base` on; samples at or past
    // `end` (the take's end, once known) are zeros.
    float output(std::uint64_t k, std::uint64_t end) {
        const std::uint64_t num = k * rate;
        const std::uint64_t rem = num % kTargetRate;
        auto& w = weights[rem / step];
        if (!w) {
            w = std::make_unique<float[]>(kTaps);
            kernel->weights(static_cast<double>(rem) / kTargetRate, std::span<float, kTaps>(w.get(), kTaps));
        }
        const std::int64_t first = first_input(k);
        const float* x;
        if (first >= static_cast<std::int64_t>(base) &&
            first + static_cast<std::int64_t>(kTaps) <= static_cast<std::int64_t>(end)) {
            x = held.data() + (first - static_cast<std::int64_t>(base));
        } else {  // near either end
            for (std::size_t j = 0; j < kTaps; ++j) {
                const std::int64_t n = first + static_cast<std::int64_t>(j);
                window[j] = n >= 0 && n < static_cast<std::int64_t>(end)
                                ? held[static_cast<std::size_t>(n - static_cast<std::int64_t>(base))]
                                : 0.0f;
            }
            x = window;
        }
        return SincKernel::apply(std::span<const float, kTaps>(w.get(), kTaps), x);
    }

    // Works out outputs while `ready(k)` and hands out, in order, those sure
    // to be kept: past the lag and fewer than `keep` in all.
    template <class Ready>
    void produce(Ready ready, std::uint64_t end, std::uint64_t keep, std::vector<float>& out) {
        for (; ready(next); ++next) {
            const float y = output(next, end);
            if (next >= lag) waiting.push_back(y);
        }
        std::size_t taken = 0;
        while (taken < waiting.size() && handed < keep) {
            out.push_back(waiting[taken++]);
            ++handed;
        }
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(taken));
        // Input no later output reads goes (at the end, the outputs the
        // zero-filled block reaches read past all of it).
        const std::int64_t needed = first_input(next);
        if (needed > static_cast<std::int64_t>(base) + static_cast<std::int64_t>(kBlock * 4)) {
            const auto drop =
                std::min(static_cast<std::size_t>(needed - static_cast<std::int64_t>(base)), held.size());
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(drop));
            base += drop;
        }
    }

    std::uint64_t kept_for(std::uint64_t length) const {
        return static_cast<std::uint64_t>(std::llround(static_cast<double>(length) * ratio));
    }

    std::uint32_t rate;
    double ratio;
    std::optional<SincKernel> kernel;  // none when nothing is converted
    std::uint64_t step;                // the outputs' phases are multiples of step / 16000
    std::size_t lag;                   // outputs the filter delays the result by
    std::vector<std::unique_ptr<float[]>> weights = std::vector<std::unique_ptr<float[]>>(kTargetRate / step);
    std::vector<float> held;  // input from `base` on
    std::uint64_t base = 0;
    std::uint64_t received = 0;  // input samples taken
    std::uint64_t next = 0;      // the next output to work out
    std::vector<float> waiting;  // outputs worked out, not yet sure to be kept
    std::uint64_t handed = 0;    // outputs handed out
    float window[kTaps] = {};
};

TakeResampler::TakeResampler(std::uint32_t rate) : s_(std::make_unique<State>(rate)) {}
TakeResampler::~TakeResampler() = default;
TakeResampler::TakeResampler(TakeResampler&&) noexcept = default;
TakeResampler& TakeResampler::operator=(TakeResampler&&) noexcept = default;

void TakeResampler::push(std::span<const float> samples, std::vector<float>& out) {
    State& s = *s_;
    s.received += samples.size();
    if (s.rate == kTargetRate) {
        out.insert(out.end(), samples.begin(), samples.end());
        return;
    }
    if (s.rate == 0) return;
    s.held.insert(s.held.end(), samples.begin(), samples.end());
    // An output is ready once the last input under its filter has arrived.
    const std::uint64_t received = s.received;
    s.produce([&](std::uint64_t k) { return k * s.rate / kTargetRate < received; }, received,
              s.kept_for(received), out);
}

Expected<void, CoreError> TakeResampler::finish(std::vector<float>& out) {
    State& s = *s_;
    if (s.rate == kTargetRate || s.received == 0) return {};
    if (s.rate == 0)
        return std::unexpected(CoreError::audio("resampler init: an input rate of 0 Hz gives no ratio"));
    // Blocks of 1024: the last one is filled up with zeros, and the converter
    // gives every output the padded take reaches.
    const std::uint64_t padded = (s.received + kBlock - 1) / kBlock * kBlock;
    const std::uint64_t count = (padded * kTargetRate + s.rate - 1) / s.rate;
    // The lag is dropped only from a result longer than it: with a whole
    // block or more of input, every result is.
    s.produce([&](std::uint64_t k) { return k < count; }, s.received, s.kept_for(s.received), out);
    return {};
}

Expected<std::vector<float>, CoreError> resample_to_16k(std::span<const float> take, std::uint32_t rate) {
    if (rate == kTargetRate || take.empty()) return std::vector<float>(take.begin(), take.end());
    std::vector<float> out;
    TakeResampler resampler(rate);
    resampler.push(take, out);
    if (auto done = resampler.finish(out); !done) return std::unexpected(std::move(done).error());
    return out;
}

}  // namespace kelo::audio
