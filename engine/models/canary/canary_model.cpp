// Loading a canary or cohere model: parameters, front end, tensors bound by
// name, weights read into one back-end buffer, then the batch norms folded,
// cohere's query bias moved into the position biases and F16 pointwise
// kernels widened for the CPU. Also the sessions and the key-value cache.
#include "engine/models/canary/canary_model.h"

#include <cmath>
#include <memory>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/canary/canary_run.h"
#include "ggml-alloc.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::canary {
namespace {

// Both twins load through one path: the two thin load entries call load_twin, which creates the
// model and hands it to load_into, and the caller receives it only after every stage has
// succeeded. The stages depend on each other, since the tokenizer supplies ids and counts, the
// parameters shape the tensor binding, and the weight rewrites need the data already in a buffer.
// Sessions open against the same per-twin record, and its address is how model_of later recognises
// a model. The key-value cache functions work on a cache struct alone, which the session frees
// when it is destroyed.
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF_LOAD;

const ArchOps& record(Twin twin) {
    return twin == Twin::kCohere ? families::cohere_asr : families::canary;
}

// Window and normalisation are literals here, so the window string held in the parameters has no
// influence on this configuration.
MelFrontendConfig frontend_config(const HParams& hp) {
    MelFrontendConfig c = mel_framing_config(hp);
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.pad_mode = hp.pad_mode;
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    return c;
}

// Returns at the first failing stage and leaves the model half filled; load_twin then destroys it,
// so nothing is undone here.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            EncDecModel& m, Twin twin) {
    const Traits& t = traits(twin);
    m.backend_name.clear();
    set_capability_defaults(m, twin);
    transcribe_status st = read_capability_flags(info.gguf, m.caps);
    if (st == TRANSCRIBE_OK) st = read_language_lists(info.gguf, m);
    if (st != TRANSCRIBE_OK) return st;
    // The vocabulary loader reports an int with 0 for success, and any other value is passed on as
    // the status.
    if (const int32_t ts = m.vocab.load(info.gguf); ts != 0) return static_cast<transcribe_status>(ts);
    st = read_hparams(info.gguf, twin, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    HParams& hp = m.hparams;
    m.caps.max_audio_ms = max_audio_ms(hp);

    const int32_t n_tokens = m.vocab.n_vocab();
    // An empty tokenizer passes this check. With a vocab_size of 1000, a count of 0 is accepted,
    // 999 is refused and 1000 is accepted.
    if (twin == Twin::kCanary && n_tokens >= 1 && n_tokens != hp.vocab_size) {
        log_printf(kLogError, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", n_tokens,
                   hp.vocab_size);
        return kBad;
    }
    // Cohere takes its size from the tokenizer, so this must follow the vocabulary load and
    // precede bind_weights, which is given these parameters.
    if (twin == Twin::kCohere) hp.vocab_size = n_tokens;
    // The tokenizer's ids replace whatever the parameters held, so the fallback and the table
    // check below work on these values.
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    if (hp.eos_id < 0 && twin == Twin::kCanary) {
        hp.eos_id = hp.special.endoftext;
        if (hp.eos_id < 0) {
            log_printf(kLogError,
                       "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — "
                       "regenerate GGUF");
            return kBad;
        }
    }
    // Only cohere can get here with a negative id, because canary has either taken the endoftext
    // id or already returned.
    if (hp.eos_id < 0) {
        log_printf(kLogError,
                   "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
        return kBad;
    }

    if (build_mel_frontend(frontend_config(hp), info.gguf, info.path, t.name, m.mel) != TRANSCRIBE_OK)
        return kBad;

    gguf_init_params gp{};
    // With no_alloc the reader creates tensor descriptions in weight_ctx without their data, so
    // names, types and shapes can be checked before any weight memory is allocated.
    gp.no_alloc = true;
    gp.ctx = &m.weight_ctx;
    gguf_context* tensors = gguf_init_from_file(info.path.c_str(), gp);
    if (tensors == nullptr) return kBad;
    // The reader stays open until the data is read, and is closed on every path.
    std::unique_ptr<gguf_context, void (*)(gguf_context*)> reader(tensors, gguf_free);
    TensorTable table(m.weight_ctx, t.name);
    st = bind_weights(table, hp, m.weights);
    if (st != TRANSCRIBE_OK) return st;
    // Every id the runs feed to a row lookup must lie inside the table.
    st = check_ids_in_table(hp, m.weights.tok_emb->ne[1]);
    if (st != TRANSCRIBE_OK) return st;

    // Without load parameters the request is 0 and no device is named.
    const int32_t request = params != nullptr ? params->backend : 0;
    ggml_backend_dev_t device = params != nullptr ? static_cast<ggml_backend_dev_t>(params->device) : nullptr;
    st = init_backends(request, device, t.name, m.backends);
    if (st != TRANSCRIBE_OK) return st;
    m.backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.backends.primary);

    // The matrices of products over all frames whose type the CPU multiplies
    // faster through copies are read into a buffer of their own and replaced
    // by the copies, which frees them: the model holds each of them once.
    st = load_with_batched_copies(
        m.backends, m.weight_ctx, batched_product_slots(m.weights),
        [&] { return load_tensor_data(info.path, reader.get(), m.weight_ctx, t.name); }, t.name,
        &m.weight_buffer, &m.requant_ctx, &m.requant_buffer);
    // The loading callback above reads through this handle, so it can be closed only now; the
    // steps below work on tensors already in memory.
    reader.reset();
    if (st != TRANSCRIBE_OK) return st;

    st = fold_batch_norm(m);
    if (st != TRANSCRIBE_OK) return st;
    // This step reads tensor values back, so it must come after the data load. It returns no
    // status: a block it cannot fuse keeps its separate bias and the load goes on.
    if (twin == Twin::kCohere) fuse_q_bias(m);
    return collect_conv_pw(m);
}

}  // namespace

