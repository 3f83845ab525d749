// The base of every family's model, and what the engine knows of a GGUF file
// before a family loads it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transcribe.h"

struct gguf_context;
struct ggml_backend;

namespace transcribe {

struct ArchOps;
class Tokenizer;

// Feature bits every family may set; only PNC, ITN and DIARIZATION are read.
enum FeatureBits : uint64_t {
    kFeature01 = 0x01,
    kFeature02 = 0x02,
    kFeature04 = 0x04,
    kFeature08 = 0x08,
    kFeaturePnc = TRANSCRIBE_FEATURE_PNC,
    kFeatureItn = TRANSCRIBE_FEATURE_ITN,
    kFeatureDiarization = TRANSCRIBE_FEATURE_DIARIZATION,
};

// A GGUF file's summary, built by read_model_file_info and handed to a
// family's load. Owns the metadata-only GGUF context.
struct ModelFileInfo {
    std::string path;
    std::string architecture;               // general.architecture
    std::string variant;                    // stt.variant, empty when absent
    std::map<std::string, std::string> kv;  // every STRING-valued key
    gguf_context* gguf = nullptr;

    ModelFileInfo() = default;
    ~ModelFileInfo();
    ModelFileInfo(const ModelFileInfo&) = delete;
    ModelFileInfo& operator=(const ModelFileInfo&) = delete;
};

// True when the file system reports that path does not exist (never throws).
bool file_missing(const char* path);

// Fills info from the file at path: 0, 1 (null path), 3 (not found) or 4.
transcribe_status read_model_file_info(ModelFileInfo& info, const char* path);

}  // namespace transcribe

// Base class of every family's model. Built by the family's load and only read
// afterwards, so sessions on several threads may share it.
struct transcribe_model {
    virtual ~transcribe_model();
    // The family's tokenizer, or null.
    virtual const transcribe::Tokenizer* tokenizer() const { return nullptr; }

    const transcribe::ArchOps* arch = nullptr;  // set by the family's load
    std::string variant;                        // stt.variant or the family's default
    std::map<std::string, std::string> kv;      // the file's string keys
    std::string backend_name;                   // primary compute back end
    ggml_backend* backend = nullptr;            // not owned here: the family's BackendSet owns it
    transcribe_capabilities caps{};             // struct_size carries nothing
    uint64_t features = 0;
    int64_t load_us = 0;

    // Language lists; caps points into the C-string arrays.
    std::vector<std::string> languages;
    std::vector<const char*> language_ptrs;
    std::vector<std::string> target_languages;
    std::vector<const char*> target_language_ptrs;
    std::vector<std::string> translation_pairs;  // "<source>><target>"

    void set_languages(std::vector<std::string>&& list);
    void set_target_languages(std::vector<std::string>&& list);
    void set_translation_pairs(std::vector<std::string>&& list);
    // True when no pairs are listed, or when "source>target" is one of them.
    bool accepts_pair(const char* source, const char* target) const;
    bool has_feature(uint64_t bits) const { return (features & bits) == bits; }
};

namespace transcribe {

// stt.capability.translate / lang_detect / streaming override the family's
// flags: absent leaves a flag, BOOL sets it, another type returns 4.
transcribe_status read_capability_flags(const gguf_context* ctx, transcribe_capabilities& caps);
// general.languages, stt.translation.target_languages, stt.translation.pairs.
transcribe_status read_language_lists(const gguf_context* ctx, transcribe_model& model);

}  // namespace transcribe
