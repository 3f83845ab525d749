// The built-in catalog of speech models: what each model is, how large its
// file is, which SHA-256 digest it must have, what it can do and where it is
// downloaded from. Pure data with lookups; no file, network or clock access.
// Every function also takes the catalog as an argument, so that callers and
// tests can hand in a catalog of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/error.h"

namespace kelo::catalog {

enum class ModelFamily : std::uint8_t { whisper, parakeet, canary, moonshine, sensevoice, qwen3_asr };

// "whisper", "parakeet", ...: how a family is written in answers.
std::string_view family_name(ModelFamily family);

struct ModelCapabilities {
    bool multilingual = false;           // covers more than one language
    bool accepts_language_hint = false;  // a language can be passed to the engine
    bool lang_detect = false;            // reports the language it heard
    bool streaming = false;              // transcribes while the audio is still recorded
    bool translate = false;
    bool timestamps = false;
    bool operator==(const ModelCapabilities&) const = default;
};

// What a loaded model reported about itself ("capabilities.json").
struct ProbedCapabilities {
    std::vector<std::string> languages;  // as the engine lists them; may be empty
    bool lang_detect = false;
    bool streaming = false;
    bool translate = false;
    bool operator==(const ProbedCapabilities&) const = default;
};

// The catalog's claimed language count, or the base codes a model reported.
struct LanguageCoverage {
    struct Claimed {
        std::uint16_t count;  // value-initialised to 0 by the variant
        bool operator==(const Claimed&) const = default;
    };
    struct Probed {
        std::vector<std::string> codes;
        bool operator==(const Probed&) const = default;
    };
    std::variant<Claimed, Probed> value;
    bool operator==(const LanguageCoverage&) const = default;
};

struct CatalogEntry {
    std::string id;  // also the model's folder name and the settings' "model" value
    std::string display_name;
    std::string sha256;  // 64 lowercase hex digits; empty while no digest is pinned
    std::uint64_t size_bytes = 0;
    ModelCapabilities capabilities;
    std::uint16_t language_count = 0;
    bool recommended = false;
    ModelFamily family = ModelFamily::whisper;
    // The model hub's URL, then the mirror's; empty while the file's place
    // (owner and revision) is not pinned.
    std::vector<std::string> urls;
    bool operator==(const CatalogEntry&) const = default;
};

// Where every model is published: the hosts of the model hub and its mirror
// and the account that publishes the repositories.
struct Publisher {
    std::string hub_host;
    std::string mirror_host;
    std::string owner;  // empty while unknown
};

// One row of the catalog table, with the two values that pin one published
// file: the repository revision (40 lowercase hex digits) and its digest.
// The built-in rows take both from the pin file (core/catalog/pins.json).
struct CatalogRow {
    std::string_view id;
    std::string_view display_name;
    ModelFamily family;
    ModelCapabilities capabilities;
    std::uint16_t language_count;
    std::uint64_t size_bytes;
    std::string_view file;
    std::string_view repository;
    std::string_view revision{};  // empty while unknown
    std::string_view sha256{};    // empty while unknown
};

// The entry of a row: recommended only for "whisper-large-v3-turbo-q5_k_m";
// urls are "https://" + host + "/" + owner + "/" + repository + "/resolve/" +
// revision + "/" + file, hub first, and absent while owner or revision is.
CatalogEntry make_entry(const CatalogRow& row, const Publisher& publisher);

// The fourteen built-in models in table order; a new list on every call.
std::vector<CatalogEntry> builtin_models();

// The entry whose id equals `id` byte for byte.
std::optional<CatalogEntry> find(std::string_view id);
std::optional<CatalogEntry> find(std::span<const CatalogEntry> catalog, std::string_view id);

struct EffectiveCapabilities {
    ModelCapabilities capabilities;
    LanguageCoverage coverage;
};

// The catalog's claims, corrected by what the model reported: streaming and
// translate from the probe; a non-empty language list becomes the probed
// coverage of base codes ("en-US" -> "en") and decides `multilingual`;
// `lang_detect` needs both `multilingual` and the probe's flag.
EffectiveCapabilities effective_capabilities(const CatalogEntry& entry,
                                             const std::optional<ProbedCapabilities>& probed);

// Whether `entry` has a digest that a file can be checked against. A download
// refuses an entry without one; an import or an identification then judges a
// file by its size, its family and the engine loading it instead.
bool has_digest(const CatalogEntry& entry);
// Nothing, or the text explaining that `entry` cannot be verified.
Result<void> require_digest(const CatalogEntry& entry);

// A model id names one folder inside the models folder: it is not empty, not
// "." or "..", and holds no "/" and no NUL byte.
bool is_safe_model_id(std::string_view id);

}  // namespace kelo::catalog