// Returns the addresses of the pointer fields, not the tensors, so that a replacement can be
// written straight into the weights. Some point into the blocks and layers vectors, which must not
// be resized while the list is in use. The proj_w slot may hold null, for a canary without the
// projection.
std::vector<ggml_tensor**> batched_product_slots(Weights& w) {
    std::vector<ggml_tensor**> slots = {&w.pre.out_w, &w.proj_w};
    for (EncoderBlockTensors& b : w.blocks) conformer::add_product_slots(b.w, slots);
    for (DecoderLayerTensors& l : w.layers) {
        slots.push_back(&l.cross_k_w);
        slots.push_back(&l.cross_v_w);
    }
    return slots;
}

// Also runs on a model whose load stopped early, so a context that was never created is still null
// here and is skipped.
EncDecModel::~EncDecModel() {
    if (requant_ctx != nullptr) ggml_free(requant_ctx);
    safe_buffer_free(requant_buffer);
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    safe_buffer_free(bn_buffer);
    if (pw_ctx != nullptr) ggml_free(pw_ctx);
    safe_buffer_free(pw_buffer);
}

EncDecSession::~EncDecSession() {
    kv_cache_free(kv);
}

// The downcast is valid only because the record's address has been matched first; load_twin sets
// that address on each model it builds. A null session, a session without a model and a model of
// another family all give null.
const EncDecModel* model_of(const transcribe_session* session) {
    if (session == nullptr || session->model == nullptr) return nullptr;
    const ArchOps* arch = session->model->arch;
    if (arch != &families::canary && arch != &families::cohere_asr) return nullptr;
    return static_cast<const EncDecModel*>(session->model);
}

// At inference a batch norm is just a scale and a shift per channel, so the four stored tensors
// can be reduced to two. The results are written through the addresses of bn_scale and bn_shift in
// each block.
transcribe_status fold_batch_norm(EncDecModel& m) {
    if (m.weights.blocks.empty()) return TRANSCRIBE_OK;
    std::vector<BatchNormFold> folds;
    for (EncoderBlockTensors& b : m.weights.blocks)
        folds.push_back({b.bn_w, b.bn_b, b.bn_mean, b.bn_var, &b.w.bn_scale, &b.w.bn_shift});
    const transcribe_status st = fold_batch_norms(m.backends.backends.back(), folds, 1e-5f,
                                                  traits(m.hparams.twin).name, &m.bn_ctx, &m.bn_buffer);
    // Any failure of the fold is reported as a back-end error, whatever the inner status was.
    return st == TRANSCRIBE_OK ? st : TRANSCRIBE_ERR_BACKEND;
}

