// Conversion of a take to 16 kHz: band-limited windowed-sinc interpolation
// (256 taps, 256 table phases per input sample, cubic interpolation between
// phases, squared Blackman-Harris window, cutoff at 0.95 of the lower Nyquist
// frequency), fed in blocks of 1024 input samples, with the filter's lag
// removed and the result cut to the take's length at 16 kHz. The take may be
// converted whole at its end or as it is recorded: the samples are the same.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

namespace kelo::audio {

inline constexpr std::uint32_t kTargetRate = 16000;

// The take at `rate` Hz as 16 kHz samples. A take at 16 kHz, or an empty one,
// comes back unchanged. Fails ("resampler init: ...") only for a rate of 0.
Expected<std::vector<float>, CoreError> resample_to_16k(std::span<const float> take, std::uint32_t rate);

// resample_to_16k over a take fed as it arrives. Each 16 kHz sample is
// worked out as soon as the input under its filter is there, and handed out
// once it is sure to be part of the result, so that the end of the take has
// only the filter's tail left. Over the take it hands out exactly what
// resample_to_16k gives for the whole. One thread at a time.
class TakeResampler {
public:
    explicit TakeResampler(std::uint32_t rate);
    ~TakeResampler();
    TakeResampler(TakeResampler&&) noexcept;
    TakeResampler& operator=(TakeResampler&&) noexcept;

    // Takes the take's next samples and appends to `out` the 16 kHz samples
    // they complete.
    void push(std::span<const float> samples, std::vector<float>& out);
    // The take has ended: appends the rest of the result to `out`. Fails
    // ("resampler init: ...") for a rate of 0 when samples were pushed.
    Expected<void, CoreError> finish(std::vector<float>& out);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace kelo::audio
