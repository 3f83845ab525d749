// The two signal routines of the core: the profile's audio chain, run over a
// take before it is transcribed, and the waveform peaks the library draws.
// Samples are mono 32-bit floats at 16 kHz, full scale ±1.0. Every function
// here is pure and may be called from any thread; an AudioChainStream is used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/settings/stages.h"

namespace kelo::dsp {

// The chain's fixed rate; callers hand in 16 kHz mono audio.
inline constexpr float kSampleRate = 16000.0f;

// Most peaks `waveform_peaks` gives.
inline constexpr std::size_t kMaxPeaks = 800;

// Runs `stages` in order over a copy of `samples` and returns it, the same
// length as the input. Disabled stages, and every stage over an empty take,
// do nothing; a kind that appears twice runs twice, from fresh state.
std::vector<float> apply_audio_chain(std::span<const float> samples, std::span<const AudioStage> stages);

// The chain over a take fed in pieces while it is recorded, for chains that
// need no look at the whole take: everything it hands out, in order, is
// what apply_audio_chain gives over the whole, bit for bit.
class AudioChainStream {
public:
    // Whether `stages` can run as the samples come: every stage but an
    // enabled Normalize can (its gain depends on the whole take).
    static bool streams(std::span<const AudioStage> stages);

    // `stages` must stream.
    explicit AudioChainStream(std::span<const AudioStage> stages);
    ~AudioChainStream();
    AudioChainStream(AudioChainStream&&) noexcept;
    AudioChainStream& operator=(AudioChainStream&&) noexcept;

    // Runs `samples`, the take's next ones, through the chain and appends to
    // `out` what is final (a noise gate holds back its unfinished frame).
    void push(std::span<const float> samples, std::vector<float>& out);
    // The take has ended: appends what was held back.
    void finish(std::vector<float>& out);

private:
    struct Stage;
    std::vector<std::unique_ptr<Stage>> stages_;
};

// The stages, each in place over a buffer. Out-of-range parameters are not
// errors: they make a stage skip or act as its formula says.

// Second-order Butterworth high-pass at `cutoff_hz`; does nothing unless the
// cutoff lies strictly between 0 and the Nyquist frequency (8 kHz).
void high_pass(std::span<float> samples, float cutoff_hz);

// Aims the take's RMS at `target_dbfs`, capped so the peak stays at full
// scale. A silent take, or one whose loud windows stay under
// `noise_floor_dbfs`, is left alone.
void normalize(std::span<float> samples, float target_dbfs, float noise_floor_dbfs);

// Zeroes every 10 ms frame whose RMS is below `threshold_dbfs`.
void noise_gate(std::span<float> samples, float threshold_dbfs);

// Clamps samples into [-1, 1]; NaN samples stay as they are.
void de_clip(std::span<float> samples);

// At most kMaxPeaks values in [0, 1]: the largest magnitude of each of
// min(n, kMaxPeaks) contiguous buckets covering the input (bucket i spans
// samples [n·i/b, n·(i+1)/b)); NaN samples count as 0.
std::vector<float> waveform_peaks(std::span<const float> samples);

// `waveform_peaks` of a stream fed in pieces, holding only the peaks: given
// the stream's length beforehand, the same values as over the whole of it.
class WaveformPeaks {
public:
    explicit WaveformPeaks(std::uint64_t total);
    // Samples past `total` are ignored.
    void push(std::span<const float> samples);
    // How many samples were taken so far (at most `total`).
    std::uint64_t seen() const { return seen_; }
    // The peaks; buckets the stream has not reached yet read 0.
    std::vector<float> peaks() const;

private:
    std::uint64_t total_;
    std::uint64_t buckets_;
    std::uint64_t seen_ = 0;
    std::uint64_t bucket_ = 0;
    std::vector<float> values_;
};

}  // namespace kelo::dsp
