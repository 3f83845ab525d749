// The worker "kelo-persistence": stores each finished take in the library as
// a WAV file with, when the take carries text, its first transcript version,
// then applies the retention policy to the new recording at once so that a
// policy of "never" keeps nothing it should not. When the library is off,
// not open or being moved, takes are dropped without a trace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dictation/channels.h"
#include "app/library/vault_slot.h"
#include "app/shell/app_states.h"
#include "core/settings/retention.h"

namespace kelo::dictation {

struct ArchiveText {
    std::string raw_transcript;
    std::string cleaned_transcript;
    std::string model_used;
};

// Why a take's transcription failed, kept as a failed job of the take so
// that the library shows the failure and can run the job again.
struct TakeFailure {
    std::string error;
    std::string profile_id;
};

struct ArchiveTake {
    std::vector<float> samples;  // mono, 16 kHz, as captured
    // None for a take stored as audio only (capture-only mode, or a failed
    // transcription).
    std::optional<ArchiveText> transcript;
    std::optional<TakeFailure> failure{};
};

// A random (version 4) UUID, 36 lowercase characters with hyphens.
std::string new_uuid_v4();

// Returns once every sender is gone.
void persistence_loop(Receiver<ArchiveTake> takes, AppHandle app);

// What post-processing retention knows of one recording.
struct RetentionFacts {
    bool is_capture = false;
    bool is_starred = false;
    bool capture_in_progress = false;
    bool has_text = false;
    bool has_audio = false;
    bool failed_run = false;
};

// The action the rules that act at once take on a new or changed recording;
// none when it keeps everything.
std::optional<PurgeKind> post_process_action(const RetentionFacts& facts, const RetentionPolicy& policy);

// Applies post_process_action to the recording `id`; its outcome is a log record.
void post_process_retention(const library::VaultSlot& slot, const std::string& id);

}  // namespace kelo::dictation
