// Dictation audio files: 16 kHz mono 16-bit WAV.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "vault/records.h"

namespace kelo::vault {

// Writes a 16 kHz mono 16-bit WAV file (canonical 44-byte header).
VaultResult<void> write_dictation_wav(const std::filesystem::path& path, const std::vector<float>& samples);
// The same for a new item's file: fails when anything already lies at the
// path (another item's audio is never written over), and removes its own
// partly written file when the write fails.
VaultResult<void> write_new_dictation_wav(const std::filesystem::path& path,
                                          const std::vector<float>& samples);
// Decodes a WAV file's bytes to mono floats (frames averaged).
VaultResult<std::vector<float>> decode_wav(const std::vector<std::uint8_t>& bytes);

}  // namespace kelo::vault
