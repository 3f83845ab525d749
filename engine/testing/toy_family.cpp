// The toy family: load, session, run and batched run over a one-table decoder.
#include "engine/testing/toy_family.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/api/model.h"
#include "engine/core/api/registry.h"
#include "engine/core/api/session.h"
#include "engine/core/decode/batch.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/threads.h"
#include "engine/core/runtime/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe_test {
namespace {

constexpr const char* kWho = "toy";
// The toy graph has a few dozen nodes; a scheduler sized for real families'
// graphs spends most of a test run clearing its tables.
constexpr size_t kGraphNodes = 256;
// One record for the whole process: decode clears it first, so it describes the latest decode of
// whichever session ran last, and two decodes at once would mix their counts.
ToyStats g_stats;

struct ToyModel : transcribe_model {
    transcribe::BackendSet backends;  // declared first: freed after the weights
    transcribe::WeightStore weights;
    ggml_tensor* next = nullptr;  // F32 [V, V]
    ggml_tensor* gate = nullptr;  // F32 [1, kv_cap]
    int32_t n_vocab = 0, eos = 0, bos = 0, kv_cap = 0, window0 = 0, prompt_len = 0, max_new = 0;
    int32_t max_window = 0;
};

struct ToySession : transcribe_session {
    ggml_context* cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buf = nullptr;
    bool flash_decoder = true;
    bool flash_encoder = true;

