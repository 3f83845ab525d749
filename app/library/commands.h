// The library commands of the main window: listing and search, one
// recording's tags, star and deletion, the clipboard, transcript versions and
// re-cleaning, and re-transcribing one recording. Each is a plain function:
// the states and arguments in, a JSON text or the user's text out.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/settings.h"
#include "app/shell/app_states.h"
#include "app/shell/state_ports.h"
#include "core/bulk/bulk.h"
#include "core/json/writer.h"
#include "core/recorder/delivery.h"
#include "core/recorder/transcriber.h"
#include "core/util/error.h"
#include "vault/vault.h"

namespace kelo::library {

// A JSON text, or the failure whose message the user is shown.
using Reply = Result<std::string>;

inline constexpr std::string_view kRecordingGone = "That recording no longer exists.";
inline constexpr std::string_view kStillRecording =
    "This capture is still being recorded. Stop the recording first.";
using bulk::kAudioRemains;
using bulk::kAudioRemainsAfterDelete;
inline constexpr std::string_view kNoTranscriptToReclean = "That recording has no transcript to re-clean.";
inline constexpr std::string_view kCurrentVersionMissing = "That recording's current version is missing.";
inline constexpr std::string_view kVersionGone = "That version no longer exists.";
inline constexpr std::string_view kRetranscribeTaskFailed = "re-transcribe task failed: ";
inline constexpr std::int64_t kListLimit = 10000;

// The open library while it may be used, else null (listings answer empty).
std::shared_ptr<vault::Vault> usable_vault(const VaultAccess& access);

// "dictation"/"recording" and "capture"/"meeting", in order; other words dropped.
std::vector<vault::RecordingKind> kinds_from_words(const std::vector<std::string>& words);

// The LibraryItem record of one entry, written into a reply.
void write_list_item(json::Writer& w, const vault::LibraryEntry& entry);
// The same record as a value.
nlohmann::ordered_json entry_to_list_item(const vault::LibraryEntry& entry);
// The LibraryItem of one recording, or why there is none.
Result<nlohmann::ordered_json> load_list_item(vault::Vault& vault, const std::string& id);

Reply list_recordings(const VaultAccess& access, const std::string& query, bool starred,
                      const std::vector<std::string>& kinds, const std::vector<std::string>& tag_ids);
Reply list_tags(const VaultAccess& access, const std::optional<std::vector<std::string>>& kinds,
                std::optional<bool> starred);
Reply library_counts(const VaultAccess& access);

// Fails while the recording is a capture still preparing, recording or finalizing.
Result<void> refuse_if_capture_recording(vault::Vault& vault, const std::string& id);

Reply get_recording_tags(const VaultAccess& access, const std::string& id);
Reply add_recording_tag(const VaultAccess& access, const std::string& id, const std::string& name);
Reply remove_recording_tag(const VaultAccess& access, const std::string& id, const std::string& tag_id);
Reply set_recording_starred(const VaultAccess& access, const std::string& id, bool starred);
Reply delete_recording(const VaultAccess& access, const std::string& id);
Reply delete_recording_audio(const VaultAccess& access, const std::string& id);
// Without a clipboard, the clipboard error that says so.
Reply copy_to_clipboard(recorder::Clipboard* clipboard, const std::string& text);

// The recording's current version, where a re-clean starts.
Result<vault::TranscriptVersion> reclean_source(vault::Vault& vault, const std::string& id);

Reply list_recording_versions(const VaultAccess& access, const std::string& id);
Reply restore_version(const VaultAccess& access, const std::string& id, const std::string& version_id);
Reply reclean_recording(const VaultAccess& access, const SettingsState& settings, const std::string& id,
                        const std::string& profile_id, std::int64_t now_ms);

// Loads a transcriber for one model id and language (the application's
// model loader; tests give their own).
using LoadModel =
    std::function<std::shared_ptr<recorder::Transcriber>(const std::string& model_id, const LanguageChoice&)>;

// Runs the profile's model over one stored dictation again and makes the
// result its current "re-transcribe" version, then applies retention to it
// (`retention`, when given). Blocking: the caller runs it off the main thread.
Reply retranscribe_recording(const VaultAccess& access, const SettingsState& settings, const std::string& id,
                             const std::string& profile_id, const LoadModel& load_model,
                             const std::function<void(const std::string& id)>& retention);

// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::int64_t now_ms();

}  // namespace kelo::library
