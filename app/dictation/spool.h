// Takes kept aside in the data folder while the library cannot be written
// (its drive full, unplugged or read-only, its folder renamed), until they
// can go into it. A kept take is two files named by its recording id: its
// audio "<id>.f32", the samples exactly as recorded (32-bit floats in the
// machine's order), written first, and "<id>.json", its row, its text and
// whether its transcription is still owed. Audio without its JSON is a take
// cut short while being kept; it is left where it is, never removed.
//
// Not thread-safe: the persistence worker is its one user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/util/error.h"
#include "vault/records.h"

namespace kelo::dictation {

struct SpooledText {
    std::string raw_transcript;
    std::string cleaned_transcript;
    std::string model_used;
    bool operator==(const SpooledText&) const = default;
};

struct SpooledTake {
    std::string id;
    std::int64_t created_at = 0;  // ms since the Unix epoch
    std::uint32_t duration_ms = 0;
    // None: audio only, or a take whose text has not come back yet.
    std::optional<SpooledText> transcript;
    // The engine's failure, when its text came back empty for that reason.
    std::optional<std::string> failure;
    // Sent to the engine: its transcription is owed until its text is kept.
    bool transcribing = false;
    std::string profile_id;  // the profile its transcription runs under
    std::vector<float> samples;
};

class TakeSpool {
public:
    explicit TakeSpool(std::filesystem::path folder) : folder_(std::move(folder)) {}
    const std::filesystem::path& folder() const { return folder_; }

    // Writes the take's audio (unless `audio_kept`: it is there already)
    // and then its JSON; the write's error when either cannot be written.
    Result<void> keep(const SpooledTake& take, bool audio_kept = false);
    // The ids of the takes kept, oldest first.
    std::vector<std::string> ids() const;
    // The take with its audio read back: io when a file cannot be read,
    // corrupt when the JSON is not a kept take.
    Result<SpooledTake> load(const std::string& id) const;
    bool holds(const std::string& id) const;
    void remove(const std::string& id);

private:
    std::filesystem::path folder_;
};

}  // namespace kelo::dictation
