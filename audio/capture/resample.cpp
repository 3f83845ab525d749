#include "audio/capture/resample.h"

#include <cmath>
#include <memory>
#include <numeric>

#include "core/dsp/sinc_kernel.h"

namespace kelo::audio {
namespace {

using dsp::SincKernel;

constexpr std::size_t kTaps = SincKernel::kTaps;
constexpr std::size_t kBlock = 1024;  // input samples per block
constexpr std::size_t kHalf = kTaps / 2;

}  // namespace

Expected<std::vector<float>, CoreError> resample_to_16k(std::span<const float> take, std::uint32_t rate) {
    if (rate == kTargetRate || take.empty()) return std::vector<float>(take.begin(), take.end());
    if (rate == 0)
        return std::unexpected(CoreError::audio("resampler init: an input rate of 0 Hz gives no ratio"));

    const double ratio = static_cast<double>(kTargetRate) / rate;
    const SincKernel kernel(SincKernel::cutoff_for(ratio));

    // Blocks of 1024: the last one is filled up with zeros.
    const std::size_t padded = (take.size() + kBlock - 1) / kBlock * kBlock;
    // Output k is centred on input position k * rate / 16000 - 128, kept as an
    // exact fraction so that outputs with the same phase share their weights.
    const std::uint64_t den = kTargetRate;
    const std::uint64_t count = (static_cast<std::uint64_t>(padded) * den + rate - 1) / rate;
    const std::uint64_t step_gcd = std::gcd<std::uint64_t>(rate, den);
    std::vector<std::unique_ptr<float[]>> weights(den / step_gcd);

    std::vector<float> out(count);
    float window[kTaps];
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t num = k * rate;
        const std::uint64_t rem = num % den;
        auto& w = weights[rem / step_gcd];
        if (!w) {
            w = std::make_unique<float[]>(kTaps);
            kernel.weights(static_cast<double>(rem) / den, std::span<float, kTaps>(w.get(), kTaps));
        }
        // First input sample under the filter: floor(centre) - 127.
        const auto first = static_cast<std::int64_t>(num / den) - static_cast<std::int64_t>(kHalf) -
                           static_cast<std::int64_t>(kHalf - 1);
        const float* x;
        if (first >= 0 &&
            first + static_cast<std::int64_t>(kTaps) <= static_cast<std::int64_t>(take.size())) {
            x = take.data() + first;
        } else {  // near either end: samples outside the take are zeros
            for (std::size_t j = 0; j < kTaps; ++j) {
                const std::int64_t n = first + static_cast<std::int64_t>(j);
                window[j] = n >= 0 && n < static_cast<std::int64_t>(take.size())
                                ? take[static_cast<std::size_t>(n)]
                                : 0.0f;
            }
            x = window;
        }
        out[k] = SincKernel::apply(std::span<const float, kTaps>(w.get(), kTaps), x);
    }

    // The filter delays the output by half its length at the output rate.
    const auto lag = static_cast<std::size_t>(std::floor(static_cast<double>(kTaps) * ratio / 2));
    if (lag > 0 && out.size() > lag) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lag));
    const auto keep = static_cast<std::size_t>(std::llround(static_cast<double>(take.size()) * ratio));
    if (out.size() > keep) out.resize(keep);
    return out;
}

}  // namespace kelo::audio
