// The single-sequence greedy loop of the audio-language models that decode
// on the shared step graph.
#include "engine/core/decode/causal_greedy.h"

#include <algorithm>
#include <cmath>

#include "engine/core/api/session.h"
#include "engine/core/decode/audio_prompt_batch.h"
#include "engine/core/decode/greedy.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "ggml-backend.h"

namespace transcribe::causal_lm {
namespace {

// Decodes one prompt from cache set-up to final text. decode_prompt drives the order:
// open_prompt_cache sizes or reuses the key-value cache, the caller's prefill fills it and leaves
// the logits of the first pick in session.first_logits, greedy_decode feeds one token per step
// graph, and set_decoded_result writes text and segment to the session. prefill_prompt does the
// prefill by building, placing, loading and computing its graph. Both graphs use the session's
// batch context and scheduler, so the prefill's logits are copied to the host before the step
// graph is built. StepProfile gathers optional timings along the way.
double ms(int64_t us) {
    return static_cast<double>(us) / 1000.0;
}

double mean_ms(const std::vector<int64_t>& v) {
    int64_t sum = 0;
    for (int64_t x : v) sum += x;
    return v.empty() ? 0.0 : ms(sum) / static_cast<double>(v.size());
}

// Recovers the sum from the mean, so an empty list gives 0 here as well.
double total_ms(const std::vector<int64_t>& v) {
    return mean_ms(v) * static_cast<double>(v.size());
}

}  // namespace

void StepProfile::graph(ggml_cgraph* g) const {
    if (!on || g == nullptr) return;
    const int n = ggml_graph_n_nodes(g);
    log_printf(kLogDebug, "[profile_decode] step graph: n_nodes=%d", n);
    int counts[101] = {};
    for (int i = 0; i < n; ++i) {
        const int op = static_cast<int>(ggml_graph_node(g, i)->op);
        if (op >= 0 && op <= 100) ++counts[op];
    }
    // Lists the first 12 operations present in order of their number, not of their count; the
    // debug output can therefore leave out a frequent one with a high number.
    for (int op = 0, shown = 0; op <= 100 && shown < 12; ++op) {
        if (counts[op] == 0) continue;
        log_printf(kLogDebug, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
                   counts[op]);
        ++shown;
    }
}

void StepProfile::report(int32_t t_prompt, int32_t n_kv, bool flash) const {
    if (!on) return;
    const int32_t steps = static_cast<int32_t>(compute_us.size());
    log_printf(kLogDebug, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", t_prompt, n_kv,
               steps, flash ? 1 : 0);
    log_printf(kLogDebug, "[profile_decode] prefill_compute=%.2f ms", ms(prefill_us));
    log_printf(kLogDebug,
               "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
               total_ms(input_us), total_ms(compute_us), total_ms(argmax_us));
    // With the first pick already eos_id no step is timed, and the front and back of an empty
    // sorted list must not be read.
    if (steps == 0) return;
    std::vector<int64_t> sorted = compute_us;
    std::sort(sorted.begin(), sorted.end());
    // The rank is rounded down: with 20 steps, q 0.9 gives 19 * 0.9 = 17.1, so index 17, the 18th
    // smallest time.
    auto pct = [&](double q) {
        const size_t i = static_cast<size_t>(static_cast<double>(steps - 1) * q);
        return ms(sorted[std::min(i, sorted.size() - 1)]);
    };
    log_printf(kLogDebug,
               "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
               mean_ms(compute_us), pct(0.5), pct(0.9), pct(0.99), ms(sorted.front()), ms(sorted.back()));
    log_printf(kLogDebug, "[profile_decode] per-step input_set ms: mean=%.3f", mean_ms(input_us));
    log_printf(kLogDebug, "[profile_decode] per-step argmax_get ms: mean=%.3f", mean_ms(argmax_us));
}

transcribe_status open_prompt_cache(KvCache& cache, ggml_backend_t backend, const Decoder& d, int32_t kv_type,
                                    int32_t n_audio, int32_t t_prompt, int32_t limit, int32_t max_new_tokens,
                                    const char* who, int32_t* window) {
    // Summed in 64 bits so that a large max_new_tokens cannot overflow. The full output budget is
    // reserved up front: 3900 prompt tokens plus 256 new ones need 4156 and are refused at a limit
    // of 4096, even if the decode would have ended early.
    const int64_t need = static_cast<int64_t>(t_prompt) + max_new_tokens;
    if (need > limit) {
        log_printf(
            kLogError,
            "%s run: input too long — %d audio + %d prompt tokens leave no room for output within the "
            "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or "
            "split it into segments.",
            who, n_audio, t_prompt - n_audio, limit, static_cast<int32_t>(need));
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    *window = pow2_window(need);
    // The cache is capped at limit, but *window keeps the uncapped value, which is why
    // decode_prompt takes the minimum with the cache's n_ctx.
    const int32_t size = std::min(*window, limit);
    // A cache that is large enough is reused, which saves an allocation. Its contents are zeroed
    // and both counters reset so that nothing of the previous prompt carries over.
    if (cache.k != nullptr && cache.n_ctx >= size) {
        ggml_backend_buffer_clear(cache.buffer, 0);
        cache.n_past = cache.n_filled = 0;
        return TRANSCRIBE_OK;
    }
    // The old cache is released before its replacement is allocated, so the two do not need memory
    // at the same time.
    kv_free(cache);
    if (kv_init(cache, backend, size, d.block.n_head_kv, d.block.head_dim, d.n_layers, kv_type))
        return TRANSCRIBE_OK;
    log_printf(
        kLogError,
        "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
        "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
        who, size, d.block.n_head_kv, d.block.head_dim, d.n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

bool place_prefill(transcribe_session& session, ggml_cgraph* graph, int32_t t_prompt, const char* who) {
    if (sched_alloc_fresh(session.batch_sched, graph)) return true;
    log_printf(kLogError,
               "%s run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
               "transcribe_session_params.n_ctx or shorten the audio.",
               who, t_prompt);
    return false;
}

// For t = 3 this uploads positions 0, 1, 2 and a 3 x 3 mask of half floats. The tensors need
// back-end memory by now, so the graph must have been allocated first.
void set_causal_inputs(ggml_tensor* positions, ggml_tensor* mask, int32_t t) {
    std::vector<int32_t> pos(static_cast<size_t>(t));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> causal(static_cast<size_t>(t) * static_cast<size_t>(t));
    prefill_mask(causal.data(), t, t, 0);
    ggml_backend_tensor_set(mask, causal.data(), 0, causal.size() * sizeof(ggml_fp16_t));
}

void set_prompt_inputs(ggml_tensor* ids_in, ggml_tensor* audio_in, ggml_tensor* positions, ggml_tensor* mask,
                       const std::vector<int32_t>& ids, const float* audio, int32_t n_audio, int64_t hidden) {
    ggml_backend_tensor_set(ids_in, ids.data(), 0, ids.size() * sizeof(int32_t));
    // A graph without an audio input skips this upload; otherwise audio must hold n_audio rows of
    // hidden floats.
    if (audio_in != nullptr) {
        ggml_backend_tensor_set(audio_in, audio, 0,
                                static_cast<size_t>(n_audio) * static_cast<size_t>(hidden) * sizeof(float));
    }
    set_causal_inputs(positions, mask, static_cast<int32_t>(ids.size()));
}

transcribe_status compute_prefill(transcribe_session& session, const PrefillGraph& g, int32_t vocab,
                                  const char* who, std::vector<float>& logits) {
    const ggml_status status = session.backends.compute(session.batch_sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "%s run: prefill compute failed (%d)", who, static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Exactly vocab floats are read from the start of the tensor, so g.logits must hold at least
    // one full vocabulary row.
    logits.resize(static_cast<size_t>(vocab));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

transcribe_status prefill_prompt(Session& session, const Decoder& d, const std::vector<int32_t>& ids,
                                 const float* audio, int32_t t_audio, int32_t prefix, uint32_t flags,
                                 const PrefillNames& names, const char* who, PrefillGraph& g,
                                 int64_t* compute_us) {
    const int32_t t = static_cast<int32_t>(ids.size());
    // ids covers the whole prompt, audio positions included, and what follows the audio is the
    // remainder: 120 ids with prefix 5 and 100 audio positions leave 15.
    g = build_prefill_graph(session.batch_ctx, d, session.kv, t, t_audio, prefix, t - prefix - t_audio, flags,
                            names);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!place_prefill(session, g.graph, t, who)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    set_prompt_inputs(g.input_ids, g.audio_in, g.positions, g.attn_mask, ids, audio, t_audio, d.hidden);
    const int64_t t0 = ggml_time_us();
    const transcribe_status computed =
        compute_prefill(session, g, static_cast<int32_t>(d.vocab), who, session.first_logits);
    // The time includes copying the logits back and is written even when the compute fails, but
    // not when building or placing the graph did.
    if (compute_us != nullptr) *compute_us = ggml_time_us() - t0;
    return computed;
}

void dump_prefill_taps(const PrefillGraph& g, bool with_mid) {
    debug::dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    debug::dump_tensor("dec.audio_injected", g.with_audio, "dec.audio_injected");
    debug::dump_tensor("dec.block.0.out", g.block0, "dec.block.0");
    if (with_mid) debug::dump_tensor(ggml_get_name(g.block_mid), g.block_mid, "dec.block.mid");
    debug::dump_tensor(ggml_get_name(g.block_last), g.block_last, "dec.block.last");
    debug::dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    debug::dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
}

transcribe_status greedy_decode(transcribe_session& session, const Decoder& d, const KvCache& cache,
                                int32_t n_kv, int32_t t_prompt, int32_t eos_id, int32_t max_new_tokens,
                                bool use_flash, const char* who, std::vector<int32_t>& tokens,
                                StepProfile* profile) {
    // The caller must have put the prefill's pick in tokens, since each step feeds the last entry.
    if (tokens.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    // prefill_prompt builds its graph in this same context, so its tensors must no longer be used
    // from here on.
    if (!session.renew_batch_ctx(16)) {
        log_printf(kLogError, "%s step: compute context allocation failed — out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const StepGraph g = build_step_graph(session.batch_ctx, d, cache, n_kv, use_flash, who);
    // Called before the null check below because graph() itself tolerates a null graph.
    if (profile != nullptr) profile->graph(g.graph);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(session.batch_sched, g.graph)) {
        log_printf(kLogError,
                   "%s step: decode graph allocation failed — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.",
                   who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The prefill already ended the text: no step runs and the result does not count as truncated.
    if (tokens.back() == eos_id) return TRANSCRIBE_OK;
    const bool timed = profile != nullptr && profile->on;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // The cache slots left after the prompt, and so the most steps that can run: a window of 256
    // with 200 prompt tokens leaves 56, slots 200 to 255. The maximum keeps it from going
    // negative.
    const int32_t budget = std::max(n_kv, t_prompt) - t_prompt;
    // p is both the position and the cache slot of the token being fed. The prompt takes slots 0
    // to t_prompt - 1, so the first pick goes in at t_prompt.
    for (int32_t p = t_prompt, step = 0;; ++p, ++step) {
        // Tested before a step, while eos_id leaves the loop at its end, so an end token that
        // arrives as the last one allowed is not reported as truncation. The prefill's pick
        // counts: max_new_tokens 3 allows two steps.
        if (static_cast<int32_t>(tokens.size()) >= max_new_tokens || step == budget) {
            // The loop still returns 0, and set_decoded_result turns this flag into the status.
            // The flag is raised but not lowered here, so it must be false on entry.
            session.truncated = true;
            log_printf(kLogWarn,
                       "%s run: output truncated at %d tokens — decode reached the generation budget before "
                       "end-of-stream; the transcript may be incomplete.",
                       who, static_cast<int32_t>(tokens.size()));
            break;
        }
        if (session.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        const int64_t t0 = ggml_time_us();
        const int32_t id = tokens.back();
        const int64_t slot = p;
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
        // The first step opens the prompt and the token's own slot, later ones just their own: a
        // prompt of 5 opens slots 0 to 5, then 6, then 7. Slots not yet written stay at minus
        // infinity.
        if (step == 0) {
            std::fill_n(mask.begin(), std::min(t_prompt + 1, n_kv), open);
        } else {
            mask[static_cast<size_t>(p)] = open;
        }
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int64_t t1 = ggml_time_us();
        const ggml_status status = session.backends.compute(session.batch_sched, g.graph);
        if (status != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "%s run: step compute failed (%d)", who, static_cast<int>(status));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const int64_t t2 = ggml_time_us();
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        if (timed) {
            profile->input_us.push_back(t1 - t0);
            profile->compute_us.push_back(t2 - t1);
            profile->argmax_us.push_back(ggml_time_us() - t2);
        }
        tokens.push_back(next);
        // Steps count from 0, so this is the eighth evaluation of the step graph; the prefill's
        // pick is not among them.
        if (step == 7 && debug::dump_active())
            debug::dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
        if (next == eos_id) break;
    }
    return TRANSCRIBE_OK;
}

transcribe_status set_decoded_result(transcribe_session& session, const Tokenizer& vocab,
                                     std::vector<int32_t> tokens, int32_t eos_id, int32_t n_samples,
                                     int32_t sample_rate) {
    // tokens is a copy, so the end token is dropped from the text while session.generated and the
    // caller's list keep it.
    if (!tokens.empty() && tokens.back() == eos_id) tokens.pop_back();
    session.raw_text = vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    session.full_text = session.raw_text;
    session.timestamp_kind = 0;
    session.result_valid = true;
    Segment seg;
    seg.text = session.full_text;
    seg.t1_ms = sample_rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / sample_rate : 0;
    // Appended, not replaced, so segments of an earlier run have to be cleared before decoding
    // starts.
    session.segments.push_back(std::move(seg));
    return session.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

transcribe_status decode_prompt(Session& session, const PromptDecode& p,
                                const std::function<transcribe_status()>& prefill,
                                std::vector<int32_t>& tokens, StepProfile* profile) {
    int32_t window = 0;
    if (transcribe_status st =
            open_prompt_cache(session.kv, p.backend, *p.decoder, kv_type_for_precision(session.kv_precision),
                              p.t_audio, p.t_prompt, p.limit, p.max_new_tokens, p.who, &window);
        st != TRANSCRIBE_OK) {
        return st;
    }
    // The clock starts after the cache is ready, so decoder_us covers the prefill and the steps
    // but not the cache allocation. A failed or aborted decode returns before it is stored.
    const int64_t start = ggml_time_us();
    if (session.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (transcribe_status st = prefill(); st != TRANSCRIBE_OK) return st;
    // The prefill callback must have filled session.first_logits. assign drops whatever the
    // caller's list held, leaving the first pick alone.
    tokens.assign(1, first_argmax(session.first_logits));
    // A reused cache can be larger than this prompt needs, and a capped one smaller than the
    // window. Window 512 over a cache of 2048 steps on 512 slots; window 1024 over a cache of 1000
    // steps on 1000.
    const int32_t n_kv = std::min(window, session.kv.n_ctx);
    if (transcribe_status st = greedy_decode(session, *p.decoder, session.kv, n_kv, p.t_prompt, p.eos_id,
                                             p.max_new_tokens, session.use_flash_dec, p.who, tokens, profile);
        st != TRANSCRIBE_OK) {
        return st;
    }
    if (profile != nullptr) profile->report(p.t_prompt, n_kv, session.use_flash_dec);
    session.generated = tokens;
    session.decoder_us = ggml_time_us() - start;
    return set_decoded_result(session, *p.vocab, tokens, p.eos_id, p.n_samples, p.sample_rate);
}

}  // namespace transcribe::causal_lm
