// The capture mixdown: plans each window over the tracks, reads every track
// just far enough for it, sums, limits and writes, then moves on.
#include "app/captures/mixdown.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/captures/command_support.h"
#include "core/capture/session.h"
#include "core/util/log.h"
#include "vault/tracks.h"

namespace fs = std::filesystem;

namespace kelo::captures {

namespace {

// Mixes a capture's tracks into a 48 kHz WAV one window at a time, so the mix buffer grows with
// the window and not with the capture. mix_tracks_to_wav opens each track once, then asks
// plan_audio_window which part of which track falls into each window. A MixTrack remembers how far
// its reader has come, which works only because windows advance in order without overlapping. A
// track that cannot be opened or remixed is logged and left out, while an error of the writer ends
// the export.
constexpr const char* kTarget = "kelo_app_lib::captures";
constexpr std::uint32_t kRate = 48000;
// Exactly 48 frames, so every millisecond offset falls on a whole frame and windows join without
// rounding gaps.
constexpr std::uint64_t kFramesPerMs = kRate / 1000;

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t sum = std::uint64_t(a) + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(sum);
}

// Above 0.75 the mix bends smoothly toward full scale instead of clipping.
float soft_limit(float x) {
    const float a = std::fabs(x);
    if (a <= 0.75f) return x;
    // The factors 0.25 and 4 multiply to a slope of 1 at 0.75, so the curve leaves the straight
    // part without a kink. An input of 1.0 gives 0.75 + 0.25 * tanh(1), about 0.94, and no input
    // gets beyond 1.
    const float bent = 0.75f + 0.25f * std::tanh(4.0f * (a - 0.75f));
    return x < 0 ? -bent : bent;
}

vault::VaultResult<std::unique_ptr<vault::TrackBlocks>> open_stored(const fs::path& root,
                                                                    const vault::AudioTrack& track) {
    auto file = vault::stored_track_file(root, track);
    if (!file)
        return std::unexpected(CoreError::vault("open " + (root / track.audio_filepath).string() +
                                                ": the file is not in the library"));
    auto reader = vault::TrackReader::open(*file, vault::codec_of(track.archive_format), kRate);
    if (!reader) return std::unexpected(reader.error());
    return std::unique_ptr<vault::TrackBlocks>(std::move(*reader));
}

// One track as the mix reads it.
struct MixTrack {
    std::unique_ptr<vault::TrackBlocks> blocks;  // none: left out of the mix
    std::uint64_t taken = 0;                     // frames read so far
    // Set once a read returns nothing and kept across windows, so an exhausted track is not read
    // again.
    bool ended = false;
    vault::DecodedTrack block;  // the block being remixed
};

}  // namespace

// Times are half-open ranges in milliseconds. With a capture of 5000, a window from 2000 for 1000
// and a track at offset 2500 lasting 1000, the overlap runs from 2500 to 3000: the slice starts at
// 0 in the track and at 500 in the window and lasts 500.
AudioWindow plan_audio_window(std::span<const TrackSpan> tracks, std::uint32_t capture_ms,
                              std::uint32_t start_ms, std::uint32_t length_ms) {
    AudioWindow window;
    // Clamping the start first keeps the subtraction below from wrapping; a start past the end
    // gives an empty window at capture_ms.
    window.start_ms = std::min(capture_ms, start_ms);
    window.length_ms = std::min(capture_ms - window.start_ms, length_ms);
    const std::uint32_t window_end = window.start_ms + window.length_ms;
    for (std::size_t n = 0; n < tracks.size(); ++n) {
        const std::uint32_t g = tracks[n].start_offset_ms;
        const std::uint32_t e = std::min(saturating_add(g, tracks[n].duration_ms), window_end);
        const std::uint32_t s = std::max(g, window.start_ms);
        // `n` is the position in the input, which callers use to find the track again. Tracks that
        // only touch the window give s == e and are dropped.
        if (s < e) window.slices.push_back({n, s - g, s - window.start_ms, e - s});
    }
    return window;
}

std::uint32_t capture_length_ms(std::span<const vault::AudioTrack> tracks) {
    std::uint32_t length = 0;
    for (const auto& t : tracks) length = std::max(length, saturating_add(t.start_offset_ms, t.duration_ms));
    return length;
}

// Stereo as soon as one track has two or more channels, else mono; the clamp counts 0 as 1 and 6
// as 2.
std::uint16_t mix_channels(std::span<const vault::AudioTrack> tracks) {
    std::uint16_t channels = 1;
    for (const auto& t : tracks)
        channels = std::max<std::uint16_t>(channels, std::clamp<std::uint16_t>(t.channels, 1, 2));
    return channels;
}

Result<std::vector<vault::AudioTrack>> load_export_audio(vault::Vault& vault,
                                                         const std::string& recording_id) {
    auto tracks = vault.list_tracks(recording_id);
    if (!tracks) return fail(from_core(tracks.error()));
    std::vector<vault::AudioTrack> kept;
    // Tracks whose file is gone are dropped quietly, so an export goes on with what is left and
    // fails only when nothing is.
    for (auto& t : *tracks)
        if (vault::stored_track_file(vault.root(), t)) kept.push_back(std::move(t));
    if (kept.empty()) return fail(ErrorKind::not_found, "This recording's audio was deleted.");
    return kept;
}

