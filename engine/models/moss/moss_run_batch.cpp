// The batched MOSS run: each utterance encoded on its own, every prompt
// prefilled side by side in one graph and the shared batched greedy loop;
// one single run per utterance when that cannot be done.
#include <algorithm>

#include "engine/core/decode/causal_generate.h"
#include "engine/core/decode/run_entry.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/models/moss/moss_graphs.h"
#include "engine/models/moss/moss_markup.h"
#include "engine/models/moss/moss_model.h"
#include "engine/models/moss/moss_run.h"
#include "ggml-backend.h"

namespace transcribe::moss {
namespace {

// A result that carries a status and no text. It fills the place of an utterance that gave
// nothing, so that entry k of batch_results still belongs to pcm[k].
BatchResult empty_result(int32_t status) {
    BatchResult r;
    r.status = status;
    return r;
}

struct Utterance {
    std::vector<float> audio;
    int32_t t_enc = 0;
    AudioRun prompt;
    bool valid = false;
    int32_t status = TRANSCRIBE_ERR_INVALID_ARG;
};

// Keeps references to the session and the model, so both must outlive it. The index into u_ is
// also the row in every batched tensor and in the batched KV cache; an utterance that fails keeps
// its row and is left inactive, so rows are not renumbered.
class BatchedRun {
public:
    BatchedRun(MossSession& s, const MossModel& m, int32_t n) : s_(s), m_(m), hp_(m.hparams), n_(n) {}
    transcribe_status run(const float* const* pcm, const int32_t* n_samples,
                          const transcribe_run_params* params);

private:
    transcribe_status prefill(int32_t t_max, int32_t f, std::vector<int32_t>& first);

