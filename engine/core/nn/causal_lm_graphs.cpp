// The causal decoder's whole graphs over its blocks: the step, the
// whole-prompt, chunked and batched prefills and the verify pass, with the
// attention widths and masks they are sized by and the setters of their
// inputs. The blocks and the cache are causal_lm.cpp.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/core/nn/causal_lm.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"

namespace transcribe {
namespace causal_lm {

// Rounds needed up to a bucket (1024, 2048, 4096, then multiples of 4096) and cuts the result at
// capacity. 1500 gives 2048; 5000 gives 8192, or 6000 when capacity is 6000. A needed above
// capacity still returns capacity, so the result does not show that the rows fit. A capacity of 0
// or less gives 0, which the graph builders refuse.
int32_t pick_n_kv(int32_t needed, int32_t capacity) {
    if (capacity <= 0) return 0;
    int64_t width = 0;
    if (needed > 4096) {
        // The sum is taken in 64 bits because needed + 4095 can pass the 32-bit range; the cut at
        // capacity brings the width back into it.
        width = (static_cast<int64_t>(needed) + 4095) / 4096 * 4096;
    } else if (needed > 2048) {
        width = 4096;
    } else if (needed > 1024) {
        width = 2048;
    } else {
        width = 1024;
    }
    return static_cast<int32_t>(std::min<int64_t>(width, capacity));
}

// Fills t_chunk rows of max_n_kv entries each. Row i may look at the n_past rows before the chunk,
// at the chunk's earlier rows and at itself. With n_past 4, t_chunk 2 and max_n_kv 8, row 0 opens
// slots 0 to 4 and row 1 slots 0 to 5. The buffer must hold t_chunk * max_n_kv values, and a false
// return leaves it unwritten.
bool prefill_mask(ggml_fp16_t* mask, int32_t max_n_kv, int32_t t_chunk, int32_t n_past) {
    // The bound on n_past + t_chunk keeps visible within the row for the last i, so neither fill
    // below runs past its row. It is summed in 64 bits so that large arguments cannot wrap round
    // the check.
    if (mask == nullptr || max_n_kv < 1 || t_chunk < 1 || n_past < 0 ||
        static_cast<int64_t>(n_past) + t_chunk > max_n_kv) {
        log_printf(kLogError, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)",
                   max_n_kv, t_chunk, n_past);
        return false;
    }
    // The mask is added to the attention scores before the softmax: 0 leaves a score as it is, and
    // minus infinity brings its weight to zero.
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
    for (int32_t i = 0; i < t_chunk; ++i) {
        ggml_fp16_t* row = mask + static_cast<size_t>(i) * max_n_kv;
        const int32_t visible = n_past + i + 1;
        std::fill_n(row, visible, open);
        std::fill(row + visible, row + max_n_kv, closed);
    }
    return true;
}

int32_t prefill_chunk_size() {
    return prefill_chunk_from_env();
}

namespace {

// The head over rows already normed.
ggml_tensor* head_of(ggml_context* ctx, const Decoder& d, ggml_tensor* normed) {
    ggml_tensor* logits = mul_mat_w(ctx, d.head, normed);
    // A scale of exactly 1 adds no node to the graph.
    return d.logits_scale != 1.0f ? ggml_scale(ctx, logits, d.logits_scale) : logits;
}

// Takes rows straight from the last block. Callers that need the normed rows themselves, to tap
// them or to cut out the last one, apply the norm on their own and call head_of instead, so the
// norm is not applied twice.
ggml_tensor* norm_head(ggml_context* ctx, const Decoder& d, ggml_tensor* x) {
    return head_of(ctx, d, ggml_mul(ctx, ggml_rms_norm(ctx, x, d.block.rms_eps), d.output_norm));
}

// Callers apply this after audio has been joined or added to the token embeddings, so the scale
// covers audio rows as well. It must run once per graph and at the same point in prefill, chunk
// and step, or the cached rows and the later ones would be scaled differently.
ggml_tensor* embedded(ggml_context* ctx, const Decoder& d, ggml_tensor* x) {
    return d.embed_scale != 1.0f ? ggml_scale(ctx, x, d.embed_scale) : x;
}

// Layer il's weights as the blocks read them, its feed-forward norm from the
// decoder's table where it has one.
LayerWeights layer_of(ggml_context* ctx, const Decoder& d, int32_t il) {
    // The layers are walked by bytes because layer_stride, not sizeof(DecoderLayerTensors), is the
    // distance between elements. A family's layer type may therefore be larger, as long as a
    // DecoderLayerTensors lies where each element is read.
    const auto* layer = reinterpret_cast<const DecoderLayerTensors*>(
        reinterpret_cast<const char*>(d.layers) + static_cast<size_t>(il) * d.layer_stride);
    LayerWeights w = block_weights(*layer);
    if (d.ffn_norms != nullptr) {
        // Row il of the table, taken as a view: the offset is il row strides and the length is one
        // row, so no weights are copied.
        w.ffn_norm =
            ggml_view_1d(ctx, d.ffn_norms, d.ffn_norms->ne[0], static_cast<size_t>(il) * d.ffn_norms->nb[1]);
    }
    return w;
}

// A step or verify graph's rows: the tokens' embeddings, plus their audio rows
// (an input of n rows made here) where the decoder adds them.
ggml_tensor* step_rows(ggml_context* ctx, const Decoder& d, ggml_tensor* ids, int64_t n,
                       const char* audio_name, ggml_tensor** audio) {
    ggml_tensor* e = ggml_get_rows(ctx, d.token_embd, ids);
    // When the decoder adds no audio, *audio is not touched and no such input exists. When it
    // does, the caller has an extra input of n rows to fill before each run. The sum comes before
    // the scale.
    if (d.audio_added) {
        *audio = graph_input(ctx, GGML_TYPE_F32, {d.hidden, n}, audio_name);
        e = ggml_add(ctx, e, *audio);
    }
    return embedded(ctx, d, e);
}

// Marks logits and argmax as outputs and expands them, argmax first.
void finish_greedy(ggml_cgraph* gf, ggml_tensor* logits, ggml_tensor* argmax) {
    // Marking a tensor as an output keeps the graph allocator from reusing its memory for later
    // nodes, so both can still be read after the run. As argmax depends on logits, expanding it
    // first already brings logits in, and argmax stays the later node of the two.
    ggml_set_output(logits);
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    ggml_build_forward_expand(gf, logits);
}

}  // namespace

// Builds the graph that decodes one token against the first n_kv cache slots. The token, position,
// slot and mask are inputs, so one graph can serve successive steps while n_kv covers them. On bad
// arguments or a failed block the returned StepGraph is an empty one.
StepGraph build_step_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t n_kv,
                           bool use_flash, const char* who) {
    StepGraph r;
    if (ctx == nullptr || n_kv <= 0) {
        log_printf(kLogError, "%s step: invalid arg (max_n_kv=%d)", who, n_kv);
        return r;
    }
    if (cache.k == nullptr) {
        log_printf(kLogError, "%s step: kv_cache not initialized", who);
        return r;
    }
    // The blocks look at n_kv slots of the cache, so a width beyond its n_ctx has nothing behind
    // it. Equal is accepted.
    if (n_kv > cache.n_ctx) {
        log_printf(kLogError, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", who, n_kv, cache.n_ctx);
        return r;
    }
    r.input_id = graph_input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
    r.position = graph_input(ctx, GGML_TYPE_I32, {1}, "step.position");
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
    r.mask = graph_input(ctx, GGML_TYPE_F16, {n_kv, 1}, "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "%s step: ggml_new_graph_custom failed", who);
        // The inputs are already stored in r by now, so a fresh StepGraph is returned rather than
        // a half-filled one. The same holds when a block fails.
        return StepGraph{};
    }
    ggml_tensor* x = step_rows(ctx, d, r.input_id, 1, "step.audio_in", &r.audio);
    for (int32_t il = 0; il < d.n_layers; ++il) {
        x = block_step(ctx, gf, x, layer_of(ctx, d, il), d.block, cache, il, n_kv, r.mask, r.position,
                       r.kv_idx, use_flash ? kFlash : 0u);
        if (x == nullptr) return StepGraph{};
    }
    // There is one row here, so the logits can be flattened to d.vocab values, and argmax then
    // yields a single id.
    r.logits = name_tensor(ggml_reshape_1d(ctx, norm_head(ctx, d, x), d.vocab), "step.logits");
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "step.argmax");
    finish_greedy(gf, r.logits, r.argmax);
    r.graph = gf;
    r.n_kv = n_kv;
    return r;
}

