// A dictation profile and the JSON forms of profiles and their stages: both
// readers (settings text and a parsed value), the writer and the snapshot.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/settings/stages.h"
#include "core/util/error.h"

namespace kelo {

// A named recipe for turning a dictation into text. Copying copies its texts
// and chains.
struct Profile {
    std::string id;
    std::string name;
    std::vector<AudioStage> audio_chain;
    std::string model;
    std::optional<std::string> prompt;  // never empty, never padded with white space
    std::vector<TextStage> text_chain;
    std::optional<std::string> hotkey;  // held exactly as read

    // The profile that a document without profiles gets: id "default", name
    // "Default", high-pass at 80 Hz then normalise to -20 dBFS, and the
    // artifacts, filler (from `filler`) and redundancy text stages.
    static Profile default_profile(const std::string& model, const FillerSettings& filler);

    // A read prompt: trimmed of Unicode white space, absent when nothing is left.
    static std::optional<std::string> read_prompt(std::optional<std::string> prompt);

    // The profile with one stage of every kind in each chain, in kind order:
    // the first stored stage of a kind, else that kind's default stage.
    Profile with_complete_chains() const;

    // The profile as one line of compact JSON, stored with a transcript version.
    std::string snapshot_json() const;

    bool operator==(const Profile&) const = default;
};

namespace settings_json {

// Readers; the cursor's mode says whether it reads settings text or a value.
json::Read<AudioStage> read_audio_stage(json::Cursor& c);
json::Read<std::vector<TextStage>> read_text_chain(json::Cursor& c);
json::Read<Profile> read_profile(json::Cursor& c);
json::Read<std::vector<Profile>> read_profiles(json::Cursor& c);

// A text stage from a parsed value (the stage preview and the text chains).
Result<TextStage> text_stage_from_json_value(const nlohmann::json& v);
// One item of the stage preview's `items`.
Result<TextStagePreview> text_stage_preview_from_json_value(const nlohmann::json& v);

// Writers, members in declaration order.
nlohmann::ordered_json to_json(const AudioStage& stage);
nlohmann::ordered_json to_json(const TextStage& stage);
nlohmann::ordered_json to_json(const Profile& profile);

}  // namespace settings_json
}  // namespace kelo
