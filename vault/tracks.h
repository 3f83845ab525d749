// Capture track files: the writer interface every archive codec implements,
// the sample-rate converter both writers and the FLAC reader use, the Ogg
// Opus and FLAC writers and readers, and the channel remix of a decoded track.
//
// Threading: a writer belongs to one source and is called from one thread at
// a time; it takes no locks. Readers keep no shared state.
// Writer states: built --set_format--> formatted --finish--> finished
// (a failed set_format stays built; a failed write stays formatted; the
// destructor finishes an unfinished writer and logs a failure).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/capture/track_source.h"
#include "vault/records.h"

namespace kelo::vault {

// Which codec a track is written with.
struct TrackEncoding {
    struct Lossless {
        std::uint16_t bits_per_sample;
    };
    struct Lossy {
        std::uint32_t bitrate_bps;
    };
    std::variant<Lossless, Lossy> value;

    static TrackEncoding lossless(std::uint16_t bits) { return {Lossless{bits}}; }
    static TrackEncoding lossy(std::uint32_t bps) { return {Lossy{bps}}; }
    bool is_lossless() const { return std::holds_alternative<Lossless>(value); }
    // "Lossless { bits_per_sample: 24 }", "Lossy { bitrate_bps: 32000 }".
    std::string debug() const;
};

// An archive track read back: interleaved floats at the rate asked for.
struct DecodedTrack {
    std::vector<float> samples;
    std::uint16_t channels = 1;
};

// The writer port of the capture sources; the Ogg Opus and FLAC writers below
// implement it.
using capture_model::TrackWriter;

// Opens (creating or truncating) a track file for a writer, with an 8 KiB
// write buffer in front of it.
VaultResult<std::FILE*> open_track_file(const std::filesystem::path& path);

// A band-limited sinc converter at a fixed ratio, fed in blocks of 1024
// frames per channel. Its output starts aligned with its input (the
// converter's delay is dropped); the final flush does not drain the delay.
class TrackResampler {
public:
    static constexpr std::uint64_t kBlockFrames = 1024;

    static VaultResult<TrackResampler> create(std::uint32_t in_rate, std::uint32_t out_rate,
                                              std::uint16_t channels);
    TrackResampler(TrackResampler&&) noexcept;
    TrackResampler& operator=(TrackResampler&&) noexcept;
    ~TrackResampler();

    // Appends interleaved input; converts every whole block into `out`.
    VaultResult<void> feed(std::span<const float> samples, std::vector<float>& out);
    // Converts what is pending (zero-padded to a block) and keeps at most
    // round(ratio × pending frames) frames of it.
    VaultResult<void> flush(std::vector<float>& out);
    bool has_pending() const;
    double ratio() const;
    // How many frames feeding `in_frames` frames to a fresh converter and
    // flushing it gives, without converting anything.
    std::uint64_t output_frames(std::uint64_t in_frames) const;

private:
    struct State;
    explicit TrackResampler(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// Interleaved samples of `track` with `channels` channels, as the channel
// plan of the two counts says: copied, spread or averaged; a plan that
// cannot be made fails with its Audio error.
VaultResult<std::vector<float>> remix_channels(const DecodedTrack& track, std::uint16_t channels);

// The common rules of both writers, checked in this order by `write`.
VaultResult<void> check_track_write(const std::filesystem::path& path, bool formatted, std::uint16_t channels,
                                    std::size_t count);
CoreError already_formatted(const std::filesystem::path& path);

class OpusTrackWriter final : public TrackWriter {
public:
    // Takes ownership of `file`; `path` is used in messages only.
    OpusTrackWriter(std::FILE* file, std::filesystem::path path, TrackEncoding encoding, bool music);
    ~OpusTrackWriter() override;
    VaultResult<void> set_format(std::uint32_t sample_rate, std::uint16_t channels) override;
    VaultResult<void> write(std::span<const float> samples) override;
    VaultResult<std::uint32_t> finish() override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

class FlacTrackWriter final : public TrackWriter {
public:
    FlacTrackWriter(std::FILE* file, std::filesystem::path path, TrackEncoding encoding);
    ~FlacTrackWriter() override;
    VaultResult<void> set_format(std::uint32_t sample_rate, std::uint16_t channels) override;
    VaultResult<void> write(std::span<const float> samples) override;
    VaultResult<std::uint32_t> finish() override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

namespace opus {
// Decodes an Ogg Opus track at `sample_rate` (8000, 12000, 16000, 24000 or
// 48000 Hz). A damaged or cut-off stream is decoded as far as it goes.
VaultResult<DecodedTrack> read_track(const std::filesystem::path& path, std::uint32_t sample_rate);
}  // namespace opus

namespace flac {
// Decodes a FLAC track, resampled to `sample_rate` when the stream's rate
// differs. A damaged or cut-off stream is decoded as far as it goes.
VaultResult<DecodedTrack> read_track(const std::filesystem::path& path, std::uint32_t sample_rate);
}  // namespace flac

}  // namespace kelo::vault