    void reset_compute() override {
        transcribe::safe_buffer_free(cache_buf);
        cache_buf = nullptr;
        if (cache_ctx != nullptr) ggml_free(cache_ctx);
        cache_ctx = nullptr;
    }
    // Called here because the base destructor can no longer reach this override: by then the
    // object is a plain transcribe_session.
    ~ToySession() override { reset_compute(); }
};

// The address of the ops record serves as the type tag: only a model whose arch is toy_ops() is a
// ToyModel, so the cast is valid. A session without a model, or with another family's, gives null.
ToyModel* toy_model_of(transcribe_session* s) {
    return s->model != nullptr && s->model->arch == &toy_ops() ? static_cast<ToyModel*>(s->model) : nullptr;
}

transcribe_status toy_load(const transcribe::ModelFileInfo& info, const transcribe_model_load_params* params,
                           transcribe_model** out) {
    const int64_t t0 = ggml_time_us();
    const gguf_context* g = info.gguf;
    uint32_t v = 0, eos = 0, bos = 0, kv_cap = 0, window0 = 0, prompt_len = 0, max_new = 0;
    namespace kv = transcribe::gguf_kv;
    if (kv::require_u32(g, "stt.toy.n_vocab", kWho, v) || kv::require_u32(g, "stt.toy.eos", kWho, eos) ||
        kv::require_u32(g, "stt.toy.bos", kWho, bos) || kv::require_u32(g, "stt.toy.kv_cap", kWho, kv_cap) ||
        kv::require_u32(g, "stt.toy.window0", kWho, window0) ||
        kv::require_u32(g, "stt.toy.prompt_len", kWho, prompt_len) ||
        kv::require_u32(g, "stt.toy.max_new", kWho, max_new)) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Token ids pick rows of next, so with n_vocab 16 bos and eos may be 15 but not 16. The prompt
    // has to fit in kv_cap because gate has one row per position. max_new may be 0.
    if (v < 2 || v > 4096 || eos >= v || bos >= v || kv_cap < 1 || kv_cap > 65536 || window0 < 1 ||
        prompt_len < 1 || prompt_len > kv_cap || max_new > 65536) {
        transcribe::log_printf(transcribe::kLogError, "toy: parameters out of range");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }

    // From here on an error returns without deleting the model: *out already holds it, partly
    // filled, and the caller is the one to free it.
    auto* m = new ToyModel;
    *out = m;
    m->arch = &toy_ops();
    m->variant = info.variant.empty() ? "toy-default" : info.variant;
    m->n_vocab = static_cast<int32_t>(v);
    m->eos = static_cast<int32_t>(eos);
    m->bos = static_cast<int32_t>(bos);
    m->kv_cap = static_cast<int32_t>(kv_cap);
    m->window0 = static_cast<int32_t>(window0);
    m->prompt_len = static_cast<int32_t>(prompt_len);
    m->max_new = static_cast<int32_t>(max_new);
    uint32_t max_window = 0;
    if (kv::try_u32(g, "stt.toy.max_window", max_window) == 1)
        m->max_window = static_cast<int32_t>(max_window);

    if (transcribe_status st = transcribe::init_backends(params->backend, params->device, kWho, m->backends))
        return st;
    m->backend = m->backends.primary;
    m->backend_name = ggml_backend_name(m->backends.primary);
    if (transcribe_status st = transcribe::load_weights(info.path, m->backends.primary, kWho, m->weights))
        return st;

    // The shapes carry the checked ranges over to the tensors: next has a row for each token id
    // and gate one for each position below kv_cap. A table with another number of rows fails here,
    // not later in a graph.
    transcribe::TensorTable table(m->weights.ctx, kWho);
    table.bind(m->next, "dec.next", transcribe::weight_types::kVector, {v, v});
    table.bind(m->gate, "dec.gate", transcribe::weight_types::kVector, {1, kv_cap});
    if (table.failed()) return table.status();

    int32_t timestamps = 2, max_audio_ms = 0;
    if (kv::optional_i32(g, "stt.toy.timestamps", kWho, 2, timestamps) ||
        kv::optional_i32(g, "stt.toy.max_audio_ms", kWho, 0, max_audio_ms)) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    m->caps.sample_rate = 16000;
    m->caps.timestamps = timestamps;
    m->caps.translate = 0;
    m->features |= transcribe::kFeature08;
    std::vector<int32_t> extra_features;
    if (kv::try_i32_array(g, "stt.toy.features", extra_features) == 1 && !extra_features.empty()) {
        m->features |= static_cast<uint64_t>(extra_features[0]);
    }
    if (transcribe_status st = transcribe::read_capability_flags(g, m->caps)) return st;
    if (transcribe_status st = transcribe::read_language_lists(g, *m)) return st;
    m->caps.max_audio_ms = max_audio_ms;
    m->load_us = ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

transcribe_status toy_session_init(transcribe_model* model, const transcribe_session_params* params,
                                   transcribe_session** out) {
    if (model == nullptr || model->arch != &toy_ops()) return TRANSCRIBE_ERR_INVALID_ARG;
    auto* s = new ToySession;
    *out = s;
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_precision = params->kv_precision;
    // n_ctx is read only when the caller's struct_size says the struct is long enough to hold it;
    // otherwise 0 stands for no request and decode keeps the model's kv_cap.
    s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    transcribe::apply_flash_attn_env(s->flash_decoder, s->flash_encoder);
    return TRANSCRIBE_OK;
}

// Builds the step graph for window in a fresh metadata context, allocates it
// on the session's scheduler and uploads the per-row bias.
bool build_step(ToySession* s, ToyModel* m, const std::vector<float>& row_bias, int32_t n_rows,
                int32_t window, transcribe::EncDecStepIO& io) {
    // Counted before the checks, so a window that is refused or fails to allocate still shows in
    // the stats.
    ++g_stats.graph_builds;
    g_stats.windows.push_back(window);
    if (m->max_window > 0 && window > m->max_window) return false;
    // Frees the tensors of the last window's graph too, so the pointers the old io held are dead
    // from here; io is cleared below before it is filled again.
    if (s->batch_ctx != nullptr) ggml_free(s->batch_ctx);
    ggml_init_params p{};
    p.mem_size = 4u << 20;
    p.no_alloc = true;
    s->batch_ctx = ggml_init(p);
    if (s->batch_ctx == nullptr) return false;
    ggml_context* ctx = s->batch_ctx;

    io = {};
    io.token_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_rows);
    io.pos_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_rows);
    io.kv_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, n_rows);
    io.self_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, window, n_rows);
    ggml_tensor* bias = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m->n_vocab, n_rows);
    ggml_set_name(io.token_ids, "dec.token_ids");
    ggml_set_name(io.pos_ids, "step.pos_ids");
    ggml_set_name(io.kv_idx, "step.kv_idx");
    ggml_set_name(io.self_mask, "step.self_mask");
    ggml_set_name(bias, "toy.row_bias");
    for (ggml_tensor* t : {io.token_ids, io.pos_ids, io.kv_idx, io.self_mask, bias}) ggml_set_input(t);

    // Each row takes the table row of its current token, then adds its bias while the gate is
    // open. With a two-position prompt and start 5, column 5 scores at least 100 at positions 0
    // and 1 against the written table's 10, so 5 wins. At position 2 the gate is 0 and row 5
    // decides, with its 10 in column 6.
    ggml_tensor* logits = ggml_get_rows(ctx, m->next, io.token_ids);  // [V, n_rows]
    ggml_tensor* gate = ggml_get_rows(ctx, m->gate, io.pos_ids);      // [1, n_rows]
    logits = ggml_add(ctx, logits, ggml_mul(ctx, bias, gate));
    // Attention over the open cache positions: sums to 1 per row, added as 0.
    ggml_tensor* zeros =
        ggml_repeat(ctx, ggml_scale(ctx, ggml_arange(ctx, 0.0f, float(window), 1.0f), 0.0f), io.self_mask);
    // Equal scores share the weight over the open positions: four open ones get 0.25 each. Scaled
    // by 0, the sum leaves the logits' values alone, yet ties the mask into the graph that argmax
    // pulls in.
    ggml_tensor* attn =
        ggml_sum_rows(ctx, ggml_soft_max_ext(ctx, zeros, io.self_mask, 1.0f, 0.0f));  // [1, n_rows]
    logits = ggml_add(ctx, logits, ggml_scale(ctx, attn, 0.0f));
    // Writes one value per utterance into the cache row of a single position, so the first kv_idx
    // entry stands for the whole batch. The transpose turns [1, n_rows] into the [n_rows, 1] row
    // the cache needs, and ggml_cont makes it contiguous.
    ggml_tensor* cached =
        ggml_set_rows(ctx, ggml_get_first_tensor(s->cache_ctx), ggml_cont(ctx, ggml_transpose(ctx, attn)),
                      ggml_view_1d(ctx, io.kv_idx, 1, 0));
    io.argmax = ggml_argmax(ctx, logits);
    // Marked as an output so that its memory is not reused and can be read after the compute.
    ggml_set_output(io.argmax);

    io.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    // No other node reads the cache write, so it must be expanded by itself or it would not run.
    ggml_build_forward_expand(io.graph, cached);
    ggml_build_forward_expand(io.graph, io.argmax);
    // Drops the assignments of the previous graph, whose tensors were freed above; a new graph
    // cannot be allocated before this.
    ggml_backend_sched_reset(s->batch_sched);
    if (!ggml_backend_sched_alloc_graph(s->batch_sched, io.graph)) return false;
    // The bias is not handed over in io, so the loop cannot fill it. It has memory only once the
    // graph is allocated, hence the place after that call.
    ggml_backend_tensor_set(bias, row_bias.data(), 0, row_bias.size() * sizeof(float));
    return true;
}

