// get_capture_audio: one window of a capture's timeline, at most five
// minutes, as a 16-bit 48 kHz WAV file in Base64 for the main window's
// player. The tracks that overlap the window (or the one asked for) are
// read only across the window through the vault's streaming track reader,
// so a request never holds more than its window of audio whatever the
// capture's length; they are summed, gently limited when two or more are
// kept, and written after a canonical 44-byte header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/captures/command_support.h"
#include "app/shell/state_ports.h"
#include "vault/track_reader.h"

namespace kelo::captures {

inline constexpr std::uint32_t kPlaybackWindowMs = 300'000;

// A kept track opened at 48 kHz so that its first block is frame `from` of
// the track (tests give doubles that count what is read).
using WindowTrackOpener = std::function<vault::VaultResult<std::unique_ptr<vault::TrackBlocks>>(
    const vault::AudioTrack& track, const std::filesystem::path& file, std::uint64_t from)>;

// A whole 16-bit PCM WAV file at 48 kHz: the 44-byte header, then each
// sample clamped to [-1, 1], scaled by 32767 and truncated toward zero.
std::vector<std::uint8_t> wav16_bytes(std::span<const float> samples, std::uint16_t channels);

// The CaptureAudioWindow JSON ({"wav_base64","window_start_ms","window_ms"})
// of capture `id` from `start_ms`: every track mixed, or only `track_id`.
Answer get_capture_audio(const VaultAccess& access, const std::string& id,
                         const std::optional<std::string>& track_id, std::uint32_t start_ms,
                         const WindowTrackOpener& open = nullptr);

}  // namespace kelo::captures