// The step for n sequences at once, each with its own token, position, slot and mask. It exists
// for fused attention, so use_flash false is refused, and the cache must have been made for
// exactly n sequences, not merely for at least n.
StepGraph build_step_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t n_kv,
                                   int32_t n, bool use_flash, const char* who) {
    StepGraph r;
    if (!use_flash || ctx == nullptr || n_kv < 1 || n < 1 || cache.k == nullptr || cache.n_seq != n ||
        cache.n_ctx < n_kv) {
        log_printf(kLogError, "%s step(batched): invalid arg", who);
        return r;
    }
    r.input_id = graph_input(ctx, GGML_TYPE_I32, {n}, nullptr);
    r.position = graph_input(ctx, GGML_TYPE_I32, {n}, nullptr);
    // One slot per sequence, and below one mask per sequence in the fourth dimension. Sequences
    // whose prompts differ in length can so step together, each writing at its own place and
    // seeing its own past.
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {1, n}, nullptr);
    r.mask = graph_input(ctx, GGML_TYPE_F16, {n_kv, 1, 1, n}, nullptr);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "%s step(batched): ggml_new_graph_custom failed", who);
        return StepGraph{};
    }
    ggml_tensor* x = step_rows(ctx, d, r.input_id, n, nullptr, &r.audio);
    for (int32_t il = 0; il < d.n_layers; ++il) {
        x = block_step_batched(ctx, gf, x, layer_of(ctx, d, il), d.block, cache, il, n_kv, n, r.mask,
                               r.position, r.kv_idx, kFlash);
        if (x == nullptr) return StepGraph{};
    }
    // One row of d.vocab logits per sequence; argmax runs along the vocabulary and gives n ids.
    r.logits = ggml_reshape_2d(ctx, norm_head(ctx, d, x), d.vocab, n);
    r.argmax = ggml_argmax(ctx, r.logits);
    finish_greedy(gf, r.logits, r.argmax);
    r.graph = gf;
    r.n_kv = n_kv;
    return r;
}

