// The codec half of the track reader (vault-internal): one decoder per
// container, each yielding decoded frames at its own rate and finding a
// frame by the container's own means. The reader (track_reader.h) adds
// resampling, dropping frames and block sizes on top.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "vault/records.h"

namespace kelo::vault {

class TrackDecoder {
public:
    virtual ~TrackDecoder() = default;
    virtual std::uint16_t channels() const = 0;
    // The rate of the frames `next` yields.
    virtual std::uint32_t rate() const = 0;
    // Appends the next decoded frames (interleaved) to `out`; false at the
    // end of the stream, which a damaged or cut-off stream reaches early,
    // logging one warning.
    virtual bool next(std::vector<float>& out) = 0;
    // Positions the decoder so that `next` continues at `frame`; false when
    // the container cannot say where that frame is, after which the decoder
    // is of no further use.
    virtual bool seek(std::uint64_t frame) = 0;
    // The frames `next` yields from the start, when the container tells
    // without decoding.
    virtual std::optional<std::uint64_t> frame_count() = 0;
};

// FLAC at the stream's own rate.
VaultResult<std::unique_ptr<TrackDecoder>> open_flac_decoder(const std::filesystem::path& path);
// Ogg Opus at `rate`, which must be one of Opus's decoding rates.
VaultResult<std::unique_ptr<TrackDecoder>> open_opus_decoder(const std::filesystem::path& path,
                                                             std::uint32_t rate);
// 8- or 16-bit PCM WAV or RF64 at the file's rate.
VaultResult<std::unique_ptr<TrackDecoder>> open_wav_decoder(const std::filesystem::path& path);

}  // namespace kelo::vault
