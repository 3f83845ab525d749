/*
 * Cuts one window out of a capture's stored tracks and returns it as playable WAV audio inside a
 * JSON answer. The request is checked first, then the tracks whose files exist are planned onto
 * the window, and each planned slice is decoded in blocks of up to a second and added into one
 * float buffer of interleaved samples. That buffer is limited if needed, converted to 16-bit
 * samples and encoded. Positions in a track count frames, while positions in the buffer count
 * samples, that is frames times channels. A track that can't be decoded is logged and the rest
 * still play.
 */
#include "app/captures/audio_window.h"

#include <algorithm>
#include <cmath>

#include "app/captures/capture_state.h"
#include "app/captures/mixdown.h"
#include "core/capture/session.h"
#include "core/util/base64.h"
#include "core/util/log.h"
#include "vault/tracks.h"

namespace fs = std::filesystem;

namespace kelo::captures {
namespace {

constexpr std::uint32_t kRate = 48000;
// A whole number, 48, so converting milliseconds to frames never rounds; 64 bits keep the products
// from overflowing.
constexpr std::uint64_t kFramesPerMs = kRate / 1000;
// Frames read from a track at a time.
constexpr std::size_t kBlockFrames = 48000;

// Leaves samples up to 0.75 untouched and bends louder ones towards 1.0. The factors 0.25 and 4
// multiply to a slope of 1 at the knee, so the curve joins without a corner. A sum of 1.0 becomes
// 0.75 + 0.25 * tanh(1), about 0.94, and the sign is kept.
float soft_limit(float x) {
    const float a = std::fabs(x);
    if (a <= 0.75f) return x;
    const float bent = 0.75f + 0.25f * std::tanh(4.0f * (a - 0.75f));
    return x < 0 ? -bent : bent;
}

void put_u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xff));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Least significant byte first, as RIFF requires: 48000 (0xBB80) is written as 80 BB 00 00.
void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}
// The array type admits only four-character literals; their terminating zero isn't written.
void put_tag(std::vector<std::uint8_t>& b, const char (&tag)[5]) {
    b.insert(b.end(), tag, tag + 4);
}

std::int16_t pcm16(float x) {
    // std::clamp would let NaN through, and converting NaN to an integer is undefined, so it
    // becomes silence.
    if (std::isnan(x)) return 0;
    const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::trunc(scaled));
}

// The opener used when the caller passes none. The reader is asked for kRate, so `from` counts 48
// kHz frames whatever rate the file was stored at.
vault::VaultResult<std::unique_ptr<vault::TrackBlocks>> open_file(const vault::AudioTrack& track,
                                                                  const fs::path& file, std::uint64_t from) {
    auto reader = vault::TrackReader::open(file, vault::codec_of(track.archive_format), kRate, from);
    if (!reader) return std::unexpected(reader.error());
    return std::unique_ptr<vault::TrackBlocks>(std::move(*reader));
}

// Adds the slice of one track into the window's buffer; a failure leaves
// what was already added and is the caller's to report.
vault::VaultResult<void> add_slice(std::vector<float>& mix, std::uint16_t channels, const AudioSlice& slice,
                                   const vault::AudioTrack& track, const fs::path& file,
                                   const WindowTrackOpener& open) {
    // An index into interleaved samples: a stereo slice placed at 1000 ms starts at 2 * 48 * 1000
    // = 96000.
    std::size_t dest = std::size_t(channels) * kFramesPerMs * slice.dest_offset_ms;
    if (dest >= mix.size()) return {};
    KELO_TRY_ASSIGN(auto blocks, open(track, file, kFramesPerMs * slice.source_offset_ms));
    // Checked before the first read, so a channel layout that can't be converted fails before
    // anything is added to the mix.
    KELO_TRY(capture_model::ChannelMap::plan(blocks->channels(), channels));
    std::uint64_t remaining = kFramesPerMs * slice.length_ms;
    vault::DecodedTrack block;
    block.channels = blocks->channels();
    while (remaining > 0 && dest < mix.size()) {
        auto read = blocks->read(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBlockFrames)));
        if (read.empty()) break;  // shorter than its recorded duration: silence follows
        const std::size_t frames = read.size() / block.channels;
        block.samples.assign(read.begin(), read.end());
        KELO_TRY_ASSIGN(auto remixed, vault::remix_channels(block, channels));
        const std::size_t n = std::min(remixed.size(), mix.size() - dest);
        for (std::size_t k = 0; k < n; ++k) mix[dest + k] += remixed[k];
        // The two counters use different units: `dest` moves by samples in the mix's channels,
        // `remaining` falls by frames of the track. A mono block of 48000 frames in a stereo mix
        // moves them by 96000 and 48000.
        dest += remixed.size();
        remaining -= std::min<std::uint64_t>(remaining, frames);
    }
    return {};
}

}  // namespace

