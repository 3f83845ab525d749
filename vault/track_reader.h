// Reading archive tracks a block at a time: a track file decoded at the rate
// the caller asks for, from any frame, without holding more than a block of
// it. FLAC seeks with libFLAC's own search, Ogg Opus by bisecting its pages
// on their granule positions (decoding from 80 ms before the frame asked
// for), WAV by offset; a file whose position cannot be found that way is
// decoded from its start and the frames before the one asked for dropped.
// The whole-track readers `flac::read_track` and `opus::read_track` are this
// reader run to the end.
//
// Threading: a reader belongs to one thread at a time; readers share nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "vault/records.h"

namespace kelo::vault {

// The containers a track file can hold.
enum class TrackCodec { OggOpus, Flac, Wav };
TrackCodec codec_of(ArchiveFormat format);

// The file of a stored track under the library folder `root`, or none when
// the track counts as missing: its stored path is not one of the library's
// own (absolute, "..", outside the folder; `library_path`) or nothing lies
// there. Every read of a track's file starts here.
std::optional<std::filesystem::path> stored_track_file(const std::filesystem::path& root,
                                                       const AudioTrack& track);

// A source of decoded blocks: interleaved floats at a fixed rate and channel
// count. The mixdown reads tracks through it (tests count what it hands out).
class TrackBlocks {
public:
    virtual ~TrackBlocks() = default;
    virtual std::uint16_t channels() const = 0;
    // The next at most `max_frames` frames; empty once the track has ended.
    // The span stays valid until the next call. A stream cut short (an
    // interrupted recording) ends where its last whole frame or page ends,
    // with one warning in the log.
    virtual std::span<const float> read(std::size_t max_frames) = 0;
};

class TrackReader final : public TrackBlocks {
public:
    // How the reader reached its first frame.
    enum class Start { Beginning, Seek, DecodeAndDiscard };

    // Opens `file` as `codec`, decoding at `rate` Hz (Ogg Opus: 8000, 12000,
    // 16000, 24000 or 48000; FLAC and WAV are resampled to any rate), so
    // that the first block begins at frame `from` of the whole track at that
    // rate. Fails with the open errors of the whole-track readers ("open
    // <path>: …", "the track is empty", "the track is not an Ogg Opus
    // stream", more than two channels). Starting past the end gives a reader
    // that is already at its end.
    static VaultResult<std::unique_ptr<TrackReader>> open(const std::filesystem::path& file, TrackCodec codec,
                                                          std::uint32_t rate, std::uint64_t from = 0);
    ~TrackReader() override;

    std::uint16_t channels() const override;
    std::span<const float> read(std::size_t max_frames) override;
    Start start() const;

    // Exactly how many frames a reader opened at `rate` from frame 0 yields,
    // found without decoding where the container tells (Ogg packet sizes, a
    // WAV data size, a finished FLAC header); none when only decoding could
    // tell. A damaged stream may still end before that.
    static std::optional<std::uint64_t> frame_count(const std::filesystem::path& file, TrackCodec codec,
                                                    std::uint32_t rate);

    struct State;

private:
    explicit TrackReader(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// What one pass over a track at 16 kHz, mixed to mono, learns: its length,
// whether any sample is not exactly 0, and its waveform peaks (exactly those
// of `dsp::waveform_peaks` over the whole mono track).
struct TrackScan {
    std::uint64_t frames = 0;       // at 16 kHz
    std::uint32_t duration_ms = 0;  // frames / 16, saturated to 32 bits
    bool heard_audio = false;
    std::vector<float> peaks;
};

// Decodes the track once (twice when its length cannot be known beforehand
// or the stream ends early), never holding more than a block of it.
VaultResult<TrackScan> scan_track(const std::filesystem::path& file, TrackCodec codec);

}  // namespace kelo::vault
