// The model base class and the GGUF file summary.
#include "engine/core/api/model.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/tensor_table.h"
#include "engine/core/runtime/weights.h"
#include "engine/core/text/tokenizer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe {
namespace {

// The pointers lead into the strings of list, so they dangle once list is changed or replaced.
// Each setter that uses this therefore calls it again straight after taking a new list.
void rebuild_ptrs(const std::vector<std::string>& list, std::vector<const char*>& ptrs) {
    ptrs.clear();
    ptrs.reserve(list.size());
    for (const std::string& s : list) ptrs.push_back(s.c_str());
}

}  // namespace

// The summary owns its gguf context, so metadata read through info.gguf must not be used after
// info is gone.
ModelFileInfo::~ModelFileInfo() {
    if (gguf != nullptr) gguf_free(gguf);
}

// The error_code overload keeps a failed lookup from throwing. Only a definite "not found" counts
// as missing; a path that cannot be examined for another reason goes on to the gguf open, and
// fails there if it cannot be read.
bool file_missing(const char* path) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    return st.type() == std::filesystem::file_type::not_found;
}

// A missing file gets its own status, while a file that exists but cannot be parsed, or lacks a
// usable architecture, gives TRANSCRIBE_ERR_GGUF_LOAD. A failure part of the way leaves info
// partly filled.
transcribe_status read_model_file_info(ModelFileInfo& info, const char* path) {
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    info.path = path;
    if (file_missing(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;

    gguf_init_params params{};
    // With no_alloc set and no ggml context asked for, only the metadata is parsed and no tensor
    // data is loaded.
    params.no_alloc = true;
    params.ctx = nullptr;
    // info may be filled a second time. The old context is freed and its pointer overwritten at
    // once, so the destructor does not free it again.
    if (info.gguf != nullptr) gguf_free(info.gguf);
    info.gguf = gguf_init_from_file(path, params);
    if (info.gguf == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;

    // The architecture is required, so any answer but 1 fails. The variant below fails only on 2
    // and may be absent, in which case load_model puts in the family's default.
    if (gguf_kv::try_str(info.gguf, "general.architecture", info.architecture) != 1)
        return TRANSCRIBE_ERR_GGUF_LOAD;
    // Cleared first so that a variant from an earlier read does not survive when this file has
    // none.
    info.variant.clear();
    if (gguf_kv::try_str(info.gguf, "stt.variant", info.variant) == 2) return TRANSCRIBE_ERR_GGUF_LOAD;

    info.kv.clear();
    const int64_t n = gguf_get_n_kv(info.gguf);
    for (int64_t id = 0; id < n; ++id) {
        // gguf_get_val_str insists on a string value, so other types are skipped before it is
        // called.
        if (gguf_get_kv_type(info.gguf, id) != GGUF_TYPE_STRING) continue;
        const char* key = gguf_get_key(info.gguf, id);
        const char* value = gguf_get_val_str(info.gguf, id);
        if (key != nullptr && value != nullptr) info.kv.insert_or_assign(key, value);
    }
    return TRANSCRIBE_OK;
}

// A key that is absent leaves its field alone, so a family's preset in caps holds unless the file
// overrides it. A file with only the translate flag set to true puts 1 in caps.translate and
// changes neither of the other two.
transcribe_status read_capability_flags(const gguf_context* ctx, transcribe_capabilities& caps) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    struct Flag {
        const char* key;
        uint8_t* field;
    };
    const Flag flags[] = {
        {"stt.capability.translate", &caps.translate},
        {"stt.capability.lang_detect", &caps.lang_detect},
        {"stt.capability.streaming", &caps.streaming},
    };
    for (const Flag& flag : flags) {
        const int64_t id = gguf_find_key(ctx, flag.key);
        if (id < 0) continue;
        // The type has to be tested before gguf_get_val_bool, which insists on a bool. Flags
        // stored by earlier rounds stay in caps when this fails.
        if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return TRANSCRIBE_ERR_GGUF_LOAD;
        *flag.field = gguf_get_val_bool(ctx, id) ? 1 : 0;
    }
    return TRANSCRIBE_OK;
}

transcribe_status read_language_lists(const gguf_context* ctx, transcribe_model& model) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    struct List {
        const char* key;
        void (transcribe_model::*install)(std::vector<std::string>&&);
    };
    // Each key is tied to a setter, not to a field, so that the pointer arrays and the counts in
    // caps are updated together with the list.
    static constexpr List kLists[] = {
        {"general.languages", &transcribe_model::set_languages},
        {"stt.translation.target_languages", &transcribe_model::set_target_languages},
        {"stt.translation.pairs", &transcribe_model::set_translation_pairs},
    };
    for (const List& l : kLists) {
        std::vector<std::string> list;
        const int found = gguf_kv::try_str_array(ctx, l.key, list);
        if (found == 2) return TRANSCRIBE_ERR_GGUF_LOAD;  // lists read before it stay installed
        if (found == 1) (model.*l.install)(std::move(list));
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe

transcribe_model::~transcribe_model() = default;

// The pointers are rebuilt only after the move, since they must lead into the strings now held by
// the model. An empty list is published as count 0 with a null array.
void transcribe_model::set_languages(std::vector<std::string>&& list) {
    languages = std::move(list);
    transcribe::rebuild_ptrs(languages, language_ptrs);
    caps.n_languages = static_cast<int32_t>(languages.size());
    caps.languages = languages.empty() ? nullptr : language_ptrs.data();
}

void transcribe_model::set_target_languages(std::vector<std::string>&& list) {
    target_languages = std::move(list);
    transcribe::rebuild_ptrs(target_languages, target_language_ptrs);
    caps.n_target_languages = static_cast<int32_t>(target_languages.size());
    caps.target_languages = target_languages.empty() ? nullptr : target_language_ptrs.data();
}

// Pairs are not mirrored in caps; accepts_pair consults them.
void transcribe_model::set_translation_pairs(std::vector<std::string>&& list) {
    translation_pairs = std::move(list);
}

// Without a list there is no restriction, and even null languages pass. With one, both languages
// are needed and the match is exact and directional: "en" and "de" look for "en>de", and a listed
// "de>en" does not satisfy them.
bool transcribe_model::accepts_pair(const char* source, const char* target) const {
    if (translation_pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    std::string pair = source;
    pair += '>';
    pair += target;
    for (const std::string& listed : translation_pairs) {
        if (listed == pair) return true;
    }
    return false;
}

namespace transcribe {

namespace {

// Opens the file's tensors, binds them and makes the back ends; place(read)
// then allocates the weights and reads them with read().
transcribe_status bind_and_place(
    const ModelFileInfo& info, const transcribe_model_load_params* params, const char* who,
    const std::function<transcribe_status(TensorTable&)>& bind, transcribe_model& model,
    ggml_context*& weight_ctx, BackendSet& backends,
    const std::function<transcribe_status(const std::function<transcribe_status()>&)>& place) {
    gguf_init_params gp{};
    gp.no_alloc = true;
    // This makes gguf create weight_ctx with a description of each tensor but no data. On a later
    // failure the context stays with the caller, who frees it through release_bound_weights.
    gp.ctx = &weight_ctx;
    gguf_context* tensors = gguf_init_from_file(info.path.c_str(), gp);
    if (tensors == nullptr) {
        log_printf(kLogError, "%s: cannot read the tensors of %s", who, info.path.c_str());
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The reader must outlive place, because the read step at the end uses it to find the tensor
    // data. Every return from here on frees it.
    std::unique_ptr<gguf_context, void (*)(gguf_context*)> reader(tensors, gguf_free);
    // Every tensor the family's graphs read is a row of its table, checked
    // here against the file before a back end starts or a byte is allocated.
    TensorTable table(weight_ctx, who);
    transcribe_status st = bind(table);
    // bind may return OK although the table has noted a problem, so the table's own status is
    // asked as well.
    if (st == TRANSCRIBE_OK) st = table.status();
    if (st != TRANSCRIBE_OK) return st;

    const int32_t request = params != nullptr ? params->backend : 0;
    ggml_backend_dev_t device = params != nullptr ? static_cast<ggml_backend_dev_t>(params->device) : nullptr;
    st = init_backends(request, device, who, backends);
    if (st != TRANSCRIBE_OK) return st;
    // The model gets a plain copy of the pointer; the back end is freed through the BackendSet.
    model.backend = backends.primary;
    model.backend_name = ggml_backend_name(backends.primary);
    // The lambda refers to locals of this function, so place has to call it before returning and
    // must not keep it.
    return place([&] { return load_tensor_data(info.path, reader.get(), weight_ctx, who); });
}

}  // namespace

transcribe_status load_bound_weights(const ModelFileInfo& info, const transcribe_model_load_params* params,
                                     const char* who,
                                     const std::function<transcribe_status(TensorTable&)>& bind,
                                     transcribe_model& model, ggml_context*& weight_ctx, BackendSet& backends,
                                     ggml_backend_buffer*& weight_buffer) {
    return bind_and_place(info, params, who, bind, model, weight_ctx, backends,
                          [&](const std::function<transcribe_status()>& read) -> transcribe_status {
                              // The allocation gives the tensors of weight_ctx their storage and
                              // so must come before read(), which fills them. The buffer is stored
                              // in the caller's reference at once, so it can still be released if
                              // the read fails.
                              weight_buffer = ggml_backend_alloc_ctx_tensors(weight_ctx, backends.primary);
                              if (weight_buffer == nullptr) {
                                  log_printf(kLogError, "%s: ggml_backend_alloc_ctx_tensors failed", who);
                                  return TRANSCRIBE_ERR_GGUF_LOAD;
                              }
                              // The mark tells ggml's scheduler that these are weights, which it
                              // takes into account when it picks a back end for an operation.
                              ggml_backend_buffer_set_usage(weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
                              return read();
                          });
}

transcribe_status load_bound_weights_with_copies(const ModelFileInfo& info,
                                                 const transcribe_model_load_params* params, const char* who,
                                                 const std::function<transcribe_status(TensorTable&)>& bind,
                                                 const std::function<std::vector<ggml_tensor**>()>& copied,
                                                 transcribe_model& model, ggml_context*& weight_ctx,
                                                 BackendSet& backends, ggml_backend_buffer*& weight_buffer,
                                                 ggml_context*& copy_ctx, ggml_backend_buffer*& copy_buffer) {
    return bind_and_place(info, params, who, bind, model, weight_ctx, backends,
                          [&](const std::function<transcribe_status()>& read) -> transcribe_status {
                              // copied() is called only now, after bind has succeeded, so the
                              // tensor pointers it lists can already be set. release_bound_weights
                              // does not take copy_ctx or copy_buffer, so their owner must free
                              // them before it releases the back ends.
                              return load_with_batched_copies(backends, weight_ctx, copied(), read, who,
                                                              &weight_buffer, &copy_ctx, &copy_buffer);
                          });
}

// Flags come first, then language lists, then the tokenizer, and the first failure ends the read.
// Presets in model.caps have to be made before this call if the file is to override them.
transcribe_status read_common_metadata(const ModelFileInfo& info, transcribe_model& model, Tokenizer& vocab) {
    transcribe_status st = read_capability_flags(info.gguf, model.caps);
    if (st != TRANSCRIBE_OK) return st;
    st = read_language_lists(info.gguf, model);
    if (st != TRANSCRIBE_OK) return st;
    return vocab.load(info.gguf);
}

// The model is owned here until the very end: when fill fails, it is destroyed on return and *out
// is left untouched.
transcribe_status load_model(std::unique_ptr<transcribe_model> model, const ModelFileInfo& info,
                             const ArchOps& arch, const char* default_variant,
                             const std::function<transcribe_status()>& fill, transcribe_model** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const int64_t start = ggml_time_us();
    // Only the address is kept, so the ArchOps record must outlive the model;
    // transcribe_model_arch_string reads the name through it.
    model->arch = &arch;
    model->variant = info.variant.empty() ? default_variant : info.variant;
    const transcribe_status st = fill();
    if (st != TRANSCRIBE_OK) return st;
    // The time covers fill() but not the reading of info, which was done before this call.
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_OK;
}

// Tensor descriptions go first, then the buffer, then the back ends, since a buffer must be freed
// while its back end still exists. Handles are nulled through the references, so a second call
// finds nothing to free, and a load that stopped early can be cleaned up the same way.
void release_bound_weights(ggml_context*& weight_ctx, ggml_backend_buffer*& weight_buffer,
                           BackendSet& backends) {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    safe_buffer_free(weight_buffer);
    weight_buffer = nullptr;
    // Back ends are freed in the reverse of their order in the list. primary is only cleared
    // afterwards, not freed separately.
    for (auto it = backends.backends.rbegin(); it != backends.backends.rend(); ++it) safe_backend_free(*it);
    backends.backends.clear();
    backends.primary = nullptr;
}

}  // namespace transcribe
