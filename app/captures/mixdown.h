// A capture's tracks mixed down into one ordinary audio file: every track
// placed at its start offset, summed, gently limited when several are summed,
// and written as a 48 kHz 16-bit WAV file. The mix runs a window at a time,
// so it holds at most one window of audio per track whatever the capture's
// length; the window plan is shared with whatever else cuts a capture into
// windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/util/error.h"
#include "vault/records.h"
#include "vault/track_reader.h"
#include "vault/vault.h"
#include "vault/wav.h"

namespace kelo::captures {

// A track on the capture's clock, in milliseconds.
struct TrackSpan {
    std::uint32_t start_offset_ms = 0;
    std::uint32_t duration_ms = 0;
};

// The part of one track that falls into a window.
struct AudioSlice {
    std::size_t track = 0;               // index into the spans planned over
    std::uint32_t source_offset_ms = 0;  // from the track's own start
    std::uint32_t dest_offset_ms = 0;    // from the window's start
    std::uint32_t length_ms = 0;
    bool operator==(const AudioSlice&) const = default;
};

struct AudioWindow {
    std::vector<AudioSlice> slices;  // in track order; tracks outside the window have none
    std::uint32_t start_ms = 0;      // min(capture length, asked start)
    std::uint32_t length_ms = 0;     // min(capture length - start, asked length)
    bool operator==(const AudioWindow&) const = default;
};

// The window [start, start + length) of a capture `capture_ms` long and where
// each track's audio lies in it (track ends saturate at 32 bits).
AudioWindow plan_audio_window(std::span<const TrackSpan> tracks, std::uint32_t capture_ms,
                              std::uint32_t start_ms, std::uint32_t length_ms);

// The capture's length: the largest start offset + duration, saturating.
std::uint32_t capture_length_ms(std::span<const vault::AudioTrack> tracks);
// The mix's channels: the most any track has, 0 counted as 1, above 2 as 2.
std::uint16_t mix_channels(std::span<const vault::AudioTrack> tracks);

// The capture's tracks whose files are still there (`vault::stored_track_file`),
// in the library's order; "This recording's audio was deleted." (not_found)
// when none is, or the error reading the tracks (io).
Result<std::vector<vault::AudioTrack>> load_export_audio(vault::Vault& vault,
                                                         const std::string& recording_id);

// Opens a track for the mix: blocks at 48 kHz from its first frame.
using MixTrackOpener =
    std::function<vault::VaultResult<std::unique_ptr<vault::TrackBlocks>>(const vault::AudioTrack&)>;

struct MixOptions {
    std::uint32_t window_ms = 10'000;
    // Past this many bytes the file is written as RF64 (tests lower it).
    std::uint64_t riff_limit = vault::WavWriter::kRiffLimit;
    // Unset: the vault's track reader over the track's stored file.
    MixTrackOpener open_track;
};

// Writes the mixdown of `tracks` (stored under `library_root`) to `target`,
// created or truncated. A track that cannot be opened or mixed is left out
// with a warning ("could not decode <file> for export: <error>"); a mix in
// which none decodes is silence of the capture's length. Fails (io) with the
// messages "vault operation failed: write <target>: …", "…: write wav
// samples: …" or "…: finalize wav: …", leaving the partial file for the
// caller to remove.
Result<void> mix_tracks_to_wav(const std::filesystem::path& library_root,
                               std::span<const vault::AudioTrack> tracks, const std::filesystem::path& target,
                               const MixOptions& options = {});

}  // namespace kelo::captures
