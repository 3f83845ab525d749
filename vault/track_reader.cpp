// The track reader: a codec's decoder, a converter to the asked rate, and
// the bookkeeping that starts the blocks at the asked frame. The whole-track
// readers and the one-pass scan of a track are built on it.
#include "vault/track_reader.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "core/channel_mix/average.h"
#include "core/dsp/audio_chain.h"
#include "core/util/try.h"
#include "vault/paths.h"
#include "vault/track_decoder.h"
#include "vault/tracks.h"

namespace fs = std::filesystem;

namespace kelo::vault {

namespace {

// Input frames decoded before a sought frame so that the converter's window
// is filled with the track's own audio (its kernel spans 128 frames each way).
constexpr std::uint64_t kResamplePreRoll = 512;

VaultResult<std::unique_ptr<TrackDecoder>> open_decoder(const fs::path& file, TrackCodec codec,
                                                        std::uint32_t rate) {
    switch (codec) {
        case TrackCodec::Flac:
            return open_flac_decoder(file);
        case TrackCodec::Wav:
            return open_wav_decoder(file);
        case TrackCodec::OggOpus:
            break;
    }
    // Opus decodes at five rates itself; any other is converted from 48 kHz.
    const bool native = rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
    return open_opus_decoder(file, native ? rate : 48000);
}

}  // namespace

TrackCodec codec_of(ArchiveFormat format) {
    return format == ArchiveFormat::Flac ? TrackCodec::Flac : TrackCodec::OggOpus;
}

std::optional<fs::path> stored_track_file(const fs::path& root, const AudioTrack& track) {
    auto file = library_path(root, track.audio_filepath);
    if (!file) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(*file, ec)) return std::nullopt;
    return file;
}

struct TrackReader::State {
    std::unique_ptr<TrackDecoder> decoder;
    std::optional<TrackResampler> resampler;
    std::uint16_t channels = 1;
    Start start = Start::Beginning;
    std::uint64_t drop = 0;      // frames at the asked rate still to drop
    std::vector<float> decoded;  // one decoder step at the decoder's rate
    std::vector<float> ready;    // at the asked rate, not handed out yet
    std::size_t ready_at = 0;    // first sample of `ready` not handed out
    bool decoder_ended = false;

    // Refills `ready`; false once nothing more will come.
    bool fill() {
        while (ready_at >= ready.size()) {
            ready.clear();
            ready_at = 0;
            if (decoder_ended) return false;
            decoded.clear();
            if (!decoder->next(decoded)) {
                decoder_ended = true;
                if (resampler) (void)resampler->flush(ready);
            } else if (resampler) {
                (void)resampler->feed(decoded, ready);
            } else {
                ready.swap(decoded);
            }
            const std::size_t frames = ready.size() / channels;
            const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(drop, frames));
            drop -= dropped;
            ready_at = dropped * channels;
        }
        return true;
    }
};

TrackReader::TrackReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
TrackReader::~TrackReader() = default;

VaultResult<std::unique_ptr<TrackReader>> TrackReader::open(const fs::path& file, TrackCodec codec,
                                                            std::uint32_t rate, std::uint64_t from) {
    auto s = std::make_unique<State>();
    KELO_TRY_ASSIGN(s->decoder, open_decoder(file, codec, rate));
    s->channels = s->decoder->channels();
    const std::uint32_t native = s->decoder->rate();
    auto fresh_resampler = [&]() -> VaultResult<void> {
        if (native == rate) return {};
        KELO_TRY_ASSIGN(auto r, TrackResampler::create(native, rate, s->channels));
        s->resampler.emplace(std::move(r));
        return {};
    };
    KELO_TRY(fresh_resampler());
    if (from == 0) return std::unique_ptr<TrackReader>(new TrackReader(std::move(s)));

    // Where decoding starts: the frame itself, or for a converted track an
    // earlier input frame that falls exactly on an output frame and on the
    // converter's block grid, so that the blocks (and the end) come out as
    // they do from the start.
    std::uint64_t in_start = from;
    std::uint64_t out_start = from;
    if (native != rate) {
        const std::uint64_t g = std::gcd(native, rate);
        const std::uint64_t in_step = std::lcm(native / g, TrackResampler::kBlockFrames);
        const std::uint64_t out_step = in_step / (native / g) * (rate / g);
        const std::uint64_t in_target = from * native / rate;
        const std::uint64_t steps =
            in_target > kResamplePreRoll ? (in_target - kResamplePreRoll) / in_step : 0;
        in_start = steps * in_step;
        out_start = steps * out_step;
    }
    if (in_start > 0 && s->decoder->seek(in_start)) {
        s->start = Start::Seek;
        s->drop = from - out_start;
    } else {
        // The container could not say where that frame is: decode from the
        // start and drop what comes before it.
        if (in_start > 0) {
            KELO_TRY_ASSIGN(s->decoder, open_decoder(file, codec, rate));
        }
        s->resampler.reset();
        KELO_TRY(fresh_resampler());
        s->start = Start::DecodeAndDiscard;
        s->drop = from;
    }
    return std::unique_ptr<TrackReader>(new TrackReader(std::move(s)));
}

