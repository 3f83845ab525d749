/*
 * Transcribes whole utterances, alone or in batches, and supplies the encoder, adapter, cache and
 * decoding steps this takes. Samples are padded to whole frames, encoded, given positions by the
 * adapter, turned into cross keys and values in the session's cache, and decoded greedily until an
 * end token or a budget. A batch encodes its rows one after another and decodes them together. The
 * graphs built here share the session's compute context and scheduler, so intermediate results
 * travel between them as host vectors. For a single utterance the cache must be sized first, then
 * filled, then decoded.
 */
#include "engine/models/moonshine_streaming/moonshine_streaming_run.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <string>

#include "engine/core/decode/batch.h"
#include "engine/core/decode/greedy.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/moonshine/moonshine_run.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_graphs.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_model.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::moonshine_streaming {
namespace {

using moonshine::empty_result;
using moonshine::fill_text;

// Upper bound on decoder positions per row in a batch. A single utterance is not held to it, so a
// model with more positions may cut a batched row earlier than the same audio run alone.
constexpr int32_t kBatchCapLimit = 2048;

ggml_status compute(MoonshineStreamingSession& s, ggml_cgraph* graph) {
    return s.backends.compute(s.batch_sched, graph);
}

// Graph inputs have no backend memory until this succeeds, so every tensor write below comes after
// it.
bool allocate(MoonshineStreamingSession& s, ggml_cgraph* graph) {
    return sched_alloc_fresh(s.batch_sched, graph);
}

// Builds two names per block: for prefix "enc", stage "encoder" and i = 3 they are
// "enc.block.3.out" and "encoder.block3.out". The number of blocks is passed to the selection too,
// not just the index.
void dump_selected_blocks(const char* prefix, const char* stage, const std::vector<ggml_tensor*>& outs) {
    const auto n = static_cast<int32_t>(outs.size());
    char name[64], label[64];
    for (int32_t i = 0; i < n; ++i) {
        if (!dump_block_selected(i, n)) continue;
        std::snprintf(name, sizeof name, "%s.block.%d.out", prefix, i);
        std::snprintf(label, sizeof label, "%s.block%d.out", stage, i);
        debug::dump_optional(name, outs[static_cast<size_t>(i)], label);
    }
}

// One decoder position over the first T frames of the session's cross cache
// (a stream's cache may hold room for more); next receives the greedy token.
transcribe_status decode_token(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T,
                               int32_t& n_past, int32_t token, bool first, const char* dump_name,
                               int32_t& next) {
    // The view m.dec stands in for a moonshine model here. T is passed apart from the cache, since
    // the cache's own length may be larger than the number of valid frames.
    return moonshine::decode_position(
        s, m.dec.w, m.dec.hp, s.kv, T, s.flash_decoder,
        [](const std::vector<ggml_tensor*>& outs) { dump_selected_blocks("dec", "decoder", outs); },
        "moonshine_streaming decode", n_past, token, first, dump_name, next);
}

// Samples padded with zeros to a whole number of frame_len.
bool padded_copy(const float* samples, int32_t n, int32_t frame_len, std::vector<float>& out) {
    // Rounds up to a multiple of frame_len: with frame_len 80, 161 samples give (161 + 79) / 80 =
    // 3 frames, so 240 samples. The sum is taken in 64 bits because n near INT32_MAX would
    // overflow an int32_t.
    const int64_t total = (int64_t{n} + frame_len - 1) / frame_len * frame_len;
    // The padded length is later passed on as an int32_t, so a larger total is refused before
    // anything is allocated.
    if (total > INT32_MAX) return false;
    // The whole buffer is zeroed first, so the part after the n copied samples stays silent.
    out.assign(static_cast<size_t>(total), 0.0f);
    std::copy(samples, samples + n, out.begin());
    return true;
}

// Fills the cross cache from the adapted frames of one utterance.
transcribe_status fill_cross(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                             const std::vector<float>& adapted, int32_t T) {
    // Needs a cache already allocated for at least T frames; run gets one from ensure_kv_cache
    // just before. The time spent here counts as decoder time.
    const int64_t start = ggml_time_us();
    if (!s.reuse_batch_ctx(4)) {
        log_printf(
            kLogError,
            "moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (!s.ensure_scheduler(m.backends, "moonshine_streaming")) return TRANSCRIBE_ERR_GGUF_LOAD;
    const MoonshineStreamingCrossKvGraph g = build_cross_kv_graph(s.batch_ctx, m.dec, s.kv, T);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!allocate(s, g.graph)) {
        log_printf(kLogError,
                   "moonshine_streaming decode: cross_kv graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The byte count comes from adapted, which run_adapter sized as dec_d_model × T. T must
    // therefore be the same value the graph was built with.
    ggml_backend_tensor_set(g.encoder_in, adapted.data(), 0, adapted.size() * sizeof(float));
    if (compute(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "moonshine_streaming decode: cross_kv compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Set only once the compute has succeeded. decode_transcript refuses to start without it, so a
    // failed fill cannot be decoded as if it held this utterance.
    s.kv.cross_ready = true;
    s.decoder_us += ggml_time_us() - start;
    return TRANSCRIBE_OK;
}

// Encoder and adapter of one utterance, padded to whole frames.
transcribe_status encode_utterance(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                   const float* samples, int32_t n, bool dump, std::vector<float>& adapted,
                                   int32_t& T) {
    // The adapter has a positional row for each encoder frame: longer audio
    // is refused before an encoder graph is sized from it.
    const MoonshineStreamingHParams& hp = m.hparams;
    // The same rounding as padded_copy, done ahead of any allocation. With frame_len 80, 1000
    // samples become 1040, which is 13 frames; the two halvings give 7 and then 4 encoder frames.
    const int64_t padded =
        hp.frame_len > 0 ? (int64_t{n} + hp.frame_len - 1) / hp.frame_len * hp.frame_len : 0;
    const int64_t n_frames = encoder_frames(hp, padded);
    // A count equal to the table size still fits, because positions run from 0 to n_frames − 1.
    if (n_frames > hp.max_position_embeddings) {
        log_printf(kLogError,
                   "moonshine_streaming adapter: frames 0 to %lld lie beyond the %d positional embeddings",
                   static_cast<long long>(n_frames - 1), hp.max_position_embeddings);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    std::vector<float> buf;
    if (!padded_copy(samples, n, m.hparams.frame_len, buf)) return TRANSCRIBE_ERR_INVALID_ARG;
    std::vector<float> frames;
    T = 0;
    transcribe_status st = encode_window(s, m, buf.data(), static_cast<int32_t>(buf.size()), dump, frames, T);
    if (st != TRANSCRIBE_OK) return st;
    if (T <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    // An utterance starts at position 0, so its frames take the rows 0 to T − 1.
    return run_adapter(s, m, frames.data(), T, 0, dump, adapted);
}

}  // namespace

// The token limit grows with the audio length but stays within cap. For T = 100 and frame_len 80
// it is 8000 × 13 / 8000 + 24 = 37; with cap 30 the result is 30. A cap below 1 sets no limit, so
// the 37 stands. If frame_len is below 1 no length can be worked out, and cap is returned
// unchanged.
int32_t token_budget(int32_t T, int32_t frame_len, int32_t cap) {
    if (frame_len < 1) return cap;
    const int64_t budget = int64_t{T} * frame_len * 13 / 8000 + 24;
    if (budget < 1 || (cap >= 1 && budget >= cap)) return cap;
    return static_cast<int32_t>(std::min<int64_t>(budget, INT32_MAX));
}

// A model with 4096 positions gets 2048 per batched row, one with 1024 keeps 1024.
int32_t batched_cap(int32_t cap) {
    return std::min(cap, kBatchCapLimit);
}

// Picks the largest power of two that fits in cap2, but no more than 64. For cap2 = 50 the loop
// goes 1, 2, 4, 8, 16, 32 and stops, as 64 would exceed 50. A cap2 of zero or less gives 0.
int32_t batched_first_window(int32_t cap2) {
    if (cap2 >= 64) return 64;
    int32_t window = cap2 > 0 ? 1 : 0;
    while (window > 0 && window * 2 <= cap2) window *= 2;
    return window;
}

transcribe_status encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                const float* samples, int32_t n_samples, bool dump,
                                std::vector<float>& frames, int32_t& T) {
    const MoonshineStreamingHParams& hp = m.hparams;
    // Padding is the caller's job: a length that is not a whole number of frames is an error here
    // and is not rounded. On this and every other failure, frames and T keep the values they came
    // in with.
    if (n_samples <= 0 || hp.frame_len <= 0 || n_samples % hp.frame_len != 0) {
        log_printf(kLogError, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)",
                   n_samples, hp.frame_len);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const int64_t start = ggml_time_us();
    if (!s.reuse_batch_ctx(16)) {
        log_printf(kLogError,
                   "moonshine_streaming encode_window: compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const MoonshineStreamingEncoderGraph g =
        build_encoder_graph(s.batch_ctx, m.weights, hp, n_samples, s.flash_encoder);
    if (g.audio_in == nullptr || g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!s.ensure_scheduler(m.backends, "moonshine_streaming")) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!allocate(s, g.graph)) {
        log_printf(kLogError,
                   "moonshine_streaming encode_window: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.audio_in, samples, 0, sizeof(float) * static_cast<size_t>(n_samples));
    // One T × T buffer serves all layers. Each pass overwrites it, which is fine because
    // ggml_backend_tensor_set has already been given the previous layer's values to upload.
    std::vector<float> mask(static_cast<size_t>(g.T) * static_cast<size_t>(g.T));
    for (size_t i = 0; i < g.layer_masks.size(); ++i) {
        // The windows lie flat as (left, right) pairs, so layer 2 reads entries 4 and 5. The list
        // must hold two entries for each layer mask of the graph.
        build_window_mask(g.T, hp.sliding_windows[2 * i], hp.sliding_windows[2 * i + 1], mask.data());
        ggml_backend_tensor_set(g.layer_masks[i], mask.data(), 0, mask.size() * sizeof(float));
    }
    set_backend_n_threads(s.batch_sched, s.backends.n_threads);
    if (compute(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "moonshine_streaming encode_window: encoder compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The dumped tensors belong to this graph, so they are read now, before another graph takes
    // over the shared context.
    if (dump) {
        debug::dump_optional("enc.audio.in", g.audio_tap, "encoder.audio.in");
        debug::dump_optional("enc.embedder.cmvn.out", g.cmvn_out, "encoder.embedder.cmvn");
        debug::dump_optional("enc.embedder.comp.out", g.comp_out, "encoder.embedder.comp");
        debug::dump_optional("enc.embedder.linear.out", g.linear_out, "encoder.embedder.linear");
        debug::dump_optional("enc.embedder.conv1.out", g.conv1_out, "encoder.embedder.conv1");
        debug::dump_optional("enc.embedder.conv2.out", g.conv2_out, "encoder.embedder.conv2");
        dump_selected_blocks("enc", "encoder", g.block_outs);
        debug::dump_optional("enc.final", g.final, "encoder.final");
    }
    T = g.T;
    // One row of enc_d_model floats per encoder frame. The copy to host memory is what lets the
    // adapter build its own graph in the same context.
    frames.resize(static_cast<size_t>(hp.enc_d_model) * static_cast<size_t>(T));
    ggml_backend_tensor_get(g.out, frames.data(), 0, frames.size() * sizeof(float));
    // Added rather than assigned, so several windows sum up. A window that fails adds nothing.
    s.encoder_us += ggml_time_us() - start;
    return TRANSCRIBE_OK;
}

transcribe_status run_adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                              const float* frames, int32_t T, int32_t first, bool dump,
                              std::vector<float>& adapted) {
    const MoonshineStreamingHParams& hp = m.hparams;
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (T < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    // The positional table has one row per position; reading past it would
    // stop the process inside ggml. Audio that reaches past it is too long.
    if (first < 0) return TRANSCRIBE_ERR_INVALID_ARG;
    // The last position used is first + T − 1. With 4096 rows, first = 4090 and T = 6 just fits,
    // while T = 7 is refused. The 64-bit sum keeps a large first from wrapping past the check.
    if (int64_t{first} + T > hp.max_position_embeddings) {
        log_printf(kLogError,
                   "moonshine_streaming adapter: frames %d to %lld lie beyond the %d positional embeddings",
                   first, static_cast<long long>(int64_t{first} + T - 1), hp.max_position_embeddings);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    const int64_t start = ggml_time_us();
    if (!s.ensure_scheduler(m.backends, "moonshine_streaming")) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!s.reuse_batch_ctx(4)) {
        log_printf(kLogError,
                   "moonshine_streaming adapter: compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const MoonshineStreamingAdapterGraph g = build_adapter_graph(s.batch_ctx, m.weights, hp, T);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!allocate(s, g.graph)) {
        log_printf(kLogError, "moonshine_streaming adapter: graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The caller's array must hold enc_d_model × T floats; its length is not passed and cannot be
    // checked here.
    ggml_backend_tensor_set(g.encoder_in, frames, 0,
                            sizeof(float) * static_cast<size_t>(hp.enc_d_model) * static_cast<size_t>(T));
    // Positions are absolute: first = 12 and T = 3 give 12, 13, 14. Audio adapted in several
    // pieces thus gets the same positions as in one piece, provided each call passes the right
    // first.
    std::vector<int32_t> pos(static_cast<size_t>(T));
    std::iota(pos.begin(), pos.end(), first);
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (compute(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "moonshine_streaming adapter: compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (dump) {
        debug::dump_optional("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
        debug::dump_optional("adapter.out", g.out, "adapter.out");
    }
    // The output is sized by the decoder's width, which may differ from the encoder width used for
    // the input.
    adapted.resize(static_cast<size_t>(hp.dec_d_model) * static_cast<size_t>(T));
    ggml_backend_tensor_get(g.out, adapted.data(), 0, adapted.size() * sizeof(float));
    s.decoder_us += ggml_time_us() - start;
    return TRANSCRIBE_OK;
}

namespace {

transcribe_status new_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                               int32_t t_enc) {
    moonshine::MoonshineKvCache& kv = s.kv;
    // The old cache goes before the new one is allocated, so the two never occupy memory together.
    // If the allocation then fails, the old contents are already lost.
    moonshine::kv_cache_free(kv);
    const MoonshineStreamingHParams& hp = m.hparams;
    const int32_t cap = hp.max_position_embeddings;
    // The self-attention side gets one slot per decoder position, or 512 if the model states no
    // positive number. t_enc sets the length of the cross side.
    if (!moonshine::kv_cache_init(kv, m.backends.primary, cap > 0 ? cap : 512, t_enc, hp.dec_d_model,
                                  hp.dec_n_layers, moonshine::kv_type_for(s.kv_precision),
                                  "moonshine_streaming")) {
        log_printf(kLogError, "moonshine_streaming: KV cache allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Makes room for T cross frames in a stream's cache. Unlike ensure_kv_cache it keeps any single
// cache that is long enough, so the frames uploaded earlier remain usable.
transcribe_status grow_stream_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                    int32_t T) {
    moonshine::MoonshineKvCache& kv = s.kv;
    // Every decode of a stream starts again at position 0. cross_ready is cleared even if the
    // buffer stays, so it has to be set again before decode_transcript will run.
    kv.n_past = kv.n_past_spare = 0;
    kv.cross_ready = false;
    if (kv.buffer != nullptr && kv.n_batch == 1 && kv.t_enc >= T) return TRANSCRIBE_OK;
    // Reached only when the buffer is replaced: the new one holds no frames, so all of them must
    // be uploaded again.
    s.stream.frames_in_cache = 0;
    // Starting with no cache, T = 10 gives 64 frames. T = 65 then doubles that to 128, and T = 300
    // gives 300, since twice 128 is too small. A batch's cache does not count towards the
    // doubling.
    const int64_t doubled = kv.buffer != nullptr && kv.n_batch == 1 ? 2 * int64_t{kv.t_enc} : 0;
    const auto t_enc =
        static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>({doubled, T, 64}), INT32_MAX));
    return new_kv_cache(s, m, t_enc);
}

transcribe_status ensure_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T) {
    moonshine::MoonshineKvCache& kv = s.kv;
    // Cleared even when the buffer is kept, because the utterance about to be run overwrites the
    // cross frames a stream may have left there.
    s.stream.frames_in_cache = 0;
    // A batch's cache has its own row layout and capacity: only a single
    // cache of the same cross length is kept.
    if (kv.buffer != nullptr && kv.t_enc == T && kv.n_batch == 1) {
        kv.n_past = kv.n_past_spare = 0;
        kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    return new_kv_cache(s, m, T);
}

// Decodes from the filled cross cache and appends tokens and one segment to the session, so
// earlier results must be cleared by the caller. Reaching the budget is not an error here: it sets
// s.truncated and still returns OK with the text so far.
transcribe_status decode_transcript(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T,
                                    bool dump) {
    const MoonshineStreamingHParams& hp = m.hparams;
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (!s.kv.cross_ready) return TRANSCRIBE_ERR_INVALID_ARG;
    if (!s.ensure_scheduler(m.backends, "moonshine_streaming")) return TRANSCRIBE_ERR_GGUF_LOAD;
    const int64_t start = ggml_time_us();
    const int32_t cap = hp.max_position_embeddings;
    const int32_t budget = token_budget(T, hp.frame_len, cap);

    GreedyTokens tokens(hp.eos_token_id);
    int32_t n_past = 0;
    int32_t next = -1;
    // The start token is only fed in and never becomes part of the transcript. Its prediction is
    // the first candidate token.
    transcribe_status st = decode_token(s, m, T, n_past, hp.decoder_start_token_id, dump, nullptr, next);
    if (st != TRANSCRIBE_OK) return st;
    // take comes first in the condition, so the token predicted by the last allowed step is still
    // recorded, or recognised as the end, before the budget stops the loop. With a budget of 37
    // that is at most 37 tokens, one for each position decoded.
    while (tokens.take(next) && n_past < budget) {
        if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        const char* dump_name = dump && n_past == 20 ? "dec.logits_raw.gen20" : nullptr;
        st = decode_token(s, m, T, n_past, tokens.last(), false, dump_name, next);
        if (st != TRANSCRIBE_OK) return st;
    }
    const std::vector<int32_t>& ids = tokens.ids();
    // An end token arriving on the very last step counts as a proper end. The warning names the
    // position cap only if the budget was limited by it, that is, if budget equals a cap of at
    // least 1.
    if (!tokens.ended()) {
        s.truncated = true;
        log_printf(
            kLogWarn,
            "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before "
            "end-of-stream; the transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
            static_cast<int32_t>(ids.size()), cap < 1 || budget < cap ? "generation budget" : "position cap",
            budget);
    }
    s.decoder_us += ggml_time_us() - start;
    // If the model ends at once there are no ids: no token or segment is added and result_valid is
    // left alone, yet the call succeeds.
    if (!ids.empty()) {
        fill_text(m.vocab, ids, s.raw_text, s.full_text);
        for (int32_t id : ids) {
            Token t;
            t.id = id;
            // Each token's text is decoded on its own, while the segment below takes the text made
            // from all ids together.
            t.text = m.vocab.decode(&id, 1);
            s.tokens.push_back(std::move(t));
        }
        Segment seg;
        seg.text = s.full_text;
        seg.n_tokens = static_cast<int32_t>(ids.size());
        s.segments.push_back(std::move(seg));
        s.timestamp_kind = 0;
        s.result_valid = true;
    }
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
    if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    MoonshineStreamingModel* m = moonshine::usable_model<MoonshineStreamingModel>(session);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto& s = *static_cast<MoonshineStreamingSession*>(session);
    s.reset_results();
    s.truncated = false;
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    const bool dump = debug::dump_enabled();
    // The steps below add to these counters, so they start from zero for each run.
    s.frontend_us = s.encoder_us = s.decoder_us = 0;

    std::vector<float> adapted;
    int32_t T = 0;
    transcribe_status st = encode_utterance(s, *m, samples, n_samples, dump, adapted, T);
    if (st != TRANSCRIBE_OK) return st;
    // The cache can be sized only now, since T is known only after encoding.
    st = ensure_kv_cache(s, *m, T);
    if (st != TRANSCRIBE_OK) return st;
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    st = fill_cross(s, *m, adapted, T);
    if (st != TRANSCRIBE_OK) return st;
    st = decode_transcript(s, *m, T, dump);
    if (st != TRANSCRIBE_OK) return st;
    // On truncation the partial transcript is already stored in the session and can be read
    // despite the error status.
    return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

// Per-row failures end up in batch_results, while the return value reports only what stops the
// whole batch, such as an abort or a failed cache.
transcribe_status run_batch_batched(MoonshineStreamingSession& s, const float* const* samples,
                                    const int32_t* counts, int32_t n) {
    const MoonshineStreamingModel& m = *static_cast<const MoonshineStreamingModel*>(s.model);
    const MoonshineStreamingHParams& hp = m.hparams;
    debug::dump_enabled();

    const auto rows = static_cast<size_t>(n);
    std::vector<std::vector<float>> adapted(rows);
    std::vector<int32_t> frames(rows, 0);
    std::vector<uint8_t> encoded(rows, 0);
    int32_t t_max = 0;
    const int64_t encode_start = ggml_time_us();
    for (size_t i = 0; i < rows; ++i) {
        if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (samples[i] == nullptr || counts[i] < 1) continue;
        int32_t T = 0;
        // A row that is null, empty or fails to encode is passed over: it keeps encoded = 0 and
        // zero frames, and its index stays in place so the results still line up with the input.
        if (encode_utterance(s, m, samples[i], counts[i], false, adapted[i], T) != TRANSCRIBE_OK) continue;
        frames[i] = T;
        encoded[i] = 1;
        // The longest row sets the cross length for all. Rows of 40 and 75 frames share a cache of
        // 75, and frames tells the decoder how much of each row is real.
        t_max = std::max(t_max, T);
    }
    const int64_t encode_end = ggml_time_us();
    // With no encoded row there is nothing to decode. Each row gets its own error result, and the
    // call itself returns OK.
    if (t_max < 1) {
        for (size_t i = 0; i < rows; ++i) s.batch_results.push_back(empty_result(TRANSCRIBE_ERR_INVALID_ARG));
        return TRANSCRIBE_OK;
    }

    const int32_t cap2 = batched_cap(hp.max_position_embeddings);
    // The rows counted are all n, including those that failed to encode, so cache rows and input
    // rows share one index. This takes over the session's single cache.
    transcribe_status st =
        moonshine::prepare_batched_cache(s.kv, m.backends.primary, m.dec.hp, cap2, t_max, n,
                                         moonshine::kv_type_for(s.kv_precision), "moonshine_streaming");
    if (st != TRANSCRIBE_OK) return st;

    const int64_t decode_start = ggml_time_us();
    const int32_t window = batched_first_window(cap2);
    // Starts at the first window, so the log line below has a value even if the decoder leaves it
    // untouched.
    int32_t last_window = window;
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> truncated;
    st = moonshine::decode_rows_batched(s, m.backends, m.dec.w, m.dec.hp, s.kv, adapted, frames, encoded,
                                        t_max, window, cap2, "moonshine_streaming", tokens, truncated,
                                        &last_window);
    if (st != TRANSCRIBE_OK) return st;
    const int64_t end = ggml_time_us();

    moonshine::append_batch_results(s, m.vocab, encoded, tokens, truncated, cap2, encode_end - encode_start,
                                    end - decode_start);
    if (env_flag(env::kPerfDebug)) {
        log_printf(
            kLogDebug,
            "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms "
            "(serial x%d)  decode=%.1fms (batched)",
            n, t_max, last_window, cap2, static_cast<double>(encode_end - encode_start) / 1000.0, n,
            static_cast<double>(end - decode_start) / 1000.0);
    }
    return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* counts,
                            int32_t n, const transcribe_run_params* /*params*/) {
    // Passes both the single-utterance run and the batched routine, so the shared helper has
    // either way of serving the rows at hand.
    return moonshine::run_batch_of<MoonshineStreamingModel>(session, samples, counts, n, run,
                                                            run_batch_batched);
}

}  // namespace transcribe::moonshine_streaming