// Prefills n prompts padded to t_max rows each and keeps the logits of every prompt's last real
// row. Like the batched step it demands fused attention and a cache of exactly n sequences.
// set_prefill_inputs fills the inputs made here and depends on their shapes.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& cache,
                                                int32_t t_max, int32_t a_max, int32_t n, bool use_flash,
                                                const char* who) {
    BatchedPrefillGraph r;
    if (!use_flash || ctx == nullptr || t_max < 1 || a_max < 1 || n < 1 || cache.k == nullptr ||
        cache.n_seq != n || cache.n_ctx < t_max) {
        log_printf(kLogError, "%s prefill(batched): invalid arg", who);
        return r;
    }
    const int64_t H = d.hidden, T = t_max, B = n;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {T, B}, nullptr);
    r.audio = graph_input(ctx, GGML_TYPE_F32, {H, T * B}, nullptr);
    if (!d.audio_added) r.selector = graph_input(ctx, GGML_TYPE_F32, {1, T * B}, nullptr);
    r.positions = graph_input(ctx, GGML_TYPE_I32, {T}, nullptr);
    // One mask and one list of positions serve all sequences. This works because every prompt
    // starts at row 0 and its padding comes after it: the causal mask hides later rows, so real
    // rows never see the padding.
    r.mask = graph_input(ctx, GGML_TYPE_F16, {T, T}, nullptr);
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {T, B}, nullptr);
    r.last_idx = graph_input(ctx, GGML_TYPE_I32, {1, B}, nullptr);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_printf(kLogError, "%s prefill(batched): ggml_new_graph_custom failed", who);
        return BatchedPrefillGraph{};
    }
    // The ids are flattened because ggml_get_rows matches the index's second dimension against the
    // table's third, which is 1 for the embedding table. The rows get their batch dimension back
    // two lines further on.
    ggml_tensor* e = ggml_get_rows(ctx, d.token_embd, ggml_reshape_1d(ctx, r.input_ids, T * B));
    // The selector is 0 at audio rows and 1 elsewhere, so it wipes the placeholder token's
    // embedding before the audio rows are added. A decoder that adds audio to its tokens has no
    // selector and keeps both.
    if (r.selector != nullptr) e = ggml_mul(ctx, e, r.selector);
    ggml_tensor* x = ggml_reshape_3d(ctx, embedded(ctx, d, ggml_add(ctx, e, r.audio)), H, T, B);
    for (int32_t il = 0; il < d.n_layers; ++il) {
        x = block_prefill_batched(ctx, gf, x, layer_of(ctx, d, il), d.block, cache, il, t_max, n, r.mask,
                                  r.positions, r.kv_idx, kFlash);
        if (x == nullptr) return BatchedPrefillGraph{};
    }
    // Here the batch dimensions of x and last_idx do match, so one row is picked per sequence.
    // Prompts of 5 and 3 tokens padded to 5 take rows 4 and 2. The head then runs over n rows
    // instead of t_max * n.
    ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, r.last_idx), H, B);
    r.logits = ggml_reshape_2d(ctx, norm_head(ctx, d, last), d.vocab, B);
    r.argmax = ggml_argmax(ctx, r.logits);
    finish_greedy(gf, r.logits, r.argmax);
    r.graph = gf;
    return r;
}

