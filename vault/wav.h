// WAV files: dictation audio (16 kHz mono 16-bit), the layout of any PCM
// WAV header, and the streaming 16-bit writer of exports, which turns its
// file into RF64 (EBU Tech 3306) when the audio outgrows a RIFF file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <vector>

#include "vault/records.h"

namespace kelo::vault {

// Writes a 16 kHz mono 16-bit WAV file (canonical 44-byte header).
VaultResult<void> write_dictation_wav(const std::filesystem::path& path, const std::vector<float>& samples);
// The same for a new item's file: fails when anything already lies at the
// path (another item's audio is never written over), and removes its own
// partly written file when the write fails. Only the file's own folder is
// made when missing; the folders above it must exist.
VaultResult<void> write_new_dictation_wav(const std::filesystem::path& path,
                                          const std::vector<float>& samples);
// Decodes a WAV file's bytes to mono floats (frames averaged).
VaultResult<std::vector<float>> decode_wav(const std::vector<std::uint8_t>& bytes);

// Where a WAV or RF64 file keeps its samples, read from its first bytes.
struct WavLayout {
    std::uint16_t format = 0;  // 1: integer PCM (an extensible header's sub-format)
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits = 0;
    std::uint64_t data_start = 0;  // byte offset of the first sample
    std::uint64_t data_len = 0;    // as the header says; the file may end before
};
// Fails with "read WAV header: …" texts; checks nothing about the samples.
VaultResult<WavLayout> parse_wav_header(std::span<const std::uint8_t> head);

// A 16-bit PCM WAV file written as samples arrive. The header reserves room
// for the RF64 size block, so a file whose sizes outgrow `riff_limit` bytes
// (the 32-bit RIFF limit; tests lower it) is finished as RF64 in place.
class WavWriter {
public:
    static constexpr std::uint64_t kRiffLimit = 0xFFFFFFFFull;

    // Creates or truncates the file: "write <path>: <error>" on failure.
    static VaultResult<WavWriter> create(const std::filesystem::path& path, std::uint32_t sample_rate,
                                         std::uint16_t channels, std::uint64_t riff_limit = kRiffLimit);
    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&&) = delete;
    ~WavWriter();

    // Interleaved samples, each clamped to -1..1, scaled by 32767 and
    // truncated toward zero (NaN is 0): "write wav samples: <error>".
    VaultResult<void> write(std::span<const float> samples);
    // Writes the sizes and closes the file: "finalize wav: <error>".
    VaultResult<void> finish();

private:
    WavWriter(std::FILE* file, std::uint16_t channels, std::uint64_t riff_limit);
    std::FILE* file_ = nullptr;
    std::uint16_t channels_ = 1;
    std::uint64_t riff_limit_ = kRiffLimit;
    std::uint64_t data_bytes_ = 0;
    std::vector<unsigned char> buffer_;
};

}  // namespace kelo::vault
