// A profile's text chain: the stages that turn the engine's raw transcript
// into the text the user gets, and the short decoding hint (the engine
// prompt) built from the same profile. Every function here is pure and may be
// called from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/stages.h"

namespace kelo {
struct Profile;
}

namespace kelo::chains {

// Runs the enabled stages in list order, each on the previous one's output.
// Never fails; nothing is tidied beyond what the stages do.
std::string apply_text_chain(std::string_view text, std::span<const TextStage> stages);

// The engine prompt of a profile: its prompt and the terms of its enabled
// vocabulary stages (see build_engine_prompt).
std::optional<std::string> engine_prompt(const Profile& profile);
std::optional<std::string> engine_prompt(const std::optional<std::string>& prompt,
                                         std::span<const TextStage> text_chain);

// Removes caption markers ([...], (...), ♪...♪); a text that is then nothing
// but a known caption phrase ("thanks for watching", ...) becomes empty.
std::string remove_artifacts(std::string_view text);

// Removes the filler words (each may span several words), with a comma in
// front and sentence marks after; empty when nothing alphanumeric is left.
std::string remove_fillers(std::string_view text, std::span<const std::string> words);

// Collapses words and phrases (up to five words) repeated back to back.
std::string remove_repetitions(std::string_view text);

// Literal, case-sensitive replacements applied rule after rule.
std::string find_replace(std::string_view text, std::span<const TextStage::Rule> rules);

// Forces the configured spelling of each term, matched case-insensitively on
// word boundaries across any white space.
std::string apply_vocabulary(std::string_view text, std::span<const std::string> terms);

// The engine prompt of at most 160 bytes: the trimmed prompt, then the
// distinct (case-insensitively) trimmed vocabulary terms, joined with ", ".
inline constexpr std::size_t kMaxPromptBytes = 160;
std::optional<std::string> build_engine_prompt(const std::optional<std::string>& prompt,
                                               std::span<const std::string> terms);

}  // namespace kelo::chains