namespace {

// The cache checks every prefill makes, and the graph; null after a message.
ggml_cgraph* prefill_graph(ggml_context* ctx, const KvCache& cache, int32_t t_prompt, const char* who) {
    if (cache.k == nullptr || cache.v == nullptr) {
        log_printf(kLogError, "%s decoder: kv_cache not initialized", who);
        return nullptr;
    }
    if (t_prompt > cache.n_ctx) {
        log_printf(kLogError, "%s decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", who, t_prompt,
                   cache.n_ctx);
        return nullptr;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) log_printf(kLogError, "%s decoder: ggml_new_graph_custom failed", who);
    return gf;
}

// Copies rows first to first + count - 1 of e into a tensor of their own; first and count are
// rows, and nb[1] turns them into bytes. row_span(ctx, e, 104, 6) gives rows 104 to 109.
ggml_tensor* row_span(ggml_context* ctx, ggml_tensor* e, int64_t first, int64_t count) {
    return ggml_cont(ctx, ggml_view_2d(ctx, e, e->ne[0], count, e->nb[1], first * e->nb[1]));
}

// The prompt's rows x (the first block's input) through every layer, the
// final norm and the head: fills r's taps and logits and expands them.
PrefillGraph prefill_layers(ggml_context* ctx, ggml_cgraph* gf, const Decoder& d, const KvCache& cache,
                            ggml_tensor* x, uint32_t flags, const PrefillNames& names, PrefillGraph r) {
    // r must arrive with input_ids, positions and attn_mask set, as they are read here. On a
    // failed block an empty PrefillGraph comes back, so callers test graph before they add fields
    // of their own.
    const int32_t t_prompt = static_cast<int32_t>(r.input_ids->ne[0]);
    // This tap holds the rows before embed_scale is applied.
    r.with_audio = name_tensor(x, names.with_audio);
    x = embedded(ctx, d, x);
    const bool last_row_only = (flags & kLastRowOnly) != 0;
    const int32_t last = d.n_layers - 1, mid = d.n_layers / 2;
    for (int32_t il = 0; il <= last; ++il) {
        uint32_t f = flags & kFlash;
        // The cut to one row is asked of the last layer alone, since each earlier layer must hand
        // every prompt row on to the next. With 4 layers, layers 0 to 2 give t_prompt rows and
        // layer 3 gives one.
        if (il == last && last_row_only) f |= kLastRowOnly;
        x = block_prefill(ctx, gf, x, layer_of(ctx, d, il), d.block, cache, il, t_prompt, r.attn_mask,
                          r.positions, prefill_flags(f, 0), 1);
        if (x == nullptr) return PrefillGraph{};
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%d.out", il);
        if (il == 0) r.block0 = name_tensor(x, name);
        // With 28 layers the taps are 0, 14 and 27. With a single layer, first, middle and last
        // are the same block, and last_tap_of_one decides whether it is recorded as block_last
        // too.
        if (names.mid_tap && il == mid) r.block_mid = name_tensor(x, name);
        if (il == last && (last > 0 || names.last_tap_of_one)) r.block_last = name_tensor(x, name);
    }
    x = name_tensor(ggml_mul(ctx, ggml_rms_norm(ctx, x, d.block.rms_eps), d.output_norm),
                    "dec.out_before_head");
    r.out_before_head = x;
    ggml_tensor* logits = nullptr;
    // kAllLogits yields to kLastRowOnly, because the last layer has then left one row. Logits have
    // two dimensions in this branch and one in the other, so readers must know which flags were
    // given.
    if ((flags & kAllLogits) != 0 && !last_row_only) {
        logits = head_of(ctx, d, x);
    } else {
        // The last row is cut out before the head, which spares the product with the whole
        // vocabulary for the other rows.
        if (!last_row_only) x = row_span(ctx, x, t_prompt - 1, 1);
        logits = ggml_reshape_1d(ctx, head_of(ctx, d, x), d.vocab);
    }
    r.logits = name_tensor(logits, names.logits);
    ggml_set_output(logits);
    ggml_build_forward_expand(gf, logits);
    for (ggml_tensor* t :
         {r.token_emb, r.with_audio, r.block0, r.block_mid, r.block_last, r.out_before_head}) {
        if (t != nullptr) ggml_build_forward_expand(gf, debug::keep_for_dump(t));
    }
    r.graph = gf;
    r.t_prompt = t_prompt;
    return r;
}

// The prompt's token embeddings, a tap when the family names one.
ggml_tensor* token_rows(ggml_context* ctx, const Decoder& d, const PrefillNames& names, PrefillGraph& r) {
    ggml_tensor* e = ggml_get_rows(ctx, d.token_embd, r.input_ids);
    if (names.token_emb != nullptr) r.token_emb = name_tensor(e, names.token_emb);
    return e;
}

}  // namespace

