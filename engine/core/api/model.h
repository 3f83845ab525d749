// The base of every family's model, and what the engine knows of a GGUF file
// before a family loads it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "transcribe.h"

struct gguf_context;
struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_context;
struct ggml_tensor;

namespace transcribe {

struct ArchOps;
struct BackendSet;
class Tokenizer;
class TensorTable;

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

namespace transcribe {

// Reads the weights of a family model that keeps them in one buffer: opens the
// tensor descriptions of info's file into weight_ctx, lets bind declare the
// family's table of tensors on them (each row checked as it is declared and
// its slot pointed at the tensor; a missing, mistyped or misshapen weight
// fails before any back end starts), chooses the back ends params asks for, allocates every
// tensor in one weights buffer on the primary and reads the data. model takes
// the primary and its name. Statuses: bind's, the table's, init_backends', load_tensor_data's,
// or 4 after "<who>: cannot read the tensors of <path>" or "<who>:
// ggml_backend_alloc_ctx_tensors failed".
transcribe_status load_bound_weights(const ModelFileInfo& info, const transcribe_model_load_params* params,
                                     const char* who,
                                     const std::function<transcribe_status(TensorTable&)>& bind,
                                     transcribe_model& model, ggml_context*& weight_ctx, BackendSet& backends,
                                     ggml_backend_buffer*& weight_buffer);

// load_bound_weights for a model that multiplies some weights through BF16
// or Q8_0 copies (load_with_batched_copies): copied(), asked once the tensors
// are bound and the back ends made, names the slots to copy; the copies go to
// copy_ctx and copy_buffer and the originals' data is freed, so each such
// weight is held once.
transcribe_status load_bound_weights_with_copies(const ModelFileInfo& info,
                                                 const transcribe_model_load_params* params, const char* who,
                                                 const std::function<transcribe_status(TensorTable&)>& bind,
                                                 const std::function<std::vector<ggml_tensor**>()>& copied,
                                                 transcribe_model& model, ggml_context*& weight_ctx,
                                                 BackendSet& backends, ggml_backend_buffer*& weight_buffer,
                                                 ggml_context*& copy_ctx, ggml_backend_buffer*& copy_buffer);

// What most families read before their own keys: the capability overrides,
// the language lists, then the tokenizer. The first failing status.
transcribe_status read_common_metadata(const ModelFileInfo& info, transcribe_model& model, Tokenizer& vocab);

// A family's load entry around fill, which reads the file into model: names
// the family and the variant (default_variant when the file names none) and,
// when fill succeeds, times the load and hands the model to out.
transcribe_status load_model(std::unique_ptr<transcribe_model> model, const ModelFileInfo& info,
                             const ArchOps& arch, const char* default_variant,
                             const std::function<transcribe_status()>& fill, transcribe_model** out);

// The same for a new Model, with fill(Model&).
template <class Model, class Fill>
transcribe_status load_model_as(const ModelFileInfo& info, const ArchOps& arch, const char* default_variant,
                                transcribe_model** out, Fill fill) {
    auto made = std::make_unique<Model>();
    Model& model = *made;
    return load_model(
        std::move(made), info, arch, default_variant, [&] { return fill(model); }, out);
}

// A family's session entry: a new Session over model, a model of the family
// arch, with the caller's parameters taken and then setup(session, model)
// for the family's own fields. 1 (invalid argument) for a null model or out,
// or a model of another family; a setup that returns a status may fail the
// opening with it (the session is freed).
template <class Session, class Setup>
transcribe_status open_session_as(transcribe_model* model, const ArchOps& arch,
                                  const transcribe_session_params* params, transcribe_session** out,
                                  Setup setup) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto s = std::make_unique<Session>();
    s->model = model;
    s->take_params(params);
    if constexpr (std::is_same_v<decltype(setup(*s, *model)), transcribe_status>) {
        if (const transcribe_status st = setup(*s, *model); st != TRANSCRIBE_OK) return st;
    } else {
        setup(*s, *model);
    }
    *out = s.release();
    return TRANSCRIBE_OK;
}

template <class Session>
transcribe_status open_session_as(transcribe_model* model, const ArchOps& arch,
                                  const transcribe_session_params* params, transcribe_session** out) {
    return open_session_as<Session>(model, arch, params, out, [](Session&, const transcribe_model&) {});
}

// Frees what load_bound_weights made: the weights, then the back ends, the
// last listed (the CPU one) first.
void release_bound_weights(ggml_context*& weight_ctx, ggml_backend_buffer*& weight_buffer,
                           BackendSet& backends);

}  // namespace transcribe
