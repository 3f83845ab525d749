// get_capture: one capture of the library as the main window opens it, with
// its state and times, its tracks and their waveforms drawn on the capture's
// own length, the waveform of all tracks together, its transcript segments
// with their labels, the timestamped transcript and the size of its audio.
// It reads the library and changes nothing, except that a track's waveform
// measured for the first time is cached.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/captures/command_support.h"
#include "app/captures/track_measure.h"
#include "app/shell/state_ports.h"

namespace kelo::captures {

inline constexpr std::size_t kCaptureWaveformBuckets = 800;

// One track as the capture waveform draws it: its own peaks, spread evenly
// over [start_offset_ms, start_offset_ms + duration_ms).
struct WaveformItem {
    std::span<const float> peaks;
    std::uint32_t start_offset_ms = 0;
    std::uint32_t duration_ms = 0;
};

// The 800 buckets of a capture `length_ms` long (none for 0): each the
// loudest peak any item holds within the bucket's milliseconds, at least 0
// and at most 1.
std::vector<float> capture_waveform(std::uint32_t length_ms, std::span<const WaveformItem> items);

// The CaptureDetail JSON of the capture `id`, its tracks named by `naming`
// and read back (when their waveform is not cached) by `measure`.
Answer get_capture(const TrackNaming& naming, const MeasureTrack& measure, const VaultAccess& access,
                   const std::string& id);

}  // namespace kelo::captures