// Splices the audio rows between the token rows before and after them. With prefix 4, t_audio 100
// and suffix 6, t_prompt must be 110: token rows 0 to 3, the 100 audio rows, then token rows 104
// to 109. All 110 ids are looked up, so those at audio places must be valid ids too, although
// their embeddings are dropped.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t t_prompt,
                                 int32_t t_audio, int32_t prefix, int32_t suffix, uint32_t flags,
                                 const PrefillNames& names) {
    PrefillGraph r;
    const char* who = names.who;
    const char* audio = names.audio_count;
    if (ctx == nullptr || t_prompt <= 0 || t_audio < (names.needs_audio ? 1 : 0)) {
        log_printf(kLogError, "%s decoder: invalid arg (T_prompt=%d, %s=%d)", who, t_prompt, audio, t_audio);
        return r;
    }
    // The row_span offsets below rely on this sum; it also makes x exactly t_prompt rows long, as
    // the mask and positions are.
    if (prefix < 0 || suffix < 0 || static_cast<int64_t>(prefix) + t_audio + suffix != t_prompt) {
        log_printf(kLogError, "%s decoder: prefix_len(%d) + %s(%d) + suffix_len(%d) != T_prompt(%d)", who,
                   prefix, audio, t_audio, suffix, t_prompt);
        return r;
    }
    ggml_cgraph* gf = prefill_graph(ctx, cache, t_prompt, who);
    if (gf == nullptr) return r;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.input_ids");
    if (t_audio > 0) r.audio_in = graph_input(ctx, GGML_TYPE_F32, {d.hidden, t_audio}, names.audio_in);
    r.positions = graph_input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.positions");
    r.attn_mask = graph_input(ctx, GGML_TYPE_F16, {t_prompt, t_prompt}, "dec.attn_mask");
    ggml_tensor* e = token_rows(ctx, d, names, r);
    ggml_tensor* x = e;
    // Without audio the token rows are the whole prompt and audio_in is not created, so a caller
    // must not try to fill it.
    if (t_audio > 0) {
        x = r.audio_in;
        if (prefix > 0) x = ggml_concat(ctx, row_span(ctx, e, 0, prefix), x, 1);
        if (suffix > 0) x = ggml_concat(ctx, x, row_span(ctx, e, prefix + t_audio, suffix), 1);
    }
    r = prefill_layers(ctx, gf, d, cache, x, flags, names, r);
    if (r.graph == nullptr) return r;
    r.t_audio = t_audio;
    r.prefix = prefix;
    r.suffix = suffix;
    return r;
}

// Mixes audio row by row instead of splicing, so audio may stand anywhere in the prompt. The audio
// input has a row for every prompt row: keep 0 with an audio row replaces the token, keep 1 with a
// zero row leaves it. A decoder with audio_added has no keep and sums the two.
PrefillGraph build_prefill_graph_dense(ggml_context* ctx, const Decoder& d, const KvCache& cache,
                                       int32_t t_prompt, uint32_t flags, const PrefillNames& names) {
    PrefillGraph r;
    if (ctx == nullptr || t_prompt <= 0) {
        log_printf(kLogError, "%s decoder: invalid arg (T_prompt=%d)", names.who, t_prompt);
        return r;
    }
    ggml_cgraph* gf = prefill_graph(ctx, cache, t_prompt, names.who);
    if (gf == nullptr) return r;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.input_ids");
    r.audio_in = graph_input(ctx, GGML_TYPE_F32, {d.hidden, t_prompt}, names.audio_in);
    if (!d.audio_added) r.keep = graph_input(ctx, GGML_TYPE_F32, {1, t_prompt}, names.keep_in);
    r.positions = graph_input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.positions");
    r.attn_mask = graph_input(ctx, GGML_TYPE_F16, {t_prompt, t_prompt}, "dec.attn_mask");
    ggml_tensor* e = token_rows(ctx, d, names, r);
    ggml_tensor* x = ggml_add(ctx, r.keep != nullptr ? ggml_mul(ctx, e, r.keep) : e, r.audio_in);
    r = prefill_layers(ctx, gf, d, cache, x, flags, names, r);
    if (r.graph != nullptr) r.t_audio = t_prompt;
    return r;
}

