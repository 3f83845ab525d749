// The processing stages of a dictation profile as plain data: the audio chain
// run over a take's samples and the text chain run over its raw transcript.
// Reading and writing their JSON forms lives in core/settings/profile.h; this
// header stays light so the chains in core/dsp/ and core/text/ can include it.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelo {

// The kinds of stages, each with its `enabled` flag first. A
// default-constructed kind is the stage shown for a kind that a profile does
// not hold (audio), or a disabled stage with empty lists (text).
namespace audio_stages {
struct HighPass {
    bool enabled = true;
    float cutoff_hz = 80.0f;
    bool operator==(const HighPass&) const = default;
};
struct Normalize {
    bool enabled = true;
    float target_dbfs = -20.0f;
    float noise_floor_dbfs = -50.0f;
    bool operator==(const Normalize&) const = default;
};
struct NoiseGate {
    bool enabled = false;
    float threshold_dbfs = -50.0f;
    bool operator==(const NoiseGate&) const = default;
};
struct DeClip {
    bool enabled = false;
    bool operator==(const DeClip&) const = default;
};
struct NoiseSuppress {
    bool enabled = false;
    bool operator==(const NoiseSuppress&) const = default;
};
}  // namespace audio_stages

namespace text_stages {
struct Artifacts {
    bool enabled = false;
    bool operator==(const Artifacts&) const = default;
};
struct Filler {
    bool enabled = false;
    std::vector<std::string> words;
    bool operator==(const Filler&) const = default;
};
struct Redundancy {
    bool enabled = false;
    bool operator==(const Redundancy&) const = default;
};
// One find-and-replace rule: the text to find, then its replacement.
struct Rule {
    std::string find;
    std::string replace;
    bool operator==(const Rule&) const = default;
};
struct FindReplace {
    bool enabled = false;
    std::vector<Rule> rules;
    bool operator==(const FindReplace&) const = default;
};
struct Vocabulary {
    bool enabled = false;
    std::vector<std::string> terms;
    bool operator==(const Vocabulary&) const = default;
};
}  // namespace text_stages

// One stage of the audio chain. Parameters are never range-checked here; the
// audio chain decides what an out-of-range value means.
struct AudioStage {
    using HighPass = audio_stages::HighPass;
    using Normalize = audio_stages::Normalize;
    using NoiseGate = audio_stages::NoiseGate;
    using DeClip = audio_stages::DeClip;
    using NoiseSuppress = audio_stages::NoiseSuppress;
    // Alternatives in declaration order; the index is the kind's order.
    using Kind = std::variant<HighPass, Normalize, NoiseGate, DeClip, NoiseSuppress>;

    Kind kind;

    AudioStage() = default;
    template <class K>
    requires std::is_constructible_v<Kind, K> AudioStage(K k) : kind(std::move(k)) {}

    bool enabled() const {
        return std::visit([](const auto& s) { return s.enabled; }, kind);
    }
    // The kind's JSON name: "high_pass", "normalize", "noise_gate", "de_clip",
    // "noise_suppress".
    std::string_view name() const { return kNames[kind.index()]; }

    static constexpr std::string_view kNames[] = {"high_pass", "normalize", "noise_gate", "de_clip",
                                                  "noise_suppress"};

    bool operator==(const AudioStage&) const = default;
};

// One stage of the text chain. Texts are held exactly as read.
struct TextStage {
    using Artifacts = text_stages::Artifacts;
    using Filler = text_stages::Filler;
    using Redundancy = text_stages::Redundancy;
    using Rule = text_stages::Rule;
    using FindReplace = text_stages::FindReplace;
    using Vocabulary = text_stages::Vocabulary;
    using Kind = std::variant<Artifacts, Filler, Redundancy, FindReplace, Vocabulary>;

    Kind kind;

    TextStage() = default;
    template <class K>
    requires std::is_constructible_v<Kind, K> TextStage(K k) : kind(std::move(k)) {}

    bool enabled() const {
        return std::visit([](const auto& s) { return s.enabled; }, kind);
    }
    // The kind's JSON name: "artifacts", "filler", "redundancy",
    // "find_replace", "vocabulary".
    std::string_view name() const { return kNames[kind.index()]; }

    static constexpr std::string_view kNames[] = {"artifacts", "filler", "redundancy", "find_replace",
                                                  "vocabulary"};

    bool operator==(const TextStage&) const = default;
};

// A sample text with one text stage, as the interface's stage preview sends it.
struct TextStagePreview {
    std::string sample;
    TextStage stage;
    bool operator==(const TextStagePreview&) const = default;
};

// The settings document's filler options; they seed the filler stage of the
// default profile.
struct FillerSettings {
    bool enabled = true;
    std::vector<std::string> words = default_words();

    // "um", "uh", "uhm", "umm", "uhh", "er", "erm", "ehm", "hmm", "hm", "mmm".
    static std::vector<std::string> default_words() {
        return {"um", "uh", "uhm", "umm", "uhh", "er", "erm", "ehm", "hmm", "hm", "mmm"};
    }
    // The list an older version shipped as its default becomes today's
    // default; any other list comes back unchanged.
    static std::vector<std::string> migrate_words(const std::vector<std::string>& words) {
        static const std::vector<std::string> former = {"um", "uh", "er", "like", "you know"};
        return words == former ? default_words() : words;
    }

    bool operator==(const FillerSettings&) const = default;
};

}  // namespace kelo