Result<void> mix_tracks_to_wav(const fs::path& library_root, std::span<const vault::AudioTrack> tracks,
                               const fs::path& target, const MixOptions& options) {
    const std::uint32_t length = capture_length_ms(tracks);
    const std::uint16_t channels = mix_channels(tracks);
    // At least 1 ms, since a window of zero length would never move `start` and the loop below
    // would not end.
    const std::uint32_t window_ms = std::max<std::uint32_t>(options.window_ms, 1);

    std::vector<TrackSpan> spans;
    std::vector<MixTrack> mix_tracks(tracks.size());
    for (std::size_t n = 0; n < tracks.size(); ++n) {
        const auto& t = tracks[n];
        // Added even for tracks left out below, because slice.track indexes `spans`, `mix_tracks`
        // and `tracks` alike.
        spans.push_back({t.start_offset_ms, t.duration_ms});
        if (t.duration_ms == 0) continue;  // adds nothing
        auto opened = options.open_track ? options.open_track(t) : open_stored(library_root, t);
        if (opened) {
            // Checks that this track's channels can be mapped to the output's before the target
            // file is created; a refusal joins the warning below.
            if (auto plan = capture_model::ChannelMap::plan((*opened)->channels(), channels); plan) {
                mix_tracks[n].blocks = std::move(*opened);
                mix_tracks[n].block.channels = mix_tracks[n].blocks->channels();
                continue;
            } else {
                opened = std::unexpected(plan.error());
            }
        }
        log::warn(kTarget, "could not decode {} for export: {}", (library_root / t.audio_filepath).string(),
                  opened.error().display());
    }

    auto writer = vault::WavWriter::create(target, kRate, channels, options.riff_limit);
    if (!writer) return fail(from_core(writer.error()));

    std::vector<float> mix;
    for (std::uint32_t start = 0; start < length;) {
        const AudioWindow window = plan_audio_window(spans, length, start, window_ms);
        // Starts as silence, so stretches no track covers stay at zero. A stereo window of 1000 ms
        // holds 2 * 48 * 1000 = 96,000 samples.
        mix.assign(std::size_t(channels) * kFramesPerMs * window.length_ms, 0.0f);
        for (const auto& slice : window.slices) {
            MixTrack& track = mix_tracks[slice.track];
            if (!track.blocks) continue;
            const std::uint64_t first = kFramesPerMs * slice.source_offset_ms;
            std::uint64_t remaining = kFramesPerMs * slice.length_ms;
            // Counted in interleaved samples, while `first` and `remaining` count frames: 500 ms
            // into a stereo window is 48,000.
            std::size_t dest = std::size_t(channels) * kFramesPerMs * slice.dest_offset_ms;
            // Windows follow one another, so a track is read on from where it
            // stopped; frames before the slice (none in order) are passed over.
            while (!track.ended && track.taken < first) {
                auto skipped = track.blocks->read(static_cast<std::size_t>(first - track.taken));
                if (skipped.empty()) track.ended = true;
                track.taken += skipped.size() / track.block.channels;
            }
            // A read may give fewer frames than asked for, so it is repeated until the slice is
            // filled or the track ends.
            while (!track.ended && remaining > 0) {
                auto block = track.blocks->read(static_cast<std::size_t>(remaining));
                if (block.empty()) {
                    track.ended = true;  // shorter than its duration: silence follows
                    break;
                }
                const std::size_t frames = block.size() / track.block.channels;
                track.block.samples.assign(block.begin(), block.end());
                auto remixed = vault::remix_channels(track.block, channels);
                if (!remixed) {
                    log::warn(kTarget, "could not decode {} for export: {}",
                              (library_root / tracks[slice.track].audio_filepath).string(),
                              remixed.error().display());
                    // Without its reader the track is passed over in later windows too; what it
                    // has already added stays in the mix.
                    track.blocks.reset();
                    break;
                }
                // The inner min keeps the subtraction from wrapping if `dest` has run past the
                // buffer; samples beyond the window are cut off.
                const std::size_t n = std::min(remixed->size(), mix.size() - std::min(dest, mix.size()));
                for (std::size_t i = 0; i < n; ++i) mix[dest + i] += (*remixed)[i];
                // `dest` moves by output samples, while `taken` and `remaining` below move by
                // frames, which are the same number before and after remixing.
                dest += remixed->size();
                track.taken += frames;
                remaining -= std::min<std::uint64_t>(remaining, frames);
            }
        }
        // A lone track is written unaltered; only a sum of several can exceed what each held. The
        // test counts the tracks passed in, including any left out.
        if (tracks.size() >= 2)
            for (float& x : mix) x = soft_limit(x);
        if (auto w = writer->write(mix); !w) return fail(from_core(w.error()));
        // Moves on by the planned length, which is shortened at the end of the capture, so the
        // last window lands exactly on `length`.
        start = window.start_ms + window.length_ms;
    }
    // Reached even when `length` is zero and the loop never ran. A write error returns earlier,
    // without finishing the file.
    if (auto f = writer->finish(); !f) return fail(from_core(f.error()));
    return {};
}

}  // namespace kelo::captures