namespace {

// The prefill's input name with "chunk." after its first dot.
std::string chunk_name(const char* name) {
    // "dec.input_ids" becomes "dec.chunk.input_ids", in line with the "dec.chunk." prefix given to
    // the other chunk inputs; a name without a dot, such as "audio", becomes "chunk.audio".
    std::string s = name;
    const size_t dot = s.find('.');
    return dot == std::string::npos ? "chunk." + s : s.insert(dot + 1, "chunk.");
}

ggml_cgraph* chunk_graph(ggml_context* ctx, const KvCache& cache, int32_t t_chunk, int32_t n_kv,
                         const char* who) {
    // n_kv counts the slots the chunk may see, its own rows among them, so it can never be smaller
    // than t_chunk.
    if (ctx == nullptr || t_chunk < 1 || n_kv < t_chunk) {
        log_printf(kLogError, "%s decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", who, t_chunk, n_kv);
        return nullptr;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_printf(kLogError, "%s decoder: kv_cache not initialized", who);
        return nullptr;
    }
    if (n_kv > cache.n_ctx) {
        log_printf(kLogError, "%s decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", who, n_kv, cache.n_ctx);
        return nullptr;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) log_printf(kLogError, "%s decoder: ggml_new_graph_custom failed", who);
    return gf;
}

// The positions, cache slots and mask, named prefix + "positions" and so on.
void chunk_common_inputs(ggml_context* ctx, ChunkGraph& r, int32_t t_chunk, int32_t n_kv,
                         const char* prefix) {
    const std::string p = prefix;
    r.positions = graph_input(ctx, GGML_TYPE_I32, {t_chunk}, (p + "positions").c_str());
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {t_chunk}, (p + "kv_idx").c_str());
    // A mask row per chunk row across n_kv slots. set_chunk_inputs reads both sizes back from
    // these inputs rather than being told them.
    r.attn_mask = graph_input(ctx, GGML_TYPE_F16, {n_kv, t_chunk}, (p + "attn_mask").c_str());
}

// With none, a chunk merely fills the cache, as for any part of a prompt but its last. every_row
// serves the verify pass.
enum class ChunkLogits { none, last_row, every_row };

// The chunk's rows x (the first block's input) through every layer, then
// the final norm and the head over its last row or over every row, the
// logits named `logits`.
ChunkGraph chunk_layers(ggml_context* ctx, ggml_cgraph* gf, const Decoder& d, const KvCache& cache,
                        ggml_tensor* x, int32_t n_kv, bool use_flash, ChunkLogits rows, const char* logits,
                        ChunkGraph r) {
    const int32_t t_chunk = static_cast<int32_t>(r.positions->ne[0]);
    for (int32_t il = 0; il < d.n_layers; ++il) {
        x = block_chunk(ctx, gf, x, layer_of(ctx, d, il), d.block, cache, il, t_chunk, n_kv, r.attn_mask,
                        r.positions, r.kv_idx, use_flash ? kFlash : 0u);
        if (x == nullptr) return ChunkGraph{};
    }
    if (rows == ChunkLogits::every_row) {
        // These logits are neither marked as an output nor expanded here; build_verify_graph does
        // both through finish_greedy once it has added the argmax.
        r.logits = name_tensor(norm_head(ctx, d, x), logits);
    } else if (rows == ChunkLogits::last_row) {
        x = ggml_mul(ctx, ggml_rms_norm(ctx, x, d.block.rms_eps), d.output_norm);
        if (x->ne[1] > 1) x = row_span(ctx, x, x->ne[1] - 1, 1);
        ggml_tensor* l = ggml_reshape_1d(ctx, head_of(ctx, d, x), d.vocab);
        r.logits = debug::keep_for_dump(name_tensor(l, logits));
        ggml_set_output(l);
        ggml_build_forward_expand(gf, l);
    } else {
        // No logits depend on the layers in this case, so the last block's rows are expanded
        // themselves to bring the layers into the graph.
        ggml_build_forward_expand(gf, x);
    }
    r.graph = gf;
    return r;
}

}  // namespace