std::vector<std::uint8_t> wav16_bytes(std::span<const float> samples, std::uint16_t channels) {
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> b;
    b.reserve(44 + std::size_t(data_bytes));
    put_tag(b, "RIFF");
    // The RIFF size leaves out its own field and the tag before it: 44 - 8 = 36 header bytes plus
    // the data.
    put_u32(b, 36 + data_bytes);
    put_tag(b, "WAVE");
    put_tag(b, "fmt ");
    put_u32(b, 16);
    put_u16(b, 1);  // integer PCM
    put_u16(b, channels);
    put_u32(b, kRate);
    // Bytes per second, then bytes per frame below; stereo gives 192000 and 4.
    put_u32(b, kRate * 2u * channels);
    put_u16(b, static_cast<std::uint16_t>(2 * channels));
    put_u16(b, 16);
    put_tag(b, "data");
    put_u32(b, data_bytes);
    b.resize(44 + std::size_t(data_bytes));
    std::uint8_t* out = b.data() + 44;
    for (float x : samples) {
        // The unsigned cast keeps the two's complement bits, so -1 is written as FF FF.
        const auto v = static_cast<std::uint16_t>(pcm16(x));
        *out++ = static_cast<std::uint8_t>(v & 0xff);
        *out++ = static_cast<std::uint8_t>(v >> 8);
    }
    return b;
}

Answer get_capture_audio(const VaultAccess& access, const std::string& id,
                         const std::optional<std::string>& track_id, std::uint32_t start_ms,
                         const WindowTrackOpener& open) {
    KELO_TRY_ASSIGN(auto vault, open_library(access));
    KELO_TRY(require_uuid(id, kTrackGone));
    if (track_id) KELO_TRY(require_uuid(*track_id, kTrackGone));
    auto tracks = vault->list_tracks(id);
    if (!tracks) return fail(from_core(tracks.error()));
    if (tracks->empty()) return fail(ErrorKind::not_found, std::string(kTrackGone));
    // Taken from all tracks before the filter below, so the timeline is the same whether one track
    // or the whole mix is asked for.
    const std::uint32_t total = capture_length_ms(*tracks);

    std::vector<vault::AudioTrack> selected;
    for (const auto& t : *tracks)
        if (!track_id || t.id == *track_id) selected.push_back(t);
    if (selected.empty()) return fail(ErrorKind::not_found, std::string(kTrackGone));
    std::vector<vault::AudioTrack> kept;
    std::vector<fs::path> files;
    // `kept` and `files` grow together, and `spans` follows `kept`, because a slice's track number
    // indexes all of them.
    for (auto& t : selected)
        if (auto file = vault::stored_track_file(vault->root(), t)) {
            kept.push_back(std::move(t));
            files.push_back(std::move(*file));
        }

    const std::uint16_t channels = mix_channels(kept);
    std::vector<TrackSpan> spans;
    for (const auto& t : kept) spans.push_back({t.start_offset_ms, t.duration_ms});
    const AudioWindow window = plan_audio_window(spans, total, start_ms, kPlaybackWindowMs);

    // Starts as silence, which is what gaps and undecodable tracks leave behind.
    std::vector<float> mix(std::size_t(channels) * kFramesPerMs * window.length_ms, 0.0f);
    // When `open` is set the conditional yields a copy of it; binding the result to a const
    // reference keeps it alive to the end of the function.
    const WindowTrackOpener& opener = open ? open : WindowTrackOpener(open_file);
    for (const AudioSlice& slice : window.slices) {
        const auto& track = kept[slice.track];
        if (auto added = add_slice(mix, channels, slice, track, files[slice.track], opener); !added)
            log::warn(kLog, "could not decode {} for playback: {}",
                      (vault->root() / track.audio_filepath).string(), added.error().display());
    }
    // Decided by the tracks kept, not by those sounding in this window, so loudness treatment
    // doesn't change from window to window.
    if (kept.size() >= 2)
        for (float& x : mix) x = soft_limit(x);

    std::string wav = base64_encode(wav16_bytes(mix, channels));
    // Swapping really frees the buffer, which clear() would not; five minutes of stereo floats
    // take 115.2 MB.
    std::vector<float>().swap(mix);
    std::string out;
    // The fixed JSON text is 49 characters, so two ten-digit numbers still fit in the 80. Base64
    // needs no JSON escaping and is appended as it is.
    out.reserve(wav.size() + 80);
    out += R"({"wav_base64":")";
    out += wav;
    out += R"(","window_start_ms":)" + std::to_string(window.start_ms);
    out += R"(,"window_ms":)" + std::to_string(window.length_ms) + "}";
    return out;
}

}  // namespace kelo::captures
