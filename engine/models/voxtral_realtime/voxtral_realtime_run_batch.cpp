// The batched Voxtral Realtime run: every clip through one batched encoder
// graph and the decoder in lock-step over a batched cache, one position per
// graph for all clips; one single run per clip when that cannot be done.
#include <algorithm>
#include <cmath>

#include "engine/core/decode/run_entry.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_decoder.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_encoder.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_run.h"
#include "ggml-backend.h"

namespace transcribe::voxtral_realtime {
namespace {

// Transcribes a batch of clips together or one at a time and, on success, leaves one BatchResult
// per clip in the session, in input order. run_batch picks the path: BatchedRun pads the clips to
// a common length, encodes them in one graph, prefills the shared prompt and lets steps() decode
// them in lock-step, while run_batch_serial calls the single run for each. A clip that fails its
// checks keeps its place in the batch and ends as an empty result, so index k means the same clip
// throughout. BatchedRun appends results at its very end, so an error return adds none.
BatchResult empty_result(int32_t status) {
    BatchResult r;
    r.status = status;
    return r;
}

// One clip's state, from its mel to its tokens. status is read when ok is false and starts as
// TRANSCRIBE_ERR_INVALID_ARG, so a clip dropped without setting it reports a bad argument. last is
// the token to feed next; next is its position, and also its cache slot and audio row.
struct Clip {
    bool ok = true;
    int32_t status = TRANSCRIBE_ERR_INVALID_ARG;
    std::vector<float> mel;
    int32_t frames = 0;
    int32_t n_audio = 0;
    std::vector<float> audio;
    int32_t last = 0;
    int32_t next = 0;
    std::vector<int32_t> tokens;
};

transcribe_status alloc(Session& s, ggml_cgraph* graph, const char* message) {
    if (sched_alloc_fresh(s.batch_sched, graph)) return TRANSCRIBE_OK;
    log_printf(kLogError, "%s", message);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

class BatchedRun {
public:
    BatchedRun(Session& s, const Model& m, int32_t n) : s_(s), m_(m), hp_(m.hparams), n_(n) {}
    transcribe_status run(const float* const* pcm, const int32_t* n_samples);

private:
    transcribe_status steps(int32_t max_n_kv, int32_t p);

    Session& s_;
    const Model& m_;
    const Hparams& hp_;
    const int32_t n_;
    std::vector<Clip> clips_;
};

transcribe_status BatchedRun::run(const float* const* pcm, const int32_t* n_samples) {
    const int32_t delay = hp_.default_delay;
    const int64_t spt = samples_per_token(hp_);
    const size_t M = static_cast<size_t>(hp_.enc_num_mel_bins), H = static_cast<size_t>(hp_.dec_hidden_size);
    clips_.assign(static_cast<size_t>(n_), Clip{});
    int64_t t0 = ggml_time_us();
    int32_t n_max = 0;
    for (int32_t i = 0; i < n_; ++i) {
        Clip& c = clips_[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || n_samples[i] <= 0) {
            c.ok = false;
            continue;
        }
        // Padded length in audio tokens: left padding, the samples rounded up to whole tokens, the
        // delay and right padding. If spt were 1000, 1001 samples would count as 2 tokens. The sum
        // must match the one in run_batch, which uses it to decide whether the clip fits the
        // batched encoder.
        const int64_t tokens = kLeftPad + (n_samples[i] + spt - 1) / spt + delay + kRightPad;
        std::vector<float> buffer(static_cast<size_t>(spt * tokens), 0.0f);
        // The buffer is zeroed, so copying at kLeftPad * spt leaves silence in front, and the rest
        // of the last token, the delay and the right padding stay silent too.
        std::copy_n(pcm[i], n_samples[i], buffer.begin() + static_cast<ptrdiff_t>(kLeftPad * spt));
        int32_t mels = 0;
        if (m_.frontend->compute(buffer.data(), buffer.size(), &c.mel, &mels, &c.frames, s_.n_threads) != 0 ||
            mels != hp_.enc_num_mel_bins) {
            c.ok = false;
            continue;
        }
        n_max = std::max(n_max, c.frames);
    }
    const int64_t frontend_us = ggml_time_us() - t0;
    // n_max counts just the clips the frontend accepted, so it is 0 when all were dropped. With no
    // clip above 4 frames, each gets an empty result with its status and the call itself succeeds.
    if (n_max <= 4) {
        for (const Clip& c : clips_) s_.batch_results.push_back(empty_result(c.status));
        return TRANSCRIBE_OK;
    }
    if (transcribe_status st = ensure_scheduler(s_, m_); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = new_compute_ctx(s_, 64); st != TRANSCRIBE_OK) return st;
    const EncoderGraph eg = build_encoder_batched(s_.batch_ctx, m_.weights, hp_, n_max, n_, s_.use_flash_enc);
    if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = alloc(
            s_, eg.graph, "voxtral_realtime run_batch: encoder graph allocation failed — out of memory.");
        st != TRANSCRIBE_OK) {
        return st;
    }
    // Zeros stand in for the missing frames of shorter clips and for the whole plane of a dropped
    // one, because each clip takes n_max frames in the graph.
    std::vector<float> planes(static_cast<size_t>(n_max) * M * static_cast<size_t>(n_), 0.0f);
    for (size_t k = 0; k < clips_.size(); ++k) {
        const Clip& c = clips_[k];
        if (!c.ok) continue;
        float* plane = planes.data() + k * static_cast<size_t>(n_max) * M;
        for (size_t f = 0; f < static_cast<size_t>(c.frames); ++f) {
            // The frontend stores all frames of band 0, then band 1, while the graph takes all
            // bands of frame 0 first. With 100 frames and 128 bands, band 2 of frame 5 is read
            // from 2 * 100 + 5 = 205 and written to 5 * 128 + 2 = 642.
            for (size_t b = 0; b < M; ++b) plane[f * M + b] = c.mel[b * static_cast<size_t>(c.frames) + f];
        }
    }
    std::vector<int32_t> pos(static_cast<size_t>(eg.t_enc));
    for (int32_t i = 0; i < eg.t_enc; ++i) pos[static_cast<size_t>(i)] = i;
    const std::vector<ggml_fp16_t> emask = sliding_mask(eg.t_enc, hp_.enc_sliding_window);
    ggml_backend_tensor_set(eg.mel_in, planes.data(), 0, planes.size() * sizeof(float));
    ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(eg.mask, emask.data(), 0, emask.size() * sizeof(ggml_fp16_t));
    t0 = ggml_time_us();
    if (s_.backends.compute(s_.batch_sched, eg.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "voxtral_realtime run_batch: encoder compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t encoder_us = ggml_time_us() - t0;
    for (size_t k = 0; k < clips_.size(); ++k) {
        Clip& c = clips_[k];
        if (!c.ok) continue;
        // Division drops a partial group: 103 encoder frames with a factor of 4 give 25 audio
        // tokens. Rows past this count come from the padding up to n_max and are not read.
        c.n_audio = std::min(encoder_frames(c.frames) / hp_.proj_downsample_factor, eg.n_audio);
        if (c.n_audio < 1) {
            c.ok = false;
            continue;
        }
        c.audio.resize(static_cast<size_t>(c.n_audio) * H);
        // Clips are spaced by the graph's n_audio and not by their own count: with 50 rows per
        // clip in the graph, clip 2 starts at row 100 even if it has just 30 rows itself.
        ggml_backend_tensor_get(eg.proj_out, c.audio.data(),
                                k * static_cast<size_t>(eg.n_audio) * H * sizeof(float),
                                c.audio.size() * sizeof(float));
    }
    // Must come before the decoder graphs, since causal_decoder takes s_.ada_scale for both the
    // prefill and the steps. One delay serves the whole batch.
    if (compute_ada_scale(s_, m_, delay) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const std::vector<int32_t> prompt = build_prompt(m_, delay);
    const int32_t p = static_cast<int32_t>(prompt.size());
    int32_t j = 0;
    for (size_t k = 0; k < clips_.size(); ++k) {
        Clip& c = clips_[k];
        if (!c.ok) continue;
        // The prefill takes audio rows 0 to p - 1 and the steps start at row p, so a clip needs at
        // least p + 1 rows. With a delay of 6 the prompt has 1 + 32 + 6 = 39 tokens, and 39 rows
        // are one too few.
        if (p >= c.n_audio) {
            c.ok = false;
            continue;
        }
        // A clip exactly at the cap is refused as well, which keeps j below the cap and so lets
        // the cache capacity stay above j.
        if (c.n_audio >= hp_.dec_max_position_embeddings) {
            log_printf(
                kLogError,
                "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's "
                "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                "transcribe_capabilities.max_audio_ms.",
                static_cast<int32_t>(k), c.n_audio, hp_.dec_max_position_embeddings);
            c.ok = false;
            c.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        j = std::max(j, c.n_audio);
    }
    if (j <= p) {
        for (const Clip& c : clips_) s_.batch_results.push_back(empty_result(c.status));
        return TRANSCRIBE_OK;
    }
    // Doubles until strictly above j: 1000 gives 1024, 1024 gives 2048. Rounding up lets batches
    // of similar length share one cache, and the position cap bounds it.
    int64_t k_len = 1024;
    while (k_len <= j) k_len *= 2;
    const int32_t capacity = hp_.dec_max_position_embeddings > 0 && hp_.dec_max_position_embeddings <= k_len
                                 ? hp_.dec_max_position_embeddings
                                 : static_cast<int32_t>(k_len);
    // Capacity exceeds j on both branches, so the steps attend over exactly j slots and not over
    // the whole cache.
    const int32_t max_n_kv = std::min(capacity, j);
    // The cache is kept between batches if it has the same number of clips and is large enough.
    // Otherwise the old one is freed before the new one is requested, so the two are not held at
    // once.
    if (s_.kv_batched.k == nullptr || s_.kv_batched.n_seq != n_ || s_.kv_batched.n_ctx < capacity) {
        causal_lm::kv_free(s_.kv_batched);
        if (!causal_lm::kv_init_batched(s_.kv_batched, m_.backends.primary, capacity, hp_.dec_n_kv_heads,
                                        hp_.dec_head_dim, hp_.dec_n_layers, n_,
                                        kv_type_for_precision(s_.kv_precision))) {
            log_printf(kLogError,
                       "voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    // A kept cache still holds the keys and values of the previous batch.
    ggml_backend_buffer_clear(s_.kv_batched.buffer, 0);

    t0 = ggml_time_us();
    if (transcribe_status st = new_compute_ctx(s_, 64); st != TRANSCRIBE_OK) return st;
    const causal_lm::BatchedPrefillGraph pg =
        causal_lm::build_prefill_graph_batched(s_.batch_ctx, causal_decoder(m_.weights, hp_, s_.ada_scale),
                                               s_.kv_batched, p, p, n_, s_.use_flash_dec, kWho);
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = alloc(
            s_, pg.graph, "voxtral_realtime run_batch: prefill graph allocation failed — out of memory.");
        st != TRANSCRIBE_OK) {
        return st;
    }
    // Each clip gets the same prompt, so one row of positions and one mask serve the batch, while
    // token ids, audio, cache slots and the index of the last prompt token are laid out per clip.
    const size_t P = static_cast<size_t>(p), B = static_cast<size_t>(n_);
    std::vector<int32_t> ids(P * B), last(B, p - 1), ppos(P);
    std::vector<float> dense(H * P * B, 0.0f);
    std::vector<int64_t> slots(P * B);
    for (size_t k = 0; k < B; ++k) {
        std::copy(prompt.begin(), prompt.end(), ids.begin() + static_cast<ptrdiff_t>(k * P));
        for (size_t r = 0; r < P; ++r) slots[k * P + r] = static_cast<int64_t>(r);
        if (clips_[k].ok) {
            std::copy_n(clips_[k].audio.begin(), P * H, dense.begin() + static_cast<ptrdiff_t>(k * P * H));
        }
    }
    for (size_t r = 0; r < P; ++r) ppos[r] = static_cast<int32_t>(r);
    std::vector<ggml_fp16_t> mask(P * P);
    causal_lm::prefill_mask(mask.data(), p, p, 0);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, ppos.data(), 0, ppos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    if (s_.backends.compute(s_.batch_sched, pg.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "voxtral_realtime run_batch: prefill compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<int32_t> first(B);
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, B * sizeof(int32_t));
    for (size_t k = 0; k < B; ++k) {
        // Set for dropped clips too, because steps() reads last and next of each clip to fill its
        // inputs.
        clips_[k].last = first[k];
        clips_[k].next = p;
        if (clips_[k].ok) clips_[k].tokens.push_back(first[k]);
    }
    if (transcribe_status st = steps(max_n_kv, p); st != TRANSCRIBE_OK) return st;
    const int64_t decoder_us = ggml_time_us() - t0;

    int32_t valid = 0;
    for (const Clip& c : clips_) valid += c.ok ? 1 : 0;
    const int64_t d = std::max(1, valid);
    for (size_t k = 0; k < B; ++k) {
        const Clip& c = clips_[k];
        if (!c.ok) {
            s_.batch_results.push_back(empty_result(c.status));
            continue;
        }
        BatchResult r;
        r.full_text = tokens_to_text(m_, c.tokens);
        r.raw_text = m_.vocab.decode(c.tokens.data(), static_cast<int32_t>(c.tokens.size()));
        r.result_valid = true;
        r.status = TRANSCRIBE_OK;
        Segment seg;
        seg.text = r.full_text;
        const int32_t rate = hp_.fe_sample_rate;
        seg.t1_ms = rate > 0 ? static_cast<int64_t>(n_samples[k]) * 1000 / rate : 0;
        r.segments.push_back(std::move(seg));
        r.frontend_us = frontend_us / d;
        r.encoder_us = encoder_us / d;
        r.decoder_us = decoder_us / d;
        s_.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
}

transcribe_status BatchedRun::steps(int32_t max_n_kv, int32_t p) {
    if (transcribe_status st = new_compute_ctx(s_, 32); st != TRANSCRIBE_OK) return st;
    const causal_lm::StepGraph g =
        causal_lm::build_step_graph_batched(s_.batch_ctx, causal_decoder(m_.weights, hp_, s_.ada_scale),
                                            s_.kv_batched, max_n_kv, n_, s_.use_flash_dec, kWho);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st =
            alloc(s_, g.graph, "voxtral_realtime run_batch: step graph allocation failed — out of memory.");
        st != TRANSCRIBE_OK) {
        return st;
    }
    const size_t B = static_cast<size_t>(n_), H = static_cast<size_t>(hp_.dec_hidden_size),
                 K = static_cast<size_t>(max_n_kv);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // Starts fully shut. A live clip opens slots 0 to p: the prompt's p slots plus slot p, which
    // the first step writes and must see. For p = 39 that is 40 slots.
    std::vector<ggml_fp16_t> mask(K * B, ggml_fp32_to_fp16(-INFINITY));
    std::vector<uint8_t> done(B);
    for (size_t k = 0; k < B; ++k) {
        const Clip& c = clips_[k];
        done[k] = !c.ok || c.last == m_.eos || c.next >= c.n_audio;
        if (c.ok) std::fill_n(mask.begin() + static_cast<ptrdiff_t>(k * K), std::min<size_t>(p + 1, K), open);
    }
    std::vector<int32_t> ids(B), pos(B), best(B);
    std::vector<int64_t> slots(B);
    std::vector<float> audio(H * B);
    while (std::find(done.begin(), done.end(), 0) != done.end()) {
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        for (size_t k = 0; k < B; ++k) {
            const Clip& c = clips_[k];
            // Finished clips stay in the graph and are fed their last token at a position that no
            // longer moves; their outputs are ignored below.
            ids[k] = c.last;
            pos[k] = c.next;
            slots[k] = c.next;
            float* row = audio.data() + k * H;
            if (c.audio.empty()) {
                std::fill_n(row, H, 0.0f);
            } else {
                // next equals n_audio once a clip has used its last row, so the index is held at
                // the final one: with 50 rows and next at 50, row 49 is fed again.
                const size_t at =
                    std::min<size_t>(static_cast<size_t>(c.next), static_cast<size_t>(c.n_audio - 1));
                std::copy_n(c.audio.begin() + static_cast<ptrdiff_t>(at * H), H, row);
            }
        }
        ggml_backend_tensor_set(g.input_id, ids.data(), 0, B * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(g.position, pos.data(), 0, B * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, B * sizeof(int64_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (s_.backends.compute(s_.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "voxtral_realtime run_batch: step compute failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_get(g.argmax, best.data(), 0, B * sizeof(int32_t));
        for (size_t k = 0; k < B; ++k) {
            Clip& c = clips_[k];
            if (done[k] != 0) continue;
            c.last = best[k];
            c.next += 1;
            if (best[k] == m_.eos) {
                done[k] = 1;
                continue;
            }
            c.tokens.push_back(best[k]);
            if (c.next < c.n_audio) {
                // Opens the slot the next step will write; without it that step could not attend
                // to its own position.
                if (static_cast<size_t>(c.next) < K) mask[k * K + static_cast<size_t>(c.next)] = open;
            } else {
                done[k] = 1;
            }
        }
    }
    return TRANSCRIBE_OK;
}

// The session's own results are reset before each clip and copied out after it, so a snapshot
// holds one clip. A failed clip leaves an empty result with its status and the loop goes on.
transcribe_status run_batch_serial(Session& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                   const transcribe_run_params* params) {
    for (int32_t i = 0; i < n; ++i) {
        if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (pcm[i] == nullptr || n_samples[i] <= 0) {
            s.batch_results.push_back(empty_result(TRANSCRIBE_ERR_INVALID_ARG));
            continue;
        }
        s.reset_results();
        s.frontend_us = s.encoder_us = s.decoder_us = 0;
        const transcribe_status st = run(&s, pcm[i], n_samples[i], params);
        s.batch_results.push_back(st == TRANSCRIBE_OK ? snapshot_batch_result(&s, st) : empty_result(st));
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
    Session* checked = batch_session<Session, Model>(session, pcm, n_samples, n);
    if (checked == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    Session& s = *checked;
    const Model& m = model_of(s);
    if (!s.use_flash_dec || debug::dump_enabled() || n == 1)
        return run_batch_serial(s, pcm, n_samples, n, params);
    // The batched encoder holds a dense mask over the longest clip: clips the
    // streaming cache cannot hold go one by one through the chunked encoder.
    const Hparams& hp = m.hparams;
    const int64_t spt = samples_per_token(hp);
    for (int32_t i = 0; i < n; ++i) {
        if (pcm[i] == nullptr || n_samples[i] <= 0) continue;
        const int64_t tokens = kLeftPad + (n_samples[i] + spt - 1) / spt + hp.default_delay + kRightPad;
        // One clip over the limit sends the whole batch down the serial path. With a factor of 4,
        // 251 tokens need 1004 slots.
        if (tokens * hp.proj_downsample_factor > kEncoderCacheSlots) {
            return run_batch_serial(s, pcm, n_samples, n, params);
        }
    }
    return BatchedRun(s, m, n).run(pcm, n_samples);
}

}  // namespace transcribe::voxtral_realtime