// One piece of a prompt, itself split into token, audio and token rows, any of which may be empty.
// For t_chunk 8 as 2 + 5 + 1, the rows are token rows 0 and 1, five audio rows and token row 7. A
// chunk wholly inside the audio has no input_ids and one without audio has no audio_in, so callers
// must check which exist.
ChunkGraph build_chunk_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t t_chunk,
                             int32_t n_kv, int32_t prefix, int32_t audio, int32_t suffix, bool use_flash,
                             bool with_logits, const PrefillNames& names) {
    ChunkGraph r;
    if (prefix < 0 || audio < 0 || suffix < 0 || static_cast<int64_t>(prefix) + audio + suffix != t_chunk) {
        log_printf(kLogError, "%s decoder: chunk segments %d+%d+%d != T_chunk(%d)", names.who, prefix, audio,
                   suffix, t_chunk);
        return r;
    }
    ggml_cgraph* gf = chunk_graph(ctx, cache, t_chunk, n_kv, names.who);
    if (gf == nullptr) return r;
    if (prefix + suffix >= 1)
        r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t_chunk}, chunk_name("dec.input_ids").c_str());
    if (audio >= 1)
        r.audio_in = graph_input(ctx, GGML_TYPE_F32, {d.hidden, audio}, chunk_name(names.audio_in).c_str());
    chunk_common_inputs(ctx, r, t_chunk, n_kv, "dec.chunk.");
    ggml_tensor* e = r.input_ids != nullptr ? ggml_get_rows(ctx, d.token_embd, r.input_ids) : nullptr;
    ggml_tensor* x = r.audio_in;
    if (prefix > 0) {
        ggml_tensor* pre = row_span(ctx, e, 0, prefix);
        x = x != nullptr ? ggml_concat(ctx, pre, x, 1) : pre;
    }
    if (suffix > 0) {
        ggml_tensor* suf = row_span(ctx, e, prefix + audio, suffix);
        x = x != nullptr ? ggml_concat(ctx, x, suf, 1) : suf;
    }
    // x is not null here: the segments add up to t_chunk, which chunk_graph requires to be at
    // least 1, so at least one of them supplied rows.
    return chunk_layers(ctx, gf, d, cache, embedded(ctx, d, x), n_kv, use_flash,
                        with_logits ? ChunkLogits::last_row : ChunkLogits::none, names.logits, r);
}

ChunkGraph build_chunk_graph_dense(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t t_chunk,
                                   int32_t n_kv, bool use_flash, bool with_logits,
                                   const PrefillNames& names) {
    ChunkGraph r;
    ggml_cgraph* gf = chunk_graph(ctx, cache, t_chunk, n_kv, names.who);
    if (gf == nullptr) return r;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t_chunk}, chunk_name("dec.input_ids").c_str());
    r.audio_in = graph_input(ctx, GGML_TYPE_F32, {d.hidden, t_chunk}, chunk_name(names.audio_in).c_str());
    if (!d.audio_added)
        r.keep = graph_input(ctx, GGML_TYPE_F32, {1, t_chunk}, chunk_name(names.keep_in).c_str());
    chunk_common_inputs(ctx, r, t_chunk, n_kv, "dec.chunk.");
    ggml_tensor* e = ggml_get_rows(ctx, d.token_embd, r.input_ids);
    ggml_tensor* x = ggml_add(ctx, r.keep != nullptr ? ggml_mul(ctx, e, r.keep) : e, r.audio_in);
    return chunk_layers(ctx, gf, d, cache, embedded(ctx, d, x), n_kv, use_flash,
                        with_logits ? ChunkLogits::last_row : ChunkLogits::none, names.logits, r);
}

// Runs several tokens through the cache at once and gives logits and the greedy id after each of
// them, where a chunk gives at most its last row. step_rows has already applied the embedding
// scale, so x goes to the layers as it is.
ChunkGraph build_verify_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t t_verify,
                              int32_t n_kv, bool use_flash, const char* who) {
    ChunkGraph r;
    ggml_cgraph* gf = chunk_graph(ctx, cache, t_verify, n_kv, who);
    if (gf == nullptr) return r;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t_verify}, "verify.input_ids");
    chunk_common_inputs(ctx, r, t_verify, n_kv, "verify.");
    ggml_tensor* x = step_rows(ctx, d, r.input_ids, t_verify, "verify.audio", &r.audio_in);
    r = chunk_layers(ctx, gf, d, cache, x, n_kv, use_flash, ChunkLogits::every_row, "verify.logits", r);
    if (r.graph == nullptr) return r;
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "verify.argmax");
    finish_greedy(gf, r.logits, r.argmax);
    return r;
}

