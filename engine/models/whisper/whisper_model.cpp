/*
 * Loads a whisper model, opens sessions on it, and offers the family's entry points through one
 * ArchOps record. A load reads parameters and vocabulary from the open metadata, builds the mel
 * front end, binds the tensors, starts the backends and copies the weight data, then settles
 * capabilities and languages. Names and shapes are checked before a backend is started, so a bad
 * file fails early. Sessions hold the caches and the reusable graph context that runs work with.
 * The C functions near the end fill caller-owned structs with defaults.
 */
#include "engine/models/whisper/whisper_model.h"

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/whisper/run.h"
#include "engine/models/whisper/run_batch.h"
#include "engine/models/whisper/whisper_frontend.h"
#include "ggml-alloc.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::whisper {
namespace {

constexpr const char* kWho = "whisper";

// Every special id the decoder may feed must index the embedding table.
transcribe_status check_special_ids(const WhisperHParams& hp) {
    const std::pair<const char*, int32_t> ids[] = {
        {"decoder_start_token_id", hp.decoder_start_token_id},
        {"no_timestamps_token_id", hp.no_timestamps_token_id},
        {"sot_token_id", hp.sot_token_id},
        {"transcribe_token_id", hp.transcribe_token_id},
        {"translate_token_id", hp.translate_token_id},
        {"prev_sot_token_id", hp.prev_sot_token_id},
    };
    // An unset optional id is -1 and passes. The two required ids were already refused by
    // read_hparams if negative. With a vocabulary of 51865, id 51864 is the last one accepted.
    for (const auto& [name, id] : ids) {
        if (id >= hp.vocab_size) {
            log_printf(kLogError, "whisper: %s=%d is outside the vocabulary of %d tokens", name, id,
                       hp.vocab_size);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    return TRANSCRIBE_OK;
}

// Fills m step by step, and each step may use what earlier ones stored. On failure m stays partly
// filled; load owns it and destroys it.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            WhisperModel& m) {
    transcribe_status st = read_hparams(info.gguf, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    st = check_special_ids(m.hparams);
    if (st != TRANSCRIBE_OK) return st;

    st = m.vocab.load(info.gguf);
    if (st != TRANSCRIBE_OK) return st;
    if (m.vocab.model != "gpt2") m.vocab.model = "gpt2";  // whisper always tokenizes as byte-level BPE

    const WhisperHParams& hp = m.hparams;
    // The reader has required a window as long as the transform, so the
    // file's window table holds n_fft values.
    MelFrontendConfig fe;
    st = frontend_config(hp, fe);
    if (st != TRANSCRIBE_OK) return st;
    st = static_cast<transcribe_status>(
        build_mel_frontend(std::move(fe), info.gguf, info.path, kWho, m.frontend));
    if (st != TRANSCRIBE_OK) return st;

    // With no_alloc the file is opened a second time for its tensor descriptions alone: weight_ctx
    // receives names, types and shapes but no data. Binding needs no more than that, and the data
    // follows once a backend exists to hold it.
    gguf_init_params gp{};
    gp.no_alloc = true;
    gp.ctx = &m.weight_ctx;
    gguf_context* tensors = gguf_init_from_file(info.path.c_str(), gp);
    if (tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The reader stays open until the data is read, and is closed on every path.
    std::unique_ptr<gguf_context, void (*)(gguf_context*)> reader(tensors, gguf_free);

    TensorTable table(m.weight_ctx, kWho);
    st = bind_weights(table, hp, m.weights);
    if (st != TRANSCRIBE_OK) return st;

    // Without parameters the request is 0 and no device is named, which leaves the choice to
    // init_backends.
    const int32_t request = params != nullptr ? params->backend : 0;
    ggml_backend_dev_t device = params != nullptr ? static_cast<ggml_backend_dev_t>(params->device) : nullptr;
    st = init_backends(request, device, kWho, m.backends);
    if (st != TRANSCRIBE_OK) return st;
    m.backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.backends.primary);

    // Must come after bind_weights, which fills the slots that load_weight_data collects, and
    // after init_backends, which provides the place for the data.
    st = load_weight_data(m, [&] { return load_tensor_data(info.path, reader.get(), m.weight_ctx, kWho); });
    reader.reset();
    if (st != TRANSCRIBE_OK) return st;

    // The family's defaults go in first so that the flags read from the file can replace them; the
    // reverse order would discard what the file says.
    set_capabilities(m);
    m.set_languages({});
    st = read_capability_flags(info.gguf, m.caps);
    if (st != TRANSCRIBE_OK) return st;
    st = read_language_lists(info.gguf, m);
    if (st != TRANSCRIBE_OK) return st;

    m.language_names.clear();
    m.language_token_ids.clear();
    // Taken after the file's flags were read, so a file that turns detection off is treated as
    // single-language.
    const bool multilingual = m.caps.lang_detect != 0;
    // For a multilingual model the names and token ids are pushed in pairs, so one index serves
    // both lists; skipping empty names before either push keeps them aligned. Otherwise the id
    // list stays empty and must not be indexed by language.
    for (const std::string& name : m.languages) {
        if (name.empty()) continue;
        m.language_names.push_back(name);
        if (!multilingual) continue;
        // A language is chosen by feeding its marker token, so "en" is looked up as "<|en|>".
        const std::string token = "<|" + name + "|>";
        const int32_t id = m.vocab.token_id(token);
        // A missing token gives a negative id, and one past the vocabulary would index outside the
        // embedding table. Either ends the load, as dropping the entry would put the two lists out
        // of step.
        if (id < 0 || id >= hp.vocab_size) {
            log_printf(kLogError, "whisper: language '%s' has no '%s' token in tokenizer vocab", name.c_str(),
                       token.c_str());
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        m.language_token_ids.push_back(id);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

WhisperModel::~WhisperModel() {
    if (requant_ctx != nullptr) ggml_free(requant_ctx);
    safe_buffer_free(requant_buffer);
}

WhisperSession::~WhisperSession() {
    enc_out_free(enc_out);
    kv_cache_free(kv);
}

void set_capabilities(WhisperModel& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = 2;
    model.caps.lang_detect = 1;
    model.caps.translate = 1;
}

// The model stays in a unique_ptr until it is complete, so a failed load destroys whatever was
// built and leaves *out unwritten. On success the caller takes ownership. load_us covers the whole
// load, including the backend start.
transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<WhisperModel>();
    m->arch = &families::whisper;
    m->variant = info.variant.empty() ? "whisper" : info.variant;
    m->features |= kFeature01 | kFeature02 | kFeature04 | kFeature08;
    const transcribe_status st = load_into(info, params, *m);
    if (st != TRANSCRIBE_OK) return st;
    m->load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_OK;
}

// The family is told by the address of its record, so a model of another family is refused before
// a whisper session is tied to it. Null params keep the session's own defaults.
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    if (model == nullptr || out == nullptr || model->arch != &families::whisper)
        return TRANSCRIBE_ERR_INVALID_ARG;
    auto s = std::make_unique<WhisperSession>();
    s->model = model;
    if (params != nullptr) {
        s->n_threads = params->n_threads;
        s->kv_precision = params->kv_precision;
    }
    // Both switches are set before the environment is consulted, so that it can override them. The
    // call takes the decoder's flag first.
    s->flash_encoder = true;
    s->flash_decoder = true;
    apply_flash_attn_env(s->flash_decoder, s->flash_encoder);
    *out = s.release();
    return TRANSCRIBE_OK;
}

bool accepts_ext(const transcribe_model* /*model*/, int32_t mode, uint32_t tag) {
    return mode == kExtModeRun && tag == TRANSCRIBE_WHISPER_RUN_EXT_TAG;
}

// Null params and params without an extension are handled alike: both pass a null extension to the
// check.
transcribe_status check_run_params(transcribe_session* /*session*/, const transcribe_run_params* params) {
    return transcribe_ext_check(params != nullptr ? params->ext : nullptr, TRANSCRIBE_WHISPER_RUN_EXT_TAG,
                                sizeof(transcribe_whisper_run_ext));
}

// Gathers the addresses of the handle fields, not the handles, so that the loader can point them
// at other tensors. The layer vectors must therefore keep their size during the call. The encoder
// contributes its attention and feed-forward matrices, the decoder just its cross-attention keys
// and values.
transcribe_status load_weight_data(WhisperModel& model, const std::function<transcribe_status()>& read) {
    std::vector<ggml_tensor**> slots;
    for (WhisperEncoderLayer& l : model.weights.enc_layers) {
        for (ggml_tensor** slot : {&l.q_w, &l.k_w, &l.v_w, &l.out_w, &l.fc1_w, &l.fc2_w})
            slots.push_back(slot);
    }
    for (WhisperDecoderLayer& l : model.weights.dec_layers) {
        slots.push_back(&l.cross_k_w);
        slots.push_back(&l.cross_v_w);
    }
    return load_with_batched_copies(model.backends, model.weight_ctx, slots, read, kWho, &model.weight_buffer,
                                    &model.requant_ctx, &model.requant_buffer);
}

// Returns a context with room for at least the given bytes, reusing the present one when it is
// large enough. Either way the tensors and graphs described in it before are gone, so pointers to
// them must be dropped before the call. A request of 2 MB after one of 3 MB reuses the context;
// one of 4 MB replaces it.
bool ensure_compute_ctx(WhisperSession& session, size_t bytes) {
    if (session.batch_ctx != nullptr && session.compute_capacity >= bytes) {
        ggml_reset(session.batch_ctx);
        return true;
    }
    if (session.batch_ctx != nullptr) ggml_free(session.batch_ctx);
    // Pointer and capacity are cleared before the new allocation, so if ggml_init fails the
    // session holds no dangling context and the next call starts afresh.
    session.batch_ctx = nullptr;
    session.compute_capacity = 0;
    ggml_init_params p{};
    p.mem_size = bytes;
    p.no_alloc = true;
    session.batch_ctx = ggml_init(p);
    if (session.batch_ctx == nullptr) return false;
    session.compute_capacity = bytes;
    return true;
}

// Precision 1 and 2 force F32 and F16; other values follow the model. The first decoder layer's
// self-attention query matrix stands for the whole model: F32 there gives an F32 cache, while F16,
// a quantized type or a model without layers gives F16.
ggml_type kv_cache_type(const WhisperModel& model, int32_t kv_precision) {
    if (kv_precision == 1) return GGML_TYPE_F32;
    if (kv_precision == 2) return GGML_TYPE_F16;
    const auto& layers = model.weights.dec_layers;
    if (!layers.empty() && layers[0].self_q_w != nullptr && layers[0].self_q_w->type == GGML_TYPE_F32)
        return GGML_TYPE_F32;
    return GGML_TYPE_F16;
}

}  // namespace transcribe::whisper

// Clears the whole struct first, so a field not named below starts at its default. Callers should
// run this before setting their own values, since it overwrites them. The size and tag written
// here are the pair that check_run_params tests for.
extern "C" TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
    if (ext == nullptr) return;
    *ext = transcribe_whisper_run_ext{};
    ext->struct_size = sizeof(transcribe_whisper_run_ext);
    ext->tag = TRANSCRIBE_WHISPER_RUN_EXT_TAG;
    ext->max_prompt_tokens = 223;
    ext->temperature = 0.0f;
    ext->temperature_inc = 0.2f;
    ext->compression_ratio_threshold = 2.4f;
    ext->logprob_threshold = -1.0f;
    ext->no_speech_threshold = 0.6f;
    ext->seed = 0;
    ext->max_initial_timestamp = 1.0f;
}

// Records the struct's size after clearing it; unlike the run extension, it sets no tag.
extern "C" TRANSCRIBE_API void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace) {
    if (trace == nullptr) return;
    *trace = transcribe_whisper_chunk_trace{};
    trace->struct_size = sizeof(transcribe_whisper_chunk_trace);
}

namespace transcribe::families {

// The whisper family record. run and run_batch join with the run.
const ArchOps whisper = {
    .name = "whisper",
    .load = &::transcribe::whisper::load,
    .session_init = &::transcribe::whisper::session_init,
    .run = &::transcribe::whisper::run,
    .run_batch = &::transcribe::whisper::whisper_run_batch,
    .accepts_ext = &::transcribe::whisper::accepts_ext,
    .check_run_params = &::transcribe::whisper::check_run_params,
};

}  // namespace transcribe::families
