// The batched greedy loop of the causal language-model families.
#include "engine/core/decode/causal_generate.h"

#include <algorithm>
#include <cmath>

#include "engine/core/api/session.h"
#include "engine/core/decode/batch.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::causal_lm {

// Carries a batch from the end of its prefill to its results. prefilled_state turns the prefill's
// picks into loop state, generate_batched advances the sequences together through one step graph,
// and append_generated_results turns the token lists into batch results; run_one_by_one is the
// separate path that decodes utterances singly. The vectors share one index per sequence, and
// outputs links the stages: it opens with the prefill's token, grows in the loop and loses a
// closing eos_id when the text is made.
BatchedGenState prefilled_state(const std::vector<int32_t>& first, const std::vector<uint8_t>& ready,
                                const std::vector<int32_t>& n_past,
                                std::vector<std::vector<int32_t>>& outputs) {
    const size_t n = ready.size();
    BatchedGenState state;
    state.active.assign(ready.begin(), ready.end());
    state.last_token.assign(n, 0);
    state.n_past.assign(n, 0);
    outputs.assign(n, {});
    for (size_t i = 0; i < n; ++i) {
        // A sequence that is not ready keeps its place with token 0, position 0 and an empty
        // output, so indexes still match the input order.
        if (ready[i] == 0) continue;
        state.n_past[i] = n_past[i];
        state.last_token[i] = first[i];
        outputs[i] = {first[i]};
    }
    return state;
}

BatchedGenState prefilled_state(ggml_tensor* argmax, const std::vector<uint8_t>& ready,
                                const std::vector<int32_t>& n_past,
                                std::vector<std::vector<int32_t>>& outputs) {
    std::vector<int32_t> first(ready.size(), 0);
    ggml_backend_tensor_get(argmax, first.data(), 0, first.size() * sizeof(int32_t));
    return prefilled_state(first, ready, n_past, outputs);
}

void append_generated_results(transcribe_session& session, const Tokenizer& vocab, int32_t eos_id,
                              const std::vector<uint8_t>& ready, const std::vector<int32_t>& status,
                              std::vector<std::vector<int32_t>>& outputs,
                              const std::vector<uint8_t>& truncated, const int32_t* n_samples,
                              int32_t sample_rate, int64_t frontend_us, int64_t encoder_us,
                              int64_t decoder_us, std::string (*finish)(const std::string&)) {
    // The totals cover the whole batch, so they are split: 900 us over 3 ready sequences gives 300
    // each, with any remainder dropped. The floor of 1 avoids a division by zero when none is
    // ready.
    const int64_t share = std::max<int64_t>(1, std::count(ready.begin(), ready.end(), 1));
    for (size_t i = 0; i < ready.size(); ++i) {
        BatchResult r;
        if (ready[i] == 0) {
            r.status = status[i];
            session.batch_results.push_back(std::move(r));
            continue;
        }
        std::vector<int32_t>& list = outputs[i];
        if (!list.empty() && list.back() == eos_id) list.pop_back();
        r.raw_text = vocab.decode(list.data(), static_cast<int32_t>(list.size()));
        r.full_text = finish != nullptr ? finish(r.raw_text) : r.raw_text;
        r.result_valid = true;
        r.status = TRANSCRIBE_OK;
        if (truncated[i] != 0) {
            r.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
            session.truncated = true;
        }
        Segment seg;
        seg.text = r.full_text;
        // The product is taken in 64 bits because samples times 1000 leaves the int32 range after
        // about 134 s at 16 kHz. 40000 samples at 16000 Hz end the segment at 2500 ms.
        seg.t1_ms = sample_rate > 0 ? static_cast<int64_t>(n_samples[i]) * 1000 / sample_rate : 0;
        r.segments.push_back(std::move(seg));
        r.frontend_us = frontend_us / share;
        r.encoder_us = encoder_us / share;
        r.decoder_us = decoder_us / share;
        session.batch_results.push_back(std::move(r));
    }
}