    MossSession& s_;
    const MossModel& m_;
    const Hparams& hp_;
    const int32_t n_;
    std::vector<Utterance> u_;
};

// A fault of one utterance goes into its own status and the others carry on. A fault in a shared
// step, such as the cache, the prefill or the step loop, ends the call with that error before this
// method has pushed a result.
transcribe_status BatchedRun::run(const float* const* pcm, const int32_t* n_samples,
                                  const transcribe_run_params* params) {
    u_.assign(static_cast<size_t>(n_), Utterance{});
    int32_t t_max = 0, e_max = 0;
    for (int32_t i = 0; i < n_; ++i) {
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        Utterance& u = u_[static_cast<size_t>(i)];
        const int32_t limit = context_limit(s_, hp_);
        if (pcm[i] == nullptr || n_samples[i] < 1) continue;
        // This check needs the sample count alone, so overlong audio is refused before encoder
        // time is spent on it.
        if (utterance_token_count(hp_, n_samples[i]) > limit) {
            u.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        int64_t fe_us = 0, enc_us = 0;
        const transcribe_status st =
            encode(s_, m_, pcm[i], n_samples[i], false, u.audio, u.t_enc, fe_us, enc_us);
        if (st != TRANSCRIBE_OK) {
            u.status = st;
            continue;
        }
        u.prompt = build_prompt(hp_, u.t_enc);
        const int32_t p = static_cast<int32_t>(u.prompt.ids.size());
        // The second check uses the real prompt, with prefix, suffix and time markers. With a
        // limit of 4096 and a reserve of 256, a prompt of 3840 tokens passes and one of 3841 is
        // refused. The sum is taken in 64 bits so that it cannot wrap.
        if (static_cast<int64_t>(p) + kGenerationReserve > limit) {
            u.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        u.valid = true;
        u.status = TRANSCRIBE_OK;
        t_max = std::max(t_max, p);
        e_max = std::max(e_max, u.t_enc);
    }
    // No utterance became valid, so there is nothing to put in a graph. The call still succeeds,
    // and the reasons stand in the results.
    if (t_max == 0) {
        for (const Utterance& u : u_) s_.batch_results.push_back(empty_result(u.status));
        return TRANSCRIBE_OK;
    }
    const int32_t limit = context_limit(s_, hp_);
    // The longest audio sets one token budget for all rows: 100 audio tokens give 2 x 100 + 128 =
    // 328, and 64 or fewer give 256. The second term keeps the longest prompt and its output
    // inside the context; it is at least kGenerationReserve because valid prompts passed the check
    // above.
    const int32_t budget = std::min(e_max > 64 ? 2 * e_max + 128 : 256, limit - t_max);
    int64_t f = 1024;
    while (f < static_cast<int64_t>(t_max) + budget) f *= 2;
    // With t_max 900 and budget 328 the doubling goes from 1024 to 2048. A limit of 1800 would cut
    // that to 1800, which still holds all 1228 positions since the budget was already capped by
    // the same limit.
    const int32_t n_kv = static_cast<int32_t>(std::min<int64_t>(f, limit));
    if (!causal_lm::kv_keep_or_init_batched(s_.kv_batched, m_.backends.primary, n_kv, hp_.dec_n_kv_heads,
                                            hp_.dec_head_dim, hp_.dec_n_layers, n_,
                                            kv_type_for_precision(s_.kv_precision))) {
        log_printf(kLogError, "moss run_batch: batched KV allocation failed");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    std::vector<int32_t> first;
    // Must come before the step graph: prefill fills the cache that the steps read, sets up the
    // scheduler they use, and has copied its argmax to first before the graph context is renewed
    // below.
    if (transcribe_status st = prefill(t_max, n_kv, first); st != TRANSCRIBE_OK) return st;

    causal_lm::BatchedGenState state;
    state.active.assign(static_cast<size_t>(n_), 0);
    state.last_token.assign(static_cast<size_t>(n_), 0);
    state.n_past.assign(static_cast<size_t>(n_), 0);
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n_));
    for (size_t k = 0; k < u_.size(); ++k) {
        if (!u_[k].valid) continue;
        state.active[k] = 1;
        // The past is the utterance's own prompt length, not t_max. With prompts of 10 and 14
        // tokens the first row goes on at position 10, although prefill ran 14 columns for it.
        state.n_past[k] = static_cast<int32_t>(u_[k].prompt.ids.size());
        state.last_token[k] = first[k];
        // The token chosen by prefill is already the first output, so the list starts with it and
        // the step loop appends to it.
        tokens[k] = {first[k]};
    }
    if (causal_lm::renew_graph_ctx(s_, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const StepGraph sg = causal_lm::build_step_graph_batched(s_.batch_ctx, decoder(m_.weights, hp_),
                                                             s_.kv_batched, n_kv, n_, true, "moss");
    if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, sg.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const causal_lm::BatchedStepGraph step = causal_lm::step_inputs(sg);
    std::vector<uint8_t> truncated;
    if (transcribe_status st = causal_lm::generate_batched(&s_, s_.batch_sched, step, n_, n_kv, m_.eos_id,
                                                           budget, state, tokens, nullptr, &truncated);
        st != TRANSCRIBE_OK) {
        return st;
    }
    // Results are pushed in input order, refused utterances included, so the caller can match them
    // by index.
    for (size_t k = 0; k < u_.size(); ++k) {
        if (!u_[k].valid) {
            s_.batch_results.push_back(empty_result(u_[k].status));
            continue;
        }
        BatchResult r;
        fill_batch_result(r, m_, params, tokens[k], n_samples[k]);
        // The status is set after the result is filled, so a cut transcript keeps its text and
        // still reports the truncation. The call itself returns OK, and the session flag tells
        // that at least one row was cut.
        if (truncated[k] != 0) {
            r.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
            s_.truncated = true;
        }
        s_.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
}

// Runs all prompts in one graph of t_max columns and returns the first generated token of each
// row. Prompts start at column 0 and are padded behind their end, which is why a single position
// list and a single mask can serve all rows.
transcribe_status BatchedRun::prefill(int32_t t_max, int32_t f, std::vector<int32_t>& first) {
    (void)f;
    if (causal_lm::renew_graph_ctx(s_, 32) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const BatchedPrefillGraph g = causal_lm::build_prefill_graph_batched(
        s_.batch_ctx, decoder(m_.weights, hp_), s_.kv_batched, t_max, t_max, n_, true, "moss");
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = ensure_scheduler(s_, m_); st != TRANSCRIBE_OK) return st;
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const size_t T = static_cast<size_t>(t_max), H = static_cast<size_t>(hp_.dec_hidden_size),
                 n = static_cast<size_t>(n_);
    // Zero ids and a keep value of 1 are the padding. keep turns to 0 just on the columns where
    // dense holds an audio row.
    std::vector<int32_t> ids(T * n, 0), last(n, 0), pos(T);
    std::vector<float> dense(H * T * n, 0.0f), keep(T * n, 1.0f);
    std::vector<int64_t> slots(T * n);
    for (size_t k = 0; k < n; ++k) {
        // Slots count from 0 again in each row and are written before the validity test, because
        // the whole tensor is uploaded and unused rows need indices in range too.
        for (size_t r = 0; r < T; ++r) slots[k * T + r] = static_cast<int64_t>(r);
        const Utterance& u = u_[k];
        if (!u.valid) continue;
        std::copy(u.prompt.ids.begin(), u.prompt.ids.end(), ids.begin() + static_cast<ptrdiff_t>(k * T));
        for (size_t i = 0; i < u.prompt.positions.size(); ++i) {
            // Audio row i goes to its column in row k of the batch. With T = 5, H = 2, k = 1 and
            // position 2, row is 7 and the two floats land at dense[14] and dense[15].
            const size_t row = k * T + static_cast<size_t>(u.prompt.positions[i]);
            std::copy_n(u.audio.begin() + static_cast<ptrdiff_t>(i * H), H,
                        dense.begin() + static_cast<ptrdiff_t>(row * H));
            keep[row] = 0.0f;
        }
        // The index of the last real token within its own row, so padding does not choose the
        // first output: a prompt of 5 in 8 columns gives 4. Unused rows stay at 0, and run ignores
        // their token.
        last[k] = static_cast<int32_t>(u.prompt.ids.size()) - 1;
    }
    for (size_t r = 0; r < T; ++r) pos[r] = static_cast<int32_t>(r);
    std::vector<ggml_fp16_t> mask(T * T);
    causal_lm::prefill_mask(mask.data(), t_max, t_max, 0);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(g.selector, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    if (s_.backends.compute(s_.batch_sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    first.assign(n, 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, n * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

}  // namespace

// Results live in fields of the session that the next run overwrites, so each outcome is copied to
// batch_results before the loop goes on. An abort between utterances returns at once, with the
// results so far already pushed.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* pcm,
                                   const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
    auto& s = *static_cast<MossSession*>(session);
    bool any_truncated = false;
    for (int32_t i = 0; i < n; ++i) {
        if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        s.reset_results();
        s.truncated = false;
        s.frontend_us = s.encoder_us = s.decoder_us = 0;
        const transcribe_status st = pcm[i] != nullptr && n_samples[i] > 0
                                         ? run(&s, pcm[i], n_samples[i], params)
                                         : TRANSCRIBE_ERR_INVALID_ARG;
        // The session flag is cleared at the start of each round, so truncation is gathered here
        // and written back after the loop.
        any_truncated |= st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        // A truncated run still has a transcript worth keeping and is copied with its status.
        // Other failures leave just the status.
        s.batch_results.push_back(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                                      ? snapshot_batch_result(&s, st)
                                      : empty_result(st));
    }
    s.truncated = any_truncated;
    return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
    MossSession* checked = batch_session<MossSession, MossModel>(session, pcm, n_samples, n);
    if (checked == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    MossSession& s = *checked;
    const MossModel& m = model_of(s);
    // BatchedRun encodes with dumping off, so a run that must dump takes the serial way. A single
    // utterance gains nothing from batching.
    if (!s.use_flash_dec || n == 1 || debug::dump_enabled())
        return run_batch_serial(session, pcm, n_samples, n, params);
    // The batched prefill takes each prompt in one graph: a prompt longer than
    // the prefill chunk needs the single run's chunked prefill.
    const int32_t chunk = causal_lm::prefill_chunk_size();
    for (int32_t i = 0; i < n; ++i) {
        if (pcm[i] == nullptr || n_samples[i] < 1) continue;
        const int64_t t_enc = audio_token_count(m.hparams, n_samples[i]);
        // A prompt holds at least its audio tokens, so a t_enc above the chunk settles the matter
        // without building the prompt. It also means the cast to 32 bits is applied to values no
        // larger than chunk.
        const int64_t length =
            t_enc > chunk
                ? t_enc
                : static_cast<int64_t>(build_prompt(m.hparams, static_cast<int32_t>(t_enc)).ids.size());
        // One long prompt sends the whole batch down the serial path. With a chunk of 512 and 5
        // tokens around the audio, 505 audio tokens give 510 and fit, while 510 give 515 and do
        // not.
        if (length > chunk) {
            log_printf(
                kLogDebug,
                "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so "
                "prefill can chunk",
                i, static_cast<size_t>(length), chunk);
            return run_batch_serial(session, pcm, n_samples, n, params);
        }
    }
    return BatchedRun(s, m, n).run(pcm, n_samples, params);
}

}  // namespace transcribe::moss