// Relative-position attention adds u to the query for the content score and v for the position
// score. With a query Wx + b, the sums are Wx + (b + u) and Wx + (b + v), so the bias can move
// into u and v once instead of being added in each run.
void fuse_q_bias(EncDecModel& m) {
    if (m.weights.blocks.empty()) return;
    const HParams& hp = m.hparams;
    if (hp.enc_n_heads < 1 || hp.enc_d_model % hp.enc_n_heads != 0) {
        log_printf(kLogError, "cohere: d_model (%lld) != head_dim*n_heads; skipping encoder Q-bias fusion",
                   static_cast<long long>(hp.enc_d_model));
        return;
    }
    size_t fused = 0;
    std::vector<float> q, u, v;
    for (EncoderBlockTensors& b : m.weights.blocks) {
        conformer::LayerWeights& w = b.w;
        if (w.q_b == nullptr || w.pos_bias_u == nullptr || w.pos_bias_v == nullptr) continue;
        // All three reads and the size checks come before any write, so a block is either fused
        // completely or left as it was.
        if (!read_tensor_f32(w.q_b, q) || !read_tensor_f32(w.pos_bias_u, u) ||
            !read_tensor_f32(w.pos_bias_v, v) || q.size() != u.size() || q.size() != v.size())
            continue;
        for (size_t i = 0; i < q.size(); ++i) {
            // For example, q = 0.5 with u = 0.1 and v = -0.2 gives u = 0.6 and v = 0.3.
            u[i] += q[i];
            v[i] += q[i];
        }
        // The bytes written are 32-bit floats, so both position biases have to be F32 tensors.
        ggml_backend_tensor_set(w.pos_bias_u, u.data(), 0, u.size() * sizeof(float));
        ggml_backend_tensor_set(w.pos_bias_v, v.data(), 0, v.size() * sizeof(float));
        // Clearing the pointer keeps the bias from being counted twice, and makes a second call
        // skip this block.
        w.q_b = nullptr;
        ++fused;
    }
    if (fused >= 1)
        log_printf(kLogInfo, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
}

// Each pair holds the field to update and the tensor it points to now. Kernels of any type but F16
// are left alone, and when none is F16 no extra context or buffer is made.
transcribe_status collect_conv_pw(EncDecModel& m) {
    std::vector<ConvPwSlot> pairs;
    for (EncoderBlockTensors& b : m.weights.blocks) {
        if (b.w.pw1_w != nullptr && b.w.pw1_w->type == GGML_TYPE_F16)
            pairs.emplace_back(&b.w.pw1_w, b.w.pw1_w);
        if (b.w.pw2_w != nullptr && b.w.pw2_w->type == GGML_TYPE_F16)
            pairs.emplace_back(&b.w.pw2_w, b.w.pw2_w);
    }
    if (pairs.empty()) return TRANSCRIBE_OK;
    return promote_conv_pw_to_f32(m.backends, pairs, traits(m.hparams.twin).name, &m.pw_ctx, &m.pw_buffer);
}

bool kv_cache_init(EncDecKvCache& cache, Twin twin, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                   int32_t d, int32_t n_layers, int32_t kv_type) {
    const char* who = traits(twin).name;
    if (kv_type != GGML_TYPE_F32 && kv_type != GGML_TYPE_F16) {
        log_printf(kLogError,
                   twin == Twin::kCohere ? "cohere kv_cache: unsupported kv_type=%d (only F16/F32)"
                                         : "canary kv_cache: unsupported kv_type=%d",
                   kv_type);
        return false;
    }
    const auto type = static_cast<ggml_type>(kv_type);
    // Despite its name this counts the elements of one position over all layers. With 8 layers and
    // d = 1024 it is 8192, so n_ctx = 1024 asks for 8388608 elements per self tensor, 16 MiB in
    // F16. The cast comes first so that the product is formed in 64 bits.
    const int64_t per_layer = static_cast<int64_t>(n_layers) * d;
    if (!enc_dec_kv_allocate(cache, who, backend, per_layer * n_ctx, per_layer * t_enc, type, false))
        return false;
    cache.n_past = cache.n_past_spare = 0;
    cache.t_enc = t_enc;
    cache.n_ctx = n_ctx;
    cache.cross_ready = false;
    // The factor 2 stands for keys and values, which are requested with the same size and type.
    const double mb = static_cast<double>(2 * ggml_nbytes(cache.k_self) + 2 * ggml_nbytes(cache.k_cross)) /
                      (1024.0 * 1024.0);
    log_printf(
        kLogInfo,
        "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
        who, mb, type == GGML_TYPE_F32 ? "f32" : "f16", n_ctx, n_layers, t_enc, n_layers);
    return true;
}

bool kv_cache_init_batched(EncDecKvCache& cache, Twin twin, ggml_backend_t backend, int32_t n_ctx,
                           int32_t t_enc, int32_t d, int32_t n_layers, int32_t n_batch, int32_t kv_type) {
    // A batch of one, zero or less takes the plain layout, and n_batch is then stored as 1.
    if (n_batch <= 1) {
        if (!kv_cache_init(cache, twin, backend, n_ctx, t_enc, d, n_layers, kv_type)) return false;
        cache.n_batch = 1;
        return true;
    }
    const char* who = traits(twin).name;
    if (kv_type != GGML_TYPE_F32 && kv_type != GGML_TYPE_F16) {
        log_printf(kLogError, "%s kv_cache(batched): unsupported kv_type", who);
        return false;
    }
    // Every sequence gets its own full share: 8 layers, d = 1024 and 4 sequences make 32768
    // elements per position. The final true passed to the allocator is what sets this request
    // apart from the single one.
    const int64_t per_layer = static_cast<int64_t>(n_layers) * d * n_batch;
    if (!enc_dec_kv_allocate(cache, who, backend, per_layer * n_ctx, per_layer * t_enc,
                             static_cast<ggml_type>(kv_type), true))
        return false;
    cache.n_past = cache.n_past_spare = 0;
    cache.t_enc = t_enc;
    cache.n_ctx = n_ctx;
    cache.n_batch = n_batch;
    cache.cross_ready = false;
    return true;
}

// Clears every tensor pointer, because the tensors lived in the freed context, and puts the
// counters and batch size back to their starting values. The n_ctx and t_enc fields keep their
// last values and say nothing about a freed cache.
void kv_cache_free(EncDecKvCache& cache) {
    safe_buffer_free(cache.buffer);
    if (cache.ctx != nullptr) ggml_free(cache.ctx);
    cache.buffer = nullptr;
    cache.ctx = nullptr;
    cache.k_self = cache.v_self = cache.k_cross = cache.v_cross = nullptr;
    cache.n_past = cache.n_past_spare = 0;
    cache.n_batch = 1;
    cache.cross_ready = false;
}

// On failure the unique_ptr destroys the partial model and *out is left untouched; on success
// ownership passes to the caller.
transcribe_status load_twin(Twin twin, const ModelFileInfo& info, const transcribe_model_load_params* params,
                            transcribe_model** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<EncDecModel>();
    m->arch = &record(twin);
    m->variant = info.variant.empty() ? traits(twin).default_variant : info.variant;
    const transcribe_status st = load_into(info, params, *m, twin);
    if (st != TRANSCRIBE_OK) return st;
    m->load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_OK;
}

transcribe_status session_init_twin(Twin twin, transcribe_model* model,
                                    const transcribe_session_params* params, transcribe_session** out) {
    return open_session_as<EncDecSession>(
        model, record(twin), params, out, [](EncDecSession& s, const transcribe_model& m) {
            // Flash attention in the encoder starts off on Metal and on elsewhere, while the
            // decoder starts with it on everywhere. The environment is applied last, since these
            // assignments would overwrite anything set earlier.
            s.flash_encoder = static_cast<const EncDecModel&>(m).backends.primary_kind != kDeviceMetal;
            s.flash_decoder = true;
            apply_flash_attn_env(s.flash_encoder, s.flash_decoder);
        });
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return load_twin(Twin::kCanary, info, params, out);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return session_init_twin(Twin::kCanary, model, params, out);
}

}  // namespace transcribe::canary

namespace transcribe::cohere {

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return canary::load_twin(canary::Twin::kCohere, info, params, out);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return canary::session_init_twin(canary::Twin::kCohere, model, params, out);
}

}  // namespace transcribe::cohere

namespace transcribe::families {

// The two twins' records: no streaming, no extension record.
const ArchOps canary = {
    .name = "canary",
    .load = &::transcribe::canary::load,
    .session_init = &::transcribe::canary::session_init,
    .run = &::transcribe::canary::run,
    .run_batch = &::transcribe::canary::run_batch,
};

// The record is named "cohere_asr", while log messages use the shorter name from Traits. Fields
// not listed here are value-initialised, so a pointer among them is null.
const ArchOps cohere_asr = {
    .name = "cohere_asr",
    .load = &::transcribe::cohere::load,
    .session_init = &::transcribe::cohere::session_init,
    .run = &::transcribe::cohere::run,
    .run_batch = &::transcribe::cohere::run_batch,
};

}  // namespace transcribe::families