transcribe_status run_one_by_one(transcribe_session& session, const float* const* pcm,
                                 const int32_t* n_samples, int32_t n, const transcribe_run_params* params,
                                 RunEntry run_one, bool clear_results) {
    auto failed = [](int32_t status) {
        BatchResult r;
        r.status = status;
        return r;
    };
    for (int32_t i = 0; i < n; ++i) {
        if (session.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (pcm[i] == nullptr || n_samples[i] < 1) {
            session.batch_results.push_back(failed(TRANSCRIBE_ERR_INVALID_ARG));
            continue;
        }
        if (clear_results) session.reset_results();
        // The entry is a snapshot of the session, so a flag or time left by the previous utterance
        // would otherwise show up in this one's.
        session.truncated = false;
        session.frontend_us = session.encoder_us = session.decoder_us = 0;
        const transcribe_status st = run_one(&session, pcm[i], n_samples[i], params);
        // A truncated run is snapshotted like a success. Any other failure gets an entry with just
        // its status, and the loop goes on with the next utterance.
        session.batch_results.push_back(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                                            ? snapshot_batch_result(&session, st)
                                            : failed(st));
    }
    return TRANSCRIBE_OK;
}

transcribe_status generate_batched(transcribe_session* session, ggml_backend_sched_t sched,
                                   const BatchedStepGraph& step, int32_t n_seq, int32_t max_n_kv,
                                   int32_t eos_id, int32_t max_new_tokens, const BatchedGenState& state,
                                   std::vector<std::vector<int32_t>>& outputs, GenTimings* timings,
                                   std::vector<uint8_t>* truncated) {
    const size_t n = n_seq > 0 ? static_cast<size_t>(n_seq) : 0;
    if (n == 0 || max_n_kv < 1 || state.active.size() < n || state.last_token.size() < n ||
        state.n_past.size() < n) {
        log_printf(kLogError, "causal_lm generate_batched: bad arguments (n_seq=%d max_n_kv=%d)", n_seq,
                   max_n_kv);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const size_t mask_values = n * static_cast<size_t>(max_n_kv);
    if (sched == nullptr || step.graph == nullptr || !step_input_fits(step.input_ids, GGML_TYPE_I32, n * 4) ||
        !step_input_fits(step.positions, GGML_TYPE_I32, n * 4) ||
        !step_input_fits(step.kv_idx, GGML_TYPE_I64, n * 8) ||
        !step_input_fits(step.mask, GGML_TYPE_F16, mask_values * sizeof(ggml_fp16_t)) ||
        !step_input_fits(step.argmax, GGML_TYPE_I32, n * 4)) {
        log_printf(kLogError, "causal_lm generate_batched: step graph inputs missing or mis-sized");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // outputs is grown but not cleared, so a token put there by the prefill stays and counts
    // toward max_new_tokens.
    if (outputs.size() < n) outputs.resize(n);

    std::vector<int32_t> last(state.last_token.begin(), state.last_token.begin() + n_seq);
    std::vector<int32_t> past(state.n_past.begin(), state.n_past.begin() + n_seq);
    std::vector<uint8_t> done(n, 1);
    for (size_t i = 0; i < n; ++i) {
        // An active sequence whose prefill already picked eos_id starts done, like a padding slot,
        // so nothing is appended after its end token.
        if (state.active[i] != 0) done[i] = last[i] == eos_id ? 1 : 0;
    }

    std::vector<int32_t> ids(n), positions(n), argmax(n);
    std::vector<int64_t> slots(n);
    std::vector<ggml_fp16_t> mask(mask_values, ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (size_t i = 0; i < n; ++i) {
        if (state.active[i] != 0 && past[i] >= 0) {
            // The slots up to and including the token about to be fed are opened: with past 3 and
            // 8 slots, slots 0 to 3 read 0 and 4 to 7 stay at minus infinity.
            std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i * max_n_kv),
                        std::min(past[i], max_n_kv - 1) + 1, open);
        }
    }

    const int64_t start = ggml_time_us();
    int32_t steps = 0;
    for (;;) {
        if (session != nullptr && session->poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        for (size_t i = 0; i < n; ++i) {
            // Padding slots feed the end token, a valid id, and every slot
            // writes a row inside the cache, even after its sequence ended.
            ids[i] = state.active[i] != 0 ? last[i] : eos_id;
            // A finished sequence feeds the same token at the same position again until the batch
            // ends. If the cache filled up, past equals max_n_kv and the clamp sends its write to
            // the last slot.
            positions[i] = past[i];
            slots[i] = std::clamp<int64_t>(past[i], 0, max_n_kv - 1);
        }
        ggml_backend_tensor_set(step.input_ids, ids.data(), 0, n * sizeof(int32_t));
        ggml_backend_tensor_set(step.positions, positions.data(), 0, n * sizeof(int32_t));
        ggml_backend_tensor_set(step.kv_idx, slots.data(), 0, n * sizeof(int64_t));
        ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (compute_step_graph(session, sched, step.graph) != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "causal_lm generate_batched: step graph compute failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_get(step.argmax, argmax.data(), 0, n * sizeof(int32_t));
        ++steps;

        bool any = false;
        for (size_t i = 0; i < n; ++i) {
            if (state.active[i] == 0 || done[i] != 0) continue;
            const int32_t t = argmax[i];
            last[i] = t;
            outputs[i].push_back(t);
            const int32_t p = ++past[i];
            // Opens the slot the new token will occupy when it is fed in the next step. At p equal
            // to max_n_kv the index would fall into the following sequence's row.
            if (p < max_n_kv) mask[i * max_n_kv + static_cast<size_t>(p)] = open;
            // The token is appended before the limits are tested, so the one that reaches a limit
            // is kept. With max_new_tokens 3 and one token from the prefill, two steps run. A
            // negative limit is raised to 0, as the cast to size_t would make it huge.
            const bool goes_on = t != eos_id && p < max_n_kv &&
                                 outputs[i].size() < static_cast<size_t>(std::max(max_new_tokens, 0));
            done[i] = goes_on ? 0 : 1;
            any = any || goes_on;
        }
        if (!any) break;
    }

    if (timings != nullptr) {
        timings->n_steps = steps;
        timings->elapsed_us = ggml_time_us() - start;
    }
    if (truncated != nullptr) {
        truncated->assign(n, 0);
        // Judged by the last token, not by the limit hit: a sequence whose eos_id arrives exactly
        // at the limit is complete.
        for (size_t i = 0; i < n; ++i) (*truncated)[i] = state.active[i] != 0 && last[i] != eos_id ? 1 : 0;
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::causal_lm
