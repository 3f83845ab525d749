/*
 * Turns audio samples into text, one utterance at a time or as a batch. A single run encodes,
 * fills the cross-attention cache from the encoder output, decodes the start token, and then picks
 * tokens greedily until the end token or the position cap. A batch encodes its utterances one
 * after another, pads them to the longest, and decodes the rows together. The graphs are built in
 * the session's one compute context and run on its one scheduler, so results must be read back
 * before the next graph is set up.
 */
#include "engine/models/moonshine/moonshine_run.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "engine/core/decode/batch.h"
#include "engine/core/decode/greedy.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/moonshine/moonshine_graphs.h"
#include "engine/models/moonshine/moonshine_model.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::moonshine {
namespace {

ggml_status compute(MoonshineSession& s, ggml_cgraph* graph) {
    return s.backends.compute(s.batch_sched, graph);
}

// Encodes one utterance into out (d × T frame-major). Messages differ between
// the single run and the batched path, which reports less.
transcribe_status encode(MoonshineSession& s, const MoonshineModel& m, const float* samples, int32_t n,
                         bool batched, bool dump, std::vector<float>& out, int32_t& t_enc,
                         int64_t* compute_us) {
    const MoonshineHParams& hp = m.hparams;
    if (!s.reuse_batch_ctx(8)) {
        log_printf(kLogError,
                   batched ? "moonshine encode: compute context allocation failed — out of memory."
                           : "moonshine run: compute context allocation failed (encoder) — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const MoonshineEncoderGraph g = build_encoder_graph(s.batch_ctx, m.weights, hp, n, s.flash_encoder);
    // A graph without a single output frame is refused here, so the position list below is never
    // empty.
    if (g.audio_in == nullptr || g.out == nullptr || g.graph == nullptr || g.t_enc < 1)
        return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!s.ensure_scheduler(m.backends, batched ? "moonshine encode" : "moonshine run"))
        return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) {
        log_printf(kLogError, batched ? "moonshine encode: encoder graph allocation failed — out of memory."
                                      : "moonshine run: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Inputs can be written only after the scheduler has allocated the graph; until then these
    // tensors have no storage.
    ggml_backend_tensor_set(g.audio_in, samples, 0, sizeof(float) * static_cast<size_t>(n));
    std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
    // Positions count the encoder frames from zero: with t_enc = 3 the list is 0, 1, 2.
    std::iota(pos.begin(), pos.end(), 0);
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    set_backend_n_threads(s.batch_sched, s.backends.n_threads);
    // The clock starts after the uploads, so the reported time is the graph's compute alone,
    // without building or allocation.
    const int64_t t0 = ggml_time_us();
    if (compute(s, g.graph) != GGML_STATUS_SUCCESS) {
        if (!batched) log_printf(kLogError, "moonshine run: encoder compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (compute_us != nullptr) *compute_us = ggml_time_us() - t0;
    // The taps are read now because their memory belongs to this graph's allocation, which the
    // next graph replaces.
    if (dump) {
        debug::dump_optional("enc.audio.in", g.audio_in, "encoder.audio.in");
        debug::dump_optional("enc.conv1.out", g.conv1_out, "encoder.conv1");
        debug::dump_optional("enc.groupnorm.out", g.groupnorm_out, "encoder.groupnorm");
        debug::dump_optional("enc.conv2.out", g.conv2_out, "encoder.conv2");
        debug::dump_optional("enc.conv3.out", g.conv3_out, "encoder.conv3");
        debug::dump_block_outputs("enc", "encoder", g.block_outs);
        debug::dump_optional("enc.final", g.final, "encoder.final");
    }
    // Both outputs are written only once the compute has succeeded, so a failed call leaves the
    // caller's values alone. The size is width times frames: a width of 4 and 3 frames give 12
    // floats, the first 4 being frame 0.
    t_enc = g.t_enc;
    out.resize(static_cast<size_t>(hp.enc_d_model) * static_cast<size_t>(t_enc));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// The state of one single run's decoding.
class SingleRun {
public:
    SingleRun(MoonshineSession& s, const MoonshineModel& m)
        : s_(s), m_(m), hp_(m.hparams), tokens_(m.hparams.eos_token_id) {}

    transcribe_status run(const float* samples, int32_t n, DecodePath path);

private:
    transcribe_status prepare_cache(int32_t cap);
    transcribe_status fill_cross();
    transcribe_status decode_token(int32_t& n_past, int32_t token, bool first, const char* dump_name,
                                   int32_t& next);
    transcribe_status decode_per_token(int32_t cap);
    transcribe_status decode_step_graph(int32_t cap);

    MoonshineSession& s_;
    const MoonshineModel& m_;
    const MoonshineHParams& hp_;
    GreedyTokens tokens_;
    // Number of positions decoded so far, and so also the position of the next token to feed. It
    // is 1 once the start token has gone through.
    int32_t n_past_ = 0;
};

transcribe_status SingleRun::prepare_cache(int32_t cap) {
    MoonshineKvCache& kv = s_.kv;
    if (kv.buffer != nullptr && kv.t_enc != s_.t_enc) kv_cache_free(kv);
    if (kv.buffer != nullptr) {
        kv.n_past = kv.n_past_spare = 0;
        kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    // A cap of zero or less still gets 512 positions, so that the start token, which is decoded
    // whatever the cap, has a place in the cache.
    if (!kv_cache_init(kv, m_.backends.primary, cap > 0 ? cap : 512, s_.t_enc, hp_.dec_d_model,
                       hp_.dec_n_layers, kv_type_for(s_.kv_precision))) {
        log_printf(kLogError, "moonshine run: KV cache allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

// Computes the cross-attention keys and values once per utterance, so that the decoder passes read
// them from the cache instead of projecting the encoder output again. It needs encoder_out and
// t_enc from the same encode call, and a cache made ready by prepare_cache.
transcribe_status SingleRun::fill_cross() {
    if (!s_.reuse_batch_ctx(4)) {
        log_printf(kLogError, "moonshine run: compute context allocation failed (cross_kv) — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const MoonshineCrossKvGraph g = build_cross_kv_graph(s_.batch_ctx, m_.weights, hp_, s_.kv, s_.t_enc);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // No scheduler is created here: encode has already done so earlier in the same run.
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, "moonshine run: cross_kv graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.encoder_out, s_.encoder_out.data(), 0, s_.encoder_out.size() * sizeof(float));
    if (compute(s_, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "moonshine run: cross_kv compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Set only after a successful compute, so a failure never marks a half-filled cache as ready.
    s_.kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

transcribe_status SingleRun::decode_token(int32_t& n_past, int32_t token, bool first, const char* dump_name,
                                          int32_t& next) {
    return decode_position(
        s_, m_.weights, hp_, s_.kv, s_.t_enc, s_.flash_decoder,
        [](const std::vector<ggml_tensor*>& outs) { debug::dump_block_outputs("dec", "decoder", outs); },
        "moonshine run", n_past, token, first, dump_name, next);
}

// Builds a new graph for each token, which costs more per step but lets single passes be dumped.
// The start token has used position 0, so with a cap of 4 the loop runs at positions 1, 2 and 3,
// four passes in all.
transcribe_status SingleRun::decode_per_token(int32_t cap) {
    while (!tokens_.ended() && n_past_ < cap) {
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        int32_t next = 0;
        // decode_position advances n_past_ through the reference, so the loop must not add to it.
        // Only the pass at position 20 is given a dump name.
        const transcribe_status st = decode_token(n_past_, tokens_.last(), false,
                                                  n_past_ == 20 ? "dec.logits_raw.gen20" : nullptr, next);
        if (st != TRANSCRIBE_OK) return st;
        tokens_.take(next);
    }
    return TRANSCRIBE_OK;
}

// Builds one graph with a fixed window of max_n_kv positions and runs it again for each token,
// saving the rebuild and allocation that decode_per_token pays. Nothing else may use the compute
// context or the scheduler while the loop runs, as the stepper keeps pointers into this graph.
transcribe_status SingleRun::decode_step_graph(int32_t cap) {
    const int32_t max_n_kv = step_graph_capacity(cap, s_.kv.n_ctx);
    if (!s_.reuse_batch_ctx(8)) {
        log_printf(kLogError, "moonshine run: compute context allocation failed (step) — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const MoonshineStepGraph g =
        build_step_graph(s_.batch_ctx, m_.weights, hp_, s_.kv, max_n_kv, s_.t_enc, s_.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) {
        log_printf(kLogError, "moonshine run: build_step_graph failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, "moonshine run: step graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // n_past_ is 1 at this point, because run has already decoded the start token with a graph of
    // its own.
    GreedyStepGraph stepper(s_, s_.batch_sched, {g.token_id, g.pos_id, g.kv_idx, g.mask, g.argmax, g.graph},
                            max_n_kv, n_past_);
    while (!tokens_.ended() && n_past_ < cap) {
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        // The window cannot grow here, so decoding stops before a position would fall outside it.
        // This is no error: run sees that no end token came and reports the output as truncated.
        if (n_past_ >= max_n_kv) {
            log_printf(kLogInfo, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, n_past_);
            break;
        }
        int32_t next = 0;
        if (stepper.step(tokens_.last(), n_past_, next) != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "moonshine run: step compute failed (n_past=%d)", n_past_);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // Unlike decode_position, the stepper leaves the counting to this loop. The cache's
        // counters are kept equal to n_past_ after each successful step.
        n_past_ += 1;
        s_.kv.n_past = s_.kv.n_past_spare = n_past_;
        tokens_.take(next);
    }
    return TRANSCRIBE_OK;
}

transcribe_status SingleRun::run(const float* samples, int32_t n, DecodePath path) {
    // Polled before the reset, so a run aborted at this point leaves the previous results in
    // place.
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    const bool dump = debug::dump_enabled();
    s_.reset_results();
    s_.truncated = false;
    s_.frontend_us = s_.encoder_us = s_.decoder_us = 0;
    const int64_t start = ggml_time_us();

    int32_t t_enc = 0;
    // No compute time is asked for, since encoder_us below is measured over a wider span:
    // encoding, cache preparation and the cross-attention fill.
    transcribe_status st = encode(s_, m_, samples, n, false, dump, s_.encoder_out, t_enc, nullptr);
    if (st != TRANSCRIBE_OK) return st;
    s_.t_enc = t_enc;

    const int32_t cap = hp_.max_position_embeddings;
    st = prepare_cache(cap);
    if (st != TRANSCRIBE_OK) return st;
    st = fill_cross();
    if (st != TRANSCRIBE_OK) return st;
    s_.encoder_us = ggml_time_us() - start;
    const int64_t decode_start = ggml_time_us();

    int32_t first = 0;
    // Both decode paths start from this pass. It feeds the start token at position 0, moves
    // n_past_ to 1 and yields the first token of the transcript, or the end token at once.
    st = decode_token(n_past_, hp_.decoder_start_token_id, true, nullptr, first);
    if (st != TRANSCRIBE_OK) return st;
    tokens_.take(first);

    // The two conditions are joined before the choice is made: a CPU-like backend or an active
    // dump leads to the per-token path, anything else to the step graph. A caller that names a
    // path skips this.
    if (path == DecodePath::kAuto)
        path = cpu_like_kind(m_.backends.primary_kind) || debug::dump_active() ? DecodePath::kPerToken
                                                                               : DecodePath::kStepGraph;
    st = path == DecodePath::kPerToken ? decode_per_token(cap) : decode_step_graph(cap);
    if (st != TRANSCRIBE_OK) return st;

    // Leaving the loop without an end token means that the cap or the window stopped it. The text
    // gathered so far is still stored below.
    if (!tokens_.ended()) {
        s_.truncated = true;
        log_printf(
            kLogWarn,
            "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
            "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. "
            "See transcribe_capabilities.max_audio_ms.",
            static_cast<int32_t>(tokens_.ids().size()), cap);
    }
    s_.decoder_us = ggml_time_us() - decode_start;

    // With no ids the session keeps the values that reset_results gave it, and result_valid is not
    // set here.
    if (!tokens_.ids().empty()) {
        fill_text(m_.vocab, tokens_.ids(), s_.raw_text, s_.full_text);
        Segment seg;
        seg.text = s_.full_text;
        s_.segments.push_back(std::move(seg));
        s_.timestamp_kind = 0;
        s_.result_valid = true;
    }
    // Truncation is reported as an error code although the result is filled in, so callers must
    // not discard the text on this status.
    return s_.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

// Feeds one token at position n_past and returns the greedy choice for the next. The caller must
// have a scheduler in place, the cross-attention cache filled and a free position in kv. On
// failure n_past, next and the cache's counters stay as they were, because they change only after
// the compute has succeeded.
transcribe_status decode_position(transcribe_session& s, const MoonshineWeights& w,
                                  const MoonshineHParams& hp, MoonshineKvCache& kv, int32_t t_enc, bool flash,
                                  DumpBlocksFn dump_blocks, const char* who, int32_t& n_past, int32_t token,
                                  bool first, const char* dump_name, int32_t& next) {
    if (!s.reuse_batch_ctx(4)) {
        log_printf(kLogError, "%s: compute context allocation failed (step) — out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const MoonshineDecoderGraph g =
        build_decoder_graph(s.batch_ctx, w, hp, kv, 1, n_past, t_enc, !first, flash);
    if (g.logits_out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) {
        log_printf(kLogError, "%s: step graph allocation failed — out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    // The position sent is the count before this token is added: the first token goes in at 0, and
    // n_past becomes 1 at the end.
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
    if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "%s: decoder compute failed (n_past=%d)", who, n_past);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The first pass dumps the decoder's taps and ignores dump_name; later passes dump their
    // logits only when a name is given.
    if (first) {
        dump_decoder_taps(g, dump_blocks);
    } else if (dump_name != nullptr) {
        debug::dump_optional(dump_name, g.logits_out, "decoder.logits_raw.gen");
    }
    next = greedy_token(g.argmax, g.logits_out);
    n_past += 1;
    kv.n_past = kv.n_past_spare = n_past;
    return TRANSCRIBE_OK;
}

// Makes kv fit a batch of n rows with t_max encoder frames and n_ctx decoder positions. The
// cross-attention part is left empty and must be filled before decoding, which decode_rows_batched
// does.
transcribe_status prepare_batched_cache(MoonshineKvCache& kv, ggml_backend_t backend,
                                        const MoonshineHParams& hp, int32_t n_ctx, int32_t t_max, int32_t n,
                                        ggml_type type, const char* family) {
    // All three sizes must match exactly, as they shape the cache tensors; a smaller batch does
    // not reuse a larger cache. Clearing the buffer removes the previous batch's keys and values.
    if (kv.buffer != nullptr && kv.n_batch == n && kv.t_enc == t_max && kv.n_ctx == n_ctx) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_past_spare = 0;
        kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    if (kv.buffer != nullptr) kv_cache_free(kv);
    if (!kv_cache_init_batched(kv, backend, n_ctx, t_max, hp.dec_d_model, hp.dec_n_layers, n, type, family)) {
        log_printf(kLogError, "%s run_batch: batched KV cache allocation failed — out of memory.", family);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

// Fills the cross-attention cache for all rows in one graph, then decodes the rows in step. The
// vectors rows, frames and encoded are indexed alike and must have equal length, and kv must
// already be sized for that many rows and for t_max frames.
transcribe_status decode_rows_batched(transcribe_session& s, const BackendSet& backends,
                                      const MoonshineWeights& w, const MoonshineHParams& hp,
                                      MoonshineKvCache& kv, const std::vector<std::vector<float>>& rows,
                                      const std::vector<int32_t>& frames, const std::vector<uint8_t>& encoded,
                                      int32_t t_max, int32_t window0, int32_t max_new_tokens,
                                      const char* family, std::vector<std::vector<int32_t>>& tokens,
                                      std::vector<uint8_t>& truncated, int32_t* last_window) {
    const int32_t n = static_cast<int32_t>(rows.size());
    const size_t d = static_cast<size_t>(hp.dec_d_model);
    if (!s.reuse_batch_ctx(8)) {
        log_printf(kLogError, "%s run_batch: compute context allocation failed (cross_kv) — out of memory.",
                   family);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (!s.ensure_scheduler(backends, family)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const MoonshineCrossKvGraph cg = build_cross_kv_graph_batched(s.batch_ctx, w, hp, kv, t_max, n);
    if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s.batch_sched, cg.graph)) {
        log_printf(kLogError, "%s run_batch: cross_kv graph allocation failed — out of memory.", family);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Each row gets a fixed stride, so its data must not exceed t_max × d floats. With t_max = 3
    // and d = 2 the stride is 6 and row 1 starts at float 6; if it has only 2 frames it fills 4
    // floats, and the last 2 stay zero.
    const size_t row_floats = static_cast<size_t>(t_max) * d;
    std::vector<float> packed(row_floats * rows.size(), 0.0f);
    for (size_t j = 0; j < rows.size(); ++j)
        if (encoded[j])
            std::copy(rows[j].begin(), rows[j].end(),
                      packed.begin() + static_cast<ptrdiff_t>(j * row_floats));
    ggml_backend_tensor_set(cg.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
    if (s.backends.compute(s.batch_sched, cg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    kv.cross_ready = true;

    // Each row sees its own frames; a row without audio sees one (zero) frame
    // so that its soft-max has something to weigh.
    std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(t_max) * rows.size(),
                                        ggml_fp32_to_fp16(-INFINITY));
    for (size_t j = 0; j < rows.size(); ++j) {
        // With t_max = 5 and 3 frames, the row's mask is 0, 0, 0, -inf, -inf. Zero leaves an
        // attention score as it is, while minus infinity brings its weight to zero, which hides
        // the padding.
        const int32_t visible = std::min(t_max, encoded[j] ? frames[j] : 1);
        std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(j * static_cast<size_t>(t_max)), visible,
                    ggml_fp32_to_fp16(0.0f));
    }

    // Builds and allocates the step graph for one window size and hands its tensors to the
    // decoding loop through io. Those tensors live in the shared compute context, so the next call
    // makes them stale. Returning false signals that no usable graph exists.
    const EncDecStepFn step = [&](int32_t window, EncDecStepIO& io) {
        if (!s.reuse_batch_ctx(16)) {
            log_printf(kLogError, "%s run_batch: compute context allocation failed (step) — out of memory.",
                       family);
            return false;
        }
        const MoonshineBatchedStepGraph g =
            build_step_graph_batched(s.batch_ctx, w, hp, kv, window, t_max, n, true);
        if (g.graph == nullptr || g.argmax == nullptr) return false;
        if (!sched_alloc_fresh(s.batch_sched, g.graph)) {
            log_printf(kLogError, "%s run_batch: step graph allocation failed — out of memory.", family);
            return false;
        }
        // The mask is uploaded again for each new graph, since a fresh allocation does not carry
        // over the old contents. The values are half floats, and the byte count follows that type.
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        io = step_io_of(g);
        // Recorded only once the graph is ready, so a window whose build failed is not reported.
        if (last_window != nullptr) *last_window = window;
        return true;
    };
    return encdec_batched_decode(&s, s.batch_sched, step, {hp.decoder_start_token_id}, 1, window0,
                                 max_new_tokens, kv.n_ctx, hp.eos_token_id, n, encoded, &tokens, nullptr,
                                 &truncated);
}

// Reads the token chosen on the backend if the graph has an argmax node. Otherwise it copies the
// logits to host memory and searches there; just the first ne[0] values are read, so logits should
// hold a single position.
int32_t greedy_token(ggml_tensor* argmax, ggml_tensor* logits) {
    int32_t token = 0;
    if (argmax != nullptr) {
        ggml_backend_tensor_get(argmax, &token, 0, sizeof token);
        return token;
    }
    std::vector<float> row(static_cast<size_t>(logits->ne[0]));
    ggml_backend_tensor_get(logits, row.data(), 0, row.size() * sizeof(float));
    return first_argmax(row);
}

void fill_text(const Tokenizer& tok, const std::vector<int32_t>& ids, std::string& raw, std::string& full) {
    raw = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // Drops one leading space at most: " hello" becomes "hello", while two spaces leave one. The
    // raw text keeps them.
    full = !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
}

BatchResult empty_result(int32_t status) {
    BatchResult r;
    r.status = status;
    return r;
}

// Handles utterances one by one and appends one result for each, so results stay in input order. A
// bad input or a failed run fills its own slot and the batch goes on. An abort seen between
// utterances ends the loop, with the results gathered so far kept.
transcribe_status run_serial(transcribe_session* session, const float* const* samples, const int32_t* counts,
                             int32_t n, RunFn run_one) {
    for (int32_t i = 0; i < n; ++i) {
        if (session->poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (samples[i] == nullptr || counts[i] < 1) {
            session->batch_results.push_back(empty_result(TRANSCRIBE_ERR_INVALID_ARG));
            continue;
        }
        // Cleared here as well because run_one can return before it reaches its own reset, and an
        // earlier utterance's flag would then remain.
        session->truncated = false;
        const transcribe_status st = run_one(session, samples[i], counts[i], nullptr);
        // A truncated utterance keeps its text, as in the batched path.
        if (st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
            // The snapshot must be taken before the next run_one, which resets the session's
            // results.
            session->batch_results.push_back(snapshot_batch_result(session, st));
        } else {
            session->batch_results.push_back(empty_result(st));
        }
    }
    return TRANSCRIBE_OK;
}

// Appends one result per row in input order. Rows that were not encoded get an invalid-argument
// status whatever the cause, and their token lists are not read.
void append_batch_results(transcribe_session& s, const Tokenizer& vocab, const std::vector<uint8_t>& encoded,
                          const std::vector<std::vector<int32_t>>& tokens,
                          const std::vector<uint8_t>& truncated, int32_t cap, int64_t encoder_us,
                          int64_t decoder_us) {
    const size_t rows = encoded.size();
    int32_t n_truncated = 0;
    // A row without audio is not counted, even if the decoder flagged it as truncated.
    for (size_t j = 0; j < rows; ++j) n_truncated += encoded[j] && truncated[j] ? 1 : 0;
    if (n_truncated > 0) {
        s.truncated = true;
        log_printf(
            kLogWarn,
            "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) "
            "before end-of-stream; those transcripts may be incomplete. This model is intended for short "
            "utterances. See transcribe_capabilities.max_audio_ms.",
            n_truncated, static_cast<int32_t>(rows), cap);
    }
    // Counts entries equal to 1, so the flags must be exactly 0 or 1. The batch's times are split
    // evenly over the encoded rows: 9000 µs over 3 rows gives 3000 each. The floor of 1 avoids
    // dividing by zero.
    const int64_t n_encoded = std::count(encoded.begin(), encoded.end(), uint8_t{1});
    const int64_t share = n_encoded < 2 ? 1 : n_encoded;
    for (size_t j = 0; j < rows; ++j) {
        if (!encoded[j]) {
            s.batch_results.push_back(empty_result(TRANSCRIBE_ERR_INVALID_ARG));
            continue;
        }
        BatchResult r;
        fill_text(vocab, tokens[j], r.raw_text, r.full_text);
        Segment seg;
        seg.text = r.full_text;
        r.segments.push_back(std::move(seg));
        r.timestamp_kind = 0;
        r.result_valid = true;
        r.status = truncated[j] ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
        r.encoder_us = encoder_us / share;
        r.decoder_us = decoder_us / share;
        s.batch_results.push_back(std::move(r));
    }
}

// Rounds cap up to a power of two, with 64 as the least: 50 gives 64, 100 gives 128, and zero or a
// negative cap gives 64. Doubling in 64 bits cannot overflow for a 32-bit cap; a result of 2^31 is
// cut to INT32_MAX.
int32_t batched_step_capacity(int32_t cap) {
    int64_t c = 64;
    while (c < cap) c *= 2;
    return static_cast<int32_t>(std::min<int64_t>(c, INT32_MAX));
}

// The rounded size may exceed the cache, and a step must not address positions the cache lacks. A
// cap of 200 rounds to 256, but a cache of 200 positions limits the window to 200.
int32_t step_graph_capacity(int32_t cap, int32_t cache_n_ctx) {
    return std::min(batched_step_capacity(cap), cache_n_ctx);
}

transcribe_status run_with_path(transcribe_session* session, const float* samples, int32_t n_samples,
                                DecodePath path) {
    if (samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    MoonshineModel* m = usable_model<MoonshineModel>(session);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // The runner lives for one call, so token list and position start afresh, while the encoder
    // output and the cache stay in the session for reuse.
    SingleRun r(*static_cast<MoonshineSession*>(session), *m);
    return r.run(samples, n_samples, path);
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
    return run_with_path(session, samples, n_samples, DecodePath::kAuto);
}

transcribe_status run_batch_batched(MoonshineSession& s, const float* const* samples, const int32_t* counts,
                                    int32_t n) {
    // The cast is unchecked: the caller must already have made sure that the session's model is a
    // MoonshineModel.
    const MoonshineModel& m = *static_cast<const MoonshineModel*>(s.model);
    const MoonshineHParams& hp = m.hparams;
    const int32_t cap = hp.max_position_embeddings;
    debug::dump_enabled();

    const auto rows = static_cast<size_t>(n);
    std::vector<std::vector<float>> enc(rows);
    std::vector<int32_t> frames(rows, 0);
    std::vector<uint8_t> encoded(rows, 0);
    int64_t encoder_total = 0;
    int32_t t_max = 0;
    for (size_t i = 0; i < rows; ++i) {
        // An abort while encoding returns before this function has appended any result.
        if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (samples[i] == nullptr || counts[i] < 1) continue;
        int64_t us = 0;
        int32_t t = 0;
        // A failed encode leaves the row's flag at 0, and the other utterances continue. The row
        // still takes part in the batch as an empty one, which keeps row numbers equal to input
        // numbers.
        if (encode(s, m, samples[i], counts[i], true, false, enc[i], t, &us) != TRANSCRIBE_OK) continue;
        frames[i] = t;
        encoded[i] = 1;
        encoder_total += us;
        t_max = std::max(t_max, t);
    }
    // With nothing encoded there is no frame count to size a cache by, so each utterance gets its
    // own error result and the call itself succeeds.
    if (t_max < 1) {
        for (size_t i = 0; i < rows; ++i) s.batch_results.push_back(empty_result(TRANSCRIBE_ERR_INVALID_ARG));
        return TRANSCRIBE_OK;
    }

    // Serves as both the cache's context length and the first step window, so decoding starts with
    // a window that spans the whole cache. The cap itself is passed on separately as the token
    // limit.
    const int32_t max_n_kv = batched_step_capacity(cap);
    transcribe_status st = prepare_batched_cache(s.kv, m.backends.primary, hp, max_n_kv, t_max, n,
                                                 kv_type_for(s.kv_precision), "moonshine");
    if (st != TRANSCRIBE_OK) return st;

    const int64_t decode_start = ggml_time_us();
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> truncated;
    st = decode_rows_batched(s, m.backends, m.weights, hp, s.kv, enc, frames, encoded, t_max, max_n_kv, cap,
                             "moonshine", tokens, truncated, nullptr);
    // No results are appended when the shared decode fails, since its rows cannot be told apart
    // into good and bad.
    if (st != TRANSCRIBE_OK) return st;
    const int64_t end = ggml_time_us();

    // The decode time handed over includes the cross-attention fill but not the cache allocation,
    // which was finished before the clock started.
    append_batch_results(s, m.vocab, encoded, tokens, truncated, cap, encoder_total, end - decode_start);
    if (env_flag(env::kPerfDebug)) {
        log_printf(
            kLogDebug,
            "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
            n, t_max, max_n_kv, static_cast<double>(encoder_total) / 1000.0, n,
            static_cast<double>(end - decode_start) / 1000.0);
    }
    return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* counts,
                            int32_t n, const transcribe_run_params* /*params*/) {
    // Passes on both ways of working: run for a single utterance and run_batch_batched for rows
    // decoded together.
    return run_batch_of<MoonshineModel>(session, samples, counts, n, run, run_batch_batched);
}

}  // namespace transcribe::moonshine
