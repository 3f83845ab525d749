// How the captures read an archived track back: its length, whether it
// holds any sound, and its waveform. The capture controller holds the
// reading it uses; tests hand it a double.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "vault/records.h"
#include "vault/vault.h"

namespace kelo::captures {

// One archived track read back at 16 kHz.
struct TrackMeasurement {
    std::uint64_t frames = 0;  // at 16 kHz
    bool heard_audio = false;  // some mono sample is not exactly 0
    std::vector<float> peaks;  // the waveform of the mono mix (dsp::waveform_peaks)
};
// Reads the file at `path` in `format` and measures it; a damaged or cut-off
// file measures as far as it decodes. Fails with the reader's error.
using MeasureTrack = std::function<vault::VaultResult<TrackMeasurement>(const std::filesystem::path& path,
                                                                        vault::ArchiveFormat format)>;

// One streaming pass of the vault's track reader at 16 kHz (vault::scan_track):
// never more than a block of the track in memory.
vault::VaultResult<TrackMeasurement> scan_measure(const std::filesystem::path& path,
                                                  vault::ArchiveFormat format);

}  // namespace kelo::captures