// Fills the positions, slots and mask for rows first to first + t_chunk - 1; ids, audio and keep
// are left to the caller. For first 512 and t_chunk 256 the positions and slots are 512 to 767,
// and row 0 sees slots 0 to 512. The graph must have its memory allocated before this call.
bool set_chunk_inputs(const ChunkGraph& g, int32_t first, int32_t t_chunk) {
    if (g.positions == nullptr || g.kv_idx == nullptr || g.attn_mask == nullptr) {
        log_printf(kLogError, "causal_lm chunk inputs: the chunk graph has no inputs");
        return false;
    }
    const int64_t rows = g.positions->ne[0];
    if (t_chunk != rows) {
        log_printf(kLogError, "causal_lm chunk inputs: T_chunk=%d but the graph holds %lld rows", t_chunk,
                   static_cast<long long>(rows));
        return false;
    }
    const int32_t n_kv = static_cast<int32_t>(g.attn_mask->ne[0]);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t_chunk) * n_kv);
    // This refuses a chunk that would run past n_kv, before any tensor is written, so a false
    // return leaves the graph's inputs as they were.
    if (!prefill_mask(mask.data(), n_kv, t_chunk, first)) return false;
    std::vector<int32_t> pos(static_cast<size_t>(t_chunk));
    std::vector<int64_t> slots(static_cast<size_t>(t_chunk));
    for (int32_t i = 0; i < t_chunk; ++i) {
        pos[static_cast<size_t>(i)] = first + i;
        slots[static_cast<size_t>(i)] = first + i;
    }
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    return true;
}

// Lays the prompts end to end, sequence i starting at row i * T. ready must have as many entries
// as the graph has sequences. Every ready prompt must have 1 to T tokens, prefix + n_audio[i] may
// not pass T, and audio[i] must hold n_audio[i] * H floats.
void set_prefill_inputs(const BatchedPrefillGraph& g, int32_t t_max, int64_t hidden,
                        const std::vector<uint8_t>& ready, const std::vector<std::vector<int32_t>>& prompts,
                        const std::vector<std::vector<float>>& audio, const std::vector<int32_t>& n_audio,
                        size_t prefix) {
    const size_t n = ready.size(), T = static_cast<size_t>(t_max), H = static_cast<size_t>(hidden);
    std::vector<int32_t> ids(T * n, 0), last(n, 0), pos(T);
    std::vector<float> rows(H * T * n, 0.0f), selector(T * n, 1.0f);
    std::vector<int64_t> slots(T * n);
    for (size_t i = 0; i < n; ++i) {
        // Slots are set before the skip, so a sequence that is not ready still has valid ones. It
        // runs on id 0 with last row 0, and its result means nothing.
        for (size_t r = 0; r < T; ++r) slots[i * T + r] = static_cast<int64_t>(r);
        if (ready[i] == 0) continue;
        std::copy(prompts[i].begin(), prompts[i].end(), ids.begin() + static_cast<ptrdiff_t>(i * T));
        for (size_t j = 0; j < static_cast<size_t>(n_audio[i]); ++j) {
            // With T 10, H 4, prefix 3, i 1 and j 2 this is row 15: the audio row goes to floats
            // 60 to 63, and selector[15] turns 0 to drop the token there.
            const size_t row = i * T + prefix + j;
            std::copy_n(audio[i].begin() + static_cast<ptrdiff_t>(j * H), H,
                        rows.begin() + static_cast<ptrdiff_t>(row * H));
            selector[row] = 0.0f;
        }
        last[i] = static_cast<int32_t>(prompts[i].size()) - 1;
    }
    for (size_t r = 0; r < T; ++r) pos[r] = static_cast<int32_t>(r);
    std::vector<ggml_fp16_t> mask(T * T);
    prefill_mask(mask.data(), t_max, t_max, 0);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, rows.data(), 0, rows.size() * sizeof(float));
    // A graph that adds its audio rows to every row has no selector.
    if (g.selector != nullptr)
        ggml_backend_tensor_set(g.selector, selector.data(), 0, selector.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
}

}  // namespace causal_lm
}  // namespace transcribe