// Decodes one row per start token through the batched greedy loop.
transcribe_status decode(ToySession* s, ToyModel* m, const std::vector<int32_t>& starts,
                         const std::vector<uint8_t>& active, int32_t max_new, int32_t kv_cap,
                         std::vector<std::vector<int32_t>>* rows, int32_t* steps_out,
                         std::vector<uint8_t>* truncated) {
    const int32_t n_rows = static_cast<int32_t>(starts.size());
    g_stats = {};
    s->reset_compute();

    // The scheduler is made once and serves every later decode of the session.
    if (!s->ensure_backends(m->backends, kWho)) return TRANSCRIBE_ERR_BACKEND;
    if (s->batch_sched == nullptr) {
        s->batch_sched =
            ggml_backend_sched_new(s->backends.backends.data(), nullptr,
                                   static_cast<int>(s->backends.backends.size()), kGraphNodes, false, true);
        if (s->batch_sched == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        transcribe::set_backend_n_threads(s->batch_sched, s->backends.n_threads);
    }

    ggml_init_params p{};
    p.mem_size = ggml_tensor_overhead() * 2;
    p.no_alloc = true;
    s->cache_ctx = ggml_init(p);
    // One row per position, at least window0 of them even when the cap is lower: a cap of 32 with
    // window0 64 gives 64. The pointer is dropped because build_step looks the tensor up as the
    // first of cache_ctx, so nothing may be created before it.
    ggml_new_tensor_2d(s->cache_ctx, GGML_TYPE_F32, n_rows, std::max(kv_cap, m->window0));
    s->cache_buf = ggml_backend_alloc_ctx_tensors(s->cache_ctx, m->backends.primary);
    if (s->cache_buf == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;

    std::vector<float> bias(static_cast<size_t>(m->n_vocab) * static_cast<size_t>(n_rows), 0.0f);
    for (int32_t r = 0; r < n_rows; ++r) {
        // Row r gets 100 in the column of its start token: with n_vocab 16, row 2 and start 5 this
        // is index 37. Starts must lie below n_vocab and not be negative; start_token clamps to
        // that range, while callers of toy_decode have to keep to it.
        bias[static_cast<size_t>(r) * m->n_vocab + starts[static_cast<size_t>(r)]] = 100.0f;
    }
    const transcribe::EncDecStepFn step = [&](int32_t window, transcribe::EncDecStepIO& io) {
        return build_step(s, m, bias, n_rows, window, io);
    };
    const std::vector<int32_t> prompt(static_cast<size_t>(m->prompt_len), m->bos);
    int32_t steps = 0;
    const transcribe_status st =
        transcribe::encdec_batched_decode(s, s->batch_sched, step, prompt, m->prompt_len, m->window0, max_new,
                                          kv_cap, m->eos, n_rows, active, rows, &steps, truncated);
    g_stats.steps = steps;
    if (steps_out != nullptr) *steps_out = steps;
    return st;
}

transcribe_status decode(ToySession* s, ToyModel* m, const std::vector<int32_t>& starts,
                         std::vector<std::vector<int32_t>>& rows, std::vector<uint8_t>& truncated) {
    // n_ctx can lower the cap but not raise it: with kv_cap 448, 100 gives 100, 1000 gives 448 and
    // 0 gives 448.
    const int32_t kv_cap = s->n_ctx > 0 ? std::min(s->n_ctx, m->kv_cap) : m->kv_cap;
    return decode(s, m, starts, std::vector<uint8_t>(starts.size(), 1), m->max_new, kv_cap, &rows, nullptr,
                  &truncated);
}

int32_t start_token(const ToyModel* m, const float* pcm) {
    // NaN and infinities become 0 first, as clamp would let NaN through and its cast to an integer
    // is undefined. With n_vocab 16, 2.6 gives 3, -4 gives 0 and 99 gives 15. Needs at least one
    // sample.
    const float v = std::isfinite(pcm[0]) ? std::round(pcm[0]) : 0.0f;
    return static_cast<int32_t>(std::clamp(v, 0.0f, static_cast<float>(m->n_vocab - 1)));
}

// Turns each token into one token and one word of 20 ms: {5, 6} gives the text "w5 w6" with word 1
// at 20 to 40 ms. Old results are dropped first, so callers set result_valid and their own flags
// after this call. No tokens still give one segment, with empty text.
void fill_result(transcribe_session* s, const std::vector<int32_t>& tokens, int32_t n_samples,
                 const transcribe_run_params* params) {
    s->reset_results();
    std::string text;
    for (size_t i = 0; i < tokens.size(); ++i) {
        transcribe::Token t;
        t.id = tokens[i];
        t.text = (i == 0 ? "w" : " w") + std::to_string(tokens[i]);
        t.p = 1.0f;
        t.t0_ms = static_cast<int64_t>(i) * 20;
        t.t1_ms = t.t0_ms + 20;
        t.word = static_cast<int32_t>(i);
        text += t.text;
        transcribe::Word w;
        w.text = "w" + std::to_string(tokens[i]);
        w.t0_ms = t.t0_ms;
        w.t1_ms = t.t1_ms;
        w.first_token = static_cast<int32_t>(i);
        w.n_tokens = 1;
        s->tokens.push_back(std::move(t));
        s->words.push_back(std::move(w));
    }
    transcribe::Segment seg;
    seg.text = text;
    // The end comes from the audio, not the tokens: 8000 samples give 500 ms. The widening comes
    // before the product, which would overflow int32_t for long input.
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / 16000;
    seg.n_words = seg.n_tokens = static_cast<int32_t>(tokens.size());
    s->segments.push_back(seg);
    s->full_text = text;
    s->raw_text = " " + text;
    s->language = params != nullptr && params->language != nullptr ? params->language : "en";
    s->timestamp_kind = params != nullptr && params->timestamps == 0 ? 0 : 2;
}

transcribe_status toy_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                          const transcribe_run_params* params) {
    auto* s = static_cast<ToySession*>(session);
    ToyModel* m = toy_model_of(session);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // Compares products so that nothing is rounded away: with a limit of 1000 ms, 16000 samples
    // pass and 16001 are refused.
    if (m->caps.max_audio_ms > 0 && static_cast<int64_t>(n_samples) * 1000 > m->caps.max_audio_ms * 16000) {
        transcribe::log_printf(transcribe::kLogError,
                               "toy run: input of %d samples exceeds the model's limit", n_samples);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    const int64_t t0 = ggml_time_us();
    const int32_t start = start_token(m, pcm);
    const int64_t t1 = ggml_time_us();
    s->frontend_us = t1 - t0;
    s->encoder_us = 1;
    std::vector<std::vector<int32_t>> rows;
    std::vector<uint8_t> truncated;
    const transcribe_status st = decode(s, m, {start}, rows, truncated);
    s->decoder_us = ggml_time_us() - t1;
    if (st == TRANSCRIBE_ERR_ABORTED) {
        // What was decoded stays in the session; result_valid stays clear.
        fill_result(s, rows.empty() ? std::vector<int32_t>{} : rows[0], n_samples, params);
        return st;
    }
    if (st != TRANSCRIBE_OK) return st;
    fill_result(s, rows[0], n_samples, params);
    // Set before the truncation check, so a cut-off transcript can be read although the call
    // returns an error status.
    s->result_valid = true;
    if (!truncated.empty() && truncated[0]) {
        s->truncated = true;
        transcribe::log_printf(transcribe::kLogWarn, "toy run: decode hit the cap before end-of-stream");
        return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    }
    return TRANSCRIBE_OK;
}

// Decodes all utterances together as rows of one batch, then splits the result. A null or empty
// utterance refuses the whole batch before anything is decoded.
transcribe_status toy_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n,
                                int32_t n_utterances, const transcribe_run_params* params) {
    auto* s = static_cast<ToySession*>(session);
    ToyModel* m = toy_model_of(session);
    if (m == nullptr || pcm == nullptr || n == nullptr || n_utterances < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    s->batch_results.clear();
    const int64_t t0 = ggml_time_us();
    std::vector<float> starts_f;
    std::vector<int32_t> starts;
    for (int32_t i = 0; i < n_utterances; ++i) {
        if (pcm[i] == nullptr || n[i] < 1) return TRANSCRIBE_ERR_INVALID_ARG;
        starts.push_back(start_token(m, pcm[i]));
        starts_f.push_back(static_cast<float>(starts.back()));
    }
    const int64_t frontend_total = ggml_time_us() - t0;
    std::vector<std::vector<int32_t>> rows;
    std::vector<uint8_t> truncated;
    const int64_t t1 = ggml_time_us();
    if (transcribe_status st = decode(s, m, starts, rows, truncated)) return st;
    const int64_t decode_share = (ggml_time_us() - t1) / n_utterances;
    // The tokens exist already, so the callback only files row i in the session and reports its
    // status. The start values go in as the per-utterance data, which the callback ignores.
    return transcribe::run_per_utterance(
        s, n_utterances, starts_f.data(), 1, 0, frontend_total, [&](int32_t i, const float*) {
            fill_result(s, rows[static_cast<size_t>(i)], n[i], params);
            s->decoder_us = decode_share;
            s->result_valid = true;
            return truncated[static_cast<size_t>(i)] ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
        });
}

bool toy_accepts_ext(const transcribe_model*, int32_t mode, uint32_t tag) {
    return mode == transcribe::kExtModeRun && tag == TRANSCRIBE_TAG('T', 'O', 'Y', 'X');
}

// Refuses keep_special_tokens with word timestamps, to show a family's own check.
transcribe_status toy_check_run_params(transcribe_session*, const transcribe_run_params* params) {
    if (const transcribe_status st =
            transcribe_ext_check(params->ext, TRANSCRIBE_TAG('T', 'O', 'Y', 'X'), 24)) {
        return st;
    }
    return params->keep_special_tokens != 0 && params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD
               ? TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS
               : TRANSCRIBE_OK;
}

transcribe::ArchOps make_ops() {
    transcribe::ArchOps ops{};
    ops.name = "toy";
    ops.load = toy_load;
    ops.session_init = toy_session_init;
    ops.run = toy_run;
    ops.run_batch = toy_run_batch;
    ops.accepts_ext = toy_accepts_ext;
    ops.check_run_params = toy_check_run_params;
    return ops;
}

// Its address is the family's identity, which toy_load stores in arch, so there must be just one.
// It is filled during static initialization; static initializers in other files must not count on
// it.
const transcribe::ArchOps kToyOps = make_ops();

}  // namespace

const transcribe::ArchOps& toy_ops() {
    return kToyOps;
}

transcribe_status toy_decode(transcribe_session* session, const std::vector<int32_t>& starts,
                             const std::vector<uint8_t>& active, int32_t max_new_tokens, int32_t kv_cap,
                             std::vector<std::vector<int32_t>>* rows, int32_t* steps,
                             std::vector<uint8_t>* truncated) {
    ToyModel* m = session != nullptr ? toy_model_of(session) : nullptr;
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    return decode(static_cast<ToySession*>(session), m, starts, active, max_new_tokens, kv_cap, rows, steps,
                  truncated);
}
const ToyStats& toy_stats() {
    return g_stats;
}

// The engine is given one pointer, and the destructor sets it to null, not to an earlier value.
// With two objects alive, the end of either one unregisters the family.
ToyFamilyRegistration::ToyFamilyRegistration() {
    transcribe::testing::set_extra_family(&kToyOps);
}
ToyFamilyRegistration::~ToyFamilyRegistration() {
    transcribe::testing::set_extra_family(nullptr);
}

std::string write_toy_model(const TempDir& dir, const std::string& name, const ToyOptions& o) {
    GgufFixture f;
    f.set_str("general.architecture", "toy")
        .set_u32("stt.toy.n_vocab", o.n_vocab)
        .set_u32("stt.toy.eos", o.eos)
        .set_u32("stt.toy.bos", o.bos)
        .set_u32("stt.toy.kv_cap", o.kv_cap)
        .set_u32("stt.toy.window0", o.window0)
        .set_u32("stt.toy.prompt_len", o.prompt_len)
        .set_u32("stt.toy.max_new", o.max_new)
        .set_u32("stt.toy.max_window", o.max_window)
        .set_i32("stt.toy.timestamps", o.timestamps)
        .set_i32("stt.toy.max_audio_ms", o.max_audio_ms)
        .set_bool("stt.capability.translate", o.translate);
    if (o.features != 0) f.set_i32_array("stt.toy.features", {static_cast<int32_t>(o.features)});
    if (!o.variant.empty()) f.set_str("stt.variant", o.variant.c_str());
    if (!o.languages.empty()) f.set_str_array("general.languages", o.languages);
    if (!o.target_languages.empty()) f.set_str_array("stt.translation.target_languages", o.target_languages);
    if (!o.pairs.empty()) f.set_str_array("stt.translation.pairs", o.pairs);

    const int64_t v = o.n_vocab;
    const int64_t rows = o.table_rows < 0 ? v : o.table_rows;
    std::vector<float> table(static_cast<size_t>(v * rows), 0.0f);
    for (int64_t t = 0; t < rows; ++t) {
        int64_t next;
        if (o.cycle) {
            // With n_vocab 16 the remainder is by 13, so 12 leads to 13, 13 back to 1, and no row
            // leads to 14 or 15. n_vocab must be over 3.
            next = 1 + (t % (v - 3));  // stays clear of the last tokens, eos among them
        } else {
            next = std::min<int64_t>(t + 1, o.eos);
        }
        table[static_cast<size_t>(t * v + next)] = 10.0f;
    }
    if (o.table_type == GGML_TYPE_F16) {
        f.add_f16("dec.next", {v, rows}, table);
    } else {
        f.add_f32("dec.next", {v, rows}, table);
    }
    std::vector<float> gate(o.kv_cap, 0.0f);
    // 1 while the prompt runs and 0 after, which switches the bias off. The second bound keeps the
    // write inside gate when a test asks for a prompt longer than the cap.
    for (uint32_t i = 0; i < o.prompt_len && i < o.kv_cap; ++i) gate[i] = 1.0f;
    f.add_f32("dec.gate", {1, static_cast<int64_t>(o.kv_cap)}, gate);
    return f.write(dir.file(name));
}

}  // namespace transcribe_test