std::uint16_t TrackReader::channels() const {
    return s_->channels;
}

TrackReader::Start TrackReader::start() const {
    return s_->start;
}

std::span<const float> TrackReader::read(std::size_t max_frames) {
    if (max_frames == 0 || !s_->fill()) return {};
    const std::size_t available = (s_->ready.size() - s_->ready_at) / s_->channels;
    const std::size_t n = std::min(available, max_frames) * s_->channels;
    std::span<const float> out(s_->ready.data() + s_->ready_at, n);
    s_->ready_at += n;
    return out;
}

std::optional<std::uint64_t> TrackReader::frame_count(const fs::path& file, TrackCodec codec,
                                                      std::uint32_t rate) {
    auto decoder = open_decoder(file, codec, rate);
    if (!decoder) return std::nullopt;
    auto count = (*decoder)->frame_count();
    if (!count || (*decoder)->rate() == rate) return count;
    auto resampler = TrackResampler::create((*decoder)->rate(), rate, (*decoder)->channels());
    if (!resampler) return std::nullopt;
    return resampler->output_frames(*count);
}

namespace {

// Most frames reserved up front for a whole track: four hours at 48 kHz, and
// never more than 16 frames a byte of file, so that a crafted header cannot
// reserve gigabytes.
constexpr std::uint64_t kMaxReserveFrames = 691'200'000;

VaultResult<DecodedTrack> read_whole(const fs::path& path, TrackCodec codec, std::uint32_t sample_rate) {
    KELO_TRY_ASSIGN(auto reader, TrackReader::open(path, codec, sample_rate));
    DecodedTrack out;
    out.channels = reader->channels();
    if (auto frames = TrackReader::frame_count(path, codec, sample_rate)) {
        std::error_code ec;
        const std::uint64_t plausible = fs::file_size(path, ec) * 16;
        out.samples.reserve(
            static_cast<std::size_t>(std::min({*frames, plausible, kMaxReserveFrames}) * out.channels));
    }
    while (true) {
        auto block = reader->read(std::numeric_limits<std::size_t>::max());
        if (block.empty()) break;
        out.samples.insert(out.samples.end(), block.begin(), block.end());
    }
    return out;
}

}  // namespace

namespace opus {
VaultResult<DecodedTrack> read_track(const fs::path& path, std::uint32_t sample_rate) {
    return read_whole(path, TrackCodec::OggOpus, sample_rate);
}
}  // namespace opus

namespace flac {
VaultResult<DecodedTrack> read_track(const fs::path& path, std::uint32_t sample_rate) {
    return read_whole(path, TrackCodec::Flac, sample_rate);
}
}  // namespace flac

namespace {

constexpr std::uint32_t kScanRate = 16000;
constexpr std::size_t kScanBlock = 16000;

// One pass at 16 kHz mono; `total` sizes the peaks' buckets.
VaultResult<TrackScan> scan_pass(const fs::path& file, TrackCodec codec, std::uint64_t total) {
    KELO_TRY_ASSIGN(auto reader, TrackReader::open(file, codec, kScanRate));
    dsp::WaveformPeaks peaks(total);
    TrackScan scan;
    while (true) {
        auto block = reader->read(kScanBlock);
        if (block.empty()) break;
        const auto mono = channel_mix::average_to_mono(block, reader->channels());
        scan.frames += mono.size();
        if (!scan.heard_audio)
            scan.heard_audio = std::any_of(mono.begin(), mono.end(), [](float x) { return x != 0.0f; });
        peaks.push(mono);
    }
    scan.duration_ms = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(scan.frames / 16, std::numeric_limits<std::uint32_t>::max()));
    scan.peaks = peaks.peaks();
    return scan;
}

}  // namespace

VaultResult<TrackScan> scan_track(const fs::path& file, TrackCodec codec) {
    const auto expected = TrackReader::frame_count(file, codec, kScanRate);
    KELO_TRY_ASSIGN(auto scan, scan_pass(file, codec, expected.value_or(0)));
    if (expected && scan.frames == *expected) return scan;
    // The length was unknown or the stream ended early: the peaks' buckets
    // follow the length, so measure again with the true one.
    return scan_pass(file, codec, scan.frames);
}

}  // namespace kelo::vault
